// The mesh map's JSON form both ways, and its printed form with secrets redacted
// and certificates shown by their size.

#include "quarloshared/mesh_map.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using vavizeduzi::Error;

// Builds the map that tells which units are reachable by hostname and how many of their instances
// run on each node, and converts it to and from JSON and to printable text. build() numbers the
// unit ids, makes one entry per id with web access, then counts instances per node, and finally
// takes over the cluster's default web access settings. to_json() writes certificates and keys in
// full and from_json() reads the same keys back. text() hides the keys and gives certificates by
// size, so it is the form meant for printing.
constexpr std::string_view kCtx = "MeshMap::from_json";

// Writes null for an unset value, so the key is present in the object either way.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string opt_num_text(const std::optional<uint16_t>& n) {
  return n ? vavizeduzi::some(std::to_string(*n)) : std::string(vavizeduzi::kNone);
}

std::string secret_text(const std::optional<std::string>& s) {
  return s ? vavizeduzi::some("<redacted>") : std::string(vavizeduzi::kNone);
}

std::string cert_text(const std::optional<std::string>& s) {
  return s ? vavizeduzi::some(fmt::format("<{} bytes>", s->size()))
           : std::string(vavizeduzi::kNone);
}

// Throws when the list is missing or is not an array, and names the index of the first bad
// element. An empty array is accepted and gives no counts.
std::vector<uint64_t> read_counts(const json& entry) {
  const json* list = nullptr;
  if (entry.is_object()) {
    if (auto it = entry.find("instances_per_node"); it != entry.end()) list = &*it;
  }
  if (list == nullptr || !list->is_array()) {
    throw Error(fmt::format("{}: /instances_per_node must be an array of counts", kCtx));
  }
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& n = (*list)[i];
    // The JSON library keeps signed and unsigned integers as different kinds. Parsed text gives
    // unsigned for 2, but a value built in code from a signed int is signed, so the next branch
    // accepts it when it is not negative. -1 and 2.0 are both refused.
    if (n.is_number_unsigned()) {
      counts.push_back(n.get<uint64_t>());
    } else if (n.is_number_integer() && n.get<int64_t>() >= 0) {
      counts.push_back(static_cast<uint64_t>(n.get<int64_t>()));
    } else {
      throw Error(fmt::format("{}: /instances_per_node/{} is not a count", kCtx, i));
    }
  }
  return counts;
}

MeshMapEntry read_entry(const json& v) {
  MeshMapEntry e;
  e.hostname =
      vavizeduzi::json_get_string(v, "/hostname", "Missing Hostname in MeshMap::from_json");
  e.hostname_exclude = vavizeduzi::json_get_opt_string(v, "/hostname_exclude");
  // Read as optional so that a missing id gets its own error; without an id the entry could not be
  // tied to a unit.
  auto id = vavizeduzi::json_get_opt_string(v, "/id");
  if (!id) throw Error("missing id");
  e.id = std::move(*id);
  e.ssl_cert = vavizeduzi::json_get_opt_string(v, "/ssl_cert");
  e.ssl_key = vavizeduzi::json_get_opt_string(v, "/ssl_key");
  e.node_balancing = vavizeduzi::json_get_bool(v, "/node_balancing", kCtx);
  e.allow_http = vavizeduzi::json_get_bool(v, "/allow_http", kCtx);
  e.description = vavizeduzi::json_get_string(v, "/description", kCtx);
  e.instances_per_node = read_counts(v);
  return e;
}

}  // namespace

MeshMap MeshMap::build(size_t node_count, const std::vector<PlannedInstance>& units,
                       const std::optional<ClusterDefaultWebAccess>& dwa) {
  MeshMap m;
  // One entry per id, from its first instance with web access, in the order
  // of those first instances; every instance of the id counts on its node.
  // The id depends on the definition only, and the instances of one unit
  // share theirs: it is formatted once per definition, not per instance.
  std::vector<std::string> ids;
  // id_of[k] is the position in ids of the id of units[k]. Definitions A, A, B, A give ids for A
  // and B and id_of 0, 0, 1, 0.
  std::vector<size_t> id_of(units.size());
  // Keyed by the address of the definition, so separate copies of equal definitions get separate
  // numbers here and meet again through their id text in entry_of.
  std::unordered_map<const HubUnit*, size_t> id_of_definition;
  // The keys are views into the strings in ids. It may be filled only after the loop below has
  // finished, because a growing vector moves its strings and would leave the views dangling.
  std::unordered_map<std::string_view, size_t> entry_of;
  const HubUnit* last = nullptr;
  for (size_t k = 0; k < units.size(); ++k) {
    const HubUnit* def = units[k].unit.get();
    // Neighbours with the same definition skip the hash lookup. Each unit pointer must be set: the
    // first one then differs from the null in last, so the else branch never reads id_of[k - 1] at
    // k = 0.
    if (def != last) {
      auto [it, added] = id_of_definition.try_emplace(def, ids.size());
      if (added) ids.push_back(join_with_slash(units[k]));
      last = def;
      id_of[k] = it->second;
    } else {
      id_of[k] = id_of[k - 1];
    }
  }
  for (size_t k = 0; k < units.size(); ++k) {
    const auto& ru = units[k];
    const std::string& id = ids[id_of[k]];
    // The first instance with web access settles the entry's hostname, certificate and other
    // settings; later ones with the same id change none of them.
    if (!ru.unit->web_access || entry_of.contains(id)) continue;
    // The index is taken before the push_back below, so it is the position the new entry is about
    // to get.
    entry_of.emplace(id, m.entries.size());
    const auto& wa = *ru.unit->web_access;
    // The values are given by position and must follow the member order of MeshMapEntry. The
    // counts start as one zero per node, which keeps the increments below within the vector.
    m.entries.push_back(MeshMapEntry{
        id, wa.hostname, wa.hostname_exclude, wa.ssl_cert, wa.ssl_key, wa.node_balancing,
        wa.allow_http, ru.unit->description.value_or(""), std::vector<uint64_t>(node_count, 0)});
  }
  // Entries by id number, so the count below needs no string lookup.
  std::vector<size_t> entry_of_id(ids.size(), SIZE_MAX);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Two id numbers with equal text find the same entry here, so their instances are added up
    // together. An id without web access keeps SIZE_MAX and is skipped when counting.
    if (auto it = entry_of.find(ids[i]); it != entry_of.end()) entry_of_id[i] = it->second;
  }
  // Counts all instances, including those before the one that created the entry. With three nodes
  // and instances on nodes 0, 0 and 2 the list becomes 2, 0, 1.
  for (size_t k = 0; k < units.size(); ++k) {
    const size_t e = entry_of_id[id_of[k]];
    // An index outside the configuration has no place in the list.
    if (e != SIZE_MAX && units[k].node_index < node_count)
      ++m.entries[e].instances_per_node[units[k].node_index];
  }
  // Assigns just the base class part, so the entries built above stay. Without dwa the settings
  // keep their defaults.
  if (dwa) static_cast<ClusterDefaultWebAccess&>(m) = *dwa;
  return m;
}

json MeshMap::to_json() const {
  json list = json::array();
  for (const auto& e : entries) {
    list.push_back(json{{"id", e.id},
                        {"hostname", e.hostname},
                        {"description", e.description},
                        {"hostname_exclude", opt(e.hostname_exclude)},
                        {"ssl_cert", opt(e.ssl_cert)},
                        {"ssl_key", opt(e.ssl_key)},
                        {"node_balancing", e.node_balancing},
                        {"allow_http", e.allow_http},
                        {"instances_per_node", e.instances_per_node}});
  }
  // The top-level ssl_cert and ssl_key belong to the default web access; each entry has its own
  // pair under the same names.
  return json{{"allow_http", allow_http},
              {"default_tgt_is_ssl", tgt_is_ssl()},
              {"https_port", https_port},
              {"http_client_max", http_client_max},
              {"https_client_max", https_client_max},
              {"http_port", opt(http_port)},
              {"default_tgt_port", opt(default_tgt_port)},
              {"ssl_cert", opt(ssl_cert)},
              {"ssl_key", opt(ssl_key)},
              {"default_tgt_ip", opt(default_tgt_ip)},
              {"entries", std::move(list)}};
}

MeshMap MeshMap::from_json(const json& v) {
  MeshMap m;
  m.allow_http = vavizeduzi::json_get_bool(v, "/allow_http", kCtx);
  m.http_port = vavizeduzi::json_get_opt_u16(v, "/http_port");
  m.https_port = vavizeduzi::json_get_u16(v, "/https_port", kCtx);
  m.http_client_max = vavizeduzi::json_get_u64(v, "/http_client_max", kCtx);
  m.https_client_max = vavizeduzi::json_get_u64(v, "/https_client_max", kCtx);
  m.ssl_cert = vavizeduzi::json_get_opt_string(v, "/ssl_cert");
  m.ssl_key = vavizeduzi::json_get_opt_string(v, "/ssl_key");
  m.default_tgt_ip = vavizeduzi::json_get_opt_string(v, "/default_tgt_ip");
  m.default_tgt_port = vavizeduzi::json_get_opt_u16(v, "/default_tgt_port");
  m.default_tgt_is_ssl = vavizeduzi::json_get_bool(v, "/default_tgt_is_ssl", kCtx) ? 1 : 0;
  if (v.is_object()) {
    // A missing entries member, or one that is not an array, gives a map without entries. A
    // malformed entry inside the array throws and no map is returned.
    if (auto it = v.find("entries"); it != v.end() && it->is_array()) {
      for (const auto& e : *it) m.entries.push_back(read_entry(e));
    }
  }
  return m;
}

// A certificate of 1200 bytes prints with that size and a key only as redacted, while an unset one
// shows as none, so the output tells whether they are configured without giving their content.
std::string MeshMap::text() const {
  std::vector<std::string> items;
  for (const auto& e : entries) {
    std::vector<std::string> counts;
    for (auto n : e.instances_per_node) counts.push_back(std::to_string(n));
    items.push_back(vavizeduzi::debug_struct(
        "MeshMapEntry", {{"id", vavizeduzi::debug_str(e.id)},
                         {"hostname", vavizeduzi::debug_str(e.hostname)},
                         {"hostname_exclude", vavizeduzi::debug_opt_str(e.hostname_exclude)},
                         {"ssl_cert", cert_text(e.ssl_cert)},
                         {"ssl_key", secret_text(e.ssl_key)},
                         {"node_balancing", e.node_balancing ? "true" : "false"},
                         {"allow_http", e.allow_http ? "true" : "false"},
                         {"description", vavizeduzi::debug_str(e.description)},
                         {"instances_per_node", vavizeduzi::debug_list(counts)}}));
  }
  return vavizeduzi::debug_struct("MeshMap",
                                  {{"allow_http", allow_http ? "true" : "false"},
                                   {"http_port", opt_num_text(http_port)},
                                   {"https_port", std::to_string(https_port)},
                                   {"http_client_max", std::to_string(http_client_max)},
                                   {"https_client_max", std::to_string(https_client_max)},
                                   {"ssl_cert", cert_text(ssl_cert)},
                                   {"ssl_key", secret_text(ssl_key)},
                                   {"default_tgt_ip", vavizeduzi::debug_opt_str(default_tgt_ip)},
                                   {"default_tgt_port", opt_num_text(default_tgt_port)},
                                   {"default_tgt_is_ssl", tgt_is_ssl() ? "true" : "false"},
                                   {"entries", vavizeduzi::debug_list(items)}});
}

}  // namespace quarloshared

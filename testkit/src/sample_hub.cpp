// The sample hub's methods over its in-memory project: reading the call's members,
// new UUIDs and tokens, and refusals returned as the hub's errors.

#include "testkit/sample_hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

namespace testkit {

using nlohmann::json;

namespace {

// A refused call: its text goes back as the hub's error.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a reference into the body, which must outlive its use. A member that is present but null
// passes, and is left to the caller's type check.
const json& member(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) throw Refused(std::string("missing ") + key);
  return body[key];
}

// An empty text is accepted; callers that mind must check for it themselves.
std::string text(const json& body, const char* key) {
  const json& v = member(body, key);
  if (!v.is_string()) throw Refused(std::string(key) + " must be a text");
  return v.get<std::string>();
}

// A missing member and a null one both count as not given, but a value of another type is still
// refused.
std::optional<std::string> opt_text(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  return text(body, key);
}

uint64_t number(const json& body, const char* key) {
  const json& v = member(body, key);
  // The JSON library keeps signed and unsigned integers apart. A parsed 5 is unsigned, while one
  // built in code from an int is signed and passes by the second test. -1 and 1.0 are refused.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  throw Refused(std::string(key) + " must be an unsigned number");
}

// Takes the value itself, not the body around it; the key only serves the error text. Integers
// pass as well.
double real(const json& v, const char* key) {
  if (!v.is_number()) throw Refused(std::string(key) + " must be a number");
  return v.get<double>();
}

// One element of another type refuses the whole list. Order and duplicates are kept.
std::vector<std::string> texts(const json& body, const char* key) {
  const json& v = member(body, key);
  if (!v.is_array()) throw Refused(std::string(key) + " must be an array");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw Refused(std::string(key) + " must hold texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string new_uuid() {
  // The generator is shared by every hub in the process, so it has its own lock besides the one
  // each hub takes in handle().
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  uint64_t hi = gen(), lo = gen();
  // Sets the version digit to 4, as random UUIDs have it: a third group of abcd becomes 4bcd.
  hi = (hi & ~0xf000ull) | 0x4000ull;
  // Sets the top two bits to 10, the standard variant, so the fourth group starts with 8, 9, a or
  // b.
  lo = (lo & ~(3ull << 62)) | (2ull << 62);
  char buf[40];
  // The groups take 32, 16 and 16 bits of hi, then 16 and 48 bits of lo. That makes 36 characters
  // and a NUL, which fit the buffer.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffull));
  return buf;
}

std::string new_token() {
  std::random_device rd;
  std::string out;
  // Eight values of 32 bits, each padded to eight digits, so a token always has 64 characters.
  for (int i = 0; i < 8; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", rd());
    out += buf;
  }
  return out;
}

// Works on its own copy, so stored records can be passed in without changing them. A "_status"
// already among the members is overwritten.
json ok(json members = json::object()) {
  members["_status"] = "OK";
  return members;
}

// Refuses an unknown uuid, with "what" naming the kind of thing in the error. The reference points
// into the list, so it must not be used after an element is added there.
template <typename T>
T& find_by_uuid(std::vector<T>& list, const std::string& uuid, const char* what) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.uuid == uuid; });
  if (it == list.end()) throw Refused(std::string("no such ") + what + ": " + uuid);
  return *it;
}

// A missing member, or one that is not an array, gives an empty list. An element that is not a
// text raises the JSON library's own exception, which from_json translates.
std::vector<std::string> nodes_ips(const json& v, const char* key) {
  std::vector<std::string> out;
  if (v.contains(key) && v[key].is_array()) {
    for (const auto& e : v[key]) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Writes the same member names that from_json reads, so a setup can be passed on as JSON and
// rebuilt; change the two together.
json SampleHubSetup::to_json() const {
  json ns = json::array();
  for (const auto& n : nodes) {
    ns.push_back({{"node_uuid", n.node_uuid},
                  {"node_name", n.node_name},
                  {"frontend_ips", n.frontend_ips},
                  {"backend_ips", n.backend_ips},
                  {"cfg", n.cfg}});
  }
  return {{"project_uuid", project_uuid},
          {"project_name", project_name},
          {"email", email},
          {"password", password},
          {"cluster_uuid", cluster_uuid},
          {"cluster_name", cluster_name},
          {"nodes", std::move(ns)},
          {"default_web_access", default_web_access},
          {"uploads_dir", uploads_dir}};
}

SampleHubSetup SampleHubSetup::from_json(const json& v) {
  try {
    SampleHubSetup s;
    s.project_uuid = text(v, "project_uuid");
    s.project_name = text(v, "project_name");
    s.email = text(v, "email");
    s.password = text(v, "password");
    s.cluster_uuid = text(v, "cluster_uuid");
    s.cluster_name = text(v, "cluster_name");
    for (const auto& n : member(v, "nodes")) {
      // A node must have its uuid, name and cfg, while the two address lists may be missing.
      s.nodes.push_back({text(n, "node_uuid"), text(n, "node_name"), nodes_ips(n, "frontend_ips"),
                         nodes_ips(n, "backend_ips"), member(n, "cfg")});
    }
    // May be absent, and is then null.
    s.default_web_access = v.value("default_web_access", json());
    s.uploads_dir = text(v, "uploads_dir");
    return s;
  } catch (const Refused& e) {
    // Refused is local to this source, so both kinds of failure leave as a runtime_error with the
    // same prefix.
    throw std::runtime_error(std::string("sample hub setup: ") + e.what());
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("sample hub setup: ") + e.what());
  }
}

SampleHub::SampleHub(SampleHubSetup setup) : setup_(std::move(setup)) {}

// The lock is held for the whole call, so calls run one at a time and the methods below use the
// shared lists without locking. Refusals thrown anywhere below come back as an ordinary answer
// with "_status" ERR. Nothing is rolled back then, so methods should check their input before they
// change a list.
json SampleHub::handle(const std::string& method, const json& body) {
  std::lock_guard lk(mu_);
  try {
    // rfind with position 0 only tests whether the name starts with the prefix.
    if (method.rfind("w_", 0) == 0) return user_call(method, body);
    if (method.rfind("h_", 0) == 0 || method.rfind("c_", 0) == 0) return node_call(method, body);
    throw Refused("the sample hub does not serve " + method);
  } catch (const Refused& e) {
    return {{"_status", "ERR"}, {"error", e.what()}};
  } catch (const json::exception& e) {
    // Comes from direct conversions such as get<bool>() on a member of another type, which do not
    // go through the checking helpers.
    return {{"_status", "ERR"}, {"error", std::string("bad request: ") + e.what()}};
  }
}

json SampleHub::login(const json& body) {
  if (text(body, "_email") != setup_.email || text(body, "_passwd") != setup_.password) {
    throw Refused("wrong e-mail address or password");
  }
  const std::string proj = text(body, "project_uuid");
  // "-" stands for no particular project; the answer carries the setup's project in either case.
  if (proj != "-" && proj != setup_.project_uuid) throw Refused("no such project: " + proj);
  // Tokens are added and not replaced, so a second login leaves the first one's token valid.
  tokens_.push_back(new_token());
  return ok(
      {{"token", tokens_.back()}, {"name", setup_.project_name}, {"uuid", setup_.project_uuid}});
}

// The reference points into units_, so it must not be kept across a create_unit call, which may
// move the elements.
SampleHub::Unit& SampleHub::unit(const std::string& uuid) {
  return find_by_uuid(units_, uuid, "unit");
}
SampleHub::Workload& SampleHub::workload(const std::string& uuid) {
  return find_by_uuid(workloads_, uuid, "workload");
}
SampleHub::Profile& SampleHub::profile(const std::string& uuid) {
  return find_by_uuid(profiles_, uuid, "profile");
}

// The client's view of a unit. It leaves out the details, which may hold registry credentials, and
// gives run_as and web_access only when they are set.
json SampleHub::client_unit(const Unit& u) const {
  json v = {{"unit_uuid", u.uuid},         {"unit_name", u.name}, {"unit_descr", u.descr},
            {"unit_type", u.type},         {"scale", u.scale},    {"node_cnt", u.node_cnt},
            {"cluster_cnt", u.cluster_cnt}};
  if (u.run_as) v["run_as"] = *u.run_as;
  if (!u.web_access.is_null()) v["web_access"] = u.web_access;
  return v;
}

json SampleHub::cluster_record() const {
  json ns = json::array();
  for (size_t i = 0; i < setup_.nodes.size(); ++i) {
    const auto& n = setup_.nodes[i];
    ns.push_back({{"node_uuid", n.node_uuid},
                  {"node_index", i},
                  {"node_name", n.node_name},
                  {"node_descr", ""},
                  {"frontend_ips", n.frontend_ips},
                  {"backend_ips", n.backend_ips}});
  }
  return {{"cluster_uuid", setup_.cluster_uuid},
          {"cluster_name", setup_.cluster_name},
          {"cluster_descr", ""},
          {"cluster_tz", "UTC"},
          {"images_on_shared", false},
          {"nodes", std::move(ns)}};
}

json SampleHub::profile_record(const Profile& p) const {
  json cs = json::array(), ws = json::array();
  for (const auto& c : p.clusters) {
    cs.push_back({{"cluster_uuid", c.cluster_uuid},
                  {"cluster_name", setup_.cluster_name},
                  {"version_tag", c.version_tag},
                  {"priority", c.priority},
                  {"cluster_scale", c.cluster_scale},
                  {"node_scale", c.node_scale}});
  }
  for (const auto& w : p.workloads) {
    // Searched by hand instead of through workload(), which would refuse: an unknown workload is
    // listed with an empty name.
    auto it = std::find_if(workloads_.begin(), workloads_.end(),
                           [&](const Workload& x) { return x.uuid == w; });
    ws.push_back({{"workload_uuid", w}, {"workload_name", it == workloads_.end() ? "" : it->name}});
  }
  return {{"profile_uuid", p.uuid},
          {"profile_name", p.name},
          {"profile_descr", p.descr ? json(*p.descr) : json(nullptr)},
          {"clusters", std::move(cs)},
          {"workloads", std::move(ws)}};
}

// The unit is built up in a local and stored only at the end, so a refusal on the way leaves
// units_ as it was.
json SampleHub::create_unit(const json& body) {
  Unit u;
  u.uuid = new_uuid();
  u.name = text(body, "unit_name");
  u.descr = text(body, "unit_descr");
  u.type = number(body, "unit_type");
  std::string run_as = text(body, "run_as");
  // "-" asks for the hub's default user: the node's own.
  if (run_as != "-" && !run_as.empty()) u.run_as = run_as;
  // A value that is not a boolean throws here and handle() answers it as a bad request.
  u.scale = member(body, "scale").get<bool>();
  u.node_cnt = number(body, "node_cnt");
  u.cluster_cnt = number(body, "cluster_cnt");
  // The type decides which further members are required and what goes into details: 1 is a
  // command, 2 a container image, 3 a virtual machine image.
  switch (u.type) {
    case 1:
      u.details = {{"cmd", text(body, "cmd")}};
      break;
    case 2: {
      // The registry must have been created before. Its address and login are copied into the
      // details, so the node needs no lookup of its own.
      Registry& r =
          find_by_uuid(registries_, text(body, "container_registry_uuid"), "container registry");
      u.details = {{"image", text(body, "container_image")},
                   // The client names the method ("docker"), the node wants its transport prefix.
                   {"registry_method",
                    r.method.find("://") == std::string::npos ? r.method + "://" : r.method},
                   {"registry_url", r.url},
                   {"provision_mode", number(body, "provision_mode")}};
      // An empty user means no login, and then neither credential member is present.
      if (!r.user.empty()) {
        u.details["registry_user"] = r.user;
        u.details["registry_passwd"] = r.passwd;
      }
      break;
    }
    case 3:
      u.details = {{"image", text(body, "vm_image")},
                   {"memory_gb", number(body, "vm_memory_gb")},
                   {"vcpus", number(body, "vm_vcpus")},
                   {"upgrade_strategy", 0},
                   {"sha256sum", text(body, "sha256sum")}};
      break;
    default:
      throw Refused("unknown unit type " + std::to_string(u.type));
  }
  units_.push_back(u);
  return ok({{"unit_uuid", u.uuid}});
}

// Login comes first because it is the one call that needs no token. After the token and project
// checks, the name is compared with each method in turn, and one that matches none is refused at
// the end.
json SampleHub::user_call(const std::string& method, const json& body) {
  if (method == "w_get_access_token") return login(body);
  const auto token = opt_text(body, "_token");
  if (!token || std::find(tokens_.begin(), tokens_.end(), *token) == tokens_.end()) {
    // Returned directly instead of thrown, because a Refused carries only a text and this answer
    // also needs "_cleartoken".
    return {{"_status", "ERR"}, {"_cleartoken", true}, {"error", "Unauthenticated"}};
  }
  // The project may be left out, but if it is given it must be the setup's.
  if (auto proj = opt_text(body, "_project_uuid"); proj && *proj != setup_.project_uuid) {
    throw Refused("no such project: " + *proj);
  }

  if (method == "w_get_projects" || method == "w_get_all_projects") {
    return ok({{"projects",
                {{{"project_uuid", setup_.project_uuid},
                  {"project_name", setup_.project_name},
                  {"project_descr", nullptr},
                  {"entity_name", "sample"},
                  {"entity_uuid", setup_.project_uuid}}}}});
  }
  if (method == "w_get_project_clusters")
    return ok({{"clusters", json::array({cluster_record()})}});
  if (method == "w_get_cluster_by_name") {
    if (text(body, "cluster_name") != setup_.cluster_name) throw Refused("no such cluster");
    return ok({{"cluster", cluster_record()}});
  }

  if (method == "w_create_container_registry") {
    // The password may be missing and is then stored as an empty text, while the user must be
    // given, even if empty.
    Registry r{new_uuid(),           text(body, "container_registry_name"),
               text(body, "method"), text(body, "url"),
               text(body, "user"),   opt_text(body, "passwd").value_or("")};
    registries_.push_back(r);
    return ok({{"container_registry_uuid", r.uuid}});
  }
  if (method == "w_list_container_registries") {
    json list = json::array();
    // The password is left out of the list; it leaves the hub only in the details of units that
    // use the registry with a user name.
    for (const auto& r : registries_) {
      list.push_back({{"container_registry_uuid", r.uuid},
                      {"container_registry_name", r.name},
                      {"method", r.method},
                      {"url", r.url},
                      {"user", r.user}});
    }
    return ok({{"container_registries", std::move(list)}});
  }

  if (method == "w_create_unit") return create_unit(body);
  if (method == "w_list_units") {
    json list = json::array();
    for (const auto& u : units_) list.push_back(client_unit(u));
    return ok({{"units", std::move(list)}});
  }
  if (method == "w_get_unit") return ok({{"unit", client_unit(unit(text(body, "unit_uuid")))}});
  if (method == "w_set_web_access") {
    Unit& u = unit(text(body, "unit_uuid"));
    // Works on a copy without the members that address the call. Everything else the client sent
    // is kept, including members this hub does not know.
    json w = body;
    for (const char* k : {"unit_uuid", "_token", "_project_uuid"}) w.erase(k);
    // These two calls only check: a missing host name or a bad port is refused before the stored
    // settings are replaced.
    text(w, "hostname");
    number(w, "internal_port");
    u.web_access = std::move(w);
    return ok();
  }
  if (method == "w_get_web_access") {
    const Unit& u = unit(text(body, "unit_uuid"));
    // Settings that were never made come back as a null "web_access" member, while stored ones are
    // returned at the top level of the answer, beside "_status".
    if (u.web_access.is_null()) return ok({{"web_access", nullptr}});
    return ok(u.web_access);
  }
  if (method == "w_list_unit_versions") {
    // The result is not needed; the lookup refuses an unknown unit.
    unit(text(body, "unit_uuid"));
    // Versions are not tracked: the answer gives version 1, the same number cluster_units() sends
    // to the nodes.
    return ok({{"versions", {{{"version", 1}, {"frozen", false}, {"version_tags", 0}}}}});
  }
  if (method == "w_get_version_tags") {
    // Each tag has its own bit, so several fit in one number: prod and test together are 1 + 4 =
    // 5.
    return ok({{"version_tags",
                {{{"version_tag_name", "prod"}, {"bit_value", 1}},
                 {{"version_tag_name", "dev"}, {"bit_value", 2}},
                 {{"version_tag_name", "test"}, {"bit_value", 4}},
                 {{"version_tag_name", "stage"}, {"bit_value", 8}}}}});
  }

  if (method == "w_create_workload") {
    // A new workload has no units until w_assign_unit adds them.
    Workload w{
        new_uuid(), text(body, "name"), text(body, "descr"), number(body, "workload_type"), {}};
    workloads_.push_back(w);
    return ok({{"workload_uuid", w.uuid}});
  }
  if (method == "w_get_workloads") {
    json list = json::array();
    for (const auto& w : workloads_) {
      json us = json::array();
      // Each unit is an array of name and uuid, in that order, unlike the objects that
      // w_get_assigned_units_2_workload returns. The lookup finds every id, because assigning
      // checks them and no method here removes a unit.
      for (const auto& id : w.units) us.push_back(json::array({unit(id).name, id}));
      list.push_back({{"workload_uuid", w.uuid},
                      {"workload_name", w.name},
                      {"workload_descr", w.descr},
                      {"units", std::move(us)}});
    }
    return ok({{"workloads", std::move(list)}});
  }
  if (method == "w_assign_unit" || method == "w_unassign_unit") {
    Workload& w = workload(text(body, "workload_uuid"));
    const auto ids = texts(body, "unit_uuids");
    for (const auto& id : ids) unit(id);  // all known, or nothing changes
    for (const auto& id : ids) {
      // Searched again for every id, since adding or erasing makes earlier iterators invalid. This
      // also makes repeats harmless: a unit already assigned is not added twice, and removing one
      // that is not there does nothing.
      auto it = std::find(w.units.begin(), w.units.end(), id);
      if (method == "w_assign_unit" && it == w.units.end()) w.units.push_back(id);
      if (method == "w_unassign_unit" && it != w.units.end()) w.units.erase(it);
    }
    return ok();
  }
  if (method == "w_get_assigned_units_2_workload") {
    json list = json::array();
    for (const auto& id : workload(text(body, "workload_uuid")).units) {
      list.push_back({{"unit_uuid", id}, {"unit_name", unit(id).name}});
    }
    return ok({{"units", std::move(list)}});
  }

  if (method == "w_create_profile") {
    // The description is optional and shows up as null in profile_record when missing. Clusters
    // and workloads start empty.
    Profile p{new_uuid(), text(body, "profile_name"), opt_text(body, "profile_descr"), {}, {}};
    profiles_.push_back(p);
    return ok({{"profile_uuid", p.uuid}});
  }
  if (method == "w_get_profiles") {
    json list = json::array();
    for (const auto& p : profiles_) list.push_back(profile_record(p));
    return ok({{"profiles", std::move(list)}});
  }
  if (method == "w_get_profile_details")
    return ok({{"profile", profile_record(profile(text(body, "profile_uuid")))}});
  if (method == "w_assign_workload_to_profile" || method == "w_unassign_workload_from_profile") {
    Profile& p = profile(text(body, "profile_uuid"));
    const auto ids = texts(body, "workload_uuids");
    // As with units above, every id is looked up before the first change, so one unknown workload
    // refuses the whole call.
    for (const auto& id : ids) workload(id);
    for (const auto& id : ids) {
      auto it = std::find(p.workloads.begin(), p.workloads.end(), id);
      if (method == "w_assign_workload_to_profile" && it == p.workloads.end())
        p.workloads.push_back(id);
      if (method == "w_unassign_workload_from_profile" && it != p.workloads.end())
        p.workloads.erase(it);
    }
    return ok();
  }
  // The lists run in parallel: entry i of the tags, priorities and both scales belongs to cluster
  // i.
  if (method == "w_assign_profile_to_cluster") {
    Profile& p = profile(text(body, "profile_uuid"));
    const auto clusters = texts(body, "cluster_uuids");
    const json& tags = member(body, "version_tags");
    const json& prios = member(body, "priorities");
    const json& cscales = member(body, "cluster_scales");
    const json& nscales = member(body, "node_scales");
    // This pass checks each cluster and that all four lists reach as far, so the indexing in the
    // next loop stays in range. Longer lists are accepted and their extra entries ignored.
    for (size_t i = 0; i < clusters.size(); ++i) {
      if (clusters[i] != setup_.cluster_uuid) throw Refused("no such cluster: " + clusters[i]);
      if (i >= tags.size() || i >= prios.size() || i >= cscales.size() || i >= nscales.size()) {
        throw Refused("one version tag, priority and scale per cluster");
      }
    }
    for (size_t i = 0; i < clusters.size(); ++i) {
      // number() reads a member by name, so each element is wrapped in an object of one member to
      // get the same check, with the list's name in the error. real() takes the value directly.
      ProfileCluster c{clusters[i], number(json{{"version_tags", tags[i]}}, "version_tags"),
                       number(json{{"priorities", prios[i]}}, "priorities"),
                       real(cscales[i], "cluster_scales"), real(nscales[i], "node_scales")};
      // A profile holds one entry per cluster, so assigning it again replaces the tag, priority
      // and scales.
      auto it = std::find_if(p.clusters.begin(), p.clusters.end(), [&](const ProfileCluster& x) {
        return x.cluster_uuid == c.cluster_uuid;
      });
      if (it == p.clusters.end())
        p.clusters.push_back(c);
      else
        *it = c;
    }
    return ok();
  }
  if (method == "w_unassign_profile_from_cluster") {
    Profile& p = profile(text(body, "profile_uuid"));
    // The whole list is checked before the loop starts. Ids that are not assigned are passed over
    // without an error.
    for (const auto& id : texts(body, "cluster_uuids")) {
      std::erase_if(p.clusters, [&](const ProfileCluster& x) { return x.cluster_uuid == id; });
    }
    return ok();
  }
  throw Refused("the sample hub does not serve " + method);
}

// Finds the units a node should run by going from profiles assigned to this cluster to their
// workloads and on to the workloads' units. A unit reached by no such path is left out.
json SampleHub::cluster_units() const {
  std::vector<std::string> ids;
  for (const auto& p : profiles_) {
    bool here = std::any_of(p.clusters.begin(), p.clusters.end(), [&](const ProfileCluster& c) {
      return c.cluster_uuid == setup_.cluster_uuid;
    });
    if (!here) continue;
    for (const auto& wid : p.workloads) {
      auto w = std::find_if(workloads_.begin(), workloads_.end(),
                            [&](const Workload& x) { return x.uuid == wid; });
      if (w == workloads_.end()) continue;
      for (const auto& id : w->units) {
        // A unit may be in several workloads, and a workload in several profiles; each unit is
        // still listed once.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
  }
  json list = json::array();
  // Goes over units_ and not over ids, so the units come in the order they were created, whatever
  // the order of assignment.
  for (const auto& u : units_) {
    if (std::find(ids.begin(), ids.end(), u.uuid) == ids.end()) continue;
    // The nodes use other member names than the client: cluster_cnt becomes per_cluster_cnt and
    // node_cnt per_node_cnt. A null run_as means the node's own user.
    list.push_back({{"unit_uuid", u.uuid},
                    {"unit_name", u.name},
                    {"unit_version", 1},
                    {"unit_type", u.type},
                    {"per_cluster_cnt", u.cluster_cnt},
                    {"per_node_cnt", u.node_cnt},
                    {"run_as", u.run_as ? json(*u.run_as) : json(nullptr)},
                    {"description", u.descr},
                    {"details", u.details},
                    {"web_access", u.web_access}});
  }
  return list;
}

// Writes one piece of a file below the uploads directory, in a folder per node. The node must
// already have been checked by node_call, since its uuid becomes part of the path.
json SampleHub::store_chunk(const std::string& node_uuid, const json& body) {
  const std::string name = text(body, "filename");
  const uint64_t offset = number(body, "offset");
  const std::string data = text(body, "data");
  std::filesystem::path rel(name);
  // An absolute name must be refused, because joining it to the uploads directory below would
  // replace that directory.
  if (name.empty() || rel.is_absolute()) throw Refused("bad filename");
  // Compares whole path parts: "a/../b" is refused, while "a..b" is an ordinary name.
  for (const auto& part : rel) {
    if (part == "..") throw Refused("bad filename");
  }
  if (data.size() % 4 != 0) throw Refused("bad base64");
  // Four characters decode to three bytes; the extra three leave spare room and keep the buffer
  // from being empty.
  std::string bytes(data.size() / 4 * 3 + 3, '\0');
  // Empty data skips the decoder and counts as a chunk of zero bytes, which still creates the
  // file.
  int n = data.empty() ? 0
                       : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<int>(data.size()));
  if (n < 0) throw Refused("bad base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as data.
  if (!data.empty() && data.back() == '=') --len;
  // The decoder counts 3 bytes for every four characters. "TWE=" loses one and gives 2 bytes;
  // "TQ==" loses one in each test and gives 1.
  if (data.size() >= 2 && data[data.size() - 2] == '=') --len;
  const auto target = std::filesystem::path(setup_.uploads_dir) / node_uuid / rel;
  std::error_code ec;
  // The error is not looked at here: if the directory is missing, the open below fails and the
  // chunk is refused.
  std::filesystem::create_directories(target.parent_path(), ec);
  // Opened without truncating, so chunks stored earlier stay in place. New files are readable and
  // writable by the owner only.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Writes at the given offset, so chunks may come in any order or be sent again. A short write
  // counts as a failure.
  bool written = fd >= 0 && ::pwrite(fd, bytes.data(), len, static_cast<off_t>(offset)) ==
                                static_cast<ssize_t>(len);
  if (fd >= 0) ::close(fd);
  if (!written) throw Refused("cannot store chunk");
  // The end of this chunk, not the size of the file: 100 bytes at offset 4096 give 4196.
  return ok({{"new_known_length", offset + len}});
}

// Node calls carry no token; they are accepted by the node's uuid, which must be in the setup. The
// cluster is optional, but a wrong one is refused.
json SampleHub::node_call(const std::string& method, const json& body) {
  const std::string node = text(body, "_node");
  auto it = std::find_if(setup_.nodes.begin(), setup_.nodes.end(),
                         [&](const SampleHubSetup::Node& n) { return n.node_uuid == node; });
  if (it == setup_.nodes.end()) throw Refused("unknown node: " + node);
  if (auto cluster = opt_text(body, "_cluster"); cluster && *cluster != setup_.cluster_uuid) {
    throw Refused("node " + node + " is not in cluster " + *cluster);
  }
  if (method == "h_get_current_node_config_files")
    return ok({{"cfg", it->cfg}, {"units", json::array()}});
  if (method == "c_get_cluster_units")
    return ok({{"units", cluster_units()}, {"should_reboot", false}});
  if (method == "c_get_cluster_cfg") {
    return ok({{"default_web_access", setup_.default_web_access},
               {"container_cfg", {{"images_on_shared", false}}}});
  }
  if (method == "h_upload_node_specs") {
    // The whole request is kept, and a later upload from the same node replaces it.
    node_specs_[node] = body;
    return ok();
  }
  if (method == "h_upload_node_log_chunk") return store_chunk(node, body);
  throw Refused("the sample hub does not serve " + method);
}

}  // namespace testkit

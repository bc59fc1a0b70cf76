// The unit family: its subcommands and arguments, the reading rules of unit
// records, and the texts of ports, replicas, types and web access.

#include "quarlohubctl/unit_commands.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "family_util.hpp"
#include "quarlohubctl/cert_check.hpp"
#include "quarlohubctl/families.hpp"
#include "vavizeduzi/clap_args.hpp"
#include "vavizeduzi/json_opt.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace cu = vavizeduzi::clap_util;
using family::bool_text;
using nlohmann::json;
using vavizeduzi::Error;
namespace json_out = vavizeduzi::json_out;

namespace {

// The JSON library keeps signed and unsigned integers as separate kinds, so both are tried. The
// unsigned test comes first because values above the int64_t range would not survive the signed
// read. Negative numbers, fractions such as 3.0 and digits inside a string give nullopt.
std::optional<uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A non-object, an absent key and an unusable value all come back as nullopt, so a caller picks
// its own fallback with value_or or skips the record. The object test has to precede find, which
// on an array or scalar just returns end().
std::optional<uint64_t> member_u64(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it == obj.end() ? std::nullopt : non_negative(*it);
}

}  // namespace

// Turns entries such as {"replica": 1, "external_port": 30010} into "r1:30010", in the order
// given. An entry lacking either number is dropped without an error, so the result can be shorter
// than the input; a value that is no array gives an empty list.
std::vector<std::string> format_port_assignments(const json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    auto r = member_u64(e, "replica");
    auto p = member_u64(e, "external_port");
    if (r && p) out.push_back(fmt::format("r{}:{}", *r, *p));
  }
  return out;
}

// The elements here are bare numbers, not objects: [2, -1, "x", 5] gives "2" and "5".
std::vector<std::string> format_invalid_replicas(const json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (auto n = non_negative(e)) out.push_back(std::to_string(*n));
  }
  return out;
}

// These numbers are the ones create_unit is called with: 1 for create-cmd, 2 for create-container,
// 3 for create-vm. A type number outside them still gets a text, so listing such a unit does not
// fail.
std::string unit_type_display_name(uint64_t t) {
  switch (t) {
    case 1:
      return "Unix Process";
    case 2:
      return "Container";
    case 3:
      return "Virtual Machine";
    default:
      return "Unknown";
  }
}

namespace {

// Only the presence of the certificate and the key is reported, so neither text ends up in the
// JSON printed by list, set-web-access and get-web-access.
json web_access_summary(const vavizeduzi::HubWebAccess& w) {
  return {{"hostname", w.hostname},
          {"hostname_exclude", vavizeduzi::json_opt(w.hostname_exclude)},
          {"internal_port", w.internal_port},
          {"allow_http", w.allow_http},
          {"node_balancing", w.node_balancing},
          {"has_ssl_cert", w.ssl_cert.has_value()},
          {"has_ssl_key", w.ssl_key.has_value()}};
}

}  // namespace

// The type goes out as its display name, not as the hub's number. Both run_as and web_access stay
// in the object when unset, so a reader of the JSON finds the same keys for every unit.
json unit_list_entry_json(const vavizeduzi::HubClientUnit& u) {
  return {{"unit_uuid", u.unit_uuid},
          {"unit_name", u.unit_name},
          {"unit_descr", u.unit_descr},
          {"unit_type", unit_type_display_name(u.unit_type)},
          {"scale", u.scale},
          {"node_cnt", u.node_cnt},
          {"cluster_cnt", u.cluster_cnt},
          {"run_as", vavizeduzi::json_opt(u.run_as)},
          {"web_access", u.web_access ? web_access_summary(*u.web_access) : json(nullptr)}};
}

// Splits at the first '=', so the value may hold more of them: "A=b=c" gives "A" and "b=c". "A="
// gives an empty value, and "=x" passes with an empty key.
std::pair<std::string, std::string> parse_env_assignment(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) throw Error("Invalid set-env format. Expected KEY=VALUE");
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

// No text means no version was asked for and gives nullopt, which callers hand on as it is. Text
// that does not parse as a number throws instead of being treated as absent.
std::optional<uint64_t> get_unit_version(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto n = vavizeduzi::parse_u64(*text);
  if (!n.ok()) throw Error(n.error());
  return n.value();
}

// The comparison is case-sensitive, so "disk.QCOW2" is refused. The size test must come first:
// with a text shorter than the suffix the subtraction would wrap around and substr would throw.
bool is_vm_image_path(std::string_view p) {
  auto ends = [&](std::string_view s) {
    return p.size() >= s.size() && p.substr(p.size() - s.size()) == s;
  };
  return ends(".qcow2") || ends(".qcow2.zst");
}

// The prefix is seven characters long, and the count given to substr has to match it. A shorter
// name is just cut at its end, so "QUARLO" is not protected while "QUARLO_" and "QUARLO_X" are.
bool is_protected_env_name(std::string_view name) {
  return name.substr(0, 7) == "QUARLO_";
}

// Checks in three steps, each with its own message: the text parses as a URL, the scheme is http
// or https, and the path has an image suffix. Accepting unsupported schemes while parsing lets a
// well-formed URL with another scheme reach the second message. The handle is released by the
// unique_ptr also when a check throws.
void check_vm_image_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h ||
      curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw Error("vm_image must be a valid URL");
  }
  char* scheme = nullptr;
  std::string s;
  // libcurl allocates the returned string and the caller must release it, so it is copied first
  // and freed before the throw below can leave the function.
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) s = scheme;
  curl_free(scheme);
  // Nodes download images over HTTP(S) only; other schemes would never work
  // and file: would name a path on the node itself.
  if (s != "http" && s != "https") throw Error("vm_image must be an http or https URL");
  char* path = nullptr;
  std::string p;
  if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK && path) p = path;
  curl_free(path);
  if (!is_vm_image_path(p)) throw Error("vm_image must end with .qcow2 or .qcow2.zst");
}

namespace {

// No long_name is set, unlike in replicas_opt, so the value is given by its position. The id must
// be the one that ports() reads.
cu::ArgDef u16_pos(const char* id, const char* help) {
  cu::ArgDef d;
  d.id = id;
  d.help = help;
  d.required = true;
  d.parser_name = "u16";
  // The parser returns the number printed anew rather than the text as typed.
  d.parser = [](std::string_view t) {
    auto n = vavizeduzi::parse_u16(t);
    if (!n.ok()) throw Error(n.error());
    return std::to_string(n.value());
  };
  return d;
}

// Optional: when it is left out, ports() passes nullopt to the hub and list-ports takes the count
// from the reply.
cu::ArgDef replicas_opt() {
  cu::ArgDef d;
  d.id = "replicas";
  d.long_name = "replicas";
  d.help = "Replica count used to compute assignments";
  d.parser_name = "u32";
  d.parser = cu::parse_u32_value;
  return d;
}

cu::ArgDef protocol_pos() {
  cu::ArgDef d;
  d.id = "protocol";
  d.help = "Protocol";
  d.required = true;
  d.parser_name = "protocol";
  d.parser = [](std::string_view t) {
    // Four exact spellings pass, and "Tcp" does not. The text is returned as typed, so "tcp"
    // reaches the hub in lower case.
    if (t == "TCP" || t == "UDP" || t == "tcp" || t == "udp") return std::string(t);
    throw Error("possible values: TCP, UDP, tcp, udp");
  };
  return d;
}

cu::ArgDef rule_id_pos() {
  cu::ArgDef d;
  d.id = "rule_id";
  d.help = "Port forwarding rule ID";
  d.required = true;
  d.parser_name = "u64";
  d.parser = cu::parse_u64_value;
  return d;
}

// Shared by update and the three create commands. Both update() and create_unit() read these
// values by id, so an argument dropped here breaks all four.
void add_common_unit(CLI::App& s) {
  cu::add_arg(s, cu::arg_name("Unit Name"));
  cu::add_arg(s, cu::arg_descr());
  cu::add_arg(s, cu::arg_run_as());
  cu::add_arg(s, cu::arg_scale_mode());
  cu::add_arg(s, cu::arg_cnt("Count"));
  cu::add_arg(s, cu::arg_scale("Scale"));
}

// Shared by create-vm and update-vm; read_vm_params reads and checks the values for both.
void add_vm(CLI::App& s) {
  cu::add_arg(s, cu::arg_vm_image());
  cu::add_arg(s, cu::arg_vm_memory_gb());
  cu::add_arg(s, cu::arg_vm_vcpus());
  cu::add_arg(s, cu::arg_sha256sum());
}

// Added to each of the three type-specific update commands, because update_type reads set-env and
// unset-env whatever the kind.
void add_env(CLI::App& s) {
  cu::add_arg(s, cu::arg_set_env());
  cu::add_arg(s, cu::arg_unset_env());
}

// What a command handler gets: the parsed arguments, the hub client and the output options. It
// holds references, so it must not outlive the invocation it was built from. The two helpers parse
// anew on each call, and version() throws on text that is no number.
struct Ctx {
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& jo;
  std::string unit() const { return family::need(m, "unit_uuid"); }
  std::optional<uint64_t> version() const { return get_unit_version(m.get_one("unit_version")); }
};

// The explicit json on both sides gives the conditional one type, so an absent number becomes
// null. ports() also uses it for the replica count.
json version_or_null(const std::optional<uint64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// JSON mode prints one object holding all units and returns early. In text mode an empty list
// prints nothing at all.
int list_units(const Ctx& x) {
  std::vector<vavizeduzi::HubClientUnit> units = hub_client_unit::list_units(x.c);
  if (x.jo.json_mode()) {
    json arr = json::array();
    for (const auto& u : units) arr.push_back(unit_list_entry_json(u));
    json_out::print(x.jo, {{"units", arr}});
    return 0;
  }
  std::ostream& o = std::cout;
  for (const auto& u : units) {
    o << "* " << u.unit_name << "\n";
    o << "    UUID: " << u.unit_uuid << "\n";
    if (!u.unit_descr.empty()) o << "    " << u.unit_descr << "\n";
    o << "    Type: " << unit_type_display_name(u.unit_type) << "\n";
    o << "    Scaling: " << bool_text(u.scale) << "\n";
    o << "    Per Node Count: " << u.node_cnt << "\n";
    o << "    Per Cluster Count: " << u.cluster_cnt << "\n";
    if (u.run_as) o << "    Run As: " << *u.run_as << "\n";
    if (u.web_access) {
      const auto& w = *u.web_access;
      o << "    Web Access\n";
      o << "        Hostname: " << w.hostname << "\n";
      if (w.hostname_exclude) o << "            excluding " << *w.hostname_exclude << "\n";
      o << "        Internal Port: " << w.internal_port << "\n";
      o << "        Allow HTTP: " << bool_text(w.allow_http) << "\n";
      o << "        Node Balancing: " << bool_text(w.node_balancing) << "\n";
      // Text mode says yes only when both the certificate and the key are there; the JSON form
      // reports the two separately.
      o << "        Has own SSL certs: " << bool_text(w.ssl_cert && w.ssl_key) << "\n";
    } else {
      o << "    No Web Access\n";
    }
  }
  return 0;
}

// Reads the unit from the hub, overwrites the fields that the options cover and sends the record
// back. Every option read here with need must therefore carry a value: the command replaces these
// fields together and does not change just one. Success is silent in text mode.
int update(const Ctx& x) {
  std::string unit = x.unit();
  json reply = hub_client_unit::get_unit(x.c, unit);
  json raw = reply.is_object() && reply.contains("unit") ? reply["unit"] : json(nullptr);
  auto u = vavizeduzi::HubClientUnit::from_json(raw);
  u.unit_name = family::need(x.m, "name");
  u.unit_descr = family::need(x.m, "descr");
  std::string run_as = family::need(x.m, "run_as");
  // "-" and the empty text both clear the run-as user. create_unit has no such rule and sends the
  // text as given.
  u.run_as = (run_as == "-" || run_as.empty()) ? std::nullopt : std::optional<std::string>(run_as);
  uint64_t cnt = family::need_u64(x.m, "cnt");
  bool per_node = family::need(x.m, "scale_mode") == "node";
  // The count goes to one field and the other is set to zero, so the old mode's count does not
  // linger. A count of 3 with mode "node" gives node_cnt 3 and cluster_cnt 0; any other mode gives
  // 0 and 3.
  u.node_cnt = per_node ? cnt : 0;
  u.cluster_cnt = per_node ? 0 : cnt;
  u.scale = family::need_bool(x.m, "scale");
  // The hub's own type number goes back, also one this client does not know.
  hub_client_unit::update_unit(x.c, u, raw["unit_type"]);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"unit_uuid", unit},
                           {"unit_name", u.unit_name},
                           {"unit_descr", u.unit_descr},
                           {"run_as", vavizeduzi::json_opt(u.run_as)},
                           {"scale", u.scale},
                           {"node_cnt", u.node_cnt},
                           {"cluster_cnt", u.cluster_cnt}});
  }
  return 0;
}

// Returns a reference into the reply, so the caller must keep the reply in a variable for as long
// as it uses the result; a temporary would leave it dangling. The static empty array gives a reply
// without a usable list something lasting to refer to.
const json& versions_of(const json& reply) {
  static const json kEmpty = json::array();
  if (reply.is_object() && reply.contains("versions") && reply["versions"].is_array())
    return reply["versions"];
  return kEmpty;
}

// Adds a tag to those the version already has. The hub call takes the full tag set, so the current
// mask is looked up first and the new bit joined to it. Without a given version, the first one in
// the hub's list is used.
int set_tag(const Ctx& x) {
  std::string unit = x.unit();
  std::string tag = family::need(x.m, "version_tag");
  auto given = x.version();
  uint64_t mask = vavizeduzi::decode_version_tag_mask({tag}, hub_client_tag::get_version_tags(x.c));
  json list = hub_client_unit::list_unit_versions(x.c, unit);
  const json& versions = versions_of(list);
  uint64_t version = 0;
  if (given) {
    version = *given;
  } else {
    std::optional<uint64_t> first =
        versions.empty() ? std::nullopt : member_u64(versions[0], "version");
    if (!first) throw Error("No versions found for unit");
    version = *first;
  }
  uint64_t current = 0;
  for (const auto& v : versions) {
    // An absent version number compares unequal to every value, so a malformed entry does not
    // match even when version 0 is wanted.
    if (member_u64(v, "version") == version) {
      // A version not found in the list, or one without a numeric mask, counts as having no tags.
      current = member_u64(v, "version_tags").value_or(0);
      break;
    }
  }
  // The OR keeps existing tags: a current mask of 1 and a new mask of 4 are sent as 5. Sending the
  // mask alone would drop the others.
  uint64_t tags = current | mask;
  hub_client_unit::set_version_tags(x.c, unit, version, tags);
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"unit_uuid", unit}, {"tag", tag}, {"version", version}, {"raw", tags}});
  return 0;
}

// JSON mode passes the hub's reply through unchanged, while the table picks out three fields and
// prints the tags as their raw mask number.
int list_versions(const Ctx& x) {
  std::string unit = x.unit();
  json reply = hub_client_unit::list_unit_versions(x.c, unit);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, reply);
    return 0;
  }
  const json& versions = versions_of(reply);
  if (versions.empty()) {
    std::cout << "No versions found for unit " << unit << "\n";
    return 0;
  }
  std::cout << fmt::format("{:<10} {:<10} Tags\n", "Version", "Frozen") << std::string(40, '-')
            << "\n";
  for (const auto& v : versions) {
    // contains must come before the index, since reading a missing key of a const object is
    // undefined. Comparing with a JSON true makes 1, "true" or null count as not frozen instead of
    // throwing.
    bool frozen = v.is_object() && v.contains("frozen") && v["frozen"] == json(true);
    // A missing number is shown as 0, so a row is printed for every entry.
    std::cout << fmt::format("{:<10} {:<10} {}\n", member_u64(v, "version").value_or(0),
                             bool_text(frozen), member_u64(v, "version_tags").value_or(0));
  }
  return 0;
}

int create_new_version(const Ctx& x) {
  std::string unit = x.unit();
  std::cout << "Creating a new version for unit " << unit << "\n";
  json reply = hub_client_unit::create_new_version(x.c, x.c.proj_uuid, unit);
  // The text stands when the reply has no number at /version. The JSON output carries the version
  // as a string in both cases, unlike update_type, which writes a number.
  std::string version = "<unknown>";
  if (auto v = vavizeduzi::json_get_opt_u64(reply, "/version")) version = std::to_string(*v);
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"unit_uuid", unit}, {"version", version}, {"resp", reply}});
  else
    std::cout << "New unit version created: " << version << "\n";
  return 0;
}

// A VM unit's parameters, as create-vm and update-vm take them, checked.
using VmParams = hub_client_unit::VmImage;

// The initializers must follow the member order of VmImage. Memory and CPU count are both
// integers, so swapping them would still compile. create_unit and update_type both come through
// here before they send anything, so a bad value costs no change on the hub.
VmParams read_vm_params(const Matches& m) {
  VmParams vm{family::need(m, "vm_image"), family::need_u64(m, "vm_memory_gb"),
              family::need_u64(m, "vm_vcpus"), family::need(m, "sha256sum")};
  check_vm_image_url(vm.image);
  // Both ends are allowed: 1 and 64 pass, 0 and 65 are refused. The same holds for the CPU count
  // below.
  if (vm.memory_gb < 1 || vm.memory_gb > 64)
    throw Error("vm_memory_gb must be between 1gb and 64gb");
  if (vm.vcpus < 1 || vm.vcpus > 64) throw Error("vm_vcpus must be between 1 and 64");
  // FullMatch ties the pattern to the whole text, so 63 or 65 digits fail without ^ and $. Upper
  // and lower case both pass, and the text is sent as typed.
  if (!RE2::FullMatch(vm.sha256sum, "[a-fA-F0-9]{64}"))
    throw Error("sha256sum must be a valid 64-character hexadecimal string");
  return vm;
}

// Selects which fields update_type reads and which hub call it makes; the environment handling is
// common to the three.
enum class Update { Container, Cmd, Vm };

// One body for update-container, update-cmd and update-vm. It refuses a frozen version, reads the
// fields of the kind, checks the environment changes, and then makes a single hub call that
// carries both. The call is prepared early as a function but run late, so a bad variable stops the
// command before anything is written.
int update_type(const Ctx& x, Update kind) {
  std::string unit = x.unit();
  if (hub_client_unit::is_current_version_frozen(x.c, unit)) {
    throw Error("Unit version is frozen; create a new version to modify");
  }
  json out = {{"unit_uuid", unit}};
  // The type's own fields are read (and checked) before the environment changes.
  std::function<uint64_t(const hub_client_unit::EnvChanges&)> send;
  // Each case fills the JSON report and sets send, which would throw if called empty; a new kind
  // needs both. The lambdas copy the case's locals, because these are gone by the time send runs,
  // and hold x by reference, because it lives until this function returns.
  switch (kind) {
    case Update::Container: {
      std::string tag = family::need(x.m, "version_tag");
      // The same two mode numbers as in create_unit: 2 with the urgent flag, 1 without.
      int mode = x.m.flag("urgent") ? 2 : 1;
      // The registry is optional here and null in the report when not given, whereas
      // create-container requires it.
      auto registry = x.m.get_one("container_registry_uuid");
      out["provision_mode"] = mode;
      out["container_registry_uuid"] = vavizeduzi::json_opt(registry);
      send = [&x, unit, tag, mode, registry](const hub_client_unit::EnvChanges& env) {
        return hub_client_unit::update_container(x.c, unit, tag, mode, registry, env);
      };
      break;
    }
    case Update::Cmd: {
      std::string cmd = family::need(x.m, "cmd");
      out["cmd"] = cmd;
      send = [&x, unit, cmd](const hub_client_unit::EnvChanges& env) {
        return hub_client_unit::update_cmd(x.c, unit, cmd, env);
      };
      break;
    }
    case Update::Vm: {
      VmParams vm = read_vm_params(x.m);
      out["vm_image"] = vm.image;
      out["vm_memory_gb"] = vm.memory_gb;
      out["vm_vcpus"] = vm.vcpus;
      out["sha256sum"] = vm.sha256sum;
      send = [&x, unit, vm](const hub_client_unit::EnvChanges& env) {
        return hub_client_unit::update_vm(x.c, unit, vm, env);
      };
      break;
    }
  }
  std::vector<std::pair<std::string, std::string>> sets;
  for (const auto& v : x.m.get_many("set-env")) sets.push_back(parse_env_assignment(v));
  // One protected name refuses the whole command. The check sits before send so that the other
  // changes are not applied without it.
  for (const auto& [k, v] : sets) {
    if (is_protected_env_name(k)) throw Error("Cannot set protected environment variable: " + k);
  }
  auto unsets = x.m.get_many("unset-env");
  // The set list starts empty and is filled below; the unset names are copied, since the report
  // needs them again.
  hub_client_unit::EnvChanges env{{}, unsets};
  json set_pairs = json::array();
  for (const auto& [k, v] : sets) {
    // The hub client takes KEY=VALUE texts, so the checked pairs are joined again: "A=b=c" was
    // split into "A" and "b=c" and comes back the same.
    env.set.push_back(k + "=" + v);
    // Two plain strings in braces make a two-element array, so set_env is a list of ["KEY",
    // "VALUE"] pairs and keeps the order given.
    set_pairs.push_back({k, v});
  }
  // The one write of this function. Everything that can refuse the input has run by now, and the
  // returned number is the version reported below.
  uint64_t version = send(env);
  if (x.jo.json_mode()) {
    out["version"] = version;
    out["set_env"] = set_pairs;
    out["unset_env"] = unsets;
    json_out::print(x.jo, out);
    return 0;
  }
  std::cout << "New version: " << version << "\n";
  if (!sets.empty()) {
    std::cout << "Set environment variables:\n";
    for (const auto& [k, v] : sets) std::cout << "  " << k << "=" << v << "\n";
  }
  if (!unsets.empty()) {
    std::cout << "Unset environment variables:\n";
    for (const auto& k : unsets) std::cout << "  " << k << "\n";
  }
  return 0;
}

// insert reports false for a name already in the set, and that first repeat is named in the error.
// Names are compared exactly, so "Path" and "PATH" may stand together.
void refuse_duplicates(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) throw Error("Duplicate variable name: " + n);
  }
}

// Parses all arguments, then refuses repeats, then protected names, and only then calls the hub
// once with the full list. With A=1 A=2 the command fails rather than letting one value win.
// Success prints nothing in text mode.
int set_env_variables(const Ctx& x) {
  std::string unit = x.unit();
  auto version = x.version();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& v : x.m.get_many("variables"))
    pairs.push_back(vavizeduzi::parse_env_variable(v));
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(p.first);
  refuse_duplicates(names);
  for (const auto& n : names) {
    if (is_protected_env_name(n)) throw Error("Cannot set protected environment variable: " + n);
  }
  json shown = json::array();
  for (const auto& [k, v] : pairs) shown.push_back({k, v});
  hub_client_unit::set_env_variables(x.c, unit, pairs, version);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"unit_uuid", unit},
                           {"unit_version", version_or_null(version)},
                           {"set_variables", shown}});
  }
  return 0;
}

// Follows the steps of set_env_variables, but the arguments are plain names and are not split at
// '='. The checks cover the whole list before the hub call, so a refused name leaves the others in
// place.
int unset_env_variables(const Ctx& x) {
  std::string unit = x.unit();
  auto names = x.m.get_many("variables");
  auto version = x.version();
  refuse_duplicates(names);
  for (const auto& n : names) {
    if (is_protected_env_name(n)) throw Error("Cannot unset protected environment variable: " + n);
  }
  hub_client_unit::unset_env_variables(x.c, unit, names, version);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"unit_uuid", unit},
                           {"unit_version", version_or_null(version)},
                           {"unset_variables", names}});
  }
  return 0;
}

int list_env_variables(const Ctx& x) {
  std::string unit = x.unit();
  auto version = x.version();
  auto vars = hub_client_unit::list_env_variables(x.c, unit, version);
  if (x.jo.json_mode()) {
    json arr = json::array();
    // Here a variable is an object with name and value, not the two-element array that
    // set_env_variables prints.
    for (const auto& v : vars)
      arr.push_back({{"name", v.variable_name}, {"value", v.variable_value}});
    json_out::print(
        x.jo,
        {{"unit_uuid", unit}, {"unit_version", version_or_null(version)}, {"variables", arr}});
    return 0;
  }
  // The heading appears even when there are no variables, followed by a line that says so.
  std::cout << "Env variables for Unit UUID: " << unit << "\n";
  if (vars.empty()) std::cout << "No env variables found\n";
  for (const auto& v : vars) std::cout << v.variable_name << ": " << v.variable_value << "\n";
  return 0;
}

// The type must be 1, 2 or 3: whatever is neither 2 nor 1 takes the VM branch. Only the fields of
// the chosen type are filled in, and only those arguments are read, since each create command
// declares just its own.
int create_unit(const Ctx& x, int type) {
  hub_client_unit::NewUnit u;
  u.name = family::need(x.m, "name");
  u.descr = family::need(x.m, "descr");
  u.type = type;
  u.run_as = family::need(x.m, "run_as");
  bool per_node = family::need(x.m, "scale_mode") == "node";
  uint64_t cnt = family::need_u64(x.m, "cnt");
  u.scale = family::need_bool(x.m, "scale");
  // As in update(), the count lands in the field of the chosen mode and the other gets zero.
  u.node_cnt = per_node ? cnt : 0;
  u.cluster_cnt = per_node ? 0 : cnt;
  if (type == 2) {
    u.provision_mode = x.m.flag("urgent") ? 2 : 1;
    u.container_registry_uuid = family::need(x.m, "container_registry_uuid");
    u.container_image = family::need(x.m, "container_image");
  } else if (type == 1) {
    u.cmd = family::need(x.m, "cmd");
  } else {
    // Throws on a bad image, size or checksum, before the unit is created.
    u.vm = read_vm_params(x.m);
  }
  std::string uuid = hub_client_unit::create_unit(x.c, u);
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"unit_uuid", uuid}, {"unit_type", unit_type_display_name(type)}});
  else
    std::cout << "Created unit UUID: " << uuid << "\n";
  return 0;
}

// Serves assign and unassign. The flag goes on to the hub client, picks the wording of the text,
// and is printed as "assigned" in JSON, where false means that the units were removed.
int assign_units(const Ctx& x, bool assign) {
  std::string workload = family::need(x.m, "workload_uuid");
  auto units = x.m.get_many("unit_uuids");
  hub_client_unit::assign_units(x.c, x.c.proj_uuid, workload, units, assign);
  if (x.jo.json_mode()) {
    json_out::print(x.jo,
                    {{"workload_uuid", workload}, {"unit_uuids", units}, {"assigned", assign}});
  } else {
    std::cout << (assign ? "Assigned units to" : "Unassigned units from") << " workload "
              << workload << "\n";
  }
  return 0;
}

// Compiles the pattern just to learn whether it is valid and then discards it. RE2's own logging
// is off, so a bad pattern shows up once, as the thrown message, with what naming the option at
// fault.
void check_pattern(const std::string& pattern, const char* what) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  if (!re.ok()) throw Error(fmt::format("Invalid {} format: {}", what, re.error()));
}

// Builds the whole configuration and checks it locally, then sends it in one call. The hostname
// and its exclusion are regular expressions, so a plain name is read as a pattern too, in which a
// dot matches any character.
int set_web_access(const Ctx& x) {
  std::string unit = x.unit();
  vavizeduzi::HubWebAccess w;
  w.hostname = family::need(x.m, "hostname");
  w.node_balancing = family::need_bool(x.m, "node_balancing");
  w.allow_http = family::need_bool(x.m, "allow_http");
  // Read as 64 bits so that an oversized value is still visible to the range check.
  uint64_t port = family::need_u64(x.m, "internal_port");
  // The mesh routes to a 16-bit port: a larger value is refused, not cut.
  if (port > 65535)
    throw Error(fmt::format("internal_port must be between 0 and 65535 (got {})", port));
  // The cast loses nothing after the check above; without that check 65536 would become 0.
  w.internal_port = static_cast<uint16_t>(port);
  w.hostname_exclude = family::need(x.m, "hostname_exclude");
  CertKeyPair pair;
  // When this returns false, both fields stay unset and the summary shows has_ssl_cert and
  // has_ssl_key as false. The pair is not used afterwards, so its texts can be moved out.
  if (load_cert_and_key(x.m.get_one("ssl_cert"), x.m.get_one("ssl_key"), pair)) {
    w.ssl_cert = std::move(pair.cert);
    w.ssl_key = std::move(pair.key);
  }
  check_pattern(w.hostname, "hostname");
  // The dereference is valid because the exclusion was assigned above, even if the text is empty.
  check_pattern(*w.hostname_exclude, "hostname_exclude");
  hub_client_unit::set_web_access(x.c, unit, w);
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"unit_uuid", unit}, {"web_access", web_access_summary(w)}});
  return 0;
}

int get_web_access(const Ctx& x) {
  std::string unit = x.unit();
  auto w = hub_client_unit::get_web_access(x.c, unit);
  // A unit without web access is a normal answer, not an error: JSON gets null, text gets a
  // sentence, and the exit code is 0.
  if (!w) {
    if (x.jo.json_mode())
      json_out::print(x.jo, {{"unit_uuid", unit}, {"web_access", nullptr}});
    else
      std::cout << "No web access configuration found for unit " << unit << "\n";
    return 0;
  }
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"unit_uuid", unit}, {"web_access", web_access_summary(*w)}});
    return 0;
  }
  std::cout << "Unit UUID: " << unit << "\n";
  std::cout << "Hostname: " << w->hostname << "\n";
  if (w->hostname_exclude) std::cout << "    excluding " << *w->hostname_exclude << "\n";
  std::cout << "Internal Port: " << w->internal_port << "\n";
  std::cout << "Allow HTTP: " << bool_text(w->allow_http) << "\n";
  std::cout << "Node Balancing: " << bool_text(w->node_balancing) << "\n";
  std::cout << "Has own SSL certs: " << bool_text(w->ssl_cert && w->ssl_key) << "\n";
  return 0;
}

// One port rule ready for printing, with its lists already joined to text. list-ports and
// preview-ports share it and differ only in their line format.
struct Rule {
  uint64_t id, internal, external, stride;
  std::string protocol, assignments, invalid;
};

// Tolerates gaps so that one odd record does not stop the report: missing numbers become 0, a
// missing protocol stays empty and missing assignments show as "-". The four numbers have the same
// type, so their order must follow the struct; the compiler would not notice a swap.
Rule read_rule(const json& r) {
  Rule out{member_u64(r, "id").value_or(0),
           member_u64(r, "internal_port").value_or(0),
           member_u64(r, "external_base_port").value_or(0),
           member_u64(r, "stride").value_or(0),
           "",
           "-",
           ""};
  if (r.is_object() && r.contains("protocol") && r["protocol"].is_string())
    out.protocol = r["protocol"];
  if (r.is_object() && r.contains("assignments")) {
    auto a = format_port_assignments(r["assignments"]);
    // Two entries become "r0:30000, r1:30010". With no usable entry the "-" stays, so the column
    // is not blank.
    if (!a.empty()) out.assignments = fmt::format("{}", fmt::join(a, ", "));
  }
  if (r.is_object() && r.contains("invalid_replicas")) {
    // Stays empty when no element is usable, and the callers then leave out the invalid_replicas
    // line.
    out.invalid =
        fmt::format("{}", fmt::join(format_invalid_replicas(r["invalid_replicas"]), ", "));
  }
  return out;
}

uint32_t reply_replicas(const json& reply) {
  return static_cast<uint32_t>(member_u64(reply, "replicas").value_or(0));
}

// Tells ports() which of the four port commands is running.
enum class Ports { List, Add, Delete, Preview };

// Runs the four port commands. Delete and add finish in their own blocks, and what follows them
// serves list and preview, which take the same arguments. A new command needs its own block before
// that shared part, or it would be treated as a preview.
int ports(const Ctx& x, Ports which) {
  std::string unit = x.unit();
  std::optional<uint64_t> version;
  // delete-port declares no version argument in the table below, so there is none to read for it.
  if (which != Ports::Delete) version = x.version();
  if (which == Ports::Delete) {
    uint64_t id = family::need_u64(x.m, "rule_id");
    hub_client_unit::delete_unit_port(x.c, x.c.proj_uuid, unit, id);
    if (x.jo.json_mode())
      json_out::print(x.jo, {{"unit_uuid", unit}, {"rule_id", id}});
    else
      std::cout << "Deleted port forwarding rule " << id << "\n";
    return 0;
  }
  if (which == Ports::Add) {
    uint64_t internal = family::need_u64(x.m, "internal_port");
    std::string protocol = family::need(x.m, "protocol");
    uint64_t external = family::need_u64(x.m, "external_base_port");
    uint64_t stride = family::need_u64(x.m, "stride");
    // The braces fill the port record by position: internal port, protocol, external base port,
    // stride.
    json reply = hub_client_unit::add_unit_port(x.c, x.c.proj_uuid, unit, version,
                                                {internal, protocol, external, stride});
    if (x.jo.json_mode()) {
      json_out::print(x.jo, {{"unit_uuid", unit},
                             {"unit_version", version_or_null(version)},
                             {"internal_port", internal},
                             {"external_base_port", external},
                             {"stride", stride},
                             {"protocol", protocol},
                             {"resp", reply}});
    } else if (auto id = member_u64(reply, "id")) {
      std::cout << fmt::format("Added port forwarding rule {}: {}:{} -> {} (stride {})\n", *id,
                               internal, protocol, external, stride);
    } else {
      std::cout << reply.dump() << "\n";
    }
    return 0;
  }
  // Absent stays nullopt and is passed on as such, so the hub call can tell no count from a count
  // of 0.
  auto replicas = x.m.get_u64("replicas");
  bool list = which == Ports::List;
  json reply =
      list ? hub_client_unit::list_unit_ports(x.c, x.c.proj_uuid, unit, version, replicas)
           : hub_client_unit::preview_unit_ports(x.c, x.c.proj_uuid, unit, version, replicas);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"unit_uuid", unit},
                           {"unit_version", version_or_null(version)},
                           {"replicas", version_or_null(replicas)},
                           {"resp", reply}});
    return 0;
  }
  if (list) {
    // A reply of another shape is printed as it came, while an empty list gets its own sentence.
    // The checks run in this order because each index relies on the one before it.
    if (!reply.is_object() || !reply.contains("ports") || !reply["ports"].is_array()) {
      std::cout << reply.dump() << "\n";
      return 0;
    }
    if (reply["ports"].empty()) {
      std::cout << "No ports found for unit " << unit << "\n";
      return 0;
    }
    // A count given on the command line wins over the one in the reply. Even 0 counts as given,
    // since the test is for presence.
    uint64_t count = replicas ? *replicas : reply_replicas(reply);
    std::cout << fmt::format("Port forwarding rules for unit {} (replicas={}):\n", unit, count);
    for (const auto& r : reply["ports"]) {
      Rule rule = read_rule(r);
      std::cout << fmt::format(
          "  - id={} internal={} protocol={} external_base={} stride={} assignments={}\n", rule.id,
          rule.internal, rule.protocol, rule.external, rule.stride, rule.assignments);
      if (!rule.invalid.empty()) std::cout << "    invalid_replicas=" << rule.invalid << "\n";
    }
    return 0;
  }
  // Unlike the listing, a preview treats a malformed reply and an empty one alike.
  if (!reply.is_object() || !reply.contains("preview") || !reply["preview"].is_array() ||
      reply["preview"].empty()) {
    std::cout << "No port forwarding rules found for unit " << unit << "\n";
    return 0;
  }
  // The heading takes the count from the hub's reply, not from the option, and shows 0 if the
  // reply has none.
  std::cout << fmt::format("Preview assignments for unit {} (replicas={}):\n", unit,
                           reply_replicas(reply));
  for (const auto& r : reply["preview"]) {
    Rule rule = read_rule(r);
    std::cout << fmt::format("  - id={} {}:{} -> {} (stride {}) assignments={}\n", rule.id,
                             rule.internal, rule.protocol, rule.external, rule.stride,
                             rule.assignments);
    if (!rule.invalid.empty()) std::cout << "    invalid_replicas=" << rule.invalid << "\n";
  }
  return 0;
}

}  // namespace

namespace {

// Fills the argument slot of the table row for list, which takes no arguments.
void no_args(CLI::App&) {}

void add_assign_args(CLI::App& s) {
  cu::add_arg(s, cu::arg_workload_uuid());
  cu::add_arg(s, cu::arg_unit_uuids());
}

// Both listing commands end in the same part of ports(), which reads exactly these three.
void add_port_listing_args(CLI::App& s) {
  cu::add_arg(s, cu::arg_unit_uuid());
  cu::add_arg(s, cu::arg_unit_version());
  cu::add_arg(s, replicas_opt());
}

// Every subcommand of `unit`, in the order help lists them.
const Subcommand<Ctx> kUnitSubcommands[] = {
    {"update-container", "Update existing container by setting tag or changing container registry",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       cu::add_arg(s, cu::arg_registry_tag());
       cu::add_arg(s, cu::arg_urgent());
       cu::add_arg(s, cu::arg_set_registry());
       add_env(s);
     },
     [](const Ctx& x) { return update_type(x, Update::Container); }},
    {"update-cmd", "Update existing command unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       cu::add_arg(s, cu::arg_cmd());
       add_env(s);
     },
     [](const Ctx& x) { return update_type(x, Update::Cmd); }},
    {"update-vm", "Update existing vm unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       add_vm(s);
       add_env(s);
     },
     [](const Ctx& x) { return update_type(x, Update::Vm); }},
    {"update", "Update the unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       add_common_unit(s);
     },
     update},
    {"create-container", "Create a new container unit",
     [](CLI::App& s) {
       // The create commands take no unit UUID, since the hub returns it in reply to the call.
       add_common_unit(s);
       cu::add_arg(s, cu::arg_container_registry_uuid());
       cu::add_arg(s, cu::arg_container_image());
       cu::add_arg(s, cu::arg_urgent());
     },
     [](const Ctx& x) { return create_unit(x, 2); }},
    {"create-vm", "Create a new vm unit",
     [](CLI::App& s) {
       add_common_unit(s);
       add_vm(s);
     },
     [](const Ctx& x) { return create_unit(x, 3); }},
    {"create-cmd", "Create a new command unit",
     [](CLI::App& s) {
       add_common_unit(s);
       cu::add_arg(s, cu::arg_cmd());
     },
     [](const Ctx& x) { return create_unit(x, 1); }},
    {"assign", "Assign unit to workload", add_assign_args,
     [](const Ctx& x) { return assign_units(x, true); }},
    {"unassign", "Unassign unit from workload", add_assign_args,
     [](const Ctx& x) { return assign_units(x, false); }},
    {"set-tag", "Assign a tag to a unit version",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       cu::add_arg(s, cu::arg_version_tag());
       // Optional: set_tag falls back to the first version the hub lists.
       cu::add_arg(s, cu::arg_unit_version());
     },
     set_tag},
    {"list-versions", "List all versions of a unit",
     [](CLI::App& s) { cu::add_arg(s, cu::arg_unit_uuid()); }, list_versions},
    {"set-web-access", "Set web access for unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       cu::add_arg(s, cu::arg_hostname("Hostname"));
       cu::add_arg(s, cu::arg_node_balancing("Node Balancing"));
       cu::add_arg(s, cu::arg_allow_http("Allow HTTP"));
       cu::add_arg(s, cu::arg_internal_port("Internal Port"));
       cu::add_arg(s, cu::arg_hostname_exclude("Hostname Exclude"));
       // Both are read as optional and handed together to load_cert_and_key.
       cu::add_arg(s, cu::arg_ssl_cert());
       cu::add_arg(s, cu::arg_ssl_key());
     },
     set_web_access},
    {"set-env-variables", "Set environment variables for unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       cu::add_arg(s, cu::arg_variables("Variables as KEY=VALUE"));
       cu::add_arg(s, cu::arg_unit_version());
     },
     set_env_variables},
    {"unset-env-variables", "Unset environment variables for unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       // The same argument as in set-env-variables but with other contents: here the texts are
       // names, without a value.
       cu::add_arg(s, cu::arg_variables("Variables as KEY"));
       cu::add_arg(s, cu::arg_unit_version());
     },
     unset_env_variables},
    {"list-env-variables", "List environment variables of a unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       cu::add_arg(s, cu::arg_unit_version());
     },
     list_env_variables},
    {"get-web-access", "Get web access for unit",
     [](CLI::App& s) { cu::add_arg(s, cu::arg_unit_uuid()); }, get_web_access},
    {"list", "List all units", no_args, list_units},
    {"create-new-version", "Create a new unfrozen version from a frozen unit",
     [](CLI::App& s) {
       // CLI11 prints the footer below the argument list in this subcommand's help.
       s.footer(
           "Create a new unit version from the latest frozen version.\n\n"
           "This clears tags and unfreezes the new version, and copies environment variables from "
           "the previous version.\n\nExample:\n  unit create-new-version <unit-uuid>");
       cu::add_arg(s, cu::arg_unit_uuid());
     },
     create_new_version},
    {"list-ports", "List port forwarding rules for a unit", add_port_listing_args,
     [](const Ctx& x) { return ports(x, Ports::List); }},
    {"add-port", "Add a port forwarding rule to a container unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       // Positional values are filled in the order in which they are added, so these lines fix
       // what the user types: 80 TCP 30000 10 means internal port, protocol, external base port
       // and stride. Reordering them changes the command line.
       cu::add_arg(s, u16_pos("internal_port", "Internal port"));
       cu::add_arg(s, protocol_pos());
       cu::add_arg(s, u16_pos("external_base_port", "External base port"));
       cu::add_arg(s, u16_pos("stride", "Port increment between replicas"));
       cu::add_arg(s, cu::arg_unit_version());
     },
     [](const Ctx& x) { return ports(x, Ports::Add); }},
    {"delete-port", "Delete a port forwarding rule from a container unit",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_unit_uuid());
       // This is the id that add-port reports and list-ports prints at the start of each rule.
       cu::add_arg(s, rule_id_pos());
     },
     [](const Ctx& x) { return ports(x, Ports::Delete); }},
    {"preview-ports", "Preview port forwarding assignments for a container unit",
     add_port_listing_args, [](const Ctx& x) { return ports(x, Ports::Preview); }},
};

}  // namespace

// Registers the arguments from the same table that handle_unit_command runs from, so a subcommand
// is added in one place.
void build_unit_command(CLI::App& cmd) {
  add_subcommands(cmd, kUnitSubcommands);
}

// Finds the chosen subcommand in the table and runs its handler with a context made from the
// parsed matches. The context refers to the client and output options inside the invocation, which
// must stay alive during the call.
int handle_unit_command(const Invocation& in) {
  return run_subcommand(
      in.args, kUnitSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [] {
        // The fallback prints the family's help and returns 1, where the handlers above return 0
        // on success.
        print_family_help("unit", build_unit_command);
        return 1;
      });
}

}  // namespace quarlohubctl

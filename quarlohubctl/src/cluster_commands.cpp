// The cluster family: its subcommands and their arguments, the checks before any
// hub call, and the text and JSON output of each.

#include "quarlohubctl/cluster_commands.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "family_util.hpp"
#include "quarlohubctl/cert_check.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/metrics_report.hpp"
#include "quarlohubctl/term_style.hpp"
#include "vavizeduzi/clap_args.hpp"
#include "vavizeduzi/cluster_records.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/json_opt.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace cu = vavizeduzi::clap_util;
using family::bool_text;
using nlohmann::json;
using vavizeduzi::Error;
namespace json_out = vavizeduzi::json_out;

namespace {

// The compact text form of the tz database; is_iana_time_zone reads the valid zone names from it,
// so the check depends on the machine the program runs on.
constexpr const char* kZoneIndex = "/usr/share/zoneinfo/tzdata.zi";

// Describes a switch that takes no value: SetTrue makes its presence the answer, which
// Matches::flag reads through the option's count.
cu::ArgDef flag_def(const char* id, const char* long_name, const char* help) {
  cu::ArgDef d;
  d.id = id;
  d.long_name = long_name;
  d.help = help;
  d.action = cu::ArgAction::SetTrue;
  return d;
}

// Describes a named option that takes a value run through the given parser. It is optional unless
// the caller passes required, and an optional one left out without a default reads as nullopt from
// Matches::get_one.
cu::ArgDef option_def(const char* id, const char* long_name, const char* help,
                      std::string parser_name, cu::ValueCheck parser, bool required = false) {
  cu::ArgDef d;
  d.id = id;
  d.long_name = long_name;
  d.help = help;
  d.required = required;
  d.parser_name = std::move(parser_name);
  d.parser = std::move(parser);
  return d;
}

// Describes a required argument given by place. Unlike option_def it sets no long_name, so there
// is no --name form for it.
cu::ArgDef positional_def(const char* id, const char* help, std::string parser_name,
                          cu::ValueCheck parser) {
  cu::ArgDef d;
  d.id = id;
  d.help = help;
  d.required = true;
  d.parser_name = std::move(parser_name);
  d.parser = std::move(parser);
  return d;
}

// Has the signature of an argument builder, so table rows whose subcommand takes nothing but the
// cluster uuid can name it directly instead of wrapping it in a lambda.
void cluster_arg(CLI::App& s) {
  cu::add_arg(s, cu::arg_cluster_uuid());
}

}  // namespace

// Tells whether name is a zone or link name in the system's tz database. The file is parsed once,
// on the first call, into a set that later calls share. The match is exact, case included: "UTC"
// is found where "utc" is not, unless the database lists that too.
bool is_iana_time_zone(std::string_view name) {
  static std::once_flag once;
  // The set is created on the heap and not freed, so it stays valid for callers that run during
  // program exit. std::less<> lets find take the string_view without building a std::string.
  static std::set<std::string, std::less<>>* names = nullptr;
  std::call_once(once, [] {
    auto* s = new std::set<std::string, std::less<>>();
    std::ifstream in(kZoneIndex);
    std::string line;
    // Zone lines are "Z NAME ...", link lines "L TARGET NAME".
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, a, b;
      // For "L Etc/UTC UTC" this gives kind "L", a "Etc/UTC" and b "UTC", and the link's own name
      // b is stored. On a zone line b holds the start of the zone's data and is ignored. Rule
      // lines, comments and continuation lines have another first word and are passed over.
      words >> kind >> a >> b;
      if (kind == "Z" && !a.empty())
        s->insert(a);
      else if (kind == "L" && !b.empty())
        s->insert(b);
    }
    // Published as the last step, so names never points to a half-filled set. If the parsing
    // throws, names stays null and call_once lets the next caller try again.
    names = s;
  });
  // A file that can't be opened or holds no names leaves the set empty. That is raised as an error
  // of its own, since returning false would blame the user's zone name. The empty set is kept, so
  // later calls in the same process throw as well.
  if (names->empty()) {
    throw Error(
        fmt::format("Cannot read the time-zone database {} (is tzdata installed?)", kZoneIndex));
  }
  return names->find(name) != names->end();
}

// Turns minutes after midnight into 12-hour clock text. The input is expected to be in 0-1439, the
// range the argument's help gives; nothing here enforces it. Examples: 0 gives "12:00 AM", 725
// gives "12:05 PM", 810 gives "1:30 PM" and 1439 gives "11:59 PM".
std::string schedule_time_text(uint64_t m) {
  uint64_t minute = m % 60;
  uint64_t hour = m / 60;
  const char* suffix;
  if (m < 720) {
    suffix = "AM";
    // The first hour of the day divides to 0 but is written as 12, so 45 becomes "12:45 AM".
    if (m < 60) hour = 12;
  } else {
    suffix = "PM";
    // Noon's own hour, 720 to 779, already divides to 12 and must stay so. From 780 on the hour is
    // 13 or more and 12 comes off: 780 / 60 = 13 becomes 1.
    if (m > 779) hour -= 12;
  }
  return fmt::format("{}:{:02} {}", hour, minute, suffix);
}

namespace {

// What a handler gets to work with. The first three members are references, so the Matches, client
// and output options must outlive the Ctx; proj is held by value. The member order matters,
// because the dispatchers fill it by brace initialisation.
struct Ctx {
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& jo;
  Proj proj;
  std::string cluster() const { return family::need(m, "cluster_uuid"); }
};

// The text form of one cluster, shared by list_clusters and get_by_name so that both print the
// same layout.
void print_cluster_block(const vavizeduzi::HubClientCluster& cl) {
  std::ostream& o = std::cout;
  o << "* " << cl.cluster_name << "\n";
  o << "    UUID: " << cl.cluster_uuid << "\n";
  if (cl.cluster_descr.empty())
    o << "    No description set\n";
  else
    o << "    Description: " << cl.cluster_descr << "\n";
  o << "    Timezone: " << cl.cluster_tz << "\n";
  o << "    Container images on shared storage: " << (cl.images_on_shared ? "enabled" : "disabled")
    << "\n";
  for (const auto& n : cl.nodes) {
    // The index is optional in the record. The cast makes it print as a number even if its type is
    // as small as a char, which a stream would print as a character.
    if (n.node_index)
      o << "    Node " << static_cast<unsigned>(*n.node_index) << "\n";
    else
      o << "    Node\n";
    o << "      Node UUID:    " << n.node_uuid << "\n";
    o << "      Node Name:    " << n.node_name << "\n";
    o << fmt::format("      Frontend IPs: {}\n", fmt::join(n.frontend_ips, "; "));
    o << fmt::format("      Backend IPs:  {}\n", fmt::join(n.backend_ips, "; "));
  }
}

// The checks that create and update share. Both call it before their first hub call, so a short
// name or an unknown zone is refused without any traffic. It also throws when the time-zone
// database itself can't be read.
void check_name_and_zone(const std::string& name, const std::string& tz) {
  if (name.size() < 3) throw Error("Cluster name must be at least 3 characters long");
  if (!is_iana_time_zone(tz)) {
    throw Error(
        "Invalid timezone identifier. Please use IANA timezone format (e.g., UTC, "
        "America/New_York)");
  }
}

void refuse_taken_name(const json& reply) {
  // Refuses on a literal JSON true and nothing else: a reply without "exists", or with false, a
  // string or a number there, lets the command go on. The contains test has to come first, because
  // operator[] on a const json must not be given a missing key.
  if (reply.is_object() && reply.contains("exists") && reply["exists"] == json(true)) {
    throw Error("Cluster name already in use");
  }
}

// Creates a cluster after the local checks on name, zone and node count, and then the hub's name
// check. The name check and the creation are two separate calls, so the hub has the last word if
// the name is taken in between.
int create(const Ctx& x) {
  std::string name = family::need(x.m, "name");
  // The description is optional and is sent as an empty string when left out, which
  // print_cluster_block shows as "No description set".
  std::string descr = x.m.get_one("description").value_or("");
  uint64_t cnt = family::need_u64(x.m, "cnt");
  std::string tz = family::need(x.m, "timezone");
  check_name_and_zone(name, tz);
  // Two nodes are refused on their own, so 1 and 3 to 16 pass these two tests while 2, 17 and
  // above stop here, before the hub is asked anything.
  if (cnt == 2) throw Error("Two-node clusters are not supported");
  if (cnt > 16) throw Error("Clusters with more than 16 nodes are not supported");
  // A new cluster has no uuid yet, hence nullopt; update passes its own uuid in this place.
  refuse_taken_name(hub_client_cluster::check_cluster_name(x.c, x.proj, name, std::nullopt));
  json reply = hub_client_cluster::create_cluster(x.c, x.proj, name, descr, cnt, tz);
  std::string rendering = reply.is_object() && reply.contains("cluster_uuid")
                              ? reply["cluster_uuid"].dump()
                              : std::string("null");
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"cluster_uuid", rendering}});
  else
    std::cout << "Cluster " << rendering << " created\n";
  return 0;
}

// Changes name, comment and zone together: all three are needed on every call, so a caller who
// wants to change one must repeat the other two.
int update(const Ctx& x) {
  std::string name = family::need(x.m, "name");
  std::string comment = family::need(x.m, "comment");
  std::string tz = family::need(x.m, "timezone");
  std::string cluster = x.cluster();
  check_name_and_zone(name, tz);
  refuse_taken_name(hub_client_cluster::check_cluster_name(x.c, x.proj, name, cluster));
  hub_client_cluster::update_cluster(x.c, x.proj, cluster, name, comment, tz);
  // In text mode success is silent and the exit code carries the result; JSON mode echoes the uuid
  // so that a script has an object to read.
  if (x.jo.json_mode()) json_out::print(x.jo, {{"cluster_uuid", cluster}});
  return 0;
}

// Collects the six note fields before the one hub call, so a missing argument leaves the stored
// note untouched.
int set_note(const Ctx& x) {
  std::string cluster = x.cluster();
  std::map<std::string, std::string> note;
  // Each string serves both as the argument's id and as the key sent to the hub. Renaming an id
  // here or in the argument definitions must keep the two in step, and get_note reads the same
  // names back.
  for (const char* k : {"cluster_address", "additional_notes", "site_contact", "site_id",
                        "site_phone_number", "access_policy"}) {
    note[k] = family::need(x.m, k);
  }
  hub_client_cluster::set_cluster_note(x.c, x.proj, cluster, note);
  std::cout << "Cluster note for " << cluster << " updated successfully\n";
  return 0;
}

int get_note(const Ctx& x) {
  std::string cluster = x.cluster();
  json reply = hub_client_cluster::get_cluster_note(x.c, x.proj, cluster);
  std::cout << "\n* Cluster " << cluster << "\n";
  // Pairs of a JSON pointer into the reply and the label to print, in print order. The leading
  // slash is pointer syntax; without it nlohmann's json_pointer rejects the text.
  static const std::pair<const char*, const char*> kLines[] = {
      {"/cluster_address", "Cluster Address"},
      {"/additional_notes", "Additional Notes"},
      {"/site_id", "Site ID"},
      {"/site_contact", "Site Contact"},
      {"/site_phone_number", "Site Phone Number"},
      {"/access_policy", "Access Policy"}};
  for (const auto& [ptr, label] : kLines) {
    auto v = vavizeduzi::json_get_opt_string(reply, ptr);
    // A field that is absent or empty gets no line, so a cluster without notes prints its heading
    // alone.
    if (v && !v->empty()) std::cout << "    " << label << ": " << *v << "\n";
  }
  return 0;
}

// Ports and client limits are 16-bit on the hub and in the mesh: larger
// values are refused rather than cut.
uint16_t port_arg(const Matches& m, const char* id) {
  uint64_t v = family::need_u64(m, id);
  // Checked before the cast, which would otherwise wrap: 65536 would turn into 0 and 65537 into 1.
  // The id goes into the message so that the user sees which of the several port and limit
  // arguments was meant.
  if (v > 65535) throw Error(fmt::format("{} must be between 0 and 65535 (got {})", id, v));
  return static_cast<uint16_t>(v);
}

// Builds the whole web access record from the arguments, loads the certificate pair if one is
// given, and sends it in one call. Whatever can be refused locally is refused before that call.
int set_web_access(const Ctx& x) {
  std::string cluster = x.cluster();
  vavizeduzi::ClusterDefaultWebAccess w;
  w.allow_http = family::need_bool(x.m, "allow_http");
  w.http_port = port_arg(x.m, "http_port");
  w.https_port = port_arg(x.m, "https_port");
  w.http_client_max = port_arg(x.m, "http_client_max");
  w.https_client_max = port_arg(x.m, "https_client_max");
  // port_arg needs a value, so the optional argument is looked up first. When it is absent the
  // field stays unset, which is different from port 0.
  if (x.m.get_one("default_tgt_port")) w.default_tgt_port = port_arg(x.m, "default_tgt_port");
  w.default_tgt_ip = x.m.get_one("default_tgt_ip");
  // Three states are kept apart: absent leaves the field unset, false stores 0 and true stores 1.
  // Testing the optional and not its value is what lets an explicit false through.
  if (auto ssl = x.m.get_bool("default_tgt_is_ssl")) w.default_tgt_is_ssl = *ssl ? 1 : 0;
  // Applies whether or not HTTP is allowed, so the two ports must differ even with allow_http
  // false.
  if (w.http_port == w.https_port) {
    throw Error(fmt::format("HTTP port ({}) and HTTPS port ({}) must not be the same", *w.http_port,
                            w.https_port));
  }
  CertKeyPair pair;
  // The pair is taken over only when the loader reports that it has one; otherwise both fields
  // stay unset in the record. Certificate and key are set together here, never one alone.
  if (load_cert_and_key(x.m.get_one("ssl_cert"), x.m.get_one("ssl_key"), pair)) {
    w.ssl_cert = std::move(pair.cert);
    w.ssl_key = std::move(pair.key);
  }
  hub_client_cluster::set_default_web_access(x.c, x.proj, cluster, w);
  if (x.jo.json_mode()) json_out::print(x.jo, {{"cluster_uuid", cluster}});
  return 0;
}

// Reads the web access part out of the cluster's configuration. A reply without the field is an
// error, while a field that yields no record means that nothing is configured and counts as
// success.
int get_web_access(const Ctx& x) {
  std::string cluster = x.cluster();
  json reply = hub_client_cluster::get_cluster_cfg(x.c, x.proj, cluster);
  if (!reply.is_object() || !reply.contains("default_web_access"))
    throw Error("Missing default_web_access in response");
  auto w = vavizeduzi::ClusterDefaultWebAccess::client_from_json(reply["default_web_access"]);
  if (!w) {
    // JSON output keeps the web_access key with a null value, so a script can test one key in both
    // cases.
    if (x.jo.json_mode())
      json_out::print(x.jo, {{"cluster_uuid", cluster}, {"web_access", nullptr}});
    else
      std::cout << "No web access configuration found for cluster " << cluster << "\n";
    return 0;
  }
  if (x.jo.json_mode()) {
    // For the certificate and the key the output tells only whether they are present. Keep it so:
    // printing the values would put the private key into terminals and logs.
    json wa = {{"allow_http", w->allow_http},
               {"http_port", *w->http_port},
               {"https_port", w->https_port},
               {"http_client_max", w->http_client_max},
               {"https_client_max", w->https_client_max},
               {"has_ssl_cert", w->ssl_cert.has_value()},
               {"has_ssl_key", w->ssl_key.has_value()},
               {"default_tgt_ip", vavizeduzi::json_opt(w->default_tgt_ip)},
               {"default_tgt_port", vavizeduzi::json_opt(w->default_tgt_port)},
               {"default_tgt_is_ssl", vavizeduzi::json_opt(w->default_tgt_is_ssl)}};
    json_out::print(x.jo, {{"cluster_uuid", cluster}, {"web_access", wa}});
    return 0;
  }
  std::ostream& o = std::cout;
  o << "Cluster UUID: " << cluster << "\n";
  o << "Allow HTTP: " << bool_text(w->allow_http) << "\n";
  o << "HTTP Port: " << *w->http_port << "\n";
  o << "HTTPS Port: " << w->https_port << "\n";
  o << "HTTP Client Max: " << w->http_client_max << "\n";
  o << "HTTPS Client Max: " << w->https_client_max << "\n";
  if (w->default_tgt_ip) o << "Default Target IP: " << *w->default_tgt_ip << "\n";
  if (w->default_tgt_port) o << "Default Target Port: " << *w->default_tgt_port << "\n";
  if (w->default_tgt_is_ssl)
    o << "Default Target Is SSL: " << bool_text(*w->default_tgt_is_ssl != 0) << "\n";
  // Needs both halves: a certificate without its key reads as no here, while the JSON form reports
  // the two separately.
  o << "Has own SSL certs: " << bool_text(w->ssl_cert && w->ssl_key) << "\n";
  return 0;
}

// Finds the cluster among the project's clusters, narrows its nodes to the one asked for, if any,
// and prints one table for a chosen metric or three tables for CPU, memory and load. The node list
// comes from the cluster record, so a node uuid from another cluster matches nothing.
int metrics(const Ctx& x) {
  std::string cluster_uuid = x.cluster();
  std::string range = x.m.get_one("range").value_or("5m");
  // get_one returns the default when the option was not typed, so the value can't tell the two
  // cases apart. flag looks at the option's count and can, and the range's label depends on it.
  bool from_default = !x.m.flag("range");
  auto metric = x.m.get_one("metric");
  auto node = x.m.get_one("node_uuid");
  auto clusters = hub_client_cluster::get_project_clusters(x.c, x.proj);
  // Points into clusters, so that vector must stay alive and unchanged for the rest of the
  // function.
  const vavizeduzi::HubClientCluster* cl = nullptr;
  for (const auto& c : clusters) {
    if (c.cluster_uuid == cluster_uuid) {
      cl = &c;
      break;
    }
  }
  if (!cl) throw Error("Cluster not found");
  std::vector<vavizeduzi::HubClientNode> nodes;
  for (const auto& n : cl->nodes) {
    if (!node || n.node_uuid == *node) nodes.push_back(n);
  }
  // An empty cluster and a node filter that matches nothing both end here, with success and
  // without a metrics call for an empty id list.
  if (nodes.empty()) {
    std::cout << "No nodes found\n";
    return 0;
  }
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.node_uuid);
  std::string label = describe_default_range(range, from_default);
  bool styled = term_style::stdout_styled();
  if (metric) {
    json reply = hub_client_cluster::get_node_metrics(x.c, x.proj, ids, *metric, range);
    print_cluster_metrics_table(std::cout, cl->cluster_name, nodes, reply, label, *metric, true,
                                styled);
    return 0;
  }
  // The three tables share this one heading, so the calls below pass false where the single-metric
  // call passes true. The flush shows the heading before the first metrics request is waited for.
  std::cout << "\n"
            << term_style::paint(
                   fmt::format(
                       "Cluster: {} | Metric: CPU Usage, Memory Usage, Load Average | Range: {}",
                       cl->cluster_name, label),
                   term_style::kBold, styled)
            << "\n"
            << std::flush;
  for (const char* m : {"cpu", "memory", "load"}) {
    json reply = hub_client_cluster::get_node_metrics(x.c, x.proj, ids, m, range);
    print_cluster_metrics_table(std::cout, cl->cluster_name, nodes, reply, label, m, false, styled);
    // Each metric is its own hub request; flushing here shows a finished table while the next one
    // is being fetched.
    std::cout.flush();
  }
  return 0;
}

// Shows the stored schedule. JSON mode gives the raw minutes and day offset, while text mode turns
// them into a clock time and a day label.
int get_reboot_schedule(const Ctx& x) {
  std::string cluster = x.cluster();
  auto s = hub_client_cluster::get_reboot_schedule(x.c, x.proj, cluster);
  std::string anchor(vavizeduzi::schedule_anchor_name(s.anchor));
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"cluster_uuid", cluster},
                           {"active", s.active},
                           {"minutes_after_midnight", s.minutes_after_midnight},
                           {"anchor", anchor},
                           {"days_after_anchor", s.days_after_anchor}});
    return 0;
  }
  std::cout << "\n* Cluster " << cluster << "\n";
  std::cout << "    Time:   " << schedule_time_text(s.minutes_after_midnight) << "\n";
  std::cout << "    When:   " << anchor << "\n";
  std::string day = vavizeduzi::schedule_day_label(s.anchor, s.days_after_anchor);
  // The label may be empty, in which case the line is dropped rather than printed blank.
  if (!day.empty()) std::cout << "    Day:    " << day << "\n";
  std::cout << "    Active: " << bool_text(s.active) << "\n";
  return 0;
}

// Sends a complete new schedule that replaces time, kind and day at once. toggle_reboot_schedule
// is the way to change the active state alone.
int set_reboot_schedule(const Ctx& x) {
  using Anchor = vavizeduzi::HubClusterRebootScheduleAnchor;
  std::string cluster = x.cluster();
  vavizeduzi::HubClusterRebootSchedule s;
  s.minutes_after_midnight = family::need_u64(x.m, "minutes_after_midnight");
  s.active = family::need_bool(x.m, "active");
  // Daily is the starting point, and --daily itself is not read here. The argument rules in
  // set_reboot_schedule_args let exactly one kind through, so when neither block below applies the
  // user chose daily, and the two blocks can't both run.
  s.anchor = Anchor::Daily;
  s.days_after_anchor = 0;
  if (auto w = x.m.get_one("weekly")) {
    s.anchor = Anchor::Weekly;
    s.days_after_anchor = vavizeduzi::parse_schedule_day(Anchor::Weekly, *w);
  }
  if (auto mo = x.m.get_u64("monthly")) {
    s.anchor = Anchor::Monthly;
    s.days_after_anchor = *mo;
  }
  hub_client_cluster::set_reboot_schedule(x.c, x.proj, cluster, s);
  if (x.jo.json_mode()) json_out::print(x.jo, {{"cluster_uuid", cluster}});
  return 0;
}

// The hub takes a whole schedule, so the current one is read, its active field changed and the
// rest sent back as it was. Sending a fresh record instead would lose the time and day. A change
// made by someone else between the two calls is overwritten.
int toggle_reboot_schedule(const Ctx& x, bool active) {
  std::string cluster = x.cluster();
  auto s = hub_client_cluster::get_reboot_schedule(x.c, x.proj, cluster);
  s.active = active;
  hub_client_cluster::set_reboot_schedule(x.c, x.proj, cluster, s);
  if (x.jo.json_mode()) json_out::print(x.jo, {{"cluster_uuid", cluster}});
  return 0;
}

// Handles both assign and clear. The clear subcommand defines no cluster_ip option, so
// Matches::find comes back empty, get_one gives nullopt, and that is passed on as the request to
// clear.
int set_cluster_leader_ip(const Ctx& x) {
  std::string cluster = x.cluster();
  auto ip = x.m.get_one("cluster_ip");
  if (ip)
    std::cout << "Assigning cluster IP " << *ip << " to cluster " << cluster << "\n";
  else
    std::cout << "Clearing cluster IP for cluster " << cluster << "\n";
  json reply = hub_client_cluster::set_cluster_ip(x.c, x.proj, cluster, ip);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, reply);
    return 0;
  }
  // The result line follows the hub's reply and not the argument: no address in the reply means
  // cleared, whatever was asked for.
  auto got = vavizeduzi::json_get_opt_string(reply, "/cluster_ip");
  if (!got) {
    std::cout << "Cluster " << cluster << ": cluster IP cleared\n";
  } else if (got->empty() || vavizeduzi::trim_ws(*got).size() != got->size()) {
    throw Error(
        fmt::format("Server returned invalid cluster_ip for cluster {}: {}", cluster, *got));
  } else {
    std::cout << "Cluster " << cluster << ": cluster IP set to " << *got << "\n";
  }
  return 0;
}

int set_images_on_shared(const Ctx& x, bool enable) {
  std::string cluster = x.cluster();
  try {
    hub_client_cluster::set_images_on_shared(x.c, x.proj, cluster, enable);
  } catch (const Error& e) {
    // A plain error on purpose: the saved token stays.
    throw Error("Failed to set images on shared: " + e.text());
  }
  std::cout << "Container images on shared storage for " << cluster << " set to "
            << (enable ? "enabled" : "disabled") << "\n";
  return 0;
}

// Reads the node count from a configuration reply and turns a missing or malformed one into 0. For
// set_quarlofs_config that is the cautious side, as 0 is below the minimum and enabling is
// refused.
uint64_t storage_count(const json& reply) {
  try {
    return vavizeduzi::json_get_u64(reply, "/storage_enabled_count", "get_quarlofs_config");
  } catch (const Error&) {
    return 0;
  }
}

int get_quarlofs_config(const Ctx& x) {
  std::string cluster = x.cluster();
  json reply = hub_client_cluster::get_quarlofs_config(x.c, x.proj, cluster);
  if (x.jo.json_mode()) {
    json_out::print(x.jo, reply);
    return 0;
  }
  bool on = vavizeduzi::json_get_bool(reply, "/quarlofs_config", "get_quarlofs_config");
  std::cout << "\n* Cluster " << cluster << "\n";
  std::cout << "    QuarloFS enabled: " << bool_text(on) << "\n";
  std::cout << "    Storage enabled nodes: " << storage_count(reply) << "\n";
  return 0;
}

// Enabling needs at least four storage nodes, so the current count is fetched first: 3 is refused
// and 4 passes. Disabling skips both the lookup and the limit.
int set_quarlofs_config(const Ctx& x) {
  std::string cluster = x.cluster();
  bool active = family::need_bool(x.m, "active");
  if (active) {
    uint64_t n = storage_count(hub_client_cluster::get_quarlofs_config(x.c, x.proj, cluster));
    if (n < 4) {
      throw Error(
          fmt::format("Cannot enable QuarloFS: cluster requires at least 4 nodes with storage "
                      "enabled (found {})",
                      n));
    }
  }
  try {
    hub_client_cluster::set_quarlofs_config(x.c, x.proj, cluster, active);
  } catch (const Error& e) {
    // As in set_images_on_shared, the error is rebuilt from its text alone, so callers see a plain
    // Error with the context put in front.
    throw Error("Failed to set QuarloFS config: " + e.text());
  }
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"cluster_uuid", cluster}, {"quarlofs_config", active}});
  else
    std::cout << "QuarloFS config for " << cluster << " set to " << bool_text(active) << "\n";
  return 0;
}

int get_images_on_shared(const Ctx& x) {
  std::string cluster = x.cluster();
  json reply = hub_client_cluster::get_cluster_cfg(x.c, x.proj, cluster);
  // The path goes one level down: images_on_shared sits inside the container_cfg object of the
  // cluster's configuration.
  bool on =
      vavizeduzi::json_get_bool(reply, "/container_cfg/images_on_shared", "get_images_on_shared");
  std::cout << "\n* Cluster " << cluster << "\n";
  std::cout << "    Container images on shared storage: " << (on ? "enabled" : "disabled") << "\n";
  return 0;
}

// Serves both the get and the set subcommand. The two hub calls return the same record, so a
// change is reported in the same form as a lookup. The mode argument is read only when set is
// true, because the get subcommand doesn't define it.
int lmp_override(const Ctx& x, bool set) {
  std::string cluster = x.cluster();
  vavizeduzi::ClusterLmpOverride o;
  if (set) {
    std::string mode = family::need(x.m, "mode");
    // Three states: "enable" sends true, "disable" sends false, and "default" matches neither
    // branch and stays nullopt, which removes the override in favour of the project-wide setting.
    std::optional<bool> value;
    if (mode == "enable")
      value = true;
    else if (mode == "disable")
      value = false;
    o = hub_client_cluster::set_lmp_override(x.c, x.proj, cluster, value);
  } else {
    o = hub_client_cluster::get_lmp_override(x.c, x.proj, cluster);
  }
  if (x.jo.json_mode()) {
    json_out::print(x.jo, {{"cluster_uuid", cluster},
                           {"lmp_enabled_override", vavizeduzi::json_opt(o.lmp_enabled_override)},
                           {"effective_lmp_enabled", o.effective_lmp_enabled}});
    return 0;
  }
  std::cout << "\n* Cluster " << cluster << "\n";
  vavizeduzi::print_lmp_override(o, std::cout);
  return 0;
}

// With no clusters JSON mode still prints an object, with an empty array under "clusters", so
// scripts need no special case; the text form says so in words.
int list_clusters(const Ctx& x) {
  auto clusters = hub_client_cluster::get_project_clusters(x.c, x.proj);
  if (x.jo.json_mode()) {
    json arr = json::array();
    for (const auto& cl : clusters) arr.push_back(cl.to_json());
    json_out::print(x.jo, {{"clusters", arr}});
    return 0;
  }
  if (clusters.empty()) std::cout << "No clusters found\n";
  for (const auto& cl : clusters) print_cluster_block(cl);
  return 0;
}

int get_by_name(const Ctx& x) {
  auto cl = hub_client_cluster::get_cluster_by_name(x.c, x.proj, family::need(x.m, "name"));
  if (x.jo.json_mode())
    json_out::print(x.jo, {{"cluster", cl.to_json()}});
  else
    print_cluster_block(cl);
  return 0;
}

// The reported state is the one that was requested, not one read back from the hub; it is printed
// only after the call has returned without throwing.
int lifecycle(const Ctx& x, bool decommission) {
  std::string cluster = x.cluster();
  hub_client_cluster::set_cluster_lifecycle(x.c, x.proj, cluster, decommission);
  json obj = {{"cluster_uuid", cluster},
              {"cluster_state", decommission ? "decommissioned" : "active"}};
  if (x.jo.json_mode())
    json_out::print(x.jo, obj);
  else
    std::cout << "Cluster " << obj["cluster_uuid"].get<std::string>()
              << (decommission ? " decommissioned\n" : " activated\n");
  return 0;
}

// The fallback handed to run_subcommand. It prints the help of the whole cluster family, also when
// it is reached from a nested group, and returns 1 so that a command line that ran nothing doesn't
// count as success.
int help() {
  print_family_help("cluster", build_cluster_command);
  return 1;
}

// A subcommand that only groups others: its chosen one runs, or the family's
// help shows.
template <std::size_t N>
int run_nested(const Ctx& x, const Subcommand<Ctx> (&rows)[N]) {
  return run_subcommand(
      x.m, rows,
      [&](const Matches& m) {
        // The new context carries the inner subcommand's Matches and keeps the client, options and
        // project of the outer one. The swap is needed because the arguments, cluster_uuid among
        // them, are defined on the inner subcommand and would not be found on the group.
        return Ctx{m, x.c, x.jo, x.proj};
      },
      help);
}

const Subcommand<Ctx> kLeaderIpSubcommands[] = {
    {"assign", "Assign a cluster IP to the cluster",
     [](CLI::App& s) {
       cluster_arg(s);
       // Required on purpose: both rows share a handler that takes a missing address as a request
       // to clear, so an optional one would let a bare assign clear the cluster IP.
       cu::add_arg(s, option_def("cluster_ip", "cluster-ip", "IPv4 address to assign to leader",
                                 "IP", family::parse_ip_address, true));
     },
     set_cluster_leader_ip},
    {"clear", "Clear the cluster cluster IP", cluster_arg, set_cluster_leader_ip},
};

const Subcommand<Ctx> kImagesOnSharedSubcommands[] = {
    {"enable", "Enable container images on shared storage", cluster_arg,
     [](const Ctx& x) { return set_images_on_shared(x, true); }},
    {"disable", "Disable container images on shared storage", cluster_arg,
     [](const Ctx& x) { return set_images_on_shared(x, false); }},
};

void set_reboot_schedule_args(CLI::App& s) {
  cluster_arg(s);
  cu::add_arg(s, cu::arg_active(true));
  cu::add_arg(s, positional_def("minutes_after_midnight", "Minutes after midnight (0-1439)",
                                "minutes", cu::minutes_after_midnight_value_parser()));
  auto* daily = cu::add_arg(s, flag_def("daily", "daily", "Daily"));
  auto* weekly =
      cu::add_arg(s, option_def("weekly", "weekly", "Weekly", "weekday", cu::day_value_parser()));
  auto* monthly = cu::add_arg(s, option_def("monthly", "monthly", "Monthly", "u64",
                                            vavizeduzi::clap_util::parse_u64_value));
  // Covers the three pairs: daily with weekly, daily with monthly, and weekly with monthly. CLI11
  // records an exclusion on both options, so the reverse calls are not needed. This rules out two
  // kinds at once but not none, which is left to the callback below.
  daily->excludes(weekly)->excludes(monthly);
  weekly->excludes(monthly);
  // Exactly one of the three schedule kinds.
  s.parse_complete_callback([daily, weekly, monthly]() {
    // Runs once this subcommand's arguments are parsed. Throwing a CLI11 error here makes a
    // missing kind a usage error from the parser, before the handler runs; without it the handler
    // would silently choose daily.
    if (daily->count() + weekly->count() + monthly->count() == 0) {
      throw CLI::RequiredError("one of --daily, --weekly or --monthly (schedule_type)");
    }
  });
}

// Every subcommand of `cluster`, in the order help lists them.
const Subcommand<Ctx> kClusterSubcommands[] = {
    {"list", "List all current clusters", [](CLI::App&) {}, list_clusters},
    {"create", "Create a new cluster",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_name("Cluster Name"));
       cu::add_arg(s, cu::arg_cnt("Node Count"));
       cu::add_arg(s, cu::arg_timezone("Timezone"));
       cu::add_arg(s, cu::arg_description("Cluster description"));
     },
     create},
    {"update", "Update a cluster",
     [](CLI::App& s) {
       cluster_arg(s);
       cu::add_arg(s, cu::arg_name("Cluster Name"));
       cu::add_arg(s, cu::arg_comment());
       cu::add_arg(s, cu::arg_timezone("Timezone"));
     },
     update},
    {"get-by-name", "Get the cluster by name",
     [](CLI::App& s) { cu::add_arg(s, cu::arg_name("Cluster Name")); }, get_by_name},
    {"decommission", "Mark a cluster as decommissioned", cluster_arg,
     [](const Ctx& x) { return lifecycle(x, true); }},
    {"activate", "Reactivate a decommissioned cluster", cluster_arg,
     [](const Ctx& x) { return lifecycle(x, false); }},
    {"get-reboot-schedule", "Get the cluster reboot schedule", cluster_arg, get_reboot_schedule},
    {"disable-reboot-schedule", "Disable the cluster reboot schedule", cluster_arg,
     [](const Ctx& x) { return toggle_reboot_schedule(x, false); }},
    {"enable-reboot-schedule", "Enable the cluster reboot schedule", cluster_arg,
     [](const Ctx& x) { return toggle_reboot_schedule(x, true); }},
    {"set-reboot-schedule", "Set the cluster reboot schedule", set_reboot_schedule_args,
     set_reboot_schedule},
    {"set-web-access", "Set web access for cluster",
     [](CLI::App& s) {
       cluster_arg(s);
       cu::add_arg(s, cu::arg_allow_http("Allow HTTP"));
       cu::add_arg(s, cu::arg_http_port("HTTP Port"));
       cu::add_arg(s, cu::arg_https_port("HTTPS Port"));
       cu::add_arg(s, cu::arg_http_client_max("HTTP Client Max"));
       cu::add_arg(s, cu::arg_https_client_max("HTTPS Client Max"));
       cu::add_arg(s, cu::arg_default_tgt_ip());
       cu::add_arg(s, cu::arg_default_tgt_port());
       cu::add_arg(s, cu::arg_default_tgt_is_ssl());
       cu::add_arg(s, cu::arg_ssl_cert());
       cu::add_arg(s, cu::arg_ssl_key());
     },
     set_web_access},
    {"get-web-access", "Get web access for cluster", cluster_arg, get_web_access},
    {"get-quarlofs-config", "Get QuarloFS config for a cluster", cluster_arg, get_quarlofs_config},
    {"set-quarlofs-config", "Enable or disable QuarloFS config for a cluster",
     [](CLI::App& s) {
       cluster_arg(s);
       cu::add_arg(s, cu::arg_active(true));
     },
     set_quarlofs_config},
    {"metrics", "Display cluster node metrics in a table",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_cluster_opt());
       cu::add_arg(s, cu::arg_range());
       cu::add_arg(s, cu::arg_metric());
       cu::add_arg(s, cu::arg_node_opt());
     },
     metrics},
    {"set-note", "Set cluster notes and contact information",
     [](CLI::App& s) {
       cluster_arg(s);
       cu::add_arg(s, cu::arg_cluster_address());
       cu::add_arg(s, cu::arg_additional_notes());
       cu::add_arg(s, cu::arg_site_contact());
       cu::add_arg(s, cu::arg_site_id());
       cu::add_arg(s, cu::arg_site_phone_number());
       cu::add_arg(s, cu::arg_access_policy());
     },
     set_note},
    {"get-note", "Get cluster notes and contact information", cluster_arg, get_note},
    {"set-leader-ip", "Manage cluster cluster IP",
     [](CLI::App& s) { add_subcommands(s, kLeaderIpSubcommands); },
     [](const Ctx& x) { return run_nested(x, kLeaderIpSubcommands); }},
    {"get-lmp-override", "Get the LMP override setting for a cluster", cluster_arg,
     [](const Ctx& x) { return lmp_override(x, false); }},
    {"set-lmp-override", "Set the LMP override for a cluster",
     [](CLI::App& s) {
       cluster_arg(s);
       s.footer(
           "Controls Local Management Pages for this cluster.\n\nModes:\n"
           "  default  -- use the project-wide default\n"
           "  enable   -- force LMP enabled for this cluster\n"
           "  disable  -- force LMP disabled for this cluster");
       cu::add_arg(s, cu::arg_mode());
     },
     [](const Ctx& x) { return lmp_override(x, true); }},
    {"set-images-on-shared", "Manage container images on shared storage",
     [](CLI::App& s) { add_subcommands(s, kImagesOnSharedSubcommands); },
     [](const Ctx& x) { return run_nested(x, kImagesOnSharedSubcommands); }},
    {"get-images-on-shared", "Get container images on shared storage status", cluster_arg,
     get_images_on_shared},
};

}  // namespace

// Registers the subcommands from the same table that handle_cluster_command dispatches on, so a
// new row is enough to have it parsed, listed in help and run. print_family_help also calls this,
// on a fresh app.
void build_cluster_command(CLI::App& cmd) {
  add_subcommands(cmd, kClusterSubcommands);
}

// Runs the chosen cluster subcommand and returns its exit code. The project is resolved once,
// before the dispatch, and copied into the context, while the client and the output options are
// borrowed from in for the length of the call.
int handle_cluster_command(const Invocation& in) {
  Proj proj = family::project_of(in.client);
  return run_subcommand(
      in.args, kClusterSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json, proj};
      },
      help);
}

}  // namespace quarlohubctl

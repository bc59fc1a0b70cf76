// The node family: its subcommands and their arguments, the hardware report, and
// the node lists and address changes.

#include "quarlohubctl/node_commands.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "family_util.hpp"
#include "quarlohubctl/families.hpp"
#include "vavizeduzi/clap_args.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/time_util.hpp"

namespace quarlohubctl {

namespace cu = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::json_get_opt_string;
using vavizeduzi::json_get_opt_u64;

namespace {

// Appending means a repeated flag adds another address, and the handlers read the collected values
// back under this id with get_many. The address check is attached to the argument itself, so
// set_ip and remove_ip do no format check of their own.
cu::ArgDef ip_list(const char* id, char short_name, const char* help) {
  cu::ArgDef d;
  d.id = id;
  d.short_name = short_name;
  d.help = help;
  d.parser_name = "IP";
  d.parser = family::parse_ip_address;
  d.action = cu::ArgAction::Append;
  return d;
}

}  // namespace

// Writes to the stream it is given and tolerates gaps in the reply: a missing string prints as
// blank, a missing number as 0, and an empty or absent disk or network list drops its whole
// section.
void print_node_specs(std::ostream& out, const json& s) {
  auto text = [&](const char* p) { return json_get_opt_string(s, p).value_or(""); };
  auto num = [&](const char* p) { return json_get_opt_u64(s, p).value_or(0); };
  // Takes a bare member name and builds the JSON pointer from it, so "name" is looked up as
  // "/name". The fallback keeps a list line readable when an entry lacks that member.
  auto member_text = [](const json& o, const char* key, const char* fallback) {
    return json_get_opt_string(o, std::string("/") + key).value_or(fallback);
  };
  // Divides by 1024 the given number of times, which lets one helper serve two source units.
  // Memory arrives in kilobytes and needs two steps, so 16777216 becomes 16.00; disk sizes arrive
  // in bytes and need three.
  auto gib = [](uint64_t v, int times) {
    double d = static_cast<double>(v);
    for (int i = 0; i < times; ++i) d *= 1.0 / 1024;
    return d;
  };
  out << "Node Hardware Specifications\n\n";
  out << "System Information:\n";
  out << "  Serial Number:  " << text("/serial_number") << "\n";
  out << "  Manufacturer:   " << text("/manufacturer") << "\n";
  out << "  Product Name:   " << text("/product_name") << "\n\n";
  out << "CPU:\n";
  out << "  Vendor:         " << text("/cpu_vendor") << "\n";
  out << "  Model:          " << text("/cpu_model") << "\n";
  out << "  Cores:          " << num("/cpu_cores") << "\n";
  out << "  Threads:        " << num("/cpu_threads") << "\n";
  out << "  Max MHz:        " << num("/cpu_max_frequency_mhz") << "\n\n";
  out << "Memory:\n";
  out << fmt::format("  Total RAM:      {:.2f} GB\n", gib(num("/ram_total_kb"), 2));
  out << fmt::format("  Total Swap:     {:.2f} GB\n\n", gib(num("/ram_swap_total_kb"), 2));
  out << "Operating System:\n";
  out << "  OS Name:        " << text("/os_name") << "\n";
  out << "  OS Version:     " << text("/os_version") << "\n\n";

  // The order of these tests matters: indexing a const json object with a key it lacks is not
  // allowed, so contains has to come before the square brackets.
  if (s.is_object() && s.contains("disks_summary") && s["disks_summary"].is_array() &&
      !s["disks_summary"].empty()) {
    out << "Disks:\n";
    for (const auto& d : s["disks_summary"]) {
      out << fmt::format("  {} - {} ({:.2f} GB)\n", member_text(d, "name", "Unknown"),
                         member_text(d, "model", "Unknown"),
                         gib(json_get_opt_u64(d, "/size_bytes").value_or(0), 3));
      // A disk without a usable partition array keeps the line already printed for it, and the
      // loop moves on to the next disk.
      if (!d.is_object() || !d.contains("partitions") || !d["partitions"].is_array()) continue;
      for (const auto& p : d["partitions"]) {
        out << fmt::format("    - {} ({:.2f} GB)\n", member_text(p, "name", "Unknown"),
                           gib(json_get_opt_u64(p, "/size_bytes").value_or(0), 3));
      }
    }
    out << "\n";
  }
  if (s.is_object() && s.contains("networks_summary") && s["networks_summary"].is_array() &&
      !s["networks_summary"].empty()) {
    out << "Network Interfaces:\n";
    for (const auto& n : s["networks_summary"]) {
      // Comparing with json(true) accepts a real boolean and nothing else. A string "true" or a
      // number 1 leaves the interface unmarked, and no type error can be thrown.
      bool wireless = n.is_object() && n.contains("is_wireless") && n["is_wireless"] == json(true);
      out << fmt::format("  {} - MAC: {} - State: {}{}\n", member_text(n, "interface", "Unknown"),
                         member_text(n, "mac_address", "N/A"),
                         member_text(n, "operstate", "unknown"), wireless ? " (Wireless)" : "");
    }
    out << "\n";
  }
  // Without a readable timestamp the line is left out altogether, rather than showing a made-up
  // date.
  if (auto ts = json_get_opt_u64(s, "/updated_tstamp")) {
    // Beyond what the calendar holds the epoch is shown.
    std::time_t t = *ts > static_cast<uint64_t>(253402300799) ? 0 : static_cast<std::time_t>(*ts);
    std::tm tm{};
    // Breaks the time down as UTC, so the printed value does not depend on the local time zone. A
    // stamp of 0, or one replaced by 0 above, reads 1970-01-01 00:00:00.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    out << "Last Updated: " << buf << "\n";
  }
}

namespace {

using family::bool_text;

// Turns a failed read of the array into an empty list, so callers can work on the result without
// handling an exception. Errors of other types still pass through.
std::vector<std::string> string_list(const json& reply, const char* pointer) {
  try {
    return vavizeduzi::json_get_string_array(reply, pointer, "get_node_by_uuid");
  } catch (const Error&) {
    return {};
  }
}

// Shared refusal for set_ip and remove_ip. Both return its exit code 1 before they resolve the
// project or contact the hub.
int usage_no_ips() {
  std::cout << "Error: At least one frontend (-f) or backend (-b) IP must be provided.\n";
  print_family_help("node", build_node_command);
  return 1;
}

// Prints nothing in text mode, so a successful address change is silent there. JSON mode reports
// both lists as they were sent, not just the addresses that changed.
void print_lists(const JsonOutputOptions& jo, const std::string& node,
                 const std::vector<std::string>& fe, const std::vector<std::string>& be) {
  if (jo.json_mode())
    vavizeduzi::json_out::print(jo, {{"node_uuid", node}, {"frontend", fe}, {"backend", be}});
}

// Reads the node's current lists, merges the given addresses into them and sends both complete
// lists back. All checks come before the write, so a refused call leaves the node as it was.
int set_ip(const Matches& m, const HubClient& c, const JsonOutputOptions& jo) {
  std::string node = family::need(m, "node_uuid");
  auto fe_given = m.get_many("frontend");
  auto be_given = m.get_many("backend");
  if (fe_given.empty() && be_given.empty()) return usage_no_ips();
  Proj proj = family::project_of(c);
  json reply = hub_client_node::get_node_by_uuid(c, proj, node);
  auto fe = string_list(reply, "/frontend_ips");
  auto be = string_list(reply, "/backend_ips");
  // Shared by both merges below, so a new address on either side is enough to cause the write.
  bool added = false;
  auto merge = [&added](std::vector<std::string>& list, const std::vector<std::string>& given) {
    for (const auto& ip : given) {
      if (std::find(list.begin(), list.end(), ip) != list.end()) continue;
      list.push_back(ip);
      added = true;
    }
  };
  merge(fe, fe_given);
  merge(be, be_given);
  // Runs on the merged lists, so it catches a given backend address that the node already has as
  // frontend, as well as a clash between two given ones. It also comes before the test for new
  // addresses, so an overlap already on the node is reported even when nothing would be added.
  for (const auto& ip : fe) {
    if (std::find(be.begin(), be.end(), ip) != be.end()) {
      throw Error(fmt::format("IP {} cannot appear in both frontend and backend", ip));
    }
  }
  // Having nothing to add counts as success: the hub write is skipped and the exit code is 0.
  if (!added) {
    std::cout << "No new IPs added - all provided IPs already exist on the node.\n";
    return 0;
  }
  hub_client_node::set_node_ips(c, proj, node, fe, be);
  print_lists(jo, node, fe, be);
  return 0;
}

// Follows the same read, change and write-back path as set_ip, with an inactivity test between
// reading and changing. The lists are sent even if none of the given addresses was on the node.
int remove_ip(const Matches& m, const HubClient& c, const JsonOutputOptions& jo) {
  std::string node = family::need(m, "node_uuid");
  auto fe_given = m.get_many("frontend");
  auto be_given = m.get_many("backend");
  if (fe_given.empty() && be_given.empty()) return usage_no_ips();
  Proj proj = family::project_of(c);
  json reply = hub_client_node::get_node_by_uuid(c, proj, node);
  auto fe = string_list(reply, "/frontend_ips");
  auto be = string_list(reply, "/backend_ips");
  int64_t now = static_cast<int64_t>(vavizeduzi::time_util::unix_now_secs());
  // Zero doubles as "no stamp": a last_seen that is absent or not a number leaves it at 0, and the
  // activity test below does not apply to 0.
  int64_t last_seen = 0;
  if (reply.is_object() && reply.contains("last_seen") && reply["last_seen"].is_number()) {
    const json& v = reply["last_seen"];
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
    // Taking a value above INT64_MAX straight as int64_t would turn it negative, so it is clamped
    // instead.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      last_seen = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      last_seen = v.get<int64_t>();
    } else {
      // Converting a double outside the int64_t range is undefined behaviour, so the limits are
      // tested before the cast. A value of 1e30 becomes INT64_MAX, NaN counts as no stamp, and an
      // ordinary fraction is cut towards zero.
      double d = v.get<double>();
      if (std::isnan(d))
        last_seen = 0;
      else if (d >= 9223372036854775807.0)
        last_seen = INT64_MAX;
      else if (d <= -9223372036854775808.0)
        last_seen = INT64_MIN;
      else
        last_seen = static_cast<int64_t>(d);
    }
  }
  // Saturating, so a far-future or far-past stamp cannot wrap.
  int64_t age = 0;
  // The builtin returns true on overflow and leaves a wrapped result, which is then replaced by
  // the limit on the correct side. A hugely negative last_seen gives INT64_MAX, a very old node;
  // the opposite case gives INT64_MIN, which counts as recent.
  if (__builtin_sub_overflow(now, last_seen, &age)) age = last_seen > 0 ? INT64_MIN : INT64_MAX;
  // The limit is 30 days of 86400 seconds. With now at 1700000000, a stamp of 1698000000 gives an
  // age of 2000000 and is refused, while 1697000000 gives 3000000 and passes. An age of exactly
  // 2592000 passes too, and a stamp in the future has a negative age and is refused.
  if (last_seen != 0 && age < 2592000) {
    throw Error(
        "Cannot remove IPs from active nodes. Only nodes inactive for more than 30 days can have "
        "IPs removed.");
  }
  // remove_if moves the kept addresses to the front in their old order and erase cuts off the
  // rest. Each copy of a matching address goes, an address not in the list is ignored, and an
  // empty given list changes nothing.
  auto drop = [](std::vector<std::string>& list, const std::vector<std::string>& given) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::string& ip) {
                                return std::find(given.begin(), given.end(), ip) != given.end();
                              }),
               list.end());
  };
  drop(fe, fe_given);
  drop(be, be_given);
  hub_client_node::set_node_ips(c, proj, node, fe, be);
  print_lists(jo, node, fe, be);
  return 0;
}

// JSON mode keeps the hub's grouping by cluster, while text mode flattens the clusters into one
// list of nodes.
int list_nodes(const HubClient& c, const JsonOutputOptions& jo) {
  auto clusters = hub_client_cluster::get_project_clusters(c, family::project_of(c));
  if (jo.json_mode()) {
    json arr = json::array();
    for (const auto& cl : clusters) arr.push_back(cl.to_json());
    vavizeduzi::json_out::print(jo, {{"clusters", arr}});
    return 0;
  }
  if (clusters.empty()) {
    std::cout << "No nodes found\n";
    return 0;
  }
  // Each node's text is built together with its UUID as sort key, since the output is ordered
  // across clusters and cannot be printed while walking them.
  std::vector<std::pair<std::string, std::string>> blocks;
  for (const auto& cl : clusters) {
    for (const auto& n : cl.nodes) {
      blocks.emplace_back(
          n.node_uuid,
          fmt::format(
              "* {}\n    Name: {}\n    Cluster: {} ({})\n    Frontend: {}\n    Backend: {}\n",
              n.node_uuid, n.node_name, cl.cluster_name, cl.cluster_uuid,
              fmt::join(n.frontend_ips, "; "), fmt::join(n.backend_ips, "; ")));
    }
  }
  // Orders by UUID compared as text. The stable sort keeps nodes with equal UUIDs in the order the
  // hub returned them.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& b : blocks) std::cout << b.second;
  return 0;
}

// Text mode prints nothing on success; JSON mode echoes the values from the command line, not a
// hub reply.
int set_descr(const Matches& m, const HubClient& c, const JsonOutputOptions& jo) {
  std::string node = family::need(m, "node_uuid");
  std::string descr = family::need(m, "descr");
  hub_client_node::set_node_descr(c, family::project_of(c), node, descr);
  if (jo.json_mode()) vavizeduzi::json_out::print(jo, {{"node_uuid", node}, {"descr", descr}});
  return 0;
}

int set_storage_server(const Matches& m, const HubClient& c, const JsonOutputOptions& jo) {
  std::string node = family::need(m, "node_uuid");
  bool active = family::need_bool(m, "active");
  hub_client_node::set_storage_server(c, family::project_of(c), node, active);
  if (jo.json_mode())
    vavizeduzi::json_out::print(jo, {{"node_uuid", node}, {"storage_server", active}});
  else
    std::cout << fmt::format("Node {} storage server set to {}\n", node, bool_text(active));
  return 0;
}

// JSON mode wraps the raw reply under "resp". Text mode needs a storage_server member, and a value
// other than boolean true is shown as false; a reply without that member is dumped as it came.
int get_storage_server(const Matches& m, const HubClient& c, const JsonOutputOptions& jo) {
  std::string node = family::need(m, "node_uuid");
  json reply = hub_client_node::get_storage_server(c, family::project_of(c), node);
  if (jo.json_mode()) {
    vavizeduzi::json_out::print(jo, {{"node_uuid", node}, {"resp", reply}});
  } else if (reply.is_object() && reply.contains("storage_server")) {
    std::cout << fmt::format("Node {} storage server: {}\n", node,
                             bool_text(reply["storage_server"] == json(true)));
  } else {
    std::cout << reply.dump() << "\n";
  }
  return 0;
}

int specs(const Matches& m, const HubClient& c) {
  std::string node = family::need(m, "node_uuid");
  json reply = hub_client_node::get_node_specs(c, family::project_of(c), node);
  print_node_specs(std::cout, reply);
  return 0;
}

// Serves both decommission and activate, chosen by the last parameter. The wording differs by
// output: for false, JSON reports the state "active" while the text says "activated".
int lifecycle(const Matches& m, const HubClient& c, const JsonOutputOptions& jo, bool decom) {
  std::string node = family::need(m, "node_uuid");
  hub_client_node::set_node_lifecycle(c, family::project_of(c), node, decom);
  json obj = {{"node_uuid", node}, {"node_state", decom ? "decommissioned" : "active"}};
  if (jo.json_mode())
    vavizeduzi::json_out::print(jo, obj);
  else
    std::cout << fmt::format("Node {} {}\n", node, decom ? "decommissioned" : "activated");
  return 0;
}

// Unlike the other node handlers, this one resolves no project: the node and cluster UUIDs are all
// it passes on besides the client.
int setup_instructions(const Matches& m, const HubClient& c) {
  std::string node = family::need(m, "node_uuid");
  std::string cluster = family::need(m, "cluster_uuid");
  std::cout << hub_client_node::get_setup_instructions(c, node, cluster) << "\n";
  return 0;
}

// What a node subcommand runs with.
struct Ctx {
  // These are references, so a Ctx must not outlive the matches and the invocation it was built
  // from.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& jo;
};

// Shared by the subcommands whose sole argument is the node UUID.
void node_arg(CLI::App& s) {
  cu::add_arg(s, cu::arg_node_uuid());
}

// Both building and dispatch read this table, so a new subcommand needs just one entry here. The
// ids registered by an entry's argument function must match the ones its handler looks up, such as
// "frontend" and "backend" in set_ip.
const Subcommand<Ctx> kNodeSubcommands[] = {
    {"list", "List all current nodes", [](CLI::App&) {},
     [](const Ctx& x) { return list_nodes(x.c, x.jo); }},
    {"set-descr", "Set Node Description",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_node_uuid());
       cu::add_arg(s, cu::arg_descr());
     },
     [](const Ctx& x) { return set_descr(x.m, x.c, x.jo); }},
    {"set-ip", "Set Node IPs",
     [](CLI::App& s) {
       // The short names b and f are quoted in the message of usage_no_ips, so a change here has
       // to be made there as well.
       cu::add_arg(s, ip_list("backend", 'b', "Set backend ip"));
       cu::add_arg(s, ip_list("frontend", 'f', "Set frontend ip"));
       cu::add_arg(s, cu::arg_node_uuid());
     },
     [](const Ctx& x) { return set_ip(x.m, x.c, x.jo); }},
    {"remove-ip", "Remove Node IPs (only works on inactive nodes)",
     [](CLI::App& s) {
       cu::add_arg(s, ip_list("backend", 'b', "Remove backend ip"));
       cu::add_arg(s, ip_list("frontend", 'f', "Remove frontend ip"));
       cu::add_arg(s, cu::arg_node_uuid());
     },
     [](const Ctx& x) { return remove_ip(x.m, x.c, x.jo); }},
    {"set-storage-server", "Enable or disable storage server on a node",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_node_uuid());
       cu::add_arg(s, cu::arg_active(true));
     },
     [](const Ctx& x) { return set_storage_server(x.m, x.c, x.jo); }},
    {"get-storage-server", "Get whether a node is configured as a storage server", node_arg,
     [](const Ctx& x) { return get_storage_server(x.m, x.c, x.jo); }},
    {"specs", "Get node hardware specifications", node_arg,
     [](const Ctx& x) { return specs(x.m, x.c); }},
    {"decommission", "Mark a node as decommissioned", node_arg,
     [](const Ctx& x) { return lifecycle(x.m, x.c, x.jo, true); }},
    {"activate", "Reactivate a decommissioned node", node_arg,
     [](const Ctx& x) { return lifecycle(x.m, x.c, x.jo, false); }},
    {"setup-instructions", "Display setup instructions for a node",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_node_uuid());
       cu::add_arg(s, cu::arg_cluster_uuid());
     },
     [](const Ctx& x) { return setup_instructions(x.m, x.c); }},
};

}  // namespace

void build_node_command(CLI::App& cmd) {
  add_subcommands(cmd, kNodeSubcommands);
}

// Wraps the chosen subcommand's matches, the client and the JSON options into a Ctx for the
// table's handlers. The last callback is the fallback, which prints the family help and gives exit
// code 1.
int handle_node_command(const Invocation& in) {
  return run_subcommand(
      in.args, kNodeSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [] {
        print_family_help("node", build_node_command);
        return 1;
      });
}

}  // namespace quarlohubctl

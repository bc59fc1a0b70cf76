// The device family: the managed devices of the project's clusters, their
// types (the hub's managed workloads) and their creation, update and removal.
#include <ctime>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/box_table.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "quarlohubctl/term_style.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::HubClientManagedDevice;
namespace hmd = hub_client_managed_device;

// Type code to display name; ordered, so that messages listing it are stable.
using DeviceTypes = std::map<std::string, std::string>;

// Runs the device subcommands, from argument declaration to printed result. kDeviceSubcommands
// pairs a name with a function that declares its arguments and one that runs it;
// handle_device_command bundles the parsed matches, client and output options into a Ctx for the
// latter. The handlers check the token first, read their arguments, call the hub, and then print
// either one JSON document or text for people. The map built here turns type codes into display
// names and serves as the list of valid codes; if two workloads share an id, the later name wins.
DeviceTypes fetch_device_types(const HubClient& c) {
  DeviceTypes types;
  for (const auto& w : hub_client_managed_workload::get_managed_workloads(c, c.proj_uuid))
    types[w.id] = w.name;
  return types;
}

// Gives local time, so the same value reads differently under another time zone: 0 is "1970-01-01
// 00:00:00" in UTC. A value that cannot be broken down, or whose year falls outside 1 to 9999,
// comes back as a plain number instead of failing.
std::string format_unix_timestamp(uint64_t secs) {
  auto t = static_cast<int64_t>(secs);
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // tm_year counts from 1900, so 124 means 2024. The null test has to come first, as tm holds no
  // converted date when localtime_r fails.
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1) {
    return std::to_string(t);
  }
  // With years capped at four digits the text takes at most 19 characters and a terminator, well
  // within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {

// A code without an entry is shown as it is, so a device whose type the hub no longer lists can
// still be printed.
std::string type_name(const DeviceTypes& types, const std::string& code) {
  auto it = types.find(code);
  return it == types.end() ? code : it->second;
}

// create and update print this local clock reading as the "Last Updated" time; it is not a
// timestamp read back from the hub.
uint64_t now_secs() {
  return static_cast<uint64_t>(std::time(nullptr));
}

void detail_block(const std::string& uuid, const std::string& name, const std::string& type,
                  const std::string& mac, const std::string& cluster,
                  std::optional<uint64_t> tstamp) {
  print_line("  UUID:           " + uuid);
  print_line("  Name:           " + name);
  print_line("  Type:           " + type);
  print_line("  MAC Address:    " + mac);
  print_line("  Cluster UUID:   " + cluster);
  // remove passes std::nullopt, which drops this line from the block.
  if (tstamp) print_line("  Last Updated:   " + format_unix_timestamp(*tstamp));
}

void show_device(const HubClientManagedDevice& d, const DeviceTypes& types,
                 const JsonOutputOptions& out) {
  // JSON output carries the record with its type code; the display name appears only in the text
  // form.
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"device", d.to_json()}});
  print_line("Device Details");
  detail_block(d.uuid, d.name, type_name(types, d.managed_device_type), d.mac_address,
               d.cluster_uuid, d.updated_tstamp);
}

std::vector<BoxCell> bold_row(std::initializer_list<const char*> cells) {
  std::vector<BoxCell> row;
  for (const char* c : cells) row.emplace_back(c, term_style::kBold);
  return row;
}

void list(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string cluster = required_arg(m, "cluster_uuid");
  auto devices = hmd::get_devices_by_cluster(c, c.proj_uuid, cluster);
  DeviceTypes types = fetch_device_types(c);
  // This branch comes before the empty check, so scripts get {"devices": []} for an empty cluster
  // and not a sentence.
  if (out.json_mode()) {
    json arr = json::array();
    for (const auto& d : devices) arr.push_back(d.to_json());
    return vavizeduzi::json_out::print(out, {{"devices", arr}});
  }
  if (devices.empty()) return print_line("No devices found in cluster " + cluster);
  print_line("Cluster: " + cluster);
  print_line("");
  BoxTable table;
  // Five headings, matching the five cells added per device below; a new column needs a change in
  // both places.
  table.add_row(bold_row({"Device Name", "UUID", "Type", "MAC Address", "Last Updated"}));
  using vavizeduzi::printable;
  for (const auto& d : devices) {
    table.add_row({printable(d.name), printable(d.uuid),
                   printable(type_name(types, d.managed_device_type)), printable(d.mac_address),
                   format_unix_timestamp(d.updated_tstamp)});
  }
  std::cout << table.render();
}

void get_by_name(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string cluster = required_arg(m, "cluster_uuid");
  std::string name = required_arg(m, "name");
  // The search runs over the cluster's whole device list and stops at the first exact,
  // case-sensitive match, so with duplicate names the hub's order decides which one is shown.
  for (const auto& d : hmd::get_devices_by_cluster(c, c.proj_uuid, cluster)) {
    if (d.name != name) continue;
    // Types are fetched only once a device has matched, so an unknown name costs no second
    // request.
    DeviceTypes types = fetch_device_types(c);
    return show_device(d, types, out);
  }
  throw hmd::device_not_found_error(name, cluster);
}

void list_types(const HubClient& c, const JsonOutputOptions& out) {
  require_token(c);
  auto workloads = hub_client_managed_workload::get_managed_workloads(c, c.proj_uuid);
  // An empty list is still printed as an array here; the sentence below is for text output only.
  if (out.json_mode()) {
    json arr = json::array();
    for (const auto& w : workloads) arr.push_back(w.to_json());
    return vavizeduzi::json_out::print(out, {{"managed_device_types", arr}});
  }
  if (workloads.empty()) return print_line("No device types found");
  print_line("Available Device Types:");
  print_line("");
  BoxTable table;
  table.add_row(bold_row({"Code", "Name"}));
  for (const auto& w : workloads)
    table.add_row({vavizeduzi::printable(w.id), vavizeduzi::printable(w.name)});
  std::cout << table.render();
}

void check_name(const std::string& name) {
  // size() counts bytes, so a name of 64 two-byte letters just fits.
  if (name.empty() || name.size() > 128)
    throw Error("Device name must be between 1 and 128 characters");
}

void check_type(const DeviceTypes& types, const std::string& code) {
  // Known codes return early; the rest of the function only builds the error message.
  if (types.count(code)) return;
  std::string list = "[";
  for (const auto& [k, v] : types) {
    // The length tells whether an entry was already written: it is 1 while the list holds just the
    // bracket. Without known types the message shows [].
    if (list.size() > 1) list += ", ";
    list += vavizeduzi::debug_str(k);
  }
  list += "]";
  throw Error(fmt::format(
      "Invalid device type: {}. Available types: {}\nRun 'device list-device-types' to see "
      "available types",
      code, list));
}

void create(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string cluster = required_arg(m, "cluster_uuid");
  std::string name = required_arg(m, "name");
  std::string code = required_arg(m, "managed_device_type");
  std::string mac = required_arg(m, "mac_address");
  // The name is checked before the first hub request, and the type before the create call, so bad
  // input creates nothing.
  check_name(name);
  DeviceTypes types = fetch_device_types(c);
  check_type(types, code);
  std::string uuid = hmd::create_device(c, c.proj_uuid, cluster, name, code, mac);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"managed_device_uuid", uuid}});
  print_line("Device created successfully");
  // The block is built from the arguments and the new UUID without reading the device back.
  detail_block(uuid, name, type_name(types, code), mac, cluster, now_secs());
}

void update(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = required_arg(m, "managed_device_uuid");
  // The stored record supplies the defaults for options not given, the old values for the report
  // and the cluster UUID.
  HubClientManagedDevice d = hmd::find_device_by_uuid(c, c.proj_uuid, uuid);
  std::string name = m.get_one("name").value_or(d.name);
  std::string code = m.get_one("managed_device_type").value_or(d.managed_device_type);
  std::string mac = m.get_one("mac_address").value_or(d.mac_address);
  // Compares values, not the presence of options: giving --name with the current name counts as no
  // change.
  bool name_changed = name != d.name, type_changed = code != d.managed_device_type,
       mac_changed = mac != d.mac_address;
  // Returns before the update call, so the hub sees no write when nothing differs.
  if (!name_changed && !type_changed && !mac_changed) {
    return print_line("No changes provided. Device remains unchanged.");
  }
  // Only changed fields are checked, so an old name or type that would fail today does not block a
  // new MAC address.
  if (name_changed) check_name(name);
  if (type_changed) check_type(fetch_device_types(c), code);
  // Sends all three values, the unchanged ones as they were read above. A change made by someone
  // else between that read and this call is overwritten.
  hmd::update_device(c, c.proj_uuid, uuid, name, code, mac);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"managed_device_uuid", uuid}});
  DeviceTypes types = fetch_device_types(c);
  print_line("Device updated successfully");
  print_line("");
  if (name_changed) print_line(fmt::format("  Name:           {} -> {}", d.name, name));
  if (type_changed) {
    // Both codes go through type_name, so an old type missing from the map appears as its code.
    print_line(fmt::format("  Type:           {} -> {}", type_name(types, d.managed_device_type),
                           type_name(types, code)));
  }
  if (mac_changed) print_line(fmt::format("  MAC Address:    {} -> {}", d.mac_address, mac));
  print_line("");
  print_line("Updated Device:");
  detail_block(uuid, name, type_name(types, code), mac, d.cluster_uuid, now_secs());
}

void remove(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = required_arg(m, "managed_device_uuid");
  // The record must be read before the removal, because its fields are printed afterwards.
  HubClientManagedDevice d = hmd::find_device_by_uuid(c, c.proj_uuid, uuid);
  // Fetched ahead of the removal too: if this request throws, the device is still there.
  DeviceTypes types = fetch_device_types(c);
  hmd::remove_device(c, c.proj_uuid, uuid);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"managed_device_uuid", uuid}});
  print_line("Device removed successfully");
  detail_block(uuid, d.name, type_name(types, d.managed_device_type), d.mac_address, d.cluster_uuid,
               std::nullopt);
}

// Any text, unlike the text check: the device name of create and get-by-name.
void any_text_positional(CLI::App& cmd, const std::string& id, const std::string& help) {
  // The check returns its input unchanged, so no text is turned down at parse time; create applies
  // check_name later.
  add_positional(cmd, id, help, [](std::string_view v) { return std::string(v); });
}

void get(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  auto d = hmd::find_device_by_uuid(c, c.proj_uuid, required_arg(m, "managed_device_uuid"));
  DeviceTypes types = fetch_device_types(c);
  show_device(d, types, out);
}

constexpr const char* kTypeHelp =
    "Device type code (run 'list-device-types' to see available types)";
constexpr const char* kMacHelp = "MAC address (e.g., AA:BB:CC:DD:EE:FF)";

void uuid_positional(CLI::App& s, const std::string& id, const std::string& help) {
  add_positional(s, id, help, ca::parse_uuid_value);
}

// What a device subcommand runs with.
struct Ctx {
  // Ctx holds references and owns nothing, so the matches, client and options must outlive the
  // handler's run.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& out;
};

// The ids declared in a row must equal those its handler asks for through required_arg or get_one.
// Handlers return 0 on success, while failed checks leave by exception.
const Subcommand<Ctx> kDeviceSubcommands[] = {
    {"list", "List all devices in a cluster",
     [](CLI::App& s) { uuid_positional(s, "cluster_uuid", "Cluster UUID"); },
     [](const Ctx& x) {
       list(x.c, x.m, x.out);
       return 0;
     }},
    {"create", "Create a new device",
     [](CLI::App& s) {
       uuid_positional(s, "cluster_uuid", "Cluster UUID");
       any_text_positional(s, "name", "Device name");
       add_positional(s, "managed_device_type", kTypeHelp, ca::validate_text);
       add_positional(s, "mac_address", kMacHelp, ca::validate_mac_address);
     },
     [](const Ctx& x) {
       create(x.c, x.m, x.out);
       return 0;
     }},
    {"update", "Update an existing device",
     [](CLI::App& s) {
       uuid_positional(s, "managed_device_uuid", "Device UUID");
       auto opt = [&](const char* id, const char* names, const std::string& help,
                      ca::ValueCheck check) {
         // transform stores the check's result in place of the raw text. with_id is needed because
         // option names and ids differ: --device-type is read back as managed_device_type.
         with_id(s.add_option(names, help)->transform(ca::checked(std::move(check))), id);
       };
       opt("name", "-n,--name", "Device name", ca::validate_text);
       opt("managed_device_type", "-t,--device-type", kTypeHelp, ca::validate_text);
       opt("mac_address", "-m,--mac-address", kMacHelp, ca::validate_mac_address);
     },
     [](const Ctx& x) {
       update(x.c, x.m, x.out);
       return 0;
     }},
    {"remove", "Remove a device",
     [](CLI::App& s) { uuid_positional(s, "managed_device_uuid", "Device UUID"); },
     [](const Ctx& x) {
       remove(x.c, x.m, x.out);
       return 0;
     }},
    {"get", "Get device details by UUID",
     [](CLI::App& s) { uuid_positional(s, "managed_device_uuid", "Device UUID"); },
     [](const Ctx& x) {
       get(x.c, x.m, x.out);
       return 0;
     }},
    {"get-by-name", "Get device by name in a cluster",
     [](CLI::App& s) {
       uuid_positional(s, "cluster_uuid", "Cluster UUID");
       any_text_positional(s, "name", "Device name");
     },
     [](const Ctx& x) {
       get_by_name(x.c, x.m, x.out);
       return 0;
     }},
    {"list-device-types", "List available device types", [](CLI::App&) {},
     [](const Ctx& x) {
       list_types(x.c, x.out);
       return 0;
     }},
};

}  // namespace

void build_device_command(CLI::App& cmd) {
  cmd.description("Manage devices in a cluster");
  add_subcommands(cmd, kDeviceSubcommands);
}

int handle_device_command(const Invocation& in) {
  // The first lambda builds the Ctx from the matches it is given; the second passes
  // build_device_command on, so help comes from the same table as the dispatch.
  return run_subcommand(
      in.args, kDeviceSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [&] { return handle_family_help(in.args, build_device_command); });
}

}  // namespace quarlohubctl

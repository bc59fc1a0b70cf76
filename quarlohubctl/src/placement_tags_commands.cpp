// The placement-tag family: named placement bits, a node's mask and a unit's
// required and desired masks. Text output only.
#include <bitset>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;

namespace {

// Returns a reference into the reply, not a copy, so the caller must keep the reply in a named
// variable while it uses the tags. Passing a temporary would leave the reference dangling. The
// type and presence tests precede the indexing because a const json object may not be indexed with
// a missing key.
const json& tag_array(const json& reply) {
  if (!reply.is_object() || !reply.contains("placement_tags") ||
      !reply["placement_tags"].is_array()) {
    throw Error("Invalid response: missing placement_tags array");
  }
  return reply["placement_tags"];
}

// A name made up of whitespace counts as unnamed, so position 3 with a blank name gives "(Unnamed
// #3)". Any other name is returned untrimmed.
std::string display_name(const std::string& name, uint64_t position) {
  if (vavizeduzi::trim_ws(name).empty()) return fmt::format("(Unnamed #{})", position);
  return name;
}

// The token is checked before the first hub request, a rule the other handlers of this family
// follow too.
void list(const HubClient& c) {
  require_token(c);
  json reply = hub_client_cluster::get_placement_tags(c, c.proj_uuid);
  const json& tags = tag_array(reply);
  if (tags.empty()) {
    print_line("No placement tags configured.");
    return;
  }
  print_line("Placement Tags:");
  // The widths here must match those of the row format in the loop below, or the columns drift
  // apart. A longer value is not cut and pushes the rest of its row to the right.
  print_line(fmt::format("{:<5} {:<12} {:<8} {:<30}", "Pos", "Bit Value", "Reserved", "Name"));
  print_line(std::string(65, '-'));
  constexpr const char* ctx = "list_placement_tags";
  for (const auto& t : tags) {
    uint64_t pos = vavizeduzi::json_get_u64(t, "/bit_position", ctx);
    uint64_t bit = vavizeduzi::json_get_u64(t, "/bit_value", ctx);
    bool reserved = vavizeduzi::json_get_bool(t, "/is_reserved", ctx);
    std::string name = vavizeduzi::json_get_string(t, "/placement_tag_name", ctx);
    print_line(fmt::format("{:<5} {:<12} {:<8} {:<30}", pos, bit, reserved ? "Yes" : "No",
                           display_name(name, pos)));
  }
}

// Combines two hub replies: the node's mask and the project's tag list, which gives names to the
// mask's bits. The mask is printed before the tags are requested, so it is already on screen if
// that second step fails.
void get_node(const HubClient& c, const Matches& m) {
  require_token(c);
  std::string node = *m.get_one("node_uuid");
  constexpr const char* ctx = "get_node_placement_tags";
  uint64_t mask = hub_client_placement::get_node_mask(c, c.proj_uuid, node);
  print_line(fmt::format("Node {} placement tags:", node));
  print_line(fmt::format("  Mask: {}", mask));
  // Pads with zeros to at least 16 digits, so a mask of 5 prints as 0000000000000101. A mask that
  // needs more than 16 bits is printed in full.
  print_line(fmt::format("  Binary: {:016b}", mask));
  json tags_reply = hub_client_cluster::get_placement_tags(c, c.proj_uuid);
  const json& tags = tag_array(tags_reply);
  print_line("");
  print_line("  Assigned tags:");
  bool any = false;
  for (const auto& t : tags) {
    uint64_t bit = vavizeduzi::json_get_u64(t, "/bit_value", ctx);
    // A tag is assigned when its bit value shares a set bit with the mask. For mask 5, tags with
    // bit values 1 and 4 are listed and the one with 2 is skipped. A mask bit that no tag
    // describes shows up just in the numbers above.
    if ((bit & mask) == 0) continue;
    std::string name = vavizeduzi::json_get_string(t, "/placement_tag_name", ctx);
    uint64_t pos = vavizeduzi::json_get_u64(t, "/bit_position", ctx);
    print_line(fmt::format("    - {} (bit value: {})", display_name(name, pos), bit));
    any = true;
  }
  if (!any) print_line("    (None)");
}

// The tag is addressed by its bit value, not by the position that list shows in its first column.
void set(const HubClient& c, const Matches& m) {
  require_token(c);
  uint64_t bit = *m.get_u64("bit_value");
  std::string tag = *m.get_one("placement_tag_name");
  hub_client_placement::set_tag_name(c, c.proj_uuid, bit, tag);
  print_line(fmt::format("Placement tag {} set to '{}'", bit, tag));
}

// Named del because delete is a reserved word in C++; the subcommand itself is still called
// "delete".
void del(const HubClient& c, const Matches& m) {
  require_token(c);
  uint64_t bit = *m.get_u64("bit_value");
  hub_client_placement::delete_tag(c, c.proj_uuid, bit);
  print_line(fmt::format("Placement tag {} deleted", bit));
}

// The mask is one number covering several tags, passed on as given: tags with bit values 1 and 4
// are written as 5.
void set_node(const HubClient& c, const Matches& m) {
  require_token(c);
  std::string node = *m.get_one("node_uuid");
  uint64_t mask = *m.get_u64("placement_tag_mask");
  hub_client_placement::set_node_mask(c, c.proj_uuid, node, mask);
  print_line(fmt::format("Node {} placement tags set to mask: {}", node, mask));
}

// Both masks go out in a single call. They have the same type, so the compiler would not notice if
// required and desired were swapped.
void set_unit(const HubClient& c, const Matches& m) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t required = *m.get_u64("required_placement_tags");
  uint64_t desired = *m.get_u64("desired_placement_tags");
  hub_client_placement::set_unit_tags(c, c.proj_uuid, unit, required, desired);
  print_line(fmt::format("Unit {} placement tags updated:", unit));
  print_line(fmt::format("  Required: {}", required));
  print_line(fmt::format("  Desired: {}", desired));
}

// What a placement-tag subcommand runs with.
struct Ctx {
  // Held by reference, so a Ctx is valid just as long as the matches and the client behind it.
  const Matches& m;
  const HubClient& c;
};

// The handlers of this family return void, so each entry supplies exit code 0 itself. A failure
// leaves the handler as an exception and does not reach that return.
const Subcommand<Ctx> kPlacementTagSubcommands[] = {
    {"list", "List all placement tags", [](CLI::App&) {},
     [](const Ctx& x) {
       list(x.c);
       return 0;
     }},
    {"set", "Set placement tag name",
     [](CLI::App& s) {
       add(s, ca::arg_bit_value());
       add(s, ca::arg_placement_tag_name());
     },
     [](const Ctx& x) {
       set(x.c, x.m);
       return 0;
     }},
    {"delete", "Delete placement tag", [](CLI::App& s) { add(s, ca::arg_bit_value()); },
     [](const Ctx& x) {
       del(x.c, x.m);
       return 0;
     }},
    {"get-node", "Get placement tags for a node", [](CLI::App& s) { add(s, ca::arg_node_uuid()); },
     [](const Ctx& x) {
       get_node(x.c, x.m);
       return 0;
     }},
    {"set-node", "Set placement tags for a node",
     [](CLI::App& s) {
       add(s, ca::arg_node_uuid());
       add(s, ca::arg_placement_tag_mask());
     },
     [](const Ctx& x) {
       set_node(x.c, x.m);
       return 0;
     }},
    {"set-unit", "Set placement tags for a unit",
     [](CLI::App& s) {
       add(s, ca::arg_unit_uuid());
       add(s, ca::arg_required_placement_tags());
       add(s, ca::arg_desired_placement_tags());
     },
     [](const Ctx& x) {
       set_unit(x.c, x.m);
       return 0;
     }},
};

}  // namespace

void build_placement_tag_command(CLI::App& cmd) {
  cmd.description("Manage placement tags");
  add_subcommands(cmd, kPlacementTagSubcommands);
}

// The fallback prints a hint and returns 0, so running the family without a subcommand counts as
// success here, while the node family returns 1.
int handle_placement_tag_command(const Invocation& in) {
  return run_subcommand(
      in.args, kPlacementTagSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client};
      },
      [] {
        print_line("No subcommand provided. Use --help for usage information.");
        return 0;
      });
}

}  // namespace quarlohubctl

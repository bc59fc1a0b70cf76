// The profile family: profiles, their cluster assignments and workloads.
#include <cmath>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/project_records.hpp"
#include "vavizeduzi/unit_records.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::HubClientProfile;

namespace {

// Fetches the project's profiles in one call; each record already carries its clusters and
// workloads, so nothing more is asked of the hub. JSON mode returns before the empty check, so a
// project without profiles prints an empty "profiles" array there and "No profiles found" only as
// text.
void list(const HubClient& c, const JsonOutputOptions& out) {
  require_token(c);
  auto profiles = hub_client_profile::get_all(c, c.proj_uuid);
  if (out.json_mode()) {
    json arr = json::array();
    for (const auto& p : profiles) arr.push_back(p.to_json());
    return vavizeduzi::json_out::print(out, {{"profiles", arr}});
  }
  if (profiles.empty()) return print_line("No profiles found");
  for (const auto& p : profiles) {
    print_line("* " + p.profile_name);
    print_line("    UUID:   " + p.profile_uuid);
    print_line("    Descr:  " + p.profile_descr.value_or("<no description>"));
    print_line("    Clusters: ");
    if (p.clusters.empty()) {
      print_line("        Not assigned to any clusters");
      continue;
    }
    // The counter goes up inside the format call, before it is printed, so the first entry reads
    // #1. It is set back to 0 before the workloads, which are numbered on their own.
    size_t i = 0;
    for (const auto& cl : p.clusters) {
      print_line(fmt::format(
          "        #{}: {}, uuid={}, tag={}, priority={}, cluster_scale={}, node_scale={}", ++i,
          cl.cluster_name, cl.cluster_uuid, cl.version_tag, cl.priority,
          shortest_decimal(cl.cluster_scale), shortest_decimal(cl.node_scale)));
    }
    print_line("    Workloads: ");
    if (p.workloads.empty()) print_line("        Not assigned to any workloads");
    i = 0;
    for (const auto& w : p.workloads)
      print_line(fmt::format("        #{}: {}, uuid={}", ++i, w.workload_name, w.workload_uuid));
  }
}

// Works in two stages, the hub call and then the decoding of its reply, and turns the expected
// failures of both into the same "Profile Not Found".
void details(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = *m.get_one("profile_uuid");
  // Built ahead of both try blocks because each of their handlers throws it.
  const Error not_found("Profile Not Found");
  json reply;
  try {
    reply = hub_client_profile::get_details(c, c.proj_uuid, uuid);
  } catch (const Error& e) {
    // The hub's refusal or a reply that is no JSON means no such profile; an
    // unreachable hub or a rejected token is reported as what it is.
    const auto& hub = e.hub_error();
    // The hub part of an error is optional and is tested before its kind is read; an error without
    // one counts as not refused.
    bool refused = hub && hub->kind == vavizeduzi::HubClientError::Kind::FailedRequest;
    // A reply that is no JSON is known only by this exact message text, so a change to the wording
    // where it is raised must be made here too.
    if (refused || e.text() == "error decoding response body") throw not_found;
    // Rethrows the original error unchanged, so that run_clearing_rejected_token can still
    // recognise a refused token further up.
    throw;
  }
  HubClientProfile p;
  try {
    // A reply can be valid JSON and still not have the form of a profile; that also ends as not
    // found.
    p = HubClientProfile::from_json(reply, "HubClientProfile::get_details");
  } catch (const Error&) {
    throw not_found;
  }
  if (out.json_mode())
    return vavizeduzi::json_out::print(out, {{"profile", p.to_json()}, {"profile_uuid", uuid}});
  print_line("Details for " + uuid);
  print_line("* Name: " + p.profile_name);
  if (p.profile_descr) print_line("* Comment: " + *p.profile_descr);
}

void create(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string name = *m.get_one("name");
  auto comment = m.get_one("comment");
  // An omitted comment is handed on as an empty optional, not as empty text.
  json reply = hub_client_profile::create(c, c.proj_uuid, name, comment);
  std::string created = member_json_text(reply, "profile_uuid");
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"profile_uuid", created}});
  print_line("Created profile " + created);
}

// Checks in a fixed order: an existing assignment, then the version tag, then the ranges, and only
// then the assigning call. A failed check throws, so nothing has been changed on the hub by then.
void assign(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string profile = *m.get_one("profile_uuid");
  std::string cluster = *m.get_one("cluster_uuid");
  for (const auto& p : hub_client_profile::get_all(c, c.proj_uuid)) {
    // A profile uuid that is not in the list is no error here: the loop ends without a match and
    // the assigning call goes ahead.
    if (p.profile_uuid != profile) continue;
    for (const auto& cl : p.clusters) {
      // Only the cluster uuid is compared, so a profile assigned to this cluster under another
      // version tag or priority is refused as well.
      if (cl.cluster_uuid == cluster) throw Error("Profile already assigned to cluster.");
    }
    break;
  }
  uint64_t tag = vavizeduzi::VersionTag::parse(*m.get_one("version_tag"));
  uint64_t priority = *m.get_u64("priority");
  // An omitted scale means 1.0, which passes the range checks below.
  double cluster_scale = m.get_f64("cluster_scale").value_or(1.0);
  double node_scale = m.get_f64("node_scale").value_or(1.0);
  if (priority == 0) throw Error("Priority must be at least 1");
  // NaN compares false with everything, so "< 0.1" alone would let it through, and infinity too;
  // isfinite stops both. 0.1 itself is accepted, 0.09 is not.
  if (!std::isfinite(cluster_scale) || cluster_scale < 0.1)
    throw Error("Cluster scale must be at least 0.1");
  if (!std::isfinite(node_scale) || node_scale < 0.1)
    throw Error("Node scale must be at least 0.1");
  hub_client_profile::assign_to_cluster(c, c.proj_uuid, profile, cluster, tag, priority,
                                        cluster_scale, node_scale);
  // Text mode stays silent on success; only JSON mode confirms the assignment, with the scales
  // after defaulting and the tag in its parsed numeric form.
  if (!out.json_mode()) return;
  vavizeduzi::json_out::print(out, {{"assigned", true},
                                    {"cluster_scale", cluster_scale},
                                    {"cluster_uuid", cluster},
                                    {"node_scale", node_scale},
                                    {"priority", priority},
                                    {"profile_uuid", profile},
                                    {"tag", tag}});
}

void unassign(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string profile = *m.get_one("profile_uuid");
  std::string cluster = *m.get_one("cluster_uuid");
  // Throws on failure, so "unassigned": true below is printed only once the call has returned.
  // There is no check here that the assignment exists.
  hub_client_profile::unassign_from_cluster(c, c.proj_uuid, profile, cluster);
  if (out.json_mode()) {
    vavizeduzi::json_out::print(
        out, {{"cluster_uuid", cluster}, {"profile_uuid", profile}, {"unassigned", true}});
  }
}

// What a profile subcommand runs with.
struct Ctx {
  // References only: the objects belong to the caller and must outlive the handler call that uses
  // them.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& out;
};

// Serves both to define the subcommands and to dispatch to them, so a name is written once. The
// argument ids a handler reads with get_one must come from the arguments its own row adds; several
// are dereferenced without a test.
const Subcommand<Ctx> kProfileSubcommands[] = {
    {"list", "List all current profiles", [](CLI::App&) {},
     [](const Ctx& x) {
       list(x.c, x.out);
       return 0;
     }},
    {"details", "List details of a profile", [](CLI::App& s) { add(s, ca::arg_profile_uuid()); },
     [](const Ctx& x) {
       details(x.c, x.m, x.out);
       // Handlers report failure by throwing Error, so reaching this point means status 0.
       return 0;
     }},
    {"create", "Create a new profile",
     [](CLI::App& s) {
       add(s, ca::arg_comment_opt(false));
       add(s, ca::arg_name("Profile name"));
     },
     [](const Ctx& x) {
       create(x.c, x.m, x.out);
       return 0;
     }},
    {"assign", "Assign profile to cluster",
     [](CLI::App& s) {
       add(s, ca::arg_profile_uuid());
       add(s, ca::arg_cluster_uuid());
       add(s, ca::arg_version_tag_env());
       add(s, ca::arg_priority());
       add(s, ca::arg_cluster_scale());
       add(s, ca::arg_node_scale());
     },
     [](const Ctx& x) {
       assign(x.c, x.m, x.out);
       return 0;
     }},
    {"unassign", "Unassign profile to cluster",
     [](CLI::App& s) {
       add(s, ca::arg_profile_uuid());
       add(s, ca::arg_cluster_uuid());
     },
     [](const Ctx& x) {
       unassign(x.c, x.m, x.out);
       return 0;
     }},
};

}  // namespace

// Called when the root builds its tree and also handed to the family's help, which keeps both on
// the same definitions.
void build_profile_command(CLI::App& cmd) {
  add_subcommands(cmd, kProfileSubcommands);
}

// Bundles the chosen subcommand's matches with the run's client and output options. An Error from
// a handler is not caught here but travels up to the root.
int handle_profile_command(const Invocation& in) {
  return run_subcommand(
      in.args, kProfileSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [&] { return handle_family_help(in.args, build_profile_command); });
}

}  // namespace quarlohubctl

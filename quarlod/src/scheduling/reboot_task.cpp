// The rolling cluster reboot, run by the leader when asked: each other node in
// turn is put into maintenance, drained of its migratable VMs and rebooted, and
// this node last. It stops at the first node that fails, and whenever this node
// stops being the leader.

#include <chrono>

#include <fmt/format.h>

#include "quarlod/election/cluster_state.hpp"
#include "quarlod/election/leadership.hpp"
#include "quarlod/node_client/node_req.hpp"
#include "quarlod/scheduling/reboot_task.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/node_request.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;
using quarloshared::daemon_wait;
using vavizeduzi::Error;

namespace {

// Reads a fresh copy of the cluster state at each call, so it vouches only for that moment and has
// to be repeated after a long wait. The node index serves the error text alone.
asio::awaitable<void> require_leadership(CfgRef cfg, uint8_t node_index) {
  auto st = co_await cluster_state_copy();
  if (!records_self_as_leader(*st, cfg->local_node.index)) {
    throw Error(
        fmt::format("Not continuing reboot with node {} because we lost leadership", node_index));
  }
}

// Decides what the drain waits for: a VM with per_cluster_cnt 1 holds the reboot back, while a VM
// with 0, or a unit of another type, does not.
bool holds_migratable_vm(const quarloshared::NodeStats& s) {
  for (const auto& w : s.workloads) {
    if (w.unit_type == quarloshared::UnitType::VirtualMachine && w.per_cluster_cnt != 0)
      return true;
  }
  return false;
}

}  // namespace

// Returns only once node n answers again after its reboot; any failure on the way leaves as an
// exception. The order matters: leadership and a fully running cluster are checked before
// maintenance changes anything, and the reboot request waits for the drain.
asio::awaitable<void> reboot_node(CfgRef cfg, uint8_t n) {
  co_await require_leadership(cfg, n);

  // One empty entry means a node did not report. Going on would take a second node out while the
  // first is still missing.
  auto all = co_await get_all_node_stats(cfg);
  for (const auto& s : all) {
    if (!s)
      throw Error(
          fmt::format("Not continuing reboot with node {} because not all nodes are up", n));
  }

  co_await node_req_request_maintenance(cfg, n);
  QLOG("Maintenance mode set on node {}", n);

  QLOG("Waiting for eligible units to migrate on node {}", n);
  for (;;) {
    co_await daemon_wait(kRebootMigratePoll);
    std::optional<quarloshared::NodeStats> stats;
    try {
      stats = co_await node_req_get_node_stats(cfg, n);
    } catch (const std::exception&) {
      // A failed poll says nothing about the VMs still there, so it counts as not drained, and the
      // empty stats are never read.
      continue;
    }
    if (holds_migratable_vm(*stats)) continue;
    QLOG("Done migrating eligible units on node {}", n);
    break;
  }

  // The wait above has no limit: the leadership may have moved meanwhile.
  co_await require_leadership(cfg, n);
  quarloshared::ClusterNodeAddrs node = node_for_request(*cfg, n);
  const json body = quarloshared::node_request_body(*cfg);
  json reply;
  try {
    reply = co_await quarloshared::send_node_request(cfg->local_node, node, "request_reboot", body);
  } catch (const Error& e) {
    throw e.context(fmt::format("Could not request reboot of node {}", n));
  }
  const std::string written =
      vavizeduzi::json_get_string(reply, "/request_written", "Request Reboot");
  QLOG("Requested reboot node {}: {}", n, written);

  // Taken after the request was answered, on the monotonic clock, so a change of the wall clock
  // during the reboot does not disturb the comparison with uptime below.
  const auto start = vavizeduzi::clock().mono_now();
  const auto limit = quarloshared::scaled_duration(kRebootTimeLimit);
  for (;;) {
    co_await daemon_wait(kRebootWaitPoll);
    const auto elapsed = vavizeduzi::clock().mono_now() - start;
    std::optional<quarloshared::NodeStats> stats;
    try {
      stats = co_await node_req_get_node_stats(cfg, n);
    } catch (const std::exception&) {
      // Silence is expected while the node restarts, so a failed poll ends the run only beyond the
      // limit.
      if (elapsed > limit)
        throw Error(fmt::format("Timeout reached when rebooting node {} - quitting reboot", n));
      continue;
    }
    const auto secs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // An uptime longer than the time since the request means the node is still in its old boot.
    // With 90 s elapsed and an uptime of 86400, 90 < 86400 keeps waiting; at 130 s with an uptime
    // of 25 the node has restarted.
    if (secs < stats->uptime) {
      QLOG("Not yet rebooted: {} < {}", secs, stats->uptime);
      continue;
    }
    QLOG("Node {} done rebooting", n);
    co_return;
  }
}

asio::awaitable<void> rolling_reboot(CfgRef cfg) {
  QLOG("Rolling Cluster Reboot started. Total Nodes: {}", cfg->nodes.size());
  const uint8_t own = cfg->local_node.index;
  for (const auto& node : cfg->nodes) {
    if (node.index == own) continue;
    try {
      co_await reboot_node(cfg, node.index);
    } catch (const Error& e) {
      QLOG("Failed to reboot node {}: {}", node.index, e.text());
      co_return;
    }
  }
  QLOG("All nodes except this one have been rebooted. Good night.");
  // Last because this reboot also ends the process running the loop. It stands outside the try, so
  // its Error reaches reboot_task.
  co_await reboot_node(cfg, own);
}

Task reboot_task(CfgRef cfg, std::chrono::seconds interval) {
  for (;;) {
    co_await daemon_wait(interval);
    const bool requested = co_await rolling_reboot_requested();
    if (!requested) continue;
    // Cleared before the run, so a request made while it is under way is still set at the next
    // look.
    co_await set_rolling_reboot_requested(false);
    try {
      co_await rolling_reboot(cfg);
    } catch (const Error& e) {
      // An Error from another node's turn is logged in rolling_reboot and polling goes on; one
      // from this node's own turn arrives here and ends the task.
      QLOG("Reboot task failed with error: {}", e.text());
      co_return;
    }
  }
}

}  // namespace quarlod

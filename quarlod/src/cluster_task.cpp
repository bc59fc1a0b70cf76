// The election: a follower that hears no leader within its silence limit asks
// every other node for its vote and leads only when none refuses and a majority
// agrees; a leader pings the others every heartbeat and steps down as soon as
// it loses the majority, so two nodes never both act for the leader.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarlod/cluster_state.hpp"
#include "quarlod/hub_task.hpp"
#include "quarlod/leadership.hpp"
#include "quarlod/task_set.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/node_request.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using quarloshared::daemon_wait;

namespace {

constexpr auto kStartPause = 1s;
constexpr auto kFollowerEntryPause = 2s;
constexpr auto kFollowerPoll = 500ms;
constexpr auto kHeartbeatCycle = 5000ms;

std::string joined(const std::vector<quarloshared::SockAddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ", ";
    out += quarloshared::sockaddr_text(a);
  }
  return out;
}

std::string err_text(const std::exception& e) {
  if (auto* ve = dynamic_cast<const vavizeduzi::Error*>(&e)) return vavizeduzi::err(ve->long_text());
  return vavizeduzi::err(e.what());
}

// Waits for the silence limit, then asks every other node for its vote.
// True when this node won.
asio::awaitable<bool> follow_and_stand(CfgRef cfg) {
  const uint8_t own = cfg->local_node.index;
  const auto limit_secs = static_cast<uint8_t>(10 + 3 * own);
  const uint8_t q = quarloshared::majority_quorum(*cfg);
  const json body = quarloshared::node_request_body(*cfg);
  co_await daemon_wait(kFollowerEntryPause);
  for (;;) {
    auto st = co_await cluster_state_copy();
    if (unix_time_nanos() - st->last_seen_ns > st->leader_timeout_ns) break;
    co_await daemon_wait(kFollowerPoll);
  }
  QLOG("Have not heard from leader in {} sec", limit_secs);

  uint8_t okays = 0;
  std::vector<std::string> rejections;
  for (size_t pos = 0; pos < cfg->nodes.size(); ++pos) {
    quarloshared::ClusterNodeAddrs node = cfg->nodes[pos];
    if (node.index == own) continue;
    json reply;
    try {
      reply = co_await quarloshared::send_node_request(cfg->local_node, node, "i_want_to_be_leader", body);
    } catch (const std::exception& e) {
      QLOG("Could not connect to [Node: #{}] [Frontend ip(s): {}] [Backend ip(s): {}]. Due to: {}", pos,
           joined(node.frontend_ips), joined(node.backend_ips), err_text(e));
      continue;
    }
    auto accepted = vavizeduzi::json_get_opt_bool(reply, "/accepted");
    if (accepted && *accepted) {
      ++okays;
    } else {
      auto reason = vavizeduzi::json_get_opt_string(reply, "/reason");
      rejections.push_back(reason ? *reason : "Got invalid reason, being safe...");
    }
  }
  if (!rejections.empty()) {
    QLOG("Not trying to be leader, request was rejected by {} node(s)", vavizeduzi::debug_str_list(rejections));
    co_return false;
  }
  if (okays + 1 < q) {
    QLOG("Not trying to be leader, no rejections but only got OK from {} node(s) including ourselves, {} needed for "
         "quorum",
         okays + 1, q);
    co_return false;
  }
  QLOG("Finally want to be leader with {} okays and quorum {}", okays, q);
  co_return true;
}

// Leads with heartbeats until quorum is lost or another leader is recorded.
asio::awaitable<void> lead(CfgRef cfg) {
  QLOG("We're leader now");
  const uint8_t own = cfg->local_node.index;
  const uint8_t q = quarloshared::majority_quorum(*cfg);
  const json body = quarloshared::node_request_body(*cfg);
  const auto budget = quarloshared::scaled_duration(kHeartbeatCycle);
  const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  size_t prev_acked = 0;
  co_await cluster_state_make_leader(own);
  for (;;) {
    auto st = co_await cluster_state_copy();
    if (!records_self_as_leader(*st, own)) {
      QLOG("We got pushed out of being leader - this should never happen! New leader is {} ",
           vavizeduzi::debug_opt(st->leader, [](uint8_t v) { return std::to_string(v); }));
      break;
    }
    const auto start = vavizeduzi::clock().mono_now();
    std::vector<uint8_t> acked{own};
    co_await cluster_state_touch_leader(own);
    for (size_t pos = 0; pos < cfg->nodes.size(); ++pos) {
      quarloshared::ClusterNodeAddrs node = cfg->nodes[pos];
      if (std::find(acked.begin(), acked.end(), node.index) != acked.end()) continue;
      try {
        co_await quarloshared::send_node_request(cfg->local_node, node, "cluster_ping", body);
        acked.push_back(node.index);
      } catch (const std::exception& e) {
        QLOG("Could not send cluster_ping to node {}: {}", pos, err_text(e));
      }
    }
    if (acked.size() < q) {
      QLOG("We lost quorum! Giving up role as leader");
      break;
    }
    if (acked.size() != prev_acked) {
      co_await request_hub_run_soon();
      prev_acked = acked.size();
    }
    const auto took = vavizeduzi::clock().mono_now() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (took > budget) {
      QLOG("Cluster slow! {} ms > {} ms ", ms, budget_ms);
    } else {
      co_await quarloshared::sleep_for(budget - took);
    }
  }
  // Without the leadership this node must stop acting for the leader at once:
  // the majority may already be electing another one.
  co_await cluster_state_step_down(own);
}

}  // namespace

Task cluster_task(CfgRef cfg) {
  const uint8_t own = cfg->local_node.index;
  co_await cluster_state_touch_leader(std::nullopt);
  co_await cluster_state_start(*cfg);
  co_await cluster_state_scale_limits(own);
  co_await daemon_wait(kStartPause);
  const bool alone = quarloshared::majority_quorum(*cfg) == 1;
  bool leader = alone;
  for (;;) {
    bool failed = false;
    try {
      if (leader) {
        co_await lead(cfg);
        leader = alone;
      } else {
        leader = co_await follow_and_stand(cfg);
      }
    } catch (const std::exception& e) {
      // Only the clock can fail here; keep the current state and look again.
      QLOG("Cluster task: {}", e.what());
      failed = true;
    }
    if (failed) co_await daemon_wait(kFollowerPoll);
  }
}

}  // namespace quarlod

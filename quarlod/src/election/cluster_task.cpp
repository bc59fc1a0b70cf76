// The election: a follower that hears no leader within its silence limit asks
// every other node for its vote and leads only when none refuses and a majority
// agrees; a leader holds its place only on a lease of the followers' acks
// (leader_lease.hpp) and steps down the moment it lapses, so two nodes never
// both act for the leader.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarlod/election/cluster_state.hpp"
#include "quarlod/election/cluster_task.hpp"
#include "quarlod/election/leader_lease.hpp"
#include "quarlod/election/leadership.hpp"
#include "quarlod/election/lease_guard.hpp"
#include "quarlod/tasks/hub_trigger.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/async_sync.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/node_request.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"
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
// A round of pings that takes longer than this is logged as slow.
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
  if (auto* ve = dynamic_cast<const vavizeduzi::Error*>(&e))
    return vavizeduzi::err(ve->long_text());
  return vavizeduzi::err(e.what());
}

struct VoteOutcome {
  size_t pos = 0;
  bool accepted = false;
  std::string reason;  // of a refusal
  std::string error;   // set when the request failed
};

// Answers to a ballot in the order they came; one permit per answer.
struct VoteBox {
  std::mutex mu;
  std::deque<VoteOutcome> done;
  quarloshared::AsyncSemaphore answered{0};
};

asio::awaitable<void> ask_vote(std::shared_ptr<VoteBox> box, CfgRef cfg, size_t pos, json body) {
  VoteOutcome out;
  out.pos = pos;
  quarloshared::ClusterNodeAddrs node = cfg->nodes[pos];
  try {
    json reply = co_await quarloshared::send_node_request(cfg->local_node, node,
                                                          "i_want_to_be_leader", body);
    auto accepted = vavizeduzi::json_get_opt_bool(reply, "/accepted");
    out.accepted = accepted && *accepted;
    if (!out.accepted) {
      auto reason = vavizeduzi::json_get_opt_string(reply, "/reason");
      out.reason = reason ? *reason : "Got invalid reason, being safe...";
    }
  } catch (const std::exception& e) {
    out.error = err_text(e);
  }
  // Logged here, as it fails: the ballot may have ended without this answer.
  if (!out.error.empty()) {
    QLOG("Could not connect to [Node: #{}] [Frontend ip(s): {}] [Backend ip(s): {}]. Due to: {}",
         pos, joined(node.frontend_ips), joined(node.backend_ips), out.error);
  }
  {
    std::lock_guard lk(box->mu);
    box->done.push_back(std::move(out));
  }
  box->answered.release(1);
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
    if (st->silence_over_at(mono_time_nanos())) break;
    co_await daemon_wait(kFollowerPoll);
  }
  QLOG("Have not heard from leader in {} sec", limit_secs);

  // Every node is asked at once and the ballot ends as soon as its outcome
  // is known: one node that takes connections and never answers costs no
  // more than the quickest majority's answers.
  auto box = std::make_shared<VoteBox>();
  auto own_ex = co_await asio::this_coro::executor;
  auto ex = quarloshared::base_executor(own_ex);
  // The asks log as this task does, also once the ballot is over.
  const quarloshared::TaskContext* self = quarloshared::current_task();
  const auto ctx =
      std::make_shared<const quarloshared::TaskContext>(self ? *self : quarloshared::TaskContext{});
  size_t asked = 0;
  for (size_t pos = 0; pos < cfg->nodes.size(); ++pos) {
    if (cfg->nodes[pos].index == own) continue;
    ++asked;
    auto ask = quarloshared::spawn_task(ex, ctx, ask_vote(box, cfg, pos, body));
    (void)ask;
  }
  uint8_t okays = 0;
  std::vector<std::string> rejections;
  std::vector<quarloshared::AsyncSemaphore::Permit> answers;
  while (answers.size() < asked && rejections.empty() && okays + 1 < q) {
    answers.push_back(co_await box->answered.acquire());
    VoteOutcome v;
    {
      std::lock_guard lk(box->mu);
      v = std::move(box->done.front());
      box->done.pop_front();
    }
    // A failed ask counts neither way; it logged itself.
    if (!v.error.empty()) continue;
    if (v.accepted) {
      ++okays;
    } else {
      rejections.push_back(v.reason);
    }
  }
  if (!rejections.empty()) {
    QLOG("Not trying to be leader, request was rejected by {} node(s)",
         vavizeduzi::debug_str_list(rejections));
    co_return false;
  }
  if (okays + 1 < q) {
    QLOG(
        "Not trying to be leader, no rejections but only got OK from {} node(s) including "
        "ourselves, {} needed for "
        "quorum",
        okays + 1, q);
    co_return false;
  }
  QLOG("Finally want to be leader with {} okays and quorum {}", okays, q);
  co_return true;
}

struct PingOutcome {
  size_t pos = 0;
  uint64_t round = 0;
  LeaderLease::Time sent{}, done{};
  bool adopted = false;
  std::string error;  // set when the request failed
};

// Outcomes of the pings in flight, collected by the leader at its next look.
struct PingBox {
  std::mutex mu;
  std::vector<PingOutcome> done;
};

asio::awaitable<void> ping_follower(std::shared_ptr<PingBox> box, CfgRef cfg, size_t pos, json body,
                                    uint64_t round, LeaderLease::Time sent) {
  PingOutcome out;
  out.pos = pos;
  out.round = round;
  out.sent = sent;
  quarloshared::ClusterNodeAddrs node = cfg->nodes[pos];
  try {
    json reply =
        co_await quarloshared::send_node_request(cfg->local_node, node, "cluster_ping", body);
    // A refusal names the leader the follower still holds to: no ack.
    out.adopted = !reply.contains("last_leader");
  } catch (const std::exception& e) {
    out.error = err_text(e);
  }
  out.done = vavizeduzi::clock().mono_now();
  std::lock_guard lk(box->mu);
  box->done.push_back(std::move(out));
}

// A leader's hold on its lease, from a won ballot to its step down: every
// follower is pinged every quarter of leader_valid_ns, in parallel and without
// waiting for the slow ones, and the lease is looked at when it would lapse,
// not only when pings come back. A node that won a ballot records itself
// leader only once a quorum adopted its pings: a vote binds nobody to refuse
// the old leader's next ping. Each step of a look is one member below, in the
// order hold_lease takes them.
class LeaseHold {
 public:
  // How the lease stands at one look.
  enum class Standing { Held, NotYet, Lost };

  LeaseHold(CfgRef cfg, std::chrono::nanoseconds valid, asio::any_io_executor ex)
      : cfg_(std::move(cfg)),
        own_(cfg_->local_node.index),
        body_(quarloshared::node_request_body(*cfg_)),
        budget_(quarloshared::scaled_duration(kHeartbeatCycle)),
        // An ack lasts three fifths of a follower's promise; the rest leaves the
        // step down and the cluster IP's removal time to finish before another
        // node can hold a quorum of its own. Pings go twice within an ack's life.
        every_(valid / 4),
        lease_(cfg_->nodes.size(), quarloshared::majority_quorum(*cfg_), valid * 3 / 5),
        ex_(std::move(ex)),
        in_flight_(cfg_->nodes.size(), 0),
        round_due_(vavizeduzi::clock().mono_now()) {}

  // Whether the cluster state records this node as leader on this lease.
  bool holding() const { return holding_; }

  // Round bookkeeping: the pings that came back since the last look.
  void take_answers() {
    std::vector<PingOutcome> done;
    {
      std::lock_guard lk(box_->mu);
      done.swap(box_->done);
    }
    for (auto& d : done) {
      --in_flight_[d.pos];
      if (!d.error.empty()) {
        QLOG("Could not send cluster_ping to node {}: {}", d.pos, d.error);
      } else if (d.adopted) {
        lease_.acked(d.pos, d.sent);
      }
      Round& r = rounds_.at(d.round);
      r.last_done = std::max(r.last_done, d.done);
      if (--r.left == 0) {
        const auto took = r.last_done - r.start;
        if (took > budget_) {
          QLOG("Cluster slow! {} ms > {} ms ",
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
               std::chrono::duration_cast<std::chrono::milliseconds>(budget_).count());
        }
        rounds_.erase(d.round);
      }
    }
  }

  // False when the record, once it named this node, names another.
  asio::awaitable<bool> still_recorded() {
    if (!holding_) co_return true;
    auto st = co_await cluster_state_copy();
    if (records_self_as_leader(*st, own_)) co_return true;
    QLOG("We got pushed out of being leader - this should never happen! New leader is {} ",
         vavizeduzi::debug_opt(st->leader, [](uint8_t v) { return std::to_string(v); }));
    co_return false;
  }

  // The lease's judgement; while it holds, the cluster IP may stay until it lapses.
  Standing judge(LeaderLease::Time now) {
    if (lease_.held(now)) {
      // The cluster IP goes on this clock even when this loop gets no turn.
      cluster_ip_guard().hold_until(lease_.lapses_at());
      return Standing::Held;
    }
    // Before the first round has come back a new leader may still win its quorum.
    if (holding_ || (next_round_ > 0 && rounds_.count(0) == 0)) {
      QLOG("We lost quorum! Giving up role as leader");
      return Standing::Lost;
    }
    return Standing::NotYet;
  }

  // The leader's own heartbeat, once the lease holds and then at every round:
  // refused only when another leader's ping was adopted here and is still
  // valid. False when refused.
  asio::awaitable<bool> own_heartbeat(LeaderLease::Time now) {
    if (holding_ && now < round_due_) co_return true;
    const PingAnswer own_ping = co_await cluster_state_adopt_ping(own_, true);
    if (!own_ping.adopted) {
      QLOG("We got pushed out of being leader - this should never happen! New leader is {} ",
           vavizeduzi::debug_opt(own_ping.holder, [](uint8_t v) { return std::to_string(v); }));
      co_return false;
    }
    holding_ = true;
    co_return true;
  }

  // The hub pass runs soon whenever the nodes holding an ack change.
  asio::awaitable<void> wake_hub_on_change(LeaderLease::Time now) {
    if (!holding_) co_return;
    const size_t n = lease_.holders(now);
    if (n == prev_holders_) co_return;
    co_await request_hub_run_soon();
    prev_holders_ = n;
  }

  // A round of pings when one is due.
  void ping_followers(LeaderLease::Time now) {
    if (now < round_due_) return;
    // A node that has just started takes only the pings of a leader whose
    // lease already holds without it (leader_lease.hpp).
    json round_body = body_;
    round_body["holding"] = holding_;
    Round r{now, 0, now};
    for (size_t pos = 0; pos < cfg_->nodes.size(); ++pos) {
      // One slow ping in flight does not hold back the next.
      if (cfg_->nodes[pos].index == own_ || in_flight_[pos] >= 2) continue;
      ++in_flight_[pos];
      ++r.left;
      auto ping =
          quarloshared::spawn(ex_, ping_follower(box_, cfg_, pos, round_body, next_round_, now));
      (void)ping;
    }
    if (r.left > 0) rounds_.emplace(next_round_, r);
    ++next_round_;
    round_due_ = now + every_;
  }

  // Looks again when the lease would lapse, at the next round, and a few
  // times in between for the answers.
  asio::awaitable<void> sleep(LeaderLease::Time now) {
    auto wake = std::min(round_due_, now + every_ / 4);
    if (holding_) wake = std::min(wake, lease_.lapses_at());
    co_await quarloshared::sleep_until(std::max(wake, now));
  }

 private:
  struct Round {
    LeaderLease::Time start;
    size_t left = 0;
    LeaderLease::Time last_done;
  };

  CfgRef cfg_;
  uint8_t own_;
  json body_;
  // A round of pings that takes longer is logged as slow.
  std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds every_;
  LeaderLease lease_;
  asio::any_io_executor ex_;
  std::shared_ptr<PingBox> box_ = std::make_shared<PingBox>();
  std::map<uint64_t, Round> rounds_;
  std::vector<int> in_flight_;
  uint64_t next_round_ = 0;
  LeaderLease::Time round_due_;
  size_t prev_holders_ = 0;
  bool holding_ = false;
};

// What a hold came to: whether the record named this node at its end, and
// the failure that ended it, if one did.
struct LeaseEnd {
  bool holding = false;
  std::exception_ptr failed;
};

// Leads, one look after another, until the lease is lost or the record names
// another leader.
asio::awaitable<LeaseEnd> hold_lease(CfgRef cfg) {
  LeaseEnd end;
  std::optional<LeaseHold> hold;
  try {
    std::chrono::nanoseconds valid;
    {
      auto st = co_await cluster_state_copy();
      valid = std::chrono::nanoseconds(static_cast<int64_t>(st->leader_valid_ns));
    }
    auto own_ex = co_await asio::this_coro::executor;
    hold.emplace(cfg, valid, quarloshared::base_executor(own_ex));
    for (;;) {
      hold->take_answers();
      const auto now = vavizeduzi::clock().mono_now();
      const bool recorded = co_await hold->still_recorded();
      if (!recorded) break;
      const LeaseHold::Standing standing = hold->judge(now);
      if (standing == LeaseHold::Standing::Lost) break;
      if (standing == LeaseHold::Standing::Held) {
        const bool kept = co_await hold->own_heartbeat(now);
        if (!kept) break;
      }
      co_await hold->wake_hub_on_change(now);
      hold->ping_followers(now);
      co_await hold->sleep(now);
    }
  } catch (...) {
    end.failed = std::current_exception();
  }
  end.holding = hold && hold->holding();
  co_return end;
}

asio::awaitable<void> lead(CfgRef cfg) {
  QLOG("We're leader now");
  const LeaseEnd end = co_await hold_lease(cfg);
  // Without the leadership this node must stop acting for the leader at once:
  // the majority may already be electing another one.
  cluster_ip_guard().lapse();
  if (end.holding) co_await cluster_state_step_down(cfg->local_node.index);
  if (end.failed) std::rethrow_exception(end.failed);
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

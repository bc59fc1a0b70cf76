// The node API commands of the election: the vote asked for by a candidate, the
// leader's ping, and the read-out of who leads.

#include "quarlod/election/cluster_cmd_handlers.hpp"

#include <functional>

#include "quarlod/election/leadership.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<json> cmd_i_want_to_be_leader(const json&, uint8_t caller, CfgRef) {
  auto st = co_await cluster_state_copy();
  const u128 now = mono_time_nanos();
  if (st->leader_valid_at(now)) {
    auto fresh = st->leader_fresh_at(now);
    co_return json{{"accepted", false},
                   {"leader", fresh ? json(*fresh) : json(nullptr)},
                   {"reason", "Leader still valid"}};
  }
  // The promise of this node's earlier process may still run: no vote until it has lapsed.
  if (st->starting_at(now)) co_return json{{"accepted", false}, {"reason", "Node just started"}};
  bool granted = false;
  std::function<void(ClusterState&)> vote = [caller, &granted](ClusterState& s) {
    // A vote moves only to an equal or lower index.
    if (!s.vote || *s.vote >= caller) {
      s.vote = caller;
      granted = true;
    }
  };
  co_await cluster_state_update(vote);
  if (granted) co_return json{{"accepted", true}, {"reason", "Try succeeded"}};
  co_return json{{"accepted", false}, {"reason", "Try failed"}};
}

asio::awaitable<json> cmd_cluster_ping(const json& body, uint8_t caller, CfgRef) {
  // Looked at and touched under one hold: a leader counts an adopted ping as
  // this node's promise to refuse any other leader for leader_valid_ns.
  const bool holding = vavizeduzi::json_get_opt_bool(body, "/holding").value_or(false);
  const PingAnswer a = co_await cluster_state_adopt_ping(caller, holding);
  if (a.adopted) co_return json{{"new_leader", caller}};
  if (a.holder && *a.holder != caller) {
    QLOG("Warning! Our still valid leader {} has been overridden by {}", *a.holder, caller);
  } else {
    QLOG("Not following {} yet: this node has just started and it holds no lease yet", caller);
  }
  // A refusal always names a last leader, null when none is recorded: no leader counts it as an
  // ack.
  co_return json{{"last_leader", a.holder ? json(*a.holder) : json(nullptr)},
                 {"new_leader", caller}};
}

asio::awaitable<json> cmd_c_get_leader(const json&, uint8_t, CfgRef) {
  auto st = co_await cluster_state_copy();
  co_return json{{"leader_index", st->leader ? json(*st->leader) : json(nullptr)},
                 {"since", static_cast<uint64_t>(st->leader_since_ns / kNanosPerSec)},
                 {"last_seen", static_cast<uint64_t>(st->last_seen_ns / kNanosPerSec)}};
}

}  // namespace quarlod

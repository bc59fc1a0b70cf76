#include "quarlod/cluster_cmd_handlers.hpp"

#include <functional>

#include "quarlod/leadership.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<json> cmd_i_want_to_be_leader(const json&, uint8_t caller, CfgRef) {
  auto st = co_await cluster_state_copy();
  if (st->leader_valid()) {
    auto fresh = st->leader_fresh();
    co_return json{{"accepted", false},
                   {"leader", fresh ? json(*fresh) : json(nullptr)},
                   {"reason", "Leader still valid"}};
  }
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

asio::awaitable<json> cmd_cluster_ping(const json&, uint8_t caller, CfgRef) {
  // Looked at and touched under one hold: a leader counts an adopted ping as
  // this node's promise to refuse any other leader for leader_valid_ns.
  const std::optional<uint8_t> holder = co_await cluster_state_adopt_ping(caller);
  if (!holder) co_return json{{"new_leader", caller}};
  QLOG("Warning! Our still valid leader {} has been overridden by {}", *holder, caller);
  co_return json{{"last_leader", *holder}, {"new_leader", caller}};
}

asio::awaitable<json> cmd_c_get_leader(const json&, uint8_t, CfgRef) {
  auto st = co_await cluster_state_copy();
  co_return json{{"leader_index", st->leader ? json(*st->leader) : json(nullptr)},
                 {"since", static_cast<uint64_t>(st->leader_since_ns / kNanosPerSec)},
                 {"last_seen", static_cast<uint64_t>(st->last_seen_ns / kNanosPerSec)}};
}

}  // namespace quarlod

#pragma once
// The election's side of the node API: the vote, the leader's heartbeat and
// the read-out of the leadership.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

// i_want_to_be_leader from candidate `caller`.
boost::asio::awaitable<nlohmann::json> cmd_i_want_to_be_leader(const nlohmann::json& body,
                                                               uint8_t caller, CfgRef cfg);
// cluster_ping from leader `caller`.
boost::asio::awaitable<nlohmann::json> cmd_cluster_ping(const nlohmann::json& body, uint8_t caller,
                                                        CfgRef cfg);
// c_get_leader: leader_index, since and last_seen (seconds).
boost::asio::awaitable<nlohmann::json> cmd_c_get_leader(const nlohmann::json& body, uint8_t caller,
                                                        CfgRef cfg);

}  // namespace quarlod

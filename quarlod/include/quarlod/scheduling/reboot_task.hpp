#pragma once
// The rolling cluster reboot: the leader takes every other node, in list
// order, through maintenance, the wait for its virtual machines to leave, a
// reboot request and the wait for its return, and then itself.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

inline constexpr std::chrono::seconds kRebootMigratePoll{10};
inline constexpr std::chrono::seconds kRebootWaitPoll{60};
inline constexpr std::chrono::seconds kRebootTimeLimit{1800};

// One node. Throws vavizeduzi::Error when the procedure cannot go on.
boost::asio::awaitable<void> reboot_node(CfgRef cfg, uint8_t node_index);

// Every other node, then this one. A failed other node ends it with success
// after logging; only this node's own reboot can throw.
boost::asio::awaitable<void> rolling_reboot(CfgRef cfg);

Task reboot_task(CfgRef cfg, std::chrono::seconds interval);

}  // namespace quarlod

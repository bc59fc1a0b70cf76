#pragma once
// The run-soon flag of the hub task, behind its own lock: set by the SIGHUP and
// cluster tasks when the leader should look at the hub now rather than at the
// end of its interval, read and cleared by the hub task under two separate holds.

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

Task request_hub_run_soon();
boost::asio::awaitable<bool> hub_run_soon_requested();
boost::asio::awaitable<void> clear_hub_run_soon();

}  // namespace quarlod

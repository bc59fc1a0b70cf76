// SIGHUP held off until its stream exists, then each one turned into a hub pass
// soon.

#include "quarlod/sighup_task.hpp"

#include <csignal>

#include <boost/asio/use_awaitable.hpp>

#include "quarlod/tasks/hub_trigger.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

namespace {
void drop_signal(int) {}
}  // namespace

void hold_early_sighup() {
  // A handler rather than SIG_IGN: children started before the stream exists
  // get the default action back at exec.
  struct sigaction sa {};
  sa.sa_handler = drop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
}

std::shared_ptr<boost::asio::signal_set> make_sighup_stream(boost::asio::any_io_executor ex) {
  return std::make_shared<boost::asio::signal_set>(ex, SIGHUP);
}

boost::asio::awaitable<void> sighup_task(std::shared_ptr<boost::asio::signal_set> signals) {
  for (;;) {
    co_await signals->async_wait(boost::asio::use_awaitable);
    QLOG("Reloading...");
    co_await request_hub_run_soon();
  }
}

}  // namespace quarlod

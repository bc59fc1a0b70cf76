#pragma once
// SIGHUP makes the daemon sync with the hub at once; until the stream that
// listens for it exists, a SIGHUP is dropped instead of ending the process.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace quarlod {

// Until the SIGHUP stream exists a SIGHUP is dropped instead of ending the
// process. Installed first thing by the entry.
void hold_early_sighup();

// The stream of SIGHUP deliveries. Throws on failure.
std::shared_ptr<boost::asio::signal_set> make_sighup_stream(boost::asio::any_io_executor ex);

// On every SIGHUP: logs "Reloading..." and raises the hub task's run-soon flag.
boost::asio::awaitable<void> sighup_task(std::shared_ptr<boost::asio::signal_set> signals);

}  // namespace quarlod

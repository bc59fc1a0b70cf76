#pragma once
// What the test kit's hub programs (the scripted test hub and the sample hub)
// share: the method a request names and the loop that accepts connections.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

namespace testkit {

// The hub method a request target names: its last path segment, without a query.
std::string hub_method_of(std::string_view target);

// Accepts connections on `acc`, starting `session(socket)` for each on the
// acceptor's executor. A failed accept ends the loop, or, with `retry_after`,
// is tried again after that pause.
template <class Session>
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acc, Session session,
                                         std::optional<std::chrono::milliseconds> retry_after) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!retry_after) co_return;
      asio::steady_timer t(acc.get_executor(), *retry_after);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(acc.get_executor(), session(std::move(sock)), asio::detached);
  }
}

}  // namespace testkit

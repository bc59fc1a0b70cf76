// The wait for a started connect to finish, given up at its deadline.

#include "wire_io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Races the socket's writability against a timer set to `by`, then asks the socket how the connect
// ended. The outcome comes back as an error code, empty on success.
asio::awaitable<beast::error_code> finish_connect(tcp::socket& sock,
                                                  std::chrono::steady_clock::time_point by) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock.get_executor());
  timer.expires_at(by);
  beast::error_code wec, tec;
  // With the error redirected, a failed wait still counts as finished; if it threw, `||` would go
  // on waiting for the timer.
  auto writable =
      sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, wec));
  auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, tec));
  // The first to finish cancels the other; index 0 is the socket, 1 the timer.
  auto r = co_await (std::move(writable) || std::move(expiry));
  if (r.index() == 1) co_return beast::error_code(beast::error::timeout);
  if (wec) co_return wec;
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connect makes the socket writable too, so only SO_ERROR tells: 0 when connected,
  // else an errno such as ECONNREFUSED.
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return beast::error_code(err, boost::system::system_category());
}

}  // namespace quarlod

#pragma once
// Connects, reads and writes on a plain socket that take only what is ready
// now. A request usually arrives with its connection, a near connect is made
// within its call and an answer fits the socket's buffer at once: done here,
// neither waits for a turn of the event loop nor arms a time limit. What is
// left goes through the waiting, time-limited operations, which carry on from
// the same buffer, parser or serializer.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

namespace quarlod {

// Feeds `parser` what the socket holds now, until its header is complete.
// Returns an error only for a failed read or a malformed or oversized header;
// a read that would wait, and the end of the stream, are left to the waiting
// read, which starts from what is parsed and buffered here. `drained` tells
// whether the last read took all the socket held.
template <class Parser>
boost::beast::error_code read_ready_header(int fd, boost::beast::flat_buffer& buf, Parser& parser, bool& drained) {
  namespace http = boost::beast::http;
  boost::beast::error_code ec;
  drained = false;
  // A few reads at most: a header that keeps coming is left to the waiting read.
  for (int reads = 0; reads < 4; ++reads) {
    auto space = buf.prepare(4096);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
      return boost::beast::error_code(errno, boost::system::system_category());
    }
    if (n == 0) return {};
    drained = static_cast<std::size_t>(n) < space.size();
    buf.commit(static_cast<std::size_t>(n));
    // The parser takes a header only whole: until then it uses nothing.
    const std::size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      continue;
    }
    return ec;
  }
  return ec;
}

// Sends what the socket takes now of `sr`'s output. True when all of it went;
// false with `ec` clear when the rest must wait. With `more`, the last part
// may be held back for what follows, a close's FIN among it.
template <class Serializer>
bool send_ready(int fd, Serializer& sr, boost::beast::error_code& ec, bool more = false) {
  constexpr std::size_t kMaxPieces = 16;
  while (!sr.is_done()) {
    bool full = false;
    sr.next(ec, [&](boost::beast::error_code& ec2, const auto& buffers) {
      iovec iov[kMaxPieces];
      std::size_t pieces = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (pieces == kMaxPieces) break;
        iov[pieces].iov_base = const_cast<void*>(b.data());
        iov[pieces].iov_len = b.size();
        ++pieces;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = pieces;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          full = true;
        } else {
          ec2.assign(errno, boost::system::system_category());
        }
        return;
      }
      sr.consume(static_cast<std::size_t>(n));
    });
    if (ec || full) return false;
  }
  return true;
}

// Opens `sock` and starts its connect to `to`. To a target near by, the
// connect is mostly made when this returns: what is sent next goes at once,
// and a send that finds it not made yet waits in finish_connect.
inline boost::beast::error_code start_connect(boost::asio::ip::tcp::socket& sock,
                                              const boost::asio::ip::tcp::endpoint& to) {
  boost::beast::error_code ec;
  sock.open(to.protocol(), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (!ec && ::connect(sock.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0 &&
      errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
  }
  return ec;
}

// Waits until a connect under way ends, by `by` at the latest: its outcome,
// or a time-out.
boost::asio::awaitable<boost::beast::error_code> finish_connect(boost::asio::ip::tcp::socket& sock,
                                                                std::chrono::steady_clock::time_point by);

}  // namespace quarlod

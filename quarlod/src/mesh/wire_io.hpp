#pragma once
// Connects, reads and writes on a plain socket that take only what is ready
// now. A request usually arrives with its connection, a near connect is made
// within its call and an answer fits the socket's buffer at once: done here,
// neither waits for a turn of the event loop nor arms a time limit. What is
// left goes through the waiting, time-limited operations, which carry on from
// the same buffer and parser, or from the first byte not sent. The heads the
// mesh sends are written here too, as they go on the wire.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

namespace quarlod {

// Feeds `parser` what the socket holds now, until its header is complete.
// Returns an error only for a failed read or a malformed or oversized header;
// a read that would wait, and the end of the stream, are left to the waiting
// read, which starts from what is parsed and buffered here. `drained` tells
// whether the last read took all the socket held.
template <class Parser>
boost::beast::error_code read_ready_header(int fd, boost::beast::flat_buffer& buf, Parser& parser,
                                           bool& drained) {
  namespace http = boost::beast::http;
  boost::beast::error_code ec;
  drained = false;
  // A few reads at most: a header that keeps coming is left to the waiting read.
  for (int reads = 0; reads < 4; ++reads) {
    // Most heads fit a first read of 1 KiB, a size the allocator serves from its per-thread cache.
    auto space = buf.prepare(reads == 0 ? 1024 : 4096);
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

// Feeds `parser`, whose header is complete, the body bytes already in `buf`.
// What the buffer does not finish is left to the waiting read, as is an
// answer whose body ends only with its connection.
template <class Parser>
void parse_buffered_body(Parser& parser, boost::beast::flat_buffer& buf,
                         boost::beast::error_code& ec) {
  while (!parser.is_done() && buf.size() != 0) {
    const std::size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

// Appends the head of `h` as it goes on the wire: its start line, its fields
// in their order and the blank line. Written directly rather than through
// Beast's serializer, whose walk over its buffer sequence costs more than
// the copy: the mesh sends every head whole, and its bodies by their length.
template <bool isRequest, class Fields>
void append_head(std::string& out, const boost::beast::http::header<isRequest, Fields>& h) {
  // Grown once: appended field by field, the string would grow several times.
  std::size_t size = out.size() + 32;
  if constexpr (isRequest) size += h.method_string().size() + h.target().size();
  if constexpr (!isRequest) size += h.reason().empty() ? 40 : h.reason().size();
  for (const auto& f : h) size += f.name_string().size() + f.value().size() + 4;
  out.reserve(size);
  const unsigned version = h.version();
  const char http_version[] = {'H', 'T',
                               'T', 'P',
                               '/', static_cast<char>('0' + version / 10 % 10),
                               '.', static_cast<char>('0' + version % 10)};
  if constexpr (isRequest) {
    out.append(h.method_string());
    out.push_back(' ');
    out.append(h.target());
    out.push_back(' ');
    out.append(http_version, sizeof http_version);
  } else {
    const unsigned code = h.result_int();
    out.append(http_version, sizeof http_version);
    const char status[] = {' ', static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10),
                           static_cast<char>('0' + code % 10), ' '};
    out.append(status, sizeof status);
    auto reason = h.reason();
    out.append(reason.empty() ? boost::beast::http::obsolete_reason(h.result()) : reason);
  }
  out.append("\r\n");
  for (const auto& f : h) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// A message as it goes on the wire: its head written out beside its body,
// and how much of both has been sent. Its buffers point into itself, so it
// stays where it was made.
class WireMessage {
 public:
  template <bool isRequest, class Body, class Fields>
  explicit WireMessage(const boost::beast::http::message<isRequest, Body, Fields>& m) {
    append_head(head_, m.base());
    bufs_ = {boost::asio::buffer(head_), boost::asio::buffer(m.body())};
  }
  WireMessage(const WireMessage&) = delete;
  WireMessage& operator=(const WireMessage&) = delete;

  // Whether any of it has gone yet.
  bool started() const { return sent_ != 0; }

  // Sends what the socket takes now. True when all of it went; false with
  // `ec` clear when the rest must wait. With `more`, the last part may be
  // held back for what follows, a close's FIN among it.
  bool send_ready(int fd, boost::beast::error_code& ec, bool more = false) {
    for (;;) {
      iovec iov[2];
      std::size_t pieces = 0, skip = sent_;
      for (const auto& b : bufs_) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        iov[pieces].iov_base = const_cast<char*>(static_cast<const char*>(b.data()) + skip);
        iov[pieces].iov_len = b.size() - skip;
        skip = 0;
        ++pieces;
      }
      if (pieces == 0) return true;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = pieces;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ec.assign(errno, boost::system::system_category());
        }
        return false;
      }
      sent_ += static_cast<std::size_t>(n);
    }
  }

  // What is left to send, for the waiting write.
  boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>> rest() const {
    boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>> r(bufs_);
    r.consume(sent_);
    return r;
  }

 private:
  std::string head_;
  std::array<boost::asio::const_buffer, 2> bufs_;
  std::size_t sent_ = 0;
};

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
boost::asio::awaitable<boost::beast::error_code> finish_connect(
    boost::asio::ip::tcp::socket& sock, std::chrono::steady_clock::time_point by);

}  // namespace quarlod

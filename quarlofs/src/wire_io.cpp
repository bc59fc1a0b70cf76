// The wire messages on a connection: frames, the requests a block client
// streams through its kept buffer, and one request's exchange for its reply.

#include "quarlofs/wire_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "quarlofs/wire_buffers.hpp"
#include "quarlofs/wire_codec.hpp"
#include "quarlofs/wire_message_codec.hpp"

namespace quarlofs {

namespace {

// Reads exactly len bytes; throws FsError.
void read_exact(int fd, uint8_t* p, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FsError::os(errno);
    }
    if (n == 0) throw FsError::eof();
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<FsError> write_frame(int fd, std::span<const uint8_t> body) {
  if (body.size() > 0xFFFFFFFFull)
    return FsError(fmt::format("wire request is too large: {} bytes", body.size()));
  uint32_t n = static_cast<uint32_t>(body.size());
  uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  // Length and body in one call: with no-delay sockets two calls are two
  // segments, and the peer wakes up twice per message.
  iovec iov[2] = {{len, 4}, {const_cast<uint8_t*>(body.data()), body.size()}};
  std::size_t first = 0;
  while (first < 2) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = 2 - first;
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::writev(fd, iov + first, static_cast<int>(2 - first));
    if (w < 0) {
      if (errno == EINTR) continue;
      return FsError::os(errno);
    }
    if (w == 0) return FsError("failed to write whole buffer", IoKind::Other);
    std::size_t done = static_cast<std::size_t>(w);
    while (first < 2 && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return std::nullopt;
}

namespace {

// Reads one frame's body into `body` from position 0, growing it with the
// bytes that actually arrive, so a lying length costs nothing.
std::size_t read_body(int fd, uint32_t max_body, std::vector<uint8_t>& body) {
  uint8_t len[4];
  read_exact(fd, len, 4);
  uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) |
               uint32_t{len[3]};
  if (n > max_body)
    throw FsError(fmt::format("frame of {} bytes exceeds the limit of {} bytes", n, max_body));
  std::size_t have = 0;
  while (have < n) {
    std::size_t next = std::min<std::size_t>(n, std::max<std::size_t>(have * 2, 1u << 16));
    next = std::max(next, std::min<std::size_t>(n, body.size()));
    if (body.size() < next) body.resize(next);
    read_exact(fd, body.data() + have, next - have);
    have = next;
  }
  return n;
}

}  // namespace

std::vector<uint8_t> read_frame(int fd, uint32_t max_body) {
  std::vector<uint8_t> body;
  body.resize(read_body(fd, max_body, body));
  return body;
}

std::span<const uint8_t> read_frame_into(int fd, uint32_t max_body, std::vector<uint8_t>& buffer) {
  std::size_t n = read_body(fd, max_body, buffer);
  return {buffer.data(), n};
}

namespace {

// Each block client sends and reads on its own thread: one buffer each per
// thread, kept between messages up to a modest size, else every client
// thread would hold the largest message it ever saw. A larger request is
// sent in pieces through the send buffer; a larger reply's buffer goes back
// to the heap once decoded.
thread_local std::vector<uint8_t> send_buffer;
thread_local std::vector<uint8_t> receive_buffer;

void keep_modest(std::vector<uint8_t>& buffer) {
  if (buffer.capacity() > KEPT_BUFFER_BYTES) std::vector<uint8_t>().swap(buffer);
}

}  // namespace

KeptBuffers kept_buffers() {
  return {send_buffer.capacity(), receive_buffer.capacity()};
}

void release_kept_buffers() {
  std::vector<uint8_t>().swap(send_buffer);
  std::vector<uint8_t>().swap(receive_buffer);
}

namespace {

// Writes all of `len` bytes.
std::optional<FsError> write_all(int fd, const uint8_t* p, std::size_t len) {
  while (len > 0) {
    ssize_t w = ::send(fd, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FsError::os(errno);
    }
    if (w == 0) return FsError("failed to write whole buffer", IoKind::Other);
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// An encoder that sends its buffer whenever it fills: a large request (a
// write of many blocks) goes out in pieces of the buffer's size instead of
// needing a buffer of its own size. After a failure it writes nothing more.
class StreamWriter {
 public:
  StreamWriter(int fd, std::span<uint8_t> buffer) : fd_(fd), buf_(buffer) {}
  void byte(uint8_t b) {
    if (n_ == buf_.size()) flush();
    buf_[n_++] = b;
  }
  void bytes(const uint8_t* src, std::size_t len) {
    while (len > 0) {
      if (n_ == buf_.size()) flush();
      std::size_t k = std::min(len, buf_.size() - n_);
      std::memcpy(buf_.data() + n_, src, k);
      n_ += k;
      src += k;
      len -= k;
    }
  }
  void varint(uint64_t v) {
    if (v <= 250) return byte(static_cast<uint8_t>(v));
    if (v <= 0xFFFF) return le(codec::kMarker16, v, 2);
    if (v <= 0xFFFFFFFFull) return le(codec::kMarker32, v, 4);
    le(codec::kMarker64, v, 8);
  }
  std::optional<FsError> finish() {
    flush();
    return failure_;
  }

 private:
  void le(uint8_t marker, uint64_t v, int width) {
    byte(marker);
    for (int i = 0; i < width; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void flush() {
    if (!failure_ && n_ > 0) failure_ = write_all(fd_, buf_.data(), n_);
    n_ = 0;
  }
  int fd_;
  std::span<uint8_t> buf_;
  std::size_t n_ = 0;
  std::optional<FsError> failure_;
};

}  // namespace

std::optional<FsError> wire_send_request(int fd, const WireRequest& r) {
  return wire_send_request(fd, WireRequestView(r));
}

std::optional<FsError> wire_send_request(int fd, WireRequestView view) {
  const auto& r = view.ref();
  codec::Sizer size;
  codec::put(size, r);
  std::optional<FsError> failure;
  if (size.size() + 4 <= KEPT_BUFFER_BYTES) {
    const std::size_t n = codec::encode_into(r, send_buffer);
    failure = write_frame(fd, {send_buffer.data(), n});
  } else if (size.size() > 0xFFFFFFFFull) {
    failure = FsError(fmt::format("wire request is too large: {} bytes", size.size()));
  } else {
    // The same bytes as one frame, streamed through the kept buffer.
    send_buffer.reserve(KEPT_BUFFER_BYTES);
    send_buffer.resize(KEPT_BUFFER_BYTES);
    StreamWriter out(fd, std::span(send_buffer.data(), KEPT_BUFFER_BYTES));
    const auto n = static_cast<uint32_t>(size.size());
    const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.bytes(len, 4);
    codec::put(out, r);
    failure = out.finish();
  }
  keep_modest(send_buffer);
  return failure;
}

std::string describe_io_failure(const FsError& failure, std::string_view phase) {
  switch (failure.io_kind()) {
    case IoKind::Disconnected:
      return fmt::format("remote blockserver disconnected while {}", phase);
    case IoKind::Reset:
      return fmt::format("remote blockserver reset connection while {}", phase);
    case IoKind::TimedOut:
      return fmt::format("connection timed out while {}", phase);
    default:
      return fmt::format("I/O error while {}", phase);
  }
}

WireReply wire_round_trip(int fd, std::string_view description, const WireRequest& r) {
  return wire_round_trip(fd, description, WireRequestView(r));
}

WireReply wire_round_trip(int fd, std::string_view description, WireRequestView r) {
  if (auto e = wire_send_request(fd, r)) {
    return rep::ConnectionError{fmt::format("{} {}: {}", describe_io_failure(*e, "sending request"),
                                            description, e->message())};
  }
  struct Shrink {
    ~Shrink() { keep_modest(receive_buffer); }
  } shrink;
  try {
    return decode_reply(read_frame_into(fd, MAX_FRAME_BODY, receive_buffer));
  } catch (const FsError& e) {
    return rep::ConnectionError{fmt::format("{} {}: {}", describe_io_failure(e, "receiving reply"),
                                            description, e.message())};
  }
}

}  // namespace quarlofs

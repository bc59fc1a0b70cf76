// Wire messages over a socket pair: frames read and refused, failures turned
// into connection errors, and what a thread keeps of its buffers.

#include "quarlofs/wire_io.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "quarlofs/wire_buffers.hpp"
#include "quarlofs/wire_message_codec.hpp"
#include "wire_samples.hpp"

using namespace quarlofs;
using namespace wiretest;

namespace {

// Drives wire_round_trip() over a connected pair of stream sockets, with the test playing the
// block server on the other end. The small cases write the server's bytes first and let the socket
// hold them until the client reads, so they need no second thread. The large-message case runs a
// server thread that decodes requests and answers them until the client shuts down its sending
// side. The last test hands errors straight to describe_io_failure().
struct SocketPair {
  int client = -1, server = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    server = fds[1];
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void server_writes(const Bytes& b) {
    ASSERT_EQ(::write(server, b.data(), b.size()), ssize_t(b.size()));
  }
  void close_server() {
    ::close(server);
    // The destructor closes an end only while it is not -1; without this the same descriptor
    // number would be closed twice.
    server = -1;
  }
  Bytes read_client_request() {
    Bytes buf(1 << 16);
    // One read takes what has arrived, up to 64 KiB, so the request must have been sent before:
    // with the client's end open and nothing sent, this blocks. End of stream and a failed read
    // both give an empty result.
    ssize_t n = ::read(server, buf.data(), buf.size());
    buf.resize(n > 0 ? n : 0);
    return buf;
  }
};

}  // namespace

TEST(WireRoundTrip, ReadsReplyAndIgnoresTrailingBytes) {
  SocketPair sp;
  Bytes body = encode_reply(rep::HealEntriesOk{7});
  // The framed body is {15, 7, 0x99}: reply index, version, and one more byte that the frame's
  // length of 3 still counts.
  body.push_back(0x99);
  sp.server_writes(frame(body));
  WireReply r = wire_round_trip(sp.client, "desc", req::Sync{});
  EXPECT_EQ(r, WireReply(rep::HealEntriesOk{7}));
  EXPECT_EQ(sp.read_client_request(), (Bytes{0, 0, 0, 1, 20}));
}

TEST(WireRoundTrip, FailuresBecomeConnectionErrors) {
  struct Case {
    const char* what;
    Bytes server_sends;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"zero-length frame", {0, 0, 0, 0}, "I/O error while receiving reply desc: "},
           {"index 23", frame({23}), "I/O error while receiving reply desc: "},
           {"close inside length",
            {0, 0},
            "remote blockserver disconnected while receiving reply desc: "},
           {"close inside body",
            {0, 0, 0, 9, 3, 1},
            "remote blockserver disconnected while receiving reply desc: "},
           {"oversized length", {0xFF, 0xFF, 0xFF, 0xF0}, "I/O error while receiving reply desc: "},
       }) {
    SocketPair sp;
    sp.server_writes(c.server_sends);
    ::shutdown(sp.server, SHUT_WR);
    // Only the server's writing side is shut, so the request still goes out and the failure comes
    // from the reply. The oversized length has to be refused from its four bytes alone: waiting
    // for the body would meet the end of the stream and report a disconnect instead.
    WireReply r = wire_round_trip(sp.client, "desc", req::Sync{});
    auto* e = std::get_if<rep::ConnectionError>(&r);
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->text.rfind(c.prefix, 0), 0u) << c.what << ": " << e->text;
  }
}

TEST(WireRoundTrip, SendFailureNamesBrokenPipe) {
  SocketPair sp;
  // Writing to a stream whose peer is gone raises SIGPIPE by default, which would end the test
  // process; the text below can appear only if the send returns EPIPE instead.
  sp.close_server();
  WireReply r = wire_round_trip(sp.client, "desc", req::Sync{});
  auto* e = std::get_if<rep::ConnectionError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(
      e->text,
      "remote blockserver disconnected while sending request desc: Broken pipe (os error 32)");
}

TEST(WireRoundTrip, ThreadKeepsOnlyModestBuffersAfterLargeMessages) {
  // 100 blocks with data: about 400 KiB, above what a thread keeps.
  std::vector<BlockData> blocks;
  for (uint64_t i = 0; i < 100; ++i) blocks.push_back(sample_block(true, std::nullopt));
  ASSERT_GT(encode_request(req::WriteBlock{blocks, true}).size(), KEPT_BUFFER_BYTES);
  SocketPair sp;
  std::vector<WireRequest> received;
  // Answers each request; a ReadBlock with the 100 blocks.
  std::thread server([&] {
    try {
      for (;;) {
        WireRequest r = decode_request(read_frame(sp.server, MAX_FRAME_BODY));
        received.push_back(r);
        WireReply reply = rep::SyncOk{};
        if (std::holds_alternative<req::WriteBlock>(r)) reply = rep::WriteBlockOk{};
        if (std::holds_alternative<req::ReadBlock>(r)) reply = rep::ReadBlockOk{{blocks}, false};
        if (write_frame(sp.server, encode_reply(reply))) return;
      }
    } catch (const FsError&) {
      // the client closed its end
    }
  });
  // A thread of its own: the buffers are the calling thread's.
  std::thread([&] {
    struct Case {
      const char* what;
      WireRequest request;
    };
    for (const Case& c : std::vector<Case>{{"large request", req::WriteBlock{blocks, true}},
                                           {"large reply", req::ReadBlock{1, 0, 100, 255}}}) {
      EXPECT_EQ(reply_name(wire_round_trip(sp.client, "desc", req::Sync{})), "SyncOk") << c.what;
      // A small message's buffers stay for the next.
      EXPECT_GT(kept_buffers().send, 0u) << c.what;
      EXPECT_GT(kept_buffers().receive, 0u) << c.what;
      WireReply r = wire_round_trip(sp.client, "desc", c.request);
      EXPECT_FALSE(std::holds_alternative<rep::ConnectionError>(r)) << c.what;
      EXPECT_LE(kept_buffers().send, KEPT_BUFFER_BYTES) << c.what;
      EXPECT_LE(kept_buffers().receive, KEPT_BUFFER_BYTES) << c.what;
    }
  }).join();
  ::shutdown(sp.client, SHUT_WR);
  // The shutdown has to come before the join: the server thread sits in read_frame() until the end
  // of the stream makes it throw. After the join `received` can be read without a lock.
  server.join();
  // The large request arrived whole, as one frame.
  ASSERT_EQ(received.size(), 4u);
  // Each round sends a Sync and then its large message, so the order is Sync, WriteBlock, Sync,
  // ReadBlock and index 1 is the large request.
  EXPECT_EQ(received[1], WireRequest(req::WriteBlock{blocks, true}));
}

// A broken pipe and an end of stream share one text, and errors without a text of their own fall
// back to "I/O error".
TEST(WireRoundTrip, DescribesIoFailureKinds) {
  EXPECT_EQ(describe_io_failure(FsError::os(ECONNRESET), "x"),
            "remote blockserver reset connection while x");
  EXPECT_EQ(describe_io_failure(FsError::os(ETIMEDOUT), "x"), "connection timed out while x");
  EXPECT_EQ(describe_io_failure(FsError::os(EPIPE), "x"),
            "remote blockserver disconnected while x");
  EXPECT_EQ(describe_io_failure(FsError::eof(), "x"), "remote blockserver disconnected while x");
  EXPECT_EQ(describe_io_failure(FsError::os(EBADF), "x"), "I/O error while x");
  EXPECT_EQ(describe_io_failure(FsError("decode"), "x"), "I/O error while x");
}

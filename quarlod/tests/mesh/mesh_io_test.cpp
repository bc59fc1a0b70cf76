// Connects that the mesh starts at once and finishes only when the target is
// slow to take them, the heads it writes itself and the answers it reads.

#include "mesh/wire_io.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quarlod {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

boost::beast::error_code finish(asio::io_context& io, tcp::socket& sock, Clock::duration within) {
  auto f = asio::co_spawn(io, finish_connect(sock, Clock::now() + within), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// A listener on loopback whose queue takes one connection: while that one
// waits to be accepted, further connects get no answer.
struct NarrowListener {
  NarrowListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    at = tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  }
  ~NarrowListener() { ::close(fd); }
  int fd = -1;
  tcp::endpoint at;
};

TEST(MeshConnect, RefusedTimedOutAndLateConnectsEndAsTheyShould) {
  asio::io_context io;

  // Nobody listens: refused, when started or when finished.
  tcp::endpoint closed;
  {
    NarrowListener gone;
    closed = gone.at;
  }
  tcp::socket refused(io);
  auto ec = start_connect(refused, closed);
  if (!ec) ec = finish(io, refused, 2s);
  EXPECT_EQ(ec, boost::system::errc::connection_refused) << ec.message();

  // The first connect fills the queue; the second is not answered in time.
  NarrowListener narrow;
  tcp::socket first(io), second(io);
  ASSERT_FALSE(start_connect(first, narrow.at));
  ASSERT_FALSE(finish(io, first, 2s));
  ASSERT_FALSE(start_connect(second, narrow.at));
  // Not made yet: nothing can be sent on it.
  EXPECT_EQ(::send(second.native_handle(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EAGAIN);
  const auto t0 = Clock::now();
  EXPECT_EQ(finish(io, second, 300ms), boost::beast::error::timeout);
  EXPECT_GE(Clock::now() - t0, 300ms);

  // Once the queue has room, the retried connect is made.
  const int taken = ::accept(narrow.fd, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  ::close(taken);
  EXPECT_FALSE(finish(io, second, 10s));
  EXPECT_EQ(::send(second.native_handle(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), 1);
}

namespace http = boost::beast::http;

// What Beast's own serializer writes of the message, head and body.
template <class Message>
std::string beast_wire(const Message& m) {
  std::ostringstream out;
  out << m;
  return out.str();
}

TEST(MeshHead, WrittenAsBeastWritesIt) {
  std::vector<http::request<http::string_body>> requests;
  requests.emplace_back(http::verb::get, "/a?b=c", 11);
  requests.back().set(http::field::host, "x.example");
  requests.back().set("X-Custom", "v, w");
  requests.emplace_back(http::verb::post, "http://x.example:81/p", 10);
  requests.back().body() = "payload";
  requests.back().content_length(7);
  // A method Beast does not know keeps its own spelling.
  requests.emplace_back();
  requests.back().method_string("PURGE");
  requests.back().target("*");
  for (const auto& r : requests) {
    std::string wire;
    append_head(wire, r.base());
    wire += r.body();
    EXPECT_EQ(wire, beast_wire(r));
  }

  std::vector<http::response<http::string_body>> responses;
  responses.emplace_back(http::status::ok, 11);
  responses.back().set(http::field::server, "t");
  responses.back().body() = "hello";
  responses.back().content_length(5);
  responses.emplace_back(http::status::not_found, 10);
  // A reason of the target's own, and a status that has no standard one.
  responses.emplace_back(http::status::ok, 11);
  responses.back().reason("Fine");
  responses.emplace_back(static_cast<http::status>(599), 11);
  responses.emplace_back(http::status::no_content, 11);
  responses.back().set(http::field::connection, "close");
  for (const auto& r : responses) {
    std::string wire;
    append_head(wire, r.base());
    wire += r.body();
    EXPECT_EQ(wire, beast_wire(r));
  }
}

TEST(MeshAnswerBody, WhatCameWithTheHeadIsTakenAndTheRestLeftToTheWaitingRead) {
  struct Case {
    const char* name;
    std::string wire;
    bool done;  // the answer is whole without another read
    std::string body;
    bool over_limit = false;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::vector<Case> cases{
      {"whole by length", head + "Content-Length: 5\r\n\r\nhello", true, "hello"},
      {"part by length", head + "Content-Length: 7\r\n\r\nhello", false, "hello"},
      {"whole chunked", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, "abcde"},
      {"chunked, cut in a chunk's size", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2",
       false, "abc"},
      {"until the close", head + "\r\nsome", false, "some"},
      {"over the limit", head + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::response_parser<http::string_body> p;
    p.body_limit(8);
    boost::beast::flat_buffer buf;
    auto space = buf.prepare(c.wire.size());
    std::memcpy(space.data(), c.wire.data(), c.wire.size());
    buf.commit(c.wire.size());
    boost::beast::error_code ec;
    buf.consume(p.put(buf.data(), ec));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(p.is_header_done());
    parse_buffered_body(p, buf, ec);
    if (c.over_limit) {
      EXPECT_EQ(ec, http::error::body_limit);
      continue;
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.is_done(), c.done);
    EXPECT_EQ(p.get().body(), c.body);
  }
}

}  // namespace
}  // namespace quarlod

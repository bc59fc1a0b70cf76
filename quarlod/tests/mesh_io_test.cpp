// Connects that the mesh starts at once and finishes only when the target is
// slow to take them.

#include "quarlod/mesh_io.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarlod

// The port manager: lowest free port, its range, concurrent allocations, and the
// probe against real listeners and closing connections.

#include "quarloshared/port_mgr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"

using namespace quarloshared;

namespace {

// A probe whose answers the test controls.
struct FakePorts {
  std::mutex mu;
  std::set<uint16_t> taken;
  std::atomic<int> probes{0};
  PortMgr::Probe probe() {
    return [this](uint16_t p) {
      ++probes;
      std::lock_guard lk(mu);
      return taken.count(p) > 0;
    };
  }
};

std::string alloc_error(Runtime& rt, PortMgr& m) {
  try {
    rt.block_on(m.allocate());
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "no error";
}

struct Socket {
  int fd;
  explicit Socket(bool reuse = false) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  bool bind(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

}  // namespace

TEST(PortMgrTest, HandsOutLowestFreePortAndReusesReleased) {
  Runtime rt(1);
  FakePorts fake;
  PortMgr m(fake.probe());
  EXPECT_EQ(rt.block_on(m.allocate()), 20000);
  EXPECT_EQ(rt.block_on(m.allocate()), 20001);
  rt.block_on(m.release({20000}));
  EXPECT_EQ(rt.block_on(m.allocate()), 20000);
  EXPECT_EQ(rt.block_on(m.used_ports()), (std::vector<uint16_t>{20001, 20000}));

  // Empty and unknown releases change nothing.
  rt.block_on(m.release({}));
  rt.block_on(m.release({12345, 20005}));
  EXPECT_EQ(rt.block_on(m.used_ports()), (std::vector<uint16_t>{20001, 20000}));

  // A port someone else holds is skipped, not remembered, and probed again later.
  {
    std::lock_guard lk(fake.mu);
    fake.taken = {20002};
  }
  EXPECT_EQ(rt.block_on(m.allocate()), 20003);
  {
    std::lock_guard lk(fake.mu);
    fake.taken.clear();
  }
  EXPECT_EQ(rt.block_on(m.allocate()), 20002);
}

TEST(PortMgrTest, RangeLimitsAndFullRangeError) {
  Runtime rt(1);
  FakePorts fake;
  PortMgr m(fake.probe());
  // Every port taken: the initial range is named in the error.
  {
    std::lock_guard lk(fake.mu);
    for (uint32_t p = 20000; p <= 65000; ++p) fake.taken.insert(static_cast<uint16_t>(p));
  }
  EXPECT_EQ(alloc_error(rt, m), "No free ports available in range 20000-65000");
  EXPECT_EQ(fake.probes.load(), 45001);
  {
    std::lock_guard lk(fake.mu);
    fake.taken.clear();
  }

  rt.block_on(m.set_range(20500, 20500));
  EXPECT_EQ(rt.block_on(m.allocate()), 20500);
  EXPECT_EQ(alloc_error(rt, m), "No free ports available in range 20500-20500");

  // Handed-out ports outside a new range stay handed out.
  rt.block_on(m.set_range(21000, 21001));
  EXPECT_EQ(rt.block_on(m.allocate()), 21000);
  EXPECT_EQ(rt.block_on(m.used_ports()), (std::vector<uint16_t>{20500, 21000}));

  // The top of the port space does not wrap around.
  rt.block_on(m.set_range(65535, 65535));
  EXPECT_EQ(rt.block_on(m.allocate()), 65535);
  EXPECT_EQ(alloc_error(rt, m), "No free ports available in range 65535-65535");
  EXPECT_EQ(&PortMgr::instance(), &PortMgr::instance());
}

TEST(PortMgrTest, ConcurrentAllocationsNeverShareAPort) {
  Runtime rt(8);
  // A slow probe widens the window in which two scans could meet.
  PortMgr m([](uint16_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return false;
  });
  std::vector<TaskHandle<uint16_t>> tasks;
  for (int i = 0; i < 64; ++i) tasks.push_back(spawn(rt.executor(), m.allocate()));
  std::set<uint16_t> got;
  for (auto& t : tasks) got.insert(t.get());
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(*got.begin(), 20000);
  EXPECT_EQ(*got.rbegin(), 20063);
}

TEST(PortMgrTest, ProbeSeesRealListeners) {
  Runtime rt(1);
  // Loopback listener: taken; once closed: free.
  uint16_t p;
  {
    Socket s;
    ASSERT_TRUE(s.bind("127.0.0.1", 0));
    ASSERT_EQ(::listen(s.fd, 8), 0);
    p = s.port();
    EXPECT_TRUE(rt.block_on(port_in_use(p)));
  }
  EXPECT_FALSE(port_in_use_now(p));

  // Wildcard listener: taken.
  {
    Socket s;
    ASSERT_TRUE(s.bind("0.0.0.0", 0));
    ASSERT_EQ(::listen(s.fd, 8), 0);
    EXPECT_TRUE(port_in_use_now(s.port()));
  }

  // A listener on another loopback address only does not take 127.0.0.1's
  // port; probed at its own address, it does.
  {
    Socket s;
    ASSERT_TRUE(s.bind("127.0.0.2", 0));
    ASSERT_EQ(::listen(s.fd, 8), 0);
    EXPECT_FALSE(port_in_use_now(s.port()));
    EXPECT_TRUE(port_in_use_at(asio::ip::make_address("127.0.0.2"), s.port()));
    EXPECT_FALSE(port_in_use_at(asio::ip::make_address("127.0.0.3"), s.port()));
  }
  // The same in IPv6, and a wildcard listener takes every address's port.
  {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_TRUE(port_in_use_at(asio::ip::make_address("::1"), ntohs(a.sin6_port)));
    ::close(fd);
    EXPECT_FALSE(port_in_use_at(asio::ip::make_address("::1"), ntohs(a.sin6_port)));
    Socket s;
    ASSERT_TRUE(s.bind("0.0.0.0", 0));
    ASSERT_EQ(::listen(s.fd, 8), 0);
    EXPECT_TRUE(port_in_use_at(asio::ip::make_address("127.0.0.2"), s.port()));
  }
}

TEST(PortMgrTest, PortWithClosingConnectionCountsAsFree) {
  uint16_t p;
  {
    // Servers (and Asio acceptors) listen with address reuse; their closed
    // connections' TIME_WAIT then does not block a new listener.
    Socket listener(true);
    ASSERT_TRUE(listener.bind("127.0.0.1", 0));
    ASSERT_EQ(::listen(listener.fd, 8), 0);
    p = listener.port();
    Socket client;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server side closes first and keeps TIME_WAIT on port p
    char b;
    ASSERT_EQ(::read(client.fd, &b, 1), 0);
  }
  // Without address reuse the port still cannot be bound...
  Socket plain;
  ASSERT_FALSE(plain.bind("127.0.0.1", p)) << "no TIME_WAIT left on the port";
  // ...but the probe counts it as free.
  EXPECT_FALSE(port_in_use_now(p));
}

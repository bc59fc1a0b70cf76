// The host name and the interface addresses, most cases set up in fresh UTS and
// network namespaces.

#include "quarloshared/network_util.hpp"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarloshared {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Runs `body` in a forked child inside new namespaces of the kinds in `flags` and
// returns what it wrote to the given descriptor; "!..." reports a setup failure.
template <class F>
std::string in_new_namespace(int flags, F body) {
  // The work is done in a child because unshare moves the calling process for good; the test
  // process itself stays in its original namespaces. The pipe carries the result back.
  int fds[2];
  if (pipe(fds) != 0) return "!pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = unshare(flags) == 0 ? body() : "!unshare";
    (void)!write(fds[1], out.data(), out.size());
    // _exit skips exit handlers and the stdio buffers copied by fork, so output pending in the
    // parent is not printed twice.
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop would never see the end of the data
  // and would hang.
  close(fds[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading to the end: a child with more output than the pipe holds would
  // otherwise block in write while the parent waits for it.
  waitpid(pid, &status, 0);
  return out;
}

// Every element is followed by a comma, the last one included, so {"a", "b"} gives "a,b," and an
// empty list gives "". The splitting loop in the address test relies on that final comma.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += x + ",";
  return s;
}

TEST(LocalHostname, MatchesTheSystemName) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(local_hostname(), u.nodename);
}

TEST(LocalHostname, MaximumLengthAndInvalidUtf8) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a host name in a new UTS namespace needs root";
  // The longest name the system allows, 64 characters on Linux, must come back whole, with no byte
  // lost to a terminator.
  const std::string longest(static_cast<size_t>(sysconf(_SC_HOST_NAME_MAX)), 'h');
  EXPECT_EQ(in_new_namespace(CLONE_NEWUTS,
                             [&] {
                               if (sethostname(longest.data(), longest.size()) != 0)
                                 return std::string("!set");
                               return local_hostname();
                             }),
            longest);
  EXPECT_EQ(in_new_namespace(CLONE_NEWUTS,
                             [] {
                               // The length 6 is five plain characters plus the byte 0xff, which
                               // never occurs in valid UTF-8. The whole name is then replaced by
                               // "localhost", not repaired.
                               if (sethostname("Node-\xff", 6) != 0) return std::string("!set");
                               return local_hostname();
                             }),
            "localhost");
  EXPECT_EQ(in_new_namespace(CLONE_NEWUTS,
                             [] {
                               // Neither the capitals nor the part after the dot may be changed.
                               if (sethostname("MiXed.Example", 13) != 0)
                                 return std::string("!set");
                               return local_hostname();
                             }),
            "MiXed.Example");
}

TEST(LocalIpAddresses, SkipsLoopbackRangeKeepsDownInterfacesAndDuplicates) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::string out = in_new_namespace(CLONE_NEWNET, [] {
    // In a new network namespace lo starts down and without addresses; bringing it up gives it
    // 127.0.0.1.
    if (std::system("ip link set lo up") != 0) return std::string("!lo");
    std::string only_loopback = joined(local_ip_addresses());
    const char* setup =
        "ip link add qv0 type veth peer name qv1 && "
        "ip addr add 10.1.2.3/24 dev qv0 && ip addr add 127.1.2.3/8 dev qv0 && "
        "ip addr add 10.1.2.4/24 dev qv0 && ip addr add 10.5.5.5/32 dev qv0 && "
        "ip addr add 10.5.5.5/32 dev qv1 && ip addr add 192.168.77.1/24 dev qv1 && "
        "ip -6 addr add fd00::1/64 dev qv1 nodad";
    if (std::system(setup) != 0) return std::string("!setup");
    return only_loopback + "|" + joined(local_ip_addresses());
  });
  ASSERT_FALSE(out.starts_with("!")) << "namespace setup failed: " << out;
  auto bar = out.find('|');
  EXPECT_EQ(out.substr(0, bar), "");  // only 127.0.0.1 on lo
  std::vector<std::string> got;
  std::string rest = out.substr(bar + 1);
  // Takes off one address per comma: "a,b," yields "a", then "b", and stops when the rest is
  // empty.
  for (size_t p; (p = rest.find(',')) != std::string::npos; rest = rest.substr(p + 1))
    got.push_back(rest.substr(0, p));
  EXPECT_THAT(got,
              UnorderedElementsAre("10.1.2.3", "10.1.2.4", "10.5.5.5", "10.5.5.5", "192.168.77.1"));
  // Per interface the system lists the first address of a subnet before later ones.
  EXPECT_LT(std::find(got.begin(), got.end(), "10.1.2.3"),
            std::find(got.begin(), got.end(), "10.1.2.4"));
}

TEST(InterfaceAddresses, ReportsNamesFlagsAndNetmasks) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::string out = in_new_namespace(CLONE_NEWNET, [] {
    if (std::system("ip link set lo up && ip addr add 10.7.0.9/16 dev lo") != 0)
      return std::string("!setup");
    std::string s;
    for (const auto& e : interface_addresses()) {
      // An entry need not have an IPv4 address, and reading the empty optional below would be
      // undefined.
      if (!e.ipv4) continue;
      char a[16], m[16];
      inet_ntop(AF_INET, &*e.ipv4, a, sizeof a);
      inet_ntop(AF_INET, &*e.ipv4_netmask, m, sizeof m);
      // Bit 1 of the interface flags is IFF_UP.
      s += e.name + " " + a + " " + m + ((e.flags & 1) ? " up" : " down") + ";";
    }
    return s;
  });
  EXPECT_EQ(out, "lo 127.0.0.1 255.0.0.0 up;lo 10.7.0.9 255.255.0.0 up;");
}

}  // namespace
}  // namespace quarloshared

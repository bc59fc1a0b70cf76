// A waiting migration's listener: the port it is given (free where QEMU will
// listen, promised to no other incoming machine) and its input rules, against
// a real packet filter in a network namespace of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarlod/node_api/migration_commands.hpp"
#include "quarlod/workloads/incoming_vms.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"

namespace quarlod {
namespace {

namespace asio = boost::asio;
using quarloshared::ClusterCfg;
using quarloshared::Runtime;

// Node 0 (this node) at `here`; node i > 0 at the addresses of `others[i - 1]`,
// its back-end address first.
ClusterCfg cluster(const std::string& here, const std::vector<std::vector<std::string>>& others) {
  ClusterCfg cfg;
  cfg.instance = "lg-test";
  quarloshared::ClusterNodeAddrs self;
  self.backend_ips.emplace_back(asio::ip::make_address(here), 12000);
  cfg.nodes.push_back(self);
  for (const auto& addrs : others) {
    quarloshared::ClusterNodeAddrs n;
    n.index = static_cast<uint8_t>(cfg.nodes.size());
    for (size_t k = 0; k < addrs.size(); ++k) {
      auto& list = k == 0 ? n.backend_ips : n.frontend_ips;
      list.emplace_back(asio::ip::make_address(addrs[k]), k == 0 ? 12000 : 443);
    }
    cfg.nodes.push_back(n);
  }
  cfg.local_node = cfg.nodes[0];
  return cfg;
}

std::vector<std::string> rule_texts(const ListenerGuard& g) {
  std::vector<std::string> out;
  for (const auto& rule : g.rules()) {
    std::string line;
    for (const auto& word : rule) line += (line.empty() ? "" : " ") + word;
    out.push_back(line);
  }
  return out;
}

TEST(ListenerGuardRules, SourceNodeAloneMarkedWithItsOwner) {
  struct Row {
    std::string here;
    std::vector<std::string> source;  // node 1's addresses
    std::vector<std::string> want;
  };
  const std::string tail = " -m comment --comment vm-a";
  // The source's new connections are marked opened; the port's rules end there.
  const std::string mark = " -j MARK --set-xmark 0x100000/0x100000";
  const std::vector<Row> rows{
      {"10.0.0.1",
       {"10.0.0.2", "192.0.2.2", "2001:db8::2"},
       {"-p tcp --dport 12010 -s 10.0.0.2/32" + tail + mark,
        "-p tcp --dport 12010 -s 192.0.2.2/32" + tail + mark,
        "-p tcp --dport 12010" + tail + " -j RETURN"}},
      {"2001:db8::1",
       {"10.0.0.2", "2001:db8::2"},
       {"-p tcp --dport 12010 -s 2001:db8::2/128" + tail + mark,
        "-p tcp --dport 12010" + tail + " -j RETURN"}},
      // A source without an address of the listener's family: every sender is refused.
      {"10.0.0.1", {"2001:db8::2"}, {"-p tcp --dport 12010" + tail + " -j RETURN"}},
      // IPv4 addresses written as IPv6 are IPv4 on the wire.
      {"::ffff:10.0.0.1",
       {"::ffff:10.0.0.2", "2001:db8::2"},
       {"-p tcp --dport 12010 -s 10.0.0.2/32" + tail + mark,
        "-p tcp --dport 12010" + tail + " -j RETURN"}},
  };
  for (const auto& row : rows) {
    ClusterCfg cfg = cluster(row.here, {{"10.0.0.9"}, row.source});
    ListenerGuard g = migration_listener_guard(cfg, 2, 12010, "vm-a");
    EXPECT_EQ(g.v6, row.here.find("::ffff:") != 0 && row.here.find(':') != std::string::npos);
    EXPECT_EQ(rule_texts(g), row.want) << row.here;
  }
}

// A target port outside the migration range is refused by both ends: the
// destination would open that port to the source (QEMU got the full number,
// the rules its low 16 bits), the source would stream a guest into it.
TEST(MigrationPorts, OutsideTheRangeAreRefusedByBothCommands) {
  Runtime rt(1);
  auto cfg = std::make_shared<const ClusterCfg>(cluster("10.0.0.1", {{"10.0.0.2"}}));
  quarloshared::RuntimeUnit unit;
  unit.unit.unit_uuid = "5c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5";
  unit.unit.unit_type = quarloshared::UnitType::VirtualMachine;
  unit.unit.version = 1;
  unit.images_on_shared = true;
  const std::string name = quarloshared::workload_instance_name(unit);
  auto& table = WorkloadTable::instance();
  auto error_of = [&](NodeCommandFn* cmd, uint64_t port) {
    quarloshared::MigrateVirtualMachine order{0, 1, "10.0.0.2", port};
    const nlohmann::json body{{"unit", unit.to_json()}, {"migrate_opt", order.to_json()}};
    try {
      rt.block_on(cmd(body, 1, cfg));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string range = " is outside the migration ports 12010 to 12109";
  struct Row {
    uint64_t port;
    bool ok;
  } rows[] = {{12010, true},  {12109, true},  {12009, false}, {12110, false},
              {14990, false}, {12000, false}, {0, false},     {65536 + 12010, false}};
  for (const auto& row : rows) {
    // The destination: an accepted order is an incoming machine in the table.
    std::string err = error_of(cmd_request_vm_migration_target, row.port);
    EXPECT_EQ(err, row.ok ? ""
                          : "Unable to create vm target unit: the target port " +
                                std::to_string(row.port) + range);
    EXPECT_EQ(rt.block_on(table.get_status(name)),
              row.ok ? UnitStatus::Scheduled : UnitStatus::Unknown);
    rt.block_on(table.complete_removal(name));
    // The source, running the machine (without a QEMU to ask, an accepted
    // order fails only at the machine's control socket).
    rt.block_on(table.add(unit, std::nullopt));
    rt.block_on(table.set_status(name, UnitStatus::Running));
    err = error_of(cmd_request_vm_migration, row.port);
    if (row.ok) {
      EXPECT_EQ(err, "QMP " + name + " not found") << row.port;
    } else {
      EXPECT_EQ(err, "Unable to request vm migration: the target port " + std::to_string(row.port) +
                         range);
    }
    rt.block_on(table.complete_removal(name));
  }
}

// The cases below own a network namespace: their ports and chains are nobody else's.
class OwnNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these cases make a network namespace, which needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // Made after the unshare: a thread keeps the network namespace it started in.
    rt_ = std::make_unique<Runtime>(1);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  void listen_at(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    ASSERT_EQ(::listen(fd, 16), 0);
  }

  // Whether a connection from `from` to 127.0.0.1:port is taken (a refused
  // one is reset at once).
  bool connects(const char* from, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::unique_ptr<Runtime> rt_;
  std::vector<int> fds_;
};

using FreeMigrationPort = OwnNetwork;

TEST_F(FreeMigrationPort, SkipsPortsTakenWhereQemuListensOrPromised) {
  ClusterCfg cfg = cluster("127.0.0.2", {});
  EXPECT_EQ(rt_->block_on(free_migration_port(cfg)), 12010);
  // A waiting QEMU at the back-end address holds its port there alone.
  listen_at("127.0.0.2", 12010);
  EXPECT_EQ(rt_->block_on(free_migration_port(cfg)), 12011);
  listen_at("127.0.0.1", 12011);
  EXPECT_EQ(rt_->block_on(free_migration_port(cfg)), 12012);

  // An incoming machine whose QEMU is not listening yet keeps its port.
  quarloshared::RuntimeUnit unit;
  unit.unit.unit_uuid = "3f2b8c1e-7a4d-4e5f-9b6a-1c2d3e4f5a6c";
  unit.unit.unit_type = quarloshared::UnitType::VirtualMachine;
  unit.unit.version = 1;
  auto& table = WorkloadTable::instance();
  quarloshared::MigrateVirtualMachine order{1, 0, "127.0.0.2", 12012};
  rt_->block_on(table.add(unit, order));
  EXPECT_EQ(rt_->block_on(free_migration_port(cfg)), 12013);
  rt_->block_on(table.remove(quarloshared::workload_instance_name(unit)));
  EXPECT_EQ(rt_->block_on(free_migration_port(cfg)), 12012);
}

using ListenerGuardFilter = OwnNetwork;

TEST_F(ListenerGuardFilter, NewestListenerOfAPortDecidesAndEachTakesItsOwnRules) {
  // Nodes 1 and 2 send from 127.0.0.2 and 127.0.0.3; the listener plays a waiting QEMU.
  ClusterCfg cfg = cluster("127.0.0.1", {{"127.0.0.2"}, {"127.0.0.3"}});
  rt_->block_on(install_port_guard(cfg));
  const std::string chain = port_guard_chain(cfg.instance, "mig");
  auto rules_of = [&] { return testkit::command_output("iptables -t mangle -S " + chain); };
  listen_at("127.0.0.1", 12010);
  // No listener's rules: the port is closed to every node.
  EXPECT_FALSE(connects("127.0.0.2", 12010));
  const ListenerGuard a = migration_listener_guard(cfg, 1, 12010, "vm-a");
  rt_->block_on(guard_listener(a));
  EXPECT_TRUE(connects("127.0.0.2", 12010));
  EXPECT_FALSE(connects("127.0.0.3", 12010));

  // A's rules are still there (its listener closed, a later one took the port).
  const ListenerGuard b = migration_listener_guard(cfg, 2, 12010, "vm-b");
  rt_->block_on(guard_listener(b));
  EXPECT_TRUE(connects("127.0.0.3", 12010)) << rules_of();
  EXPECT_FALSE(connects("127.0.0.2", 12010)) << rules_of();
  rt_->block_on(unguard_listener(a));
  EXPECT_TRUE(connects("127.0.0.3", 12010)) << rules_of();
  EXPECT_FALSE(connects("127.0.0.2", 12010)) << rules_of();

  // Rules of the same text: B's removal leaves C's.
  const ListenerGuard c = migration_listener_guard(cfg, 2, 12010, "vm-c");
  rt_->block_on(guard_listener(c));
  rt_->block_on(unguard_listener(b));
  EXPECT_EQ(rules_of(), "-N " + chain + "\n-A " + chain +
                            " -s 127.0.0.3/32 -p tcp -m tcp --dport 12010 -m comment --comment "
                            "vm-c -j MARK --set-xmark 0x100000/0x100000\n-A " +
                            chain +
                            " -p tcp -m tcp --dport 12010 -m comment --comment vm-c -j RETURN\n");
  rt_->block_on(unguard_listener(c));
  EXPECT_EQ(rules_of(), "-N " + chain + "\n");
  EXPECT_FALSE(connects("127.0.0.2", 12010));
}

// The daemon's next start (after a stop or a crash: the chains are as it left
// them) keeps a waiting listener open to its source alone; the start finds
// whose rules are there and can take them away.
TEST_F(ListenerGuardFilter, AStartKeepsAWaitingListenersRules) {
  ClusterCfg cfg = cluster("127.0.0.1", {{"127.0.0.2"}, {"127.0.0.3"}});
  rt_->block_on(install_port_guard(cfg));
  listen_at("127.0.0.1", 12011);
  rt_->block_on(guard_listener(migration_listener_guard(cfg, 1, 12011, "vm-a")));
  rt_->block_on(guard_listener(migration_listener_guard(cfg, 2, 12012, "vm-b")));
  // The next start, twice: the listeners' rules stay, the refusal is there once.
  rt_->block_on(install_port_guard(cfg));
  rt_->block_on(install_port_guard(cfg));
  const std::string chain = port_guard_chain(cfg.instance, "mig");
  const std::string rules = testkit::command_output("iptables -t mangle -S " + chain);
  EXPECT_TRUE(connects("127.0.0.2", 12011)) << rules;
  EXPECT_FALSE(connects("127.0.0.3", 12011)) << rules;
  const std::string in =
      testkit::command_output("iptables -S " + port_guard_chain(cfg.instance, "in"));
  const std::string closed = " -p tcp -m multiport --dports 12010:12109";
  EXPECT_NE(in.find(closed), std::string::npos) << in;
  EXPECT_EQ(in.find(closed), in.rfind(closed)) << in;

  EXPECT_EQ(rt_->block_on(listener_rule_owners(cfg.instance)),
            (std::vector<std::string>{"vm-a", "vm-b"}));
  rt_->block_on(drop_listener_rules(cfg.instance, "vm-a"));
  EXPECT_FALSE(connects("127.0.0.2", 12011));
  EXPECT_EQ(rt_->block_on(listener_rule_owners(cfg.instance)), (std::vector<std::string>{"vm-b"}));
  // Nothing of a chain that is not there.
  EXPECT_EQ(rt_->block_on(listener_rule_owners("no-such-instance")), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarlod

namespace quarlod {
namespace {

using LeftWaiting = OwnNetwork;

// A process whose command line reads as a waiting QEMU's (python takes and
// ignores the arguments); a child of the test, so it stays as a zombie once ended.
pid_t fake_qemu(const std::string& uri, const std::string& name) {
  const std::string qmp = "unix:/tmp/qemu-" + name + ".sock,server,nowait";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c", "import time; time.sleep(60)", "-qmp", qmp.c_str(),
            "-incoming", uri.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The start after a run that left a QEMU waiting: that QEMU ends, its rules and
// its record go; a QEMU waiting at another port is left alone.
TEST_F(LeftWaiting, StartEndsTheRecordedQemuWithItsRulesAndRecord) {
  ClusterCfg cfg = cluster("127.0.0.1", {{"127.0.0.2"}});
  cfg.instance = "lw-test-" + std::to_string(::getpid());
  const std::string dir = incoming_record_dir(cfg.instance);
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
  } gone{dir};
  rt_->block_on(install_port_guard(cfg));
  const std::string chain = port_guard_chain(cfg.instance, "mig");
  const std::string closed = testkit::command_output("iptables -t mangle -S " + chain);
  IncomingRecord r;
  r.uri = "tcp:127.0.0.1:12010";
  r.guard = migration_listener_guard(cfg, 1, 12010, "vm-left");
  rt_->block_on(guard_listener(r.guard));
  // The start after a stop or a crash finds the chains as the run left them.
  rt_->block_on(install_port_guard(cfg));
  ASSERT_EQ(rt_->block_on(listener_rule_owners(cfg.instance)), std::vector<std::string>{"vm-left"});
  write_incoming_record(r);
  EXPECT_EQ(IncomingRecord::from_text(testkit::command_output("cat " + dir + "/vm-left")).to_text(),
            r.to_text());
  const pid_t left = fake_qemu(r.uri, "vm-left");
  const pid_t other = fake_qemu("tcp:127.0.0.1:12011", "vm-left");
  // Its command line is there once python runs.
  for (int i = 0; i < 200 && incoming_qemu_pids(r).empty(); ++i) ::usleep(10000);
  ASSERT_EQ(incoming_qemu_pids(r), std::vector<int>{left});

  ::testing::internal::CaptureStdout();
  rt_->block_on(end_left_waiting_vms(std::make_shared<const ClusterCfg>(cfg)));
  const std::string log = ::testing::internal::GetCapturedStdout();
  int status = 0;
  ASSERT_EQ(::waitpid(left, &status, 0), left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "another port's QEMU ended too";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
  EXPECT_NE(log.find("Ending virtual machine unit vm-left (QEMU pid " + std::to_string(left) +
                     "): the previous run left it waiting for an incoming migration at "
                     "tcp:127.0.0.1:12010"),
            std::string::npos)
      << log;
  EXPECT_EQ(testkit::command_output("iptables -t mangle -S " + chain), closed);
  EXPECT_FALSE(std::filesystem::exists(dir + "/vm-left"));

  // A record whose QEMU is gone already: said so, and the record goes.
  write_incoming_record(r);
  ::testing::internal::CaptureStdout();
  rt_->block_on(end_left_waiting_vms(std::make_shared<const ClusterCfg>(cfg)));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "Virtual machine unit vm-left waited for an incoming migration at "
                "tcp:127.0.0.1:12010 in the previous run"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/vm-left"));
}

}  // namespace
}  // namespace quarlod

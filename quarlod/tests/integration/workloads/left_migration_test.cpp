// What a start does with the QEMU a previous run left as a migration target,
// by what that QEMU says of itself, and the continuation of a source whose
// guest no node holds. Real QEMU pairs (64 MB, no disk, TCG where there is no
// KVM) over the loopback of a network namespace of the test's own.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarlod/node_api/command_table.hpp"
#include "quarlod/node_api/node_commands.hpp"
#include "quarlod/workloads/incoming_vms.hpp"
#include "runtime_fixture.hpp"
#include "vm/qmp.hpp"

namespace quarlod_test {
namespace {

using nlohmann::json;
using quarlod::IncomingRecord;
using quarloshared::MigrateVirtualMachine;

// A QEMU as the launcher makes one, but small: no disk, no network.
pid_t start_qemu(const std::string& name, const std::string& log,
                 const std::optional<std::string>& incoming) {
  std::vector<std::string> args{"qemu-system-x86_64",
                                "-m",
                                "64M",
                                "-display",
                                "none",
                                "-nic",
                                "none",
                                "-D",
                                log,
                                "-qmp",
                                "unix:/tmp/qemu-" + name + ".sock,server,nowait"};
  if (incoming) {
    args.push_back("-incoming");
    args.push_back(*incoming);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// One QMP exchange on a connection of its own: the reply line to `command`, or "".
std::string qmp(const std::string& name, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = "/tmp/qemu-" + name + ".sock";
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string buf;
  auto line = [&]() -> std::string {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  // A reply, not an event.
  auto reply = [&]() {
    for (std::string l = line();; l = line()) {
      if (l.empty() || l.find("\"event\"") == std::string::npos) return l;
    }
  };
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !line().empty()) {
    const std::string caps = "{\"execute\":\"qmp_capabilities\"}\n";
    const std::string cmd = command + "\n";
    if (::write(fd, caps.data(), caps.size()) > 0 && !reply().empty() &&
        ::write(fd, cmd.data(), cmd.size()) > 0)
      out = reply();
  }
  ::close(fd);
  return out;
}

std::string run_state(const std::string& name) {
  json r = json::parse(qmp(name, R"({"execute":"query-status"})"), nullptr, false);
  return r.is_object() && r.contains("return") ? r["return"].value("status", "") : "";
}

std::string migration_state(const std::string& name) {
  json r = json::parse(qmp(name, R"({"execute":"query-migrate"})"), nullptr, false);
  return r.is_object() && r.contains("return") ? r["return"].value("status", "none") : "";
}

class LeftMigration : public RuntimeFixture {
 protected:
  void customise(quarloshared::ClusterCfg& cfg) override {
    quarloshared::ClusterNodeAddrs self;
    self.index = 0;
    self.backend_ips.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 12000);
    quarloshared::ClusterNodeAddrs source;
    source.index = 1;
    source.backend_ips.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 12000);
    cfg.nodes = {self, source};
    cfg.local_node = self;
  }
  void TearDown() override {
    for (pid_t p : qemus_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    RuntimeFixture::TearDown();
  }

  RuntimeUnit vm_unit(int k) {
    std::string uuid = fmt::format("8e2f3a41-5b6c-4d7e-9f80-{:06d}{:06d}", ::getpid() % 1000000, k);
    quarloshared::HubUnitVirualMachine d;
    d.image = "http://127.0.0.1/none.qcow2";
    d.sha256sum = std::string(64, 'a');
    d.memory_gb = 1;
    d.vcpus = 1;
    RuntimeUnit ru = make_unit(uuid, UnitType::VirtualMachine, d.serialize());
    ru.images_on_shared = true;
    return ru;
  }
  pid_t qemu(const std::string& name, const std::optional<std::string>& incoming) {
    const pid_t p = start_qemu(name, (tmp_ / (name + ".log")).string(), incoming);
    qemus_.push_back(p);
    EXPECT_TRUE(eventually([&] { return !run_state(name).empty(); }, 30s)) << name;
    return p;
  }
  // A source of its own, sending its guest to `port`, until the move is completed.
  void send_guest(const std::string& source, uint16_t port) {
    qemu(source, std::nullopt);
    const std::string r = qmp(
        source,
        fmt::format(R"({{"execute":"migrate","arguments":{{"uri":"tcp:127.0.0.1:{}"}}}})", port));
    ASSERT_NE(r.find("\"return\""), std::string::npos) << r;
    ASSERT_TRUE(eventually([&] { return migration_state(source) == "completed"; }, 120s))
        << migration_state(source);
  }
  // The record and the listener's rules the previous run left for its target.
  IncomingRecord leave_target(const RuntimeUnit& ru, uint16_t port, pid_t pid) {
    IncomingRecord r;
    r.uri = fmt::format("tcp:127.0.0.1:{}", port);
    r.guard =
        quarlod::migration_listener_guard(*cfg_, 1, port, quarloshared::workload_instance_name(ru));
    r.log = (tmp_ / (r.guard.owner + ".log")).string();
    r.pid = pid;
    r.start_time = quarlod::process_start_time(pid);
    r.unit = ru;
    r.unit->node_index = 0;
    r.order = MigrateVirtualMachine{1, 0, "127.0.0.1", port};
    rt_->block_on(quarlod::guard_listener(r.guard));
    quarlod::write_incoming_record(r);
    return r;
  }
  std::string record_path(const std::string& name) const {
    return quarlod::incoming_record_dir(instance_) + "/" + name;
  }
  std::vector<std::string> rule_owners() {
    return rt_->block_on(quarlod::listener_rule_owners(instance_));
  }
  json call(const std::string& command, json body) {
    const quarlod::NodeCommand* h = quarlod::find_node_command(command);
    EXPECT_NE(h, nullptr);
    return rt_->block_on(h->answer(body, 1, cfg_, deps_));
  }
  // The run state through the daemon's own control connection (QEMU serves one at a time).
  std::string held_run_state(const std::string& name) {
    auto state = [name]() -> boost::asio::awaitable<std::string> {
      vm::Qmp q = co_await vm::vm_qmp_lookup(name);
      co_return co_await q.query_status();
    };
    return rt_->block_on(state());
  }
  std::optional<quarloshared::UnitMigrateStatus> migrate_status(const std::string& name) {
    for (auto& s : rt_->block_on(table().snapshot())) {
      if (s.entry.name() == name) return s.migrate_status;
    }
    return std::nullopt;
  }

  std::vector<pid_t> qemus_;
  quarlod::NodeApiDeps deps_;
};

// Whether the child `pid` has ended (reaping it).
bool ended(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == pid;
}

// The target's state when the daemon starts again, and what the start does.
TEST_F(LeftMigration, StartActsOnWhatTheTargetSays) {
  rt_->block_on(quarlod::install_port_guard(*cfg_));
  struct Row {
    std::string state;
    bool kept;  // running and taken over, else ended or gone
    std::string line;
  };
  const std::vector<Row> rows{
      {"waiting", false, "the previous run left it waiting for an incoming migration"},
      {"failed", false, "waited for an incoming migration at"},
      {"completed", true, "its incoming migration at"},
  };
  // A record this daemon cannot read goes, with the rules of its name.
  {
    IncomingRecord bad;
    bad.uri = "tcp:127.0.0.1:12010";
    bad.guard = quarlod::migration_listener_guard(*cfg_, 1, 12010, "vm-unreadable");
    rt_->block_on(quarlod::guard_listener(bad.guard));
    quarlod::write_incoming_record(bad);
    std::ofstream(record_path("vm-unreadable")) << "{\"uri\":";
    EXPECT_EQ(rt_->block_on(quarlod::end_left_waiting_vms(cfg_)), std::set<pid_t>{});
    EXPECT_FALSE(fs::exists(record_path("vm-unreadable")));
    EXPECT_EQ(rule_owners(), std::vector<std::string>{});
  }
  uint16_t port = 12010;
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    const RuntimeUnit ru = vm_unit(++k);
    const std::string name = quarloshared::workload_instance_name(ru);
    ++port;
    const pid_t target = qemu(name, fmt::format("tcp:127.0.0.1:{}", port));
    leave_target(ru, port, target);
    if (row.state == "failed") {
      // A stream that is no guest: the target gives up and exits.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_GT(::write(fd, "no guest here\n", 14), 0);
      ::close(fd);
      ASSERT_TRUE(eventually([&] { return ended(target); }, 30s));
    } else if (row.state == "completed") {
      ASSERT_NO_FATAL_FAILURE(send_guest(name + "-src", port));
      ASSERT_EQ(migration_state(name), "completed");
      ASSERT_EQ(run_state(name), "running");
    }
    ASSERT_EQ(rule_owners(), std::vector<std::string>{name});

    const std::set<pid_t> kept = rt_->block_on(quarlod::end_left_waiting_vms(cfg_));
    EXPECT_EQ(kept, row.kept ? std::set<pid_t>{target} : std::set<pid_t>{});
    EXPECT_TRUE(row.state == "failed" ||
                log_has(name + " (QEMU pid " + std::to_string(target) + ")", 1s))
        << log();
    EXPECT_TRUE(log_has(row.line, 1s)) << log();
    EXPECT_EQ(rule_owners(), std::vector<std::string>{});
    if (!row.kept) {
      EXPECT_TRUE(eventually([&] { return row.state == "failed" || ended(target); }, 10s));
      EXPECT_FALSE(fs::exists(record_path(name)));
      EXPECT_FALSE(has_entry(name));
      continue;
    }
    // Taken over: the guest runs on, and its unit is watched at once,
    // reported as an arrived target; the leader's unpause makes it Running.
    EXPECT_TRUE(process_alive(target));
    EXPECT_EQ(held_run_state(name), "running");
    ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::MigratingDst; }, 30s)) << log();
    start_monitor();
    EXPECT_TRUE(log_has("taken over at the start")) << log();
    auto ms = migrate_status(name);
    ASSERT_TRUE(ms.has_value());
    EXPECT_EQ(ms->status.state, quarloshared::MigrationStatus::State::Completed);
    // Until the guest continues here, a start would take it over again.
    EXPECT_TRUE(fs::exists(record_path(name)));
    EXPECT_EQ(call("request_vm_unpause", {{"unit", ru.to_json()}}), json::object());
    EXPECT_EQ(status(name), UnitStatus::Running);
    EXPECT_TRUE(eventually([&] { return !fs::exists(record_path(name)); }, 10s));
    EXPECT_TRUE(process_alive(target));
    // Its removal ends it.
    request_removal(name);
    EXPECT_TRUE(eventually([&] { return ended(target); }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return !has_entry(name); }, 30s));
  }
}

// A source whose guest went to a destination that then ended: paused, it
// continues only when asked, and only once it sends no more.
TEST_F(LeftMigration, PausedSourceContinuesWhenAsked) {
  const RuntimeUnit ru = vm_unit(10);
  const std::string name = quarloshared::workload_instance_name(ru);
  const uint16_t port = 12020;
  const pid_t target = qemu(name + "-dst", fmt::format("tcp:127.0.0.1:{}", port));
  ASSERT_NO_FATAL_FAILURE(send_guest(name, port));
  ::kill(target, SIGKILL);
  ASSERT_TRUE(eventually([&] { return ended(target); }, 10s));
  ASSERT_EQ(run_state(name), "postmigrate");

  // The source's entry as request_vm_migration leaves it, with its control connection.
  rt_->block_on(table().add(ru, std::nullopt));
  rt_->block_on(table().set_status(name, UnitStatus::MigratingSrc));
  auto connect = [name]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::local::stream_protocol::socket s(ex);
    co_await s.async_connect("/tmp/qemu-" + name + ".sock", boost::asio::use_awaitable);
    vm::Qmp q(std::move(s));
    co_await q.greet();
    co_await vm::VmTable::instance().insert(name, q);
  };
  rt_->block_on(connect());
  EXPECT_EQ(call("request_vm_unpause", {{"unit", ru.to_json()}}), json::object());
  EXPECT_EQ(status(name), UnitStatus::Running);
  EXPECT_EQ(held_run_state(name), "running");
  EXPECT_TRUE(
      log_has("Virtual machine unit " + name + " continues here: its migration ended Completed"))
      << log();
  rt_->block_on(vm::VmTable::instance().remove(name));
  rt_->block_on(table().remove(name));
}

}  // namespace
}  // namespace quarlod_test

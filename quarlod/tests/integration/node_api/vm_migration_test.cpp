// Two real daemons in network namespaces move a running guest (QEMU, TCG
// where the host has no KVM) from one to the other; the test plays the
// leader and sends the node API commands itself.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster_fixture.hpp"
#include "testkit/cluster.hpp"
#include "testkit/guest_image.hpp"
#include "testkit/image_server.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testkit::Cluster;
using testkit::slurp;

// The QEMU running the unit on the source (no "-incoming") or the destination.
pid_t qemu_pid(const std::string& name, bool incoming) {
  const std::string needle = "/tmp/qemu-" + name + ".sock";
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.rfind("qemu-system", 0) != 0 || cmd.find(needle) == std::string::npos) continue;
    if ((cmd.find(std::string("\0-incoming\0", 11)) != std::string::npos) != incoming) continue;
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat[close + 2] != 'Z') return std::stoi(pid);
  }
  return -1;
}

// Kills, when the test ends however it ends, every QEMU that runs the
// unit: the daemons die with the test, their QEMU children would not.
struct QemuReaper {
  std::string name;
  ~QemuReaper() {
    const std::string needle = "/tmp/qemu-" + name + ".sock";
    for (auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = slurp(e.path() / "cmdline");
      if (cmd.rfind("qemu-system", 0) == 0 && cmd.find(needle) != std::string::npos)
        ::kill(std::stoi(pid), SIGKILL);
    }
  }
};

// Daemons that share one cluster storage folder (seen by each at its own
// mount point), a server of the guest image, and the test as their leader.
class MigrationCluster {
 public:
  explicit MigrationCluster(size_t nodes) : c_(options(nodes)), images_("10.77.0.1") {
    shared_ = c_.state_dir(0) + "/cluster-storage";
    fs::create_directories(shared_);
    for (size_t i = 1; i < nodes; ++i) {
      fs::create_directories(c_.state_dir(i));
      fs::create_directory_symlink(shared_, c_.state_dir(i) + "/cluster-storage");
    }
    sha_ = images_.serve("/guest.qcow2", testkit::halting_guest_qcow2());
    c_.start_all();
    // Sanitized daemons starting at once (each through its namespaces, its
    // mounts and a TLS call to the hub) take a quarter of a minute on two busy
    // processors: the limit only bounds a daemon that never answers.
    for (size_t i = 0; i < nodes; ++i) {
      up_ = up_ && testkit::eventually([&] { return c_.request(i, "_ver").has_value(); }, 90s);
    }
  }

  // Whether every daemon answered after its start.
  bool up() const { return up_; }

  Cluster& cluster() { return c_; }
  const std::string& shared() const { return shared_; }
  testkit::ImageServer& images() { return images_; }

  // A guest unit whose UUID ends in `tag` and this process's id, on node `node`.
  json unit(int tag, size_t node) const {
    json details = {{"image", images_.url("/guest.qcow2")},
                    {"memory_gb", 1},
                    {"vcpus", 1},
                    {"upgrade_strategy", 0},
                    {"sha256sum", sha_}};
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "3f0a1b2c-4d5e-4f60-8a7b-%06d%06d", tag,
                  static_cast<int>(::getpid() % 1000000));
    return {{"unit_uuid", uuid},       {"unit_name", "mover"}, {"unit_type", 3},
            {"unit_version", 1},       {"per_cluster_cnt", 1}, {"per_node_cnt", 1},
            {"details", details},      {"instance", 0},        {"node_index", node},
            {"images_on_shared", true}};
  }
  static std::string name(const json& unit) {
    return unit["unit_uuid"].get<std::string>() + "-i0v1";
  }
  static json on_node(json unit, size_t node) {
    unit["node_index"] = node;
    return unit;
  }

  // The reply of a command, or its error text.
  json send(size_t to, const std::string& cmd, json body) {
    auto r = c_.request(to, cmd, std::move(body), 0, 10s);
    return r ? *r : json("no reply");
  }
  static bool ok(const json& r) { return r.is_object() && r.value("_status", "") == "OK"; }
  // Node i's entry for the unit in its statistics, or null.
  json workload(size_t i, const json& unit) {
    json r = send(i, "get_node_stats", json::object());
    if (!ok(r)) return nullptr;
    for (const auto& w : r["stats"]["workloads"]) {
      if (w["unit_uuid"] == unit["unit_uuid"]) return w;
    }
    return nullptr;
  }
  bool status_is(size_t i, const json& unit, int st) {
    json w = workload(i, unit);
    return w.is_object() && w["status"] == st;
  }
  // Until the destination's QEMU reports the move completed, or the limit;
  // the last migrate_status seen.
  json wait_arrival(size_t to, const json& unit, std::chrono::seconds limit) {
    json progress;
    testkit::eventually(
        [&] {
          json w = workload(to, unit);
          if (!w.is_object() || !w["migrate_status"].is_object()) return false;
          progress = w["migrate_status"];
          return progress["status"]["status"] == "completed";
        },
        limit);
    return progress;
  }
  bool remove(size_t i, const json& unit) {
    return ok(send(i, "remove_unit",
                   {{"unit_uuid", unit["unit_uuid"]}, {"unit_version", 1}, {"instance", 0}}));
  }
  // The input rules node i holds for a listener on `port`.
  std::string listener_rules(size_t i, uint64_t port) const {
    return testkit::command_output("ip netns exec " + c_.netns(i) +
                                   " iptables -t mangle -S | grep -F -- '--dport " +
                                   std::to_string(port) + " '");
  }

 private:
  static testkit::ClusterOptions options(size_t nodes) {
    testkit::ClusterOptions opts;
    opts.nodes = nodes;
    opts.cluster_ip = false;
    opts.private_tmp = true;
    return opts;
  }

  Cluster c_;
  testkit::ImageServer images_;
  std::string shared_;
  std::string sha_;
  bool up_ = true;
};

TEST(VmMigration, RunningGuestMovesToTheOtherDaemon) {
  MigrationCluster m(2);
  ASSERT_TRUE(m.up()) << m.cluster().tails();
  Cluster& c = m.cluster();
  const json unit = m.unit(0, 0);
  const std::string name = MigrationCluster::name(unit);
  QemuReaper reaper{name};
  auto ok = MigrationCluster::ok;

  json scheduled = m.send(0, "schedule_unit", {{"unit", unit}});
  ASSERT_TRUE(ok(scheduled)) << scheduled << c.log(0);
  ASSERT_TRUE(testkit::eventually([&] { return m.status_is(0, unit, 3); }, 60s)) << c.log(0);
  EXPECT_TRUE(fs::exists(m.shared() + "/images/vm/" + name + "/disk.qcow2"));
  // Its control socket is in the node's own /tmp.
  EXPECT_TRUE(fs::exists(c.node_tmp(0) + "/qemu-" + name + ".sock"));
  const pid_t src = qemu_pid(name, false);
  ASSERT_GT(src, 0);

  // 1: a free port on the destination; 2: the incoming machine there.
  json port_reply = m.send(1, "request_free_migration_port", json::object());
  ASSERT_TRUE(ok(port_reply)) << port_reply;
  const uint64_t port = port_reply["port"].get<uint64_t>();
  EXPECT_GE(port, 12010u);
  json order = {{"from_node_idx", 0},
                {"to_node_idx", 1},
                {"target_host", Cluster::node_ip(1)},
                {"target_port", port}};
  const json target_unit = MigrationCluster::on_node(unit, 1);
  ASSERT_TRUE(ok(
      m.send(1, "request_vm_migration_target", {{"unit", target_unit}, {"migrate_opt", order}})));
  ASSERT_TRUE(testkit::eventually([&] { return m.status_is(1, unit, 9); }, 60s)) << c.log(1);
  EXPECT_EQ(c.messages(1, "is now [Running](Paused).").size(), 1u) << c.log(1);
  // The waiting QEMU takes the source node alone: the test's own address on the bridge is refused.
  EXPECT_FALSE(
      testkit::http_exchange(Cluster::node_ip(1), static_cast<uint16_t>(port), "", 2s).has_value());
  EXPECT_EQ(
      c.messages(1, "in migration mode, incoming port = [" + std::to_string(port) + "]").size(),
      1u);
  // The target used the shared disk in place: nothing was downloaded for it.
  EXPECT_EQ(m.images().count("/guest.qcow2"), 1u);
  EXPECT_EQ(c.messages(1, "Downloading VM image").size(), 0u);

  // 3: the source sends; 4: the destination reports until completed.
  ASSERT_TRUE(ok(m.send(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", order}})));
  EXPECT_TRUE(m.status_is(0, unit, 8));
  json progress = m.wait_arrival(1, unit, 180s);
  ASSERT_EQ(progress["status"]["status"], "completed") << progress << c.log(1);
  EXPECT_EQ(progress["target_port"], port);
  EXPECT_EQ(progress["from_node_idx"], 0);
  EXPECT_EQ(progress["to_node_idx"], 1);

  // 5: the destination continues the guest; the order goes once the watch loop saw Running.
  ASSERT_TRUE(ok(m.send(1, "request_vm_unpause", {{"unit", target_unit}})));
  EXPECT_EQ(c.messages(1, "Virtual machine unit " + name + " is set to [Running](Normal)").size(),
            1u);
  ASSERT_TRUE(testkit::eventually(
      [&] {
        json w = m.workload(1, unit);
        return w.is_object() && w["status"] == 3 && w["migrate_status"].is_null();
      },
      30s));
  const pid_t dst = qemu_pid(name, true);
  ASSERT_GT(dst, 0);
  // A second unpause is refused: it runs already.
  EXPECT_FALSE(ok(m.send(1, "request_vm_unpause", {{"unit", target_unit}})));

  // The leader's last step: the source's copy is removed.
  ASSERT_TRUE(m.remove(0, unit));
  ASSERT_TRUE(testkit::eventually([&] { return m.workload(0, unit).is_null(); }, 30s)) << c.log(0);
  EXPECT_TRUE(testkit::eventually([&] { return qemu_pid(name, false) < 0; }, 10s));
  EXPECT_EQ(qemu_pid(name, true), dst);
  EXPECT_TRUE(m.status_is(1, unit, 3));
  m.remove(1, unit);
}

// Whether a TCP connection to ip:port is made within 3 s, run with `prefix`
// (a namespace, a user; "" is the test's own address on the bridge, a
// back-end host that is no node).
bool connects(const std::string& prefix, const std::string& ip, uint64_t port) {
  return testkit::command_output(prefix + "timeout 3 bash -c 'exec 3<>/dev/tcp/" + ip + "/" +
                                 std::to_string(port) + "' 2>/dev/null && echo yes") == "yes\n";
}

// The destination's daemon stops (by `sig`) while its QEMU waits for the
// guest, and starts again: the start ends that QEMU with its rules and its
// record, the source's send then fails and its guest runs on, and the
// leader's next try moves the guest. No other host, local user or container
// of the destination gets at a waiting port, before the stop or after it.
void waiting_target_across_restart(int sig) {
  MigrationCluster m(2);
  ASSERT_TRUE(m.up()) << m.cluster().tails();
  Cluster& c = m.cluster();
  const json unit = m.unit(100 + sig, 0);
  const std::string name = MigrationCluster::name(unit);
  QemuReaper reaper{name};
  auto ok = MigrationCluster::ok;
  const std::string to = Cluster::node_ip(1);
  const std::string root1 = "ip netns exec " + c.netns(1) + " ";
  const std::string nobody1 = root1 + "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  ContainerNet ctr(c, 1);
  ASSERT_TRUE(ctr.ok);
  const std::string in_ctr = "ip netns exec " + ctr.ns + " ";
  const json target_unit = MigrationCluster::on_node(unit, 1);

  ASSERT_TRUE(ok(m.send(0, "schedule_unit", {{"unit", unit}}))) << c.log(0);
  ASSERT_TRUE(testkit::eventually([&] { return m.status_is(0, unit, 3); }, 60s)) << c.log(0);
  const pid_t src = qemu_pid(name, false);
  ASSERT_GT(src, 0);

  // The leader's first two steps: a port, and a machine waiting on it.
  auto prepare = [&](json& order) {
    json port_reply = m.send(1, "request_free_migration_port", json::object());
    ASSERT_TRUE(ok(port_reply)) << port_reply;
    order = {{"from_node_idx", 0},
             {"to_node_idx", 1},
             {"target_host", to},
             {"target_port", port_reply["port"]}};
    ASSERT_TRUE(ok(
        m.send(1, "request_vm_migration_target", {{"unit", target_unit}, {"migrate_opt", order}})));
    ASSERT_TRUE(testkit::eventually([&] { return m.status_is(1, unit, 9); }, 60s)) << c.log(1);
    ASSERT_GT(qemu_pid(name, true), 0);
    // Anyone but the source is refused.
    const uint64_t port = order["target_port"];
    EXPECT_FALSE(connects("", to, port)) << "a back-end host that is no node";
    EXPECT_FALSE(connects(nobody1, to, port)) << "a local user of the destination";
    EXPECT_FALSE(connects(in_ctr, to, port)) << "a container of the destination";
  };
  json order;
  ASSERT_NO_FATAL_FAILURE(prepare(order));
  const uint64_t port = order["target_port"];
  const pid_t waiting = qemu_pid(name, true);
  const std::string record = c.state_dir(1) + "/incoming/" + name;
  EXPECT_TRUE(fs::exists(record));

  c.kill(1, sig);
  EXPECT_EQ(qemu_pid(name, true), waiting) << "the waiting QEMU outlives its daemon";
  c.start(1);
  ASSERT_TRUE(testkit::eventually([&] { return c.request(1, "_ver").has_value(); }, 90s))
      << c.tails();
  EXPECT_EQ(c.messages(1, "Ending virtual machine unit " + name + " (QEMU pid " +
                              std::to_string(waiting) +
                              "): the previous run left it waiting for an incoming migration at "
                              "tcp:" +
                              to + ":" + std::to_string(port))
                .size(),
            1u)
      << c.log(1);
  EXPECT_TRUE(testkit::eventually([&] { return qemu_pid(name, true) < 0; }, 10s));
  EXPECT_EQ(m.listener_rules(1, port), "");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(m.workload(1, unit).is_null());
  for (const std::string& prefix : {std::string(), nobody1, in_ctr}) {
    EXPECT_FALSE(connects(prefix, to, port)) << "from '" << prefix << "' after the restart";
  }

  // The source's send fails at once, and its guest runs on there.
  ASSERT_TRUE(ok(m.send(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", order}})));
  EXPECT_TRUE(testkit::eventually(
      [&] {
        return m.status_is(0, unit, 3) &&
               !c.messages(0, "Virtual machine unit " + name + " keeps running here").empty();
      },
      30s))
      << c.log(0);
  EXPECT_EQ(qemu_pid(name, false), src);

  // The leader's next try, with the restarted daemon: the guest moves.
  json again;
  ASSERT_NO_FATAL_FAILURE(prepare(again));
  ASSERT_TRUE(ok(m.send(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", again}})));
  json progress = m.wait_arrival(1, unit, 180s);
  ASSERT_EQ(progress["status"]["status"], "completed") << progress << c.log(1);
  ASSERT_TRUE(ok(m.send(1, "request_vm_unpause", {{"unit", target_unit}})));
  ASSERT_TRUE(m.remove(0, unit));
  EXPECT_TRUE(testkit::eventually([&] { return qemu_pid(name, false) < 0; }, 30s));
  EXPECT_TRUE(testkit::eventually([&] { return m.status_is(1, unit, 3); }, 30s));
  EXPECT_FALSE(fs::exists(record));
  m.remove(1, unit);
}

TEST(VmMigration, WaitingTargetIsEndedByTheStartAfterSigterm) {
  waiting_target_across_restart(SIGTERM);
}

TEST(VmMigration, WaitingTargetIsEndedByTheStartAfterSigkill) {
  waiting_target_across_restart(SIGKILL);
}

// The guest arrives at the destination while its daemon is down (SIGKILLed
// before the source sends), or just before its daemon is SIGKILLed: the start
// takes the running QEMU over instead of ending it, the destination reports
// the move completed, and the leader's last steps finish it. One guest runs,
// on the destination.
void arrived_guest_across_restart(bool down_while_sent) {
  MigrationCluster m(2);
  ASSERT_TRUE(m.up()) << m.cluster().tails();
  Cluster& c = m.cluster();
  const json unit = m.unit(down_while_sent ? 301 : 302, 0);
  const std::string name = MigrationCluster::name(unit);
  QemuReaper reaper{name};
  auto ok = MigrationCluster::ok;
  const json target_unit = MigrationCluster::on_node(unit, 1);

  ASSERT_TRUE(ok(m.send(0, "schedule_unit", {{"unit", unit}}))) << c.log(0);
  ASSERT_TRUE(testkit::eventually([&] { return m.status_is(0, unit, 3); }, 60s)) << c.log(0);
  json port_reply = m.send(1, "request_free_migration_port", json::object());
  ASSERT_TRUE(ok(port_reply)) << port_reply;
  const uint64_t port = port_reply["port"];
  const json order = {{"from_node_idx", 0},
                      {"to_node_idx", 1},
                      {"target_host", Cluster::node_ip(1)},
                      {"target_port", port}};
  ASSERT_TRUE(ok(
      m.send(1, "request_vm_migration_target", {{"unit", target_unit}, {"migrate_opt", order}})));
  ASSERT_TRUE(testkit::eventually([&] { return m.status_is(1, unit, 9); }, 60s)) << c.log(1);
  const pid_t dst = qemu_pid(name, true);
  ASSERT_GT(dst, 0);
  const std::string record = c.state_dir(1) + "/incoming/" + name;

  if (down_while_sent) {
    c.kill(1, SIGKILL);
    ASSERT_TRUE(ok(m.send(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", order}})));
    // The stream has ended once nothing of QEMU's is left at the port.
    const std::string sockets =
        "ip netns exec " + c.netns(1) + " ss -Htan '( sport = :" + std::to_string(port) + " )'";
    ASSERT_TRUE(
        testkit::eventually([&] { return testkit::command_output(sockets).empty(); }, 180s));
  } else {
    ASSERT_TRUE(ok(m.send(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", order}})));
    json progress = m.wait_arrival(1, unit, 180s);
    ASSERT_EQ(progress["status"]["status"], "completed") << progress << c.log(1);
    c.kill(1, SIGKILL);
  }
  EXPECT_EQ(qemu_pid(name, true), dst);
  EXPECT_TRUE(fs::exists(record));
  // The source has handed the guest over, and waits.
  EXPECT_TRUE(m.status_is(0, unit, 8));

  c.start(1);
  ASSERT_TRUE(testkit::eventually([&] { return c.request(1, "_ver").has_value(); }, 90s))
      << c.tails();
  EXPECT_EQ(c.messages(1, "Taking over virtual machine unit " + name + " (QEMU pid " +
                              std::to_string(dst) + "): its incoming migration at tcp:" +
                              Cluster::node_ip(1) + ":" + std::to_string(port) + " has completed")
                .size(),
            1u)
      << c.log(1);
  EXPECT_EQ(c.messages(1, "Ending virtual machine unit").size(), 0u) << c.log(1);
  // What the leader reads: the destination's move has completed.
  ASSERT_TRUE(testkit::eventually(
      [&] {
        json w = m.workload(1, unit);
        return w.is_object() && w["status"] == 9 && w["migrate_status"].is_object() &&
               w["migrate_status"]["status"]["status"] == "completed";
      },
      60s))
      << c.log(1);
  EXPECT_EQ(qemu_pid(name, true), dst);

  // The leader's last steps: the guest continues there, the source's copy goes.
  ASSERT_TRUE(ok(m.send(1, "request_vm_unpause", {{"unit", target_unit}}))) << c.log(1);
  ASSERT_TRUE(m.remove(0, unit));
  EXPECT_TRUE(testkit::eventually([&] { return qemu_pid(name, false) < 0; }, 30s)) << c.log(0);
  EXPECT_TRUE(testkit::eventually(
      [&] {
        json w = m.workload(1, unit);
        return w.is_object() && w["status"] == 3 && w["migrate_status"].is_null();
      },
      30s));
  EXPECT_TRUE(m.workload(0, unit).is_null());
  EXPECT_EQ(qemu_pid(name, true), dst);
  EXPECT_FALSE(fs::exists(record));
  m.remove(1, unit);
  EXPECT_TRUE(testkit::eventually([&] { return qemu_pid(name, true) < 0; }, 30s)) << c.log(1);
}

TEST(VmMigration, GuestArrivedJustBeforeASigkillIsTakenOver) {
  arrived_guest_across_restart(false);
}

TEST(VmMigration, GuestArrivedWhileTheDaemonWasDownIsTakenOver) {
  arrived_guest_across_restart(true);
}

// Three nodes: guests start on nodes 0 and 1 and move into node 2, the test
// playing the leader step by step.
class IntoNodeTwo : public ::testing::Test {
 protected:
  static constexpr size_t kTo = 2;

  void SetUp() override { ASSERT_TRUE(m_.up()) << m_.cluster().tails(); }

  // Schedules the guests on their nodes and waits until each runs.
  void start(const std::vector<json>& units) {
    for (const auto& u : units) {
      reapers_.push_back(std::make_unique<QemuReaper>());
      reapers_.back()->name = MigrationCluster::name(u);
      const auto node = u["node_index"].get<size_t>();
      json scheduled = m_.send(node, "schedule_unit", {{"unit", u}});
      ASSERT_TRUE(ok(scheduled)) << scheduled << c().log(node);
    }
    for (const auto& u : units) {
      const auto node = u["node_index"].get<size_t>();
      ASSERT_TRUE(testkit::eventually([&] { return m_.status_is(node, u, 3); }, 120s))
          << c().log(node);
    }
  }
  // Step 1: the port node 2 names, or 0.
  uint64_t free_port() {
    json r = m_.send(kTo, "request_free_migration_port", json::object());
    return ok(r) ? r["port"].get<uint64_t>() : 0;
  }
  static json order_of(const json& u, uint64_t port) {
    return {{"from_node_idx", u["node_index"]},
            {"to_node_idx", kTo},
            {"target_host", Cluster::node_ip(kTo)},
            {"target_port", port}};
  }
  // Step 2: the waiting machine on node 2, until its QEMU waits.
  bool target(const json& u, const json& order) {
    return ok(m_.send(kTo, "request_vm_migration_target",
                      {{"unit", MigrationCluster::on_node(u, kTo)}, {"migrate_opt", order}}));
  }
  bool waiting(const json& u) {
    return testkit::eventually([&] { return m_.status_is(kTo, u, 9); }, 60s);
  }
  // Step 3: the source sends.
  bool send_guest(const json& u, const json& order) {
    const auto from = u["node_index"].get<size_t>();
    return ok(m_.send(from, "request_vm_migration", {{"unit", u}, {"migrate_opt", order}}));
  }
  // Steps 4 and 5: arrival, the listener's rules gone, the guest continued.
  bool arrive(const json& u, uint64_t port) {
    json progress = m_.wait_arrival(kTo, u, 180s);
    EXPECT_EQ(progress["status"]["status"], "completed") << progress << c().log(kTo);
    if (progress["status"]["status"] != "completed") return false;
    // The listener closed with the end of the migration: its rules go before the unpause.
    EXPECT_TRUE(testkit::eventually([&] { return m_.listener_rules(kTo, port).empty(); }, 20s))
        << m_.listener_rules(kTo, port);
    EXPECT_TRUE(
        ok(m_.send(kTo, "request_vm_unpause", {{"unit", MigrationCluster::on_node(u, kTo)}})));
    return testkit::eventually([&] { return m_.status_is(kTo, u, 3); }, 30s);
  }
  // Node 2 runs them all; every copy goes, the sources' as the leader would have them go.
  void finish(const std::vector<json>& units) {
    for (const auto& u : units) {
      EXPECT_TRUE(m_.status_is(kTo, u, 3)) << MigrationCluster::name(u);
      EXPECT_GT(qemu_pid(MigrationCluster::name(u), true), 0);
      m_.remove(u["node_index"].get<size_t>(), u);
    }
    for (const auto& u : units) m_.remove(kTo, u);
  }

  Cluster& c() { return m_.cluster(); }
  static bool ok(const json& r) { return MigrationCluster::ok(r); }

  MigrationCluster m_{3};
  std::vector<std::unique_ptr<QemuReaper>> reapers_;
};

// B gets the port A had, and A's rules no longer refuse node 1. A waiting
// machine removed before any guest came takes its rules with it.
TEST_F(IntoNodeTwo, TwoSourcesOneAfterTheOther) {
  // A starts on node 0, B and E on node 1.
  const std::vector<json> units{m_.unit(1, 0), m_.unit(2, 1), m_.unit(5, 1)};
  start(units);
  const uint64_t port_a = free_port();
  ASSERT_EQ(port_a, 12010u);
  const json order_a = order_of(units[0], port_a);
  ASSERT_TRUE(target(units[0], order_a));
  ASSERT_TRUE(waiting(units[0])) << c().log(kTo);
  EXPECT_NE(m_.listener_rules(kTo, port_a), "");
  ASSERT_TRUE(send_guest(units[0], order_a));
  ASSERT_TRUE(arrive(units[0], port_a));
  ASSERT_TRUE(testkit::eventually(
      [&] { return m_.workload(kTo, units[0])["migrate_status"].is_null(); }, 30s));

  const uint64_t port_b = free_port();
  EXPECT_EQ(port_b, port_a);
  const json order_b = order_of(units[1], port_b);
  ASSERT_TRUE(target(units[1], order_b));
  ASSERT_TRUE(waiting(units[1])) << c().log(kTo);
  ASSERT_TRUE(send_guest(units[1], order_b));
  ASSERT_TRUE(arrive(units[1], port_b));

  const uint64_t port_e = free_port();
  ASSERT_TRUE(target(units[2], order_of(units[2], port_e)));
  ASSERT_TRUE(waiting(units[2])) << c().log(kTo);
  EXPECT_NE(m_.listener_rules(kTo, port_e), "");
  ASSERT_TRUE(m_.remove(kTo, units[2]));
  ASSERT_TRUE(testkit::eventually([&] { return m_.workload(kTo, units[2]).is_null(); }, 30s));
  EXPECT_EQ(m_.listener_rules(kTo, port_e), "");
  finish({units[0], units[1]});
  m_.remove(1, units[2]);
}

// Both ports are named before either QEMU listens, and differ; both guests arrive.
TEST_F(IntoNodeTwo, TwoSourcesAtOnce) {
  // C starts on node 0, D on node 1.
  const std::vector<json> units{m_.unit(3, 0), m_.unit(4, 1)};
  start(units);
  const uint64_t port_c = free_port();
  const json order_c = order_of(units[0], port_c);
  ASSERT_TRUE(target(units[0], order_c));
  const uint64_t port_d = free_port();
  EXPECT_NE(port_d, port_c);
  const json order_d = order_of(units[1], port_d);
  ASSERT_TRUE(target(units[1], order_d));
  ASSERT_TRUE(waiting(units[0])) << c().log(kTo);
  ASSERT_TRUE(waiting(units[1])) << c().log(kTo);
  ASSERT_TRUE(send_guest(units[0], order_c));
  ASSERT_TRUE(send_guest(units[1], order_d));
  EXPECT_TRUE(arrive(units[0], port_c));
  EXPECT_TRUE(arrive(units[1], port_d));
  finish(units);
}

}  // namespace

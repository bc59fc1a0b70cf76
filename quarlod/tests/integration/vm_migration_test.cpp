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
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST(VmMigration, RunningGuestMovesToTheOtherDaemon) {
  testkit::ClusterOptions opts;
  opts.nodes = 2;
  opts.cluster_ip = false;
  opts.private_tmp = true;
  Cluster c(opts);
  // One shared-storage folder seen by both nodes at their own mount point.
  const std::string shared = c.state_dir(0) + "/cluster-storage";
  fs::create_directories(shared);
  fs::create_directories(c.state_dir(1));
  fs::create_directory_symlink(shared, c.state_dir(1) + "/cluster-storage");

  testkit::ImageServer images("10.77.0.1");
  const std::string sha = images.serve("/guest.qcow2", testkit::halting_guest_qcow2());
  c.start_all();
  // Two sanitized daemons starting at once (each through its namespaces, its
  // mounts and a TLS call to the hub) take a quarter of a minute on two busy
  // processors: the limit only bounds a daemon that never answers.
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(testkit::eventually([&] { return c.request(i, "_ver").has_value(); }, 90s))
        << "node " << i;
  }

  json details = {{"image", images.url("/guest.qcow2")},
                  {"memory_gb", 1},
                  {"vcpus", 1},
                  {"upgrade_strategy", 0},
                  {"sha256sum", sha}};
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "3f0a1b2c-4d5e-4f60-8a7b-%012d", static_cast<int>(::getpid()));
  const std::string name = std::string(uuid) + "-i0v1";
  QemuReaper reaper{name};
  json unit = {{"unit_uuid", uuid},       {"unit_name", "mover"}, {"unit_type", 3},
               {"unit_version", 1},       {"per_cluster_cnt", 1}, {"per_node_cnt", 1},
               {"details", details},      {"instance", 0},        {"node_index", 0},
               {"images_on_shared", true}};
  // The reply of a command, or its error text.
  auto send = [&](size_t to, const std::string& cmd, json body) -> json {
    auto r = c.request(to, cmd, std::move(body), 0, 10s);
    return r ? *r : json("no reply");
  };
  auto ok = [](const json& r) { return r.is_object() && r.value("_status", "") == "OK"; };
  // This node's entry for the unit in its statistics, or null.
  auto workload = [&](size_t i) -> json {
    json r = send(i, "get_node_stats", json::object());
    if (!ok(r)) return nullptr;
    for (const auto& w : r["stats"]["workloads"]) {
      if (w["unit_uuid"] == unit["unit_uuid"]) return w;
    }
    return nullptr;
  };
  auto status_is = [&](size_t i, int st) {
    json w = workload(i);
    return w.is_object() && w["status"] == st;
  };

  json scheduled = send(0, "schedule_unit", {{"unit", unit}});
  ASSERT_TRUE(ok(scheduled)) << scheduled << c.log(0);
  ASSERT_TRUE(testkit::eventually([&] { return status_is(0, 3); }, 60s)) << c.log(0);
  EXPECT_TRUE(fs::exists(shared + "/images/vm/" + name + "/disk.qcow2"));
  // Its control socket is in the node's own /tmp.
  EXPECT_TRUE(fs::exists(c.node_tmp(0) + "/qemu-" + name + ".sock"));
  const pid_t src = qemu_pid(name, false);
  ASSERT_GT(src, 0);

  // 1: a free port on the destination; 2: the incoming machine there.
  json port_reply = send(1, "request_free_migration_port", json::object());
  ASSERT_TRUE(ok(port_reply)) << port_reply;
  const uint64_t port = port_reply["port"].get<uint64_t>();
  EXPECT_GE(port, 12010u);
  json order = {{"from_node_idx", 0},
                {"to_node_idx", 1},
                {"target_host", Cluster::node_ip(1)},
                {"target_port", port}};
  json target_unit = unit;
  target_unit["node_index"] = 1;
  ASSERT_TRUE(
      ok(send(1, "request_vm_migration_target", {{"unit", target_unit}, {"migrate_opt", order}})));
  ASSERT_TRUE(testkit::eventually([&] { return status_is(1, 9); }, 60s)) << c.log(1);
  EXPECT_EQ(c.messages(1, "is now [Running](Paused).").size(), 1u) << c.log(1);
  // The waiting QEMU takes the source node alone: the test's own address on the bridge is refused.
  EXPECT_FALSE(
      testkit::http_exchange(Cluster::node_ip(1), static_cast<uint16_t>(port), "", 2s).has_value());
  EXPECT_EQ(
      c.messages(1, "in migration mode, incoming port = [" + std::to_string(port) + "]").size(),
      1u);
  // The target used the shared disk in place: nothing was downloaded for it.
  EXPECT_EQ(images.count("/guest.qcow2"), 1u);
  EXPECT_EQ(c.messages(1, "Downloading VM image").size(), 0u);

  // 3: the source sends; 4: the destination reports until completed.
  ASSERT_TRUE(ok(send(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", order}})));
  EXPECT_TRUE(status_is(0, 8));
  json progress;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        json w = workload(1);
        if (!w.is_object() || !w["migrate_status"].is_object()) return false;
        progress = w["migrate_status"];
        return progress["status"]["status"] == "completed";
      },
      180s))
      << progress << c.log(1);
  EXPECT_EQ(progress["target_port"], port);
  EXPECT_EQ(progress["from_node_idx"], 0);
  EXPECT_EQ(progress["to_node_idx"], 1);

  // 5: the destination continues the guest; the order goes once the watch loop saw Running.
  ASSERT_TRUE(ok(send(1, "request_vm_unpause", {{"unit", target_unit}})));
  EXPECT_EQ(c.messages(1, "Virtual machine unit " + name + " is set to [Running](Normal)").size(),
            1u);
  ASSERT_TRUE(testkit::eventually(
      [&] {
        json w = workload(1);
        return w.is_object() && w["status"] == 3 && w["migrate_status"].is_null();
      },
      30s));
  const pid_t dst = qemu_pid(name, true);
  ASSERT_GT(dst, 0);
  // A second unpause is refused: it runs already.
  EXPECT_FALSE(ok(send(1, "request_vm_unpause", {{"unit", target_unit}})));

  // The leader's last step: the source's copy is removed.
  ASSERT_TRUE(ok(send(0, "remove_unit",
                      {{"unit_uuid", unit["unit_uuid"]}, {"unit_version", 1}, {"instance", 0}})));
  ASSERT_TRUE(testkit::eventually([&] { return workload(0).is_null(); }, 30s)) << c.log(0);
  EXPECT_TRUE(testkit::eventually([&] { return qemu_pid(name, false) < 0; }, 10s));
  EXPECT_EQ(qemu_pid(name, true), dst);
  EXPECT_TRUE(status_is(1, 3));
  send(1, "remove_unit", {{"unit_uuid", unit["unit_uuid"]}, {"unit_version", 1}, {"instance", 0}});
}

}  // namespace

/*
 * SetUp goes into a fresh network namespace, builds the cluster configuration, lets a subclass
 * change it through the hooks, and only then starts the logger, the runtime's threads and the port
 * range. A test adds units to the one shared workload table, starts the monitor as a background
 * task, and polls the table or the log file until the expected state shows. TearDown asks for the
 * removal of what is left, waits for the table to empty, and destroys the runtime before the
 * directories its tasks use.
 */
#pragma once
// Runs the real process monitor in the test process: the workload table, the
// pass every 3 s and the runners, in test time (every daemon wait at 5%), in a
// network namespace of the test's own, with the instance's directories made
// and removed by the test. Tests feed the table as the node API does.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarlod/workloads/proc_mon_task.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace quarlod_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarlod::UnitStatus;
using quarlod::WorkloadTable;
using quarloshared::RuntimeUnit;
using quarloshared::UnitType;

using testkit::slurp;

// The workload tests' wait: 30 s unless said, asked every 10 ms.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  return testkit::eventually(cond, limit, 10ms);
}

// Number of non-overlapping occurrences of `needle` in `text`.
inline size_t count_of(const std::string& text, const std::string& needle) {
  // The search resumes after the whole match, so "aa" is counted twice in "aaaa", not three times.
  // The needle must not be empty, since its length is what moves the search on.
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Alive and not a zombie.
inline bool process_alive(pid_t pid) {
  // The process name sits in parentheses and may itself contain spaces or ')', so the last ')' is
  // the one that ends it. The state letter comes two characters later: "12 (a) b) S 1" gives 'S'.
  // Text without a ')' counts as not alive.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class RuntimeFixture : public ::testing::Test {
 protected:
  static constexpr uint16_t kMinPort = 42000;

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u)
        << "workload tests run processes in a network namespace of their own, which needs root";
    // This moves only the calling thread. Threads started later inherit the namespace, so it has
    // to come before the runtime and any server.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // A new network namespace starts with its loopback interface down, and servers on loopback
    // could not be reached.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ::setenv("QUARLO_TEST_TIME_SCALE", "0.05", 1);
    // Short: podman refuses long run-root paths.
    instance_ = "qr" + std::to_string(::getpid());
    scratch_.emplace("qrt-");
    tmp_ = scratch_->path();
    auto cfg = std::make_shared<quarloshared::ClusterCfg>();
    cfg->instance = instance_;
    cfg->hostname = "node-a";
    cfg->local_node.index = 0;
    cfg->cluster_storage = "/var/lib/" + instance_ + "/cluster-storage";
    cfg->log_dir = (tmp_ / "log").string();
    cfg->start_tstamp = 1700000000;
    customise(*cfg);
    cfg_ = cfg;
    // Still single-threaded here: a test may enter namespaces of its own.
    prepare();
    // A failed ASSERT inside prepare() only returns from prepare(), so the failure has to be
    // looked for here to stop the set-up.
    if (HasFatalFailure()) return;
    quarloshared::logger_configure(cfg_->log_dir, cfg_->start_tstamp);
    rt_ = std::make_unique<quarloshared::Runtime>(4);
    rt_->block_on(quarloshared::PortMgr::instance().set_range(kMinPort, kMinPort + 50));
  }

  void TearDown() override {
    // Null when SetUp stopped early; then there is no table work or log to deal with.
    if (rt_) {
      // Whatever still runs is removed the way the leader removes it.
      for (auto& e : rt_->block_on(table().entries())) {
        // An exception for one entry must not keep the remaining ones from being asked to go.
        try {
          rt_->block_on(table().set_status(e.name(), UnitStatus::RemoveRequested));
        } catch (...) {
        }
      }
      // Only the monitor acts on a removal request. Without it the table would stay filled and the
      // wait would use up its 20 s.
      if (monitor_started_)
        eventually([&] { return rt_->block_on(table().entries()).empty(); }, 20s);
      before_removing_dirs();
      rt_.reset();
      if (HasFailure())
        std::cerr << "---- the process monitor's log, last lines\n" << testkit::tail_lines(log());
    }
    std::error_code ec;
    // After an early stop in SetUp the name is still empty, and the path would be the whole of
    // /var/lib.
    if (!instance_.empty()) fs::remove_all("/var/lib/" + instance_, ec);
    scratch_.reset();
  }

  // Hooks in the order they run: the first edits the configuration before it becomes const, the
  // second runs before any runtime thread exists, and the last runs while the runtime is still up.
  virtual void customise(quarloshared::ClusterCfg&) {}
  virtual void prepare() {}
  virtual void before_removing_dirs() {}

  static WorkloadTable& table() { return WorkloadTable::instance(); }

  void start_monitor() {
    monitor_ =
        quarloshared::spawn_scoped(rt_->executor(), "proc_mon", quarlod::proc_mon_task(cfg_));
    monitor_started_ = true;
  }

  static RuntimeUnit make_unit(const std::string& uuid, UnitType type, nlohmann::json details,
                               uint64_t instance = 0, uint64_t version = 1) {
    RuntimeUnit ru;
    ru.unit.unit_uuid = uuid;
    ru.unit.unit_name = "u";
    ru.unit.unit_type = type;
    ru.unit.version = version;
    ru.unit.details = std::move(details);
    ru.instance = instance;
    return ru;
  }
  // Returns the instance name, which is the key that status(), has_entry() and request_removal()
  // take.
  std::string add(const RuntimeUnit& ru) {
    rt_->block_on(table().add(ru, std::nullopt));
    return quarloshared::workload_instance_name(ru);
  }
  UnitStatus status(const std::string& name) { return rt_->block_on(table().get_status(name)); }
  bool has_entry(const std::string& name) {
    for (auto& e : rt_->block_on(table().entries())) {
      if (e.name() == name) return true;
    }
    return false;
  }
  std::vector<uint16_t> used_ports() {
    return rt_->block_on(quarloshared::PortMgr::instance().used_ports());
  }
  void request_removal(const std::string& name) {
    rt_->block_on(table().set_status(name, UnitStatus::RemoveRequested));
  }

  std::string log() const {
    return slurp(fs::path(cfg_->log_dir) / ("quarlod.log." + std::to_string(cfg_->start_tstamp)));
  }
  // Rereads the log on each poll and returns false at the limit instead of failing, so callers
  // wrap it in an assertion. Text logged earlier in the test matches at once; log_count() is for
  // waiting for a repeat.
  bool log_has(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return log().find(needle) != std::string::npos; }, limit);
  }
  bool log_count(const std::string& needle, size_t n, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return count_of(log(), needle) >= n; }, limit);
  }

  std::string instance_;
  std::optional<testkit::TempDir> scratch_;
  fs::path tmp_;  // scratch_'s folder
  std::shared_ptr<const quarloshared::ClusterCfg> cfg_;
  std::unique_ptr<quarloshared::Runtime> rt_;
  quarloshared::TaskHandle<void> monitor_;
  bool monitor_started_ = false;
};

}  // namespace quarlod_test

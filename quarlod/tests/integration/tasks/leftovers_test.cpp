// A daemon stopped without a word (SIGKILL, SIGTERM: it has no handler) and
// started again with the same instance: with a command unit, a virtual
// machine (real QEMU) and the block server (the test block server) running,
// one copy of each runs afterwards, and a unit the leader removes stops.

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "daemon_fixture.hpp"
#include "quarlod/tasks/leftovers.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/guest_image.hpp"
#include "testkit/image_server.hpp"

namespace quarlod_test {
// Named: batched builds put other tests' helpers of the same names beside these.
namespace leftovers_test {

const std::string kTestBin = std::string(QUARLO_BUILD_DIR) + "/testbin";

std::vector<std::string> args_of(pid_t pid) {
  std::vector<std::string> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The live processes one of whose arguments contains `needle`.
std::set<pid_t> processes_with(const std::string& needle) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    for (const auto& a : args_of(pid)) {
      if (a.find(needle) != std::string::npos && alive(pid)) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

// The live processes of process group `pgid`.
std::set<pid_t> group_members(pid_t pgid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (quarloshared::proc_group(pid) == pgid) out.insert(pid);
  }
  return out;
}

// Children left with records as a dead run leaves them: the start ends the
// recorded ones that are still the recorded processes, with their groups, and
// nothing else.
TEST(EndLeftovers, EndsWhatTheRecordsStillNameAndNothingElse) {
  ASSERT_EQ(::geteuid(), 0u);
  const std::string instance = "qlt" + std::to_string(::getpid());
  const std::string dir = quarlod::child_record_dir(instance);
  quarloshared::Runtime rt(2);
  std::vector<quarloshared::Child> kids;
  auto spawn = [&](std::vector<std::string> args, bool group) {
    quarloshared::Command cmd(args.front(), {args.begin() + 1, args.end()});
    cmd.new_process_group = group;
    cmd.record = quarlod::child_record(instance, "child " + args.back());
    kids.push_back(quarloshared::Child::spawn(rt.executor(), cmd));
    return kids.back().pid();
  };
  // A group whose leader started a member; a child in the test's own group.
  const pid_t leader = spawn({"sh", "-c", "sleep 300 & exec sleep 301"}, true);
  const pid_t single = spawn({"sleep", "302"}, false);
  const pid_t stranger = spawn({"sleep", "303"}, false);
  const pid_t kept = spawn({"sleep", "304"}, false);
  ASSERT_TRUE(testkit::eventually([&] { return group_members(leader).size() == 2; }, 10s));
  const std::set<pid_t> group = group_members(leader);
  // Its pid now names another process: the record's start time no longer matches.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(std::to_string(stranger) + "-", 0) != 0) continue;
    json r = json::parse(slurp(e.path()));
    r["start_time"] = r["start_time"].get<uint64_t>() + 1;
    std::ofstream(e.path()) << r.dump();
  }
  std::ofstream(dir + "/12-34") << "not a record";
  ASSERT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);

  rt.block_on(quarlod::end_leftovers(instance, {kept}));

  for (pid_t p : group) EXPECT_FALSE(alive(p)) << p;
  EXPECT_FALSE(alive(single));
  EXPECT_TRUE(alive(stranger));
  EXPECT_TRUE(alive(kept));
  EXPECT_TRUE(alive(::getpid()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(std::to_string(kept) + "-", 0), 0u);

  for (auto& k : kids) {
    k.kill(SIGKILL);
    rt.block_on(k.wait());
  }
  // Reaped: no record stays.
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all("/var/lib/" + instance);
}

json hub_unit(const std::string& uuid, quarloshared::UnitType type, json details) {
  return {{"unit_uuid", uuid},
          {"unit_name", "u"},
          {"unit_version", 1},
          {"unit_type", uint64_t(type)},
          {"per_cluster_cnt", 0},
          {"per_node_cnt", 1},
          {"details", std::move(details)}};
}

enum class Stop { Kill, Term, KillInsideStart };

class Leftovers : public DaemonTest, public ::testing::WithParamInterface<Stop> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    images_ = std::make_unique<testkit::ImageServer>();
    const std::string tag = fmt::format("{:06d}", ::getpid() % 1000000);
    cmd_uuid_ = "5a1c0e2d-3b4f-4a6e-8c7d-1f2e3d" + tag;
    vm_uuid_ = "5a1c0e2d-3b4f-4a6e-8c7d-2f2e3d" + tag;
  }
  void TearDown() override {
    stop();
    kill_strays();
    // QEMU names this test's folder only in its log path: ended by its socket too.
    for (pid_t p : qemus()) ::kill(p, SIGKILL);
    images_.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp/downloads-/images/vm", ec)) {
      std::error_code rec;
      if (e.path().filename().string().rfind(vm_uuid_, 0) == 0) fs::remove_all(e.path(), rec);
    }
    DaemonTest::TearDown();
  }

  json units() const {
    const std::string guest = testkit::halting_guest_qcow2();
    quarloshared::HubUnitVirualMachine d;
    d.image = images_->url("/g.qcow2");
    d.sha256sum = images_->serve("/g.qcow2", guest);
    d.memory_gb = 1;
    d.vcpus = 1;
    return json::array({hub_unit(cmd_uuid_, quarloshared::UnitType::Cmd,
                                 {{"cmd", (tmp_ / "bin" / "hello").string()}}),
                        hub_unit(vm_uuid_, quarloshared::UnitType::VirtualMachine, d.serialize())});
  }

  std::set<pid_t> hellos() const { return processes_with((tmp_ / "bin" / "hello").string()); }
  // Its instance name starts with the unit UUID.
  std::set<pid_t> qemus() const { return processes_with("unix:/tmp/qemu-" + vm_uuid_ + "-i"); }
  std::set<pid_t> block_servers() const {
    std::set<pid_t> out;
    for (pid_t p : processes_with((tmp_ / "bs-data").string())) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) ==
          kTestBin + "/vuvizezedaduvaved")
        out.insert(p);
    }
    return out;
  }
  // The pids the daemon's records name.
  std::set<pid_t> recorded() const {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_dir() + "/children", ec)) {
      out.insert(json::parse(slurp(e.path())).at("pid").get<pid_t>());
    }
    return out;
  }

  // One of each, none of `old`.
  bool one_each_none_of(const std::set<pid_t>& old) const {
    auto h = hellos(), q = qemus(), b = block_servers();
    if (h.size() != 1 || q.size() != 1 || b.size() != 1) return false;
    for (pid_t p : {*h.begin(), *q.begin(), *b.begin()}) {
      if (old.count(p)) return false;
    }
    return true;
  }
  std::set<pid_t> running() const {
    std::set<pid_t> out;
    for (const auto& s : {hellos(), qemus(), block_servers()}) out.insert(s.begin(), s.end());
    return out;
  }

  // Every start's log, one after the other.
  std::string logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(log_dir(), ec)) {
      if (e.path().filename().string().rfind("quarlod.log.", 0) == 0) out += slurp(e.path());
    }
    return out;
  }

  std::string all_counts() const {
    return fmt::format("hello {} qemu {} block server {} records {}", hellos().size(),
                       qemus().size(), block_servers().size(), recorded().size());
  }

  std::unique_ptr<testkit::ImageServer> images_;
  std::string cmd_uuid_, vm_uuid_;
};

TEST_P(Leftovers, AStartEndsWhatTheStoppedRunLeftAndARemovedUnitStops) {
  const Stop how = GetParam();
  std::ofstream(tmp_ / "bin" / "hello") << "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
  fs::permissions(tmp_ / "bin" / "hello", fs::perms::owner_all);
  fs::create_symlink(kTestBin + "/vuvizezedaduvaved", tmp_ / "bin" / "vuvizezedaduvaved");
  json cfg = cluster_cfg_json(/*blockserver=*/true);
  provision(cfg);
  hub_->script("h_get_current_node_config_files", testkit::TestHub::ok({{"cfg", cfg}}));
  hub_->script_hub_pass(units());
  start();

  ASSERT_TRUE(wait_until([&] { return one_each_none_of({}); }, 90s)) << all_counts();
  std::set<pid_t> old = running();
  EXPECT_EQ(recorded(), old);

  ::kill(pid_, how == Stop::Term ? SIGTERM : SIGKILL);
  reap();
  start();
  if (how == Stop::KillInsideStart) {
    // Killed again once its block server runs, before its units do.
    ASSERT_TRUE(wait_until([&] {
      auto b = block_servers();
      return b.size() == 1 && !old.count(*b.begin());
    }));
    ::kill(pid_, SIGKILL);
    reap();
    for (pid_t p : running()) old.insert(p);
    start();
  }
  // The old copies end and the leader starts each unit again, once.
  ASSERT_TRUE(wait_until([&] { return one_each_none_of(old); }, 90s)) << all_counts();
  for (pid_t p : old) EXPECT_FALSE(alive(p)) << p;
  EXPECT_EQ(recorded(), running());
  EXPECT_FALSE(grep(logs(), "that the previous run of this instance left running").empty())
      << logs();
  // And it stays so: no second copy comes up next to them.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hellos().size(), 1u);
  EXPECT_EQ(qemus().size(), 1u);
  EXPECT_EQ(block_servers().size(), 1u);

  // The units leave the hub: the leader removes them and nothing of them runs.
  hub_->script_hub_pass(json::array());
  EXPECT_TRUE(wait_until([&] { return hellos().empty() && qemus().empty(); }, 60s)) << all_counts();
  // A record goes once its process is reaped, just after it ended.
  EXPECT_TRUE(wait_until([&] { return recorded() == block_servers(); }, 10s)) << all_counts();
}

INSTANTIATE_TEST_SUITE_P(Stops, Leftovers,
                         ::testing::Values(Stop::Kill, Stop::Term, Stop::KillInsideStart),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::Kill:
                               return std::string("SIGKILL");
                             case Stop::Term:
                               return std::string("SIGTERM");
                             default:
                               return std::string("SIGKILLInsideStart");
                           }
                         });

}  // namespace leftovers_test
}  // namespace quarlod_test

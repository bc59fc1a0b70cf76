// The metrics log and the mesh JSON log: their records, files and folders, the
// 15-second writes on a manual clock, and the bounded queue.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../../quarloshared/tests/capture.hpp"
#include "quarlod/logs/json_log_task.hpp"
#include "quarlod/logs/node_log_metrics_task.hpp"
#include "quarloshared/json_log_queue.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"
#include "testkit/shell.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarloshared::testing::StdoutCapture;
using quarloshared::testing::TempDir;
using testkit::mode_of;
using testkit::slurp;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::shared_ptr<quarloshared::ClusterCfg> cfg_in(const fs::path& log_dir) {
  auto c = std::make_shared<quarloshared::ClusterCfg>();
  c->log_dir = log_dir.string();
  c->start_tstamp = 1700000000;
  c->cluster_uuid = "7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f";
  c->local_node.node_uuid = "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10";
  c->hostname = "node-\xef\xbf\xbd";
  return c;
}

// Waits (in real time, bounded) until a task sleeps on the manual clock.
bool parked(vavizeduzi::ManualClock& mc) {
  return testkit::eventually([&] { return mc.pending() > 0; }, 5s, 1ms);
}

// Declared after the task is spawned: at the end of the test, waits until the
// task sleeps on the manual clock again, so that a task still running does not
// reach for the clock while it is being destroyed.
struct ParkedAtEnd {
  vavizeduzi::ManualClock& mc;
  ~ParkedAtEnd() { parked(mc); }
};

// Advances the manual clock in steps, each once the task sleeps on it, until
// `cond` holds or `limit` has passed on the clock.
bool advance_until(vavizeduzi::ManualClock& mc, const std::function<bool()>& cond,
                   std::chrono::nanoseconds step, std::chrono::nanoseconds limit) {
  for (std::chrono::nanoseconds moved{0}; moved <= limit; moved += step) {
    if (!parked(mc)) return cond();
    if (cond()) return true;
    mc.advance(step);
  }
  return cond();
}

TEST(MetricsLog, RecordHasItsExactCompactForm) {
  TempDir t;
  auto cfg = cfg_in(t.path());
  quarloshared::SystemInfo info;
  info.uptime = "3d 4h 5m";
  info.load = {0.5, 1.0, 2.25};
  info.disks = {{"/", 42}};
  info.memory = {5, 4, 3, 2, 1};
  info.cpu_model = "Model";
  info.kernel = "Linux 6";
  info.hostname = "h";
  info.networks = {{"eth0", "1000Mbps"}};
  info.cpu_load = 0.0;
  EXPECT_EQ(
      metrics_record(*cfg, info, 1717243200).dump(),
      R"({"cluster_uuid":"7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f","cpu_load":0.0,"cpu_model":"Model",)"
      R"("disks":[{"free_percent":42,"mount":"/"}],"hostname":"h","kernel":"Linux 6","load":[0.5,1.0,2.25],)"
      R"("memory":{"free_excl_cache":2,"fs_cache":3,"swap_used":1,"total":5,"used":4},)"
      "\"node_hostname\":\"node-\xef\xbf\xbd\","
      R"("node_uuid":"0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10",)"
      R"("timestamp":1717243200,"uptime":"3d 4h 5m"})");
  info.cpu_load = std::nan("");
  EXPECT_EQ(metrics_record(*cfg, info, 0)["cpu_load"].dump(), "null");
}

TEST(MetricsLog, TaskCreatesPrivateDirectoryAndFileAndWritesEveryFifteenSeconds) {
  TempDir t;
  auto cfg = cfg_in(t.path() / "new" / "logs");
  quarloshared::Runtime rt(2);
  vavizeduzi::ManualClock mc;
  vavizeduzi::ScopedClock installed(mc);
  StdoutCapture cap;
  auto h = quarloshared::spawn_scoped("node_log_metrics", node_log_metrics_task(cfg));
  ParkedAtEnd settle{mc};
  fs::path file = t.path() / "new/logs/metrics.log.1700000000";
  auto lines = [&] { return count(slurp(file), "\n"); };
  bool one = advance_until(
      mc, [&] { return lines() >= 1; }, 50ms, 2s);
  auto first = mc.mono_now();
  bool three = one && advance_until(
                          mc, [&] { return lines() >= 3; }, 100ms, 60s);
  std::string out = cap.finish();
  ASSERT_TRUE(one && three) << out;
  // Two more lines take two intervals of 15 s plus the 200 ms sample each.
  EXPECT_GE(mc.mono_now() - first, 30400ms);
  EXPECT_LE(mc.mono_now() - first, 31s);
  EXPECT_EQ(mode_of(t.path() / "new/logs"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  std::string text = slurp(file);
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    auto j = json::parse(line);
    EXPECT_EQ(j.dump(), line);  // compact, keys sorted
    EXPECT_FALSE(j.contains("networks"));
    EXPECT_EQ(j["node_uuid"], cfg->local_node.node_uuid);
    EXPECT_GE(j["timestamp"].get<uint64_t>(), 1704067200u);  // the manual clock's wall time
    EXPECT_LE(j["timestamp"].get<uint64_t>(), vavizeduzi::time_util::unix_now_secs());
  }
  EXPECT_EQ(count(out, "node_log_metrics-"), count(out, "\n")) << out;
  EXPECT_EQ(count(out, "Metrics task upload started."), 1u) << out;
}

// What the metrics task logs over five seconds on the manual clock, with the
// log directory on a read-only mount. Called in a process of its own: a mount
// namespace applies only to the thread that enters it, so no other thread may
// exist yet.
std::string restarts_with_read_only_dir() {
  if (::unshare(CLONE_NEWNS) != 0) return "!unshare";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "!private";
  TempDir t;
  fs::create_directories(t.path() / "logs");
  std::string dir = (t.path() / "logs").string();
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return "!bind";
  }
  auto cfg = cfg_in(t.path() / "logs");
  quarloshared::Runtime rt(2);
  vavizeduzi::ManualClock mc;
  vavizeduzi::ScopedClock installed(mc);
  StdoutCapture cap;
  auto h = quarloshared::spawn_scoped("node_log_metrics", node_log_metrics_task(cfg));
  for (int i = 0; i < 5; ++i) {
    if (!parked(mc)) return "!parked";
    mc.advance(1s);
  }
  parked(mc);
  std::string out = cap.finish();
  ::umount(dir.c_str());
  return out;
}

TEST(MetricsLog, ReadOnlyDirectoryRestartsAboutEverySecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount needs root";
  // A fresh process of this test alone, so no thread of an earlier test
  // (nor the blocking pool's bookkeeping of them) is around.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string out = restarts_with_read_only_dir();
        size_t n = count(
            out,
            "Metrics task failed, restarting: Failed to open metrics log file - task will abort\n");
        bool ok = n >= 5 && n <= 6 && count(out, "Metrics task upload started.") == 0;
        std::fprintf(stderr, "%zu restart lines\n%s", n, out.c_str());
        std::fflush(stderr);
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(JsonLog, FlushWritesSortedCompactLinesInOrder) {
  TempDir t;
  auto cfg = cfg_in(t.path() / "logs");
  std::vector<json> objects = {json{{"target_ip", "10.0.0.1"}, {"error", "x"}}, json{{"n", 2}},
                               json{{"requested_hostname", std::string("bad\xff host")}}};
  flush_json_log(objects, *cfg);
  flush_json_log({json{{"n", 4}}}, *cfg);
  fs::path file = t.path() / "logs/mesh/mesh-json.log.1700000000";
  EXPECT_EQ(slurp(file),
            "{\"error\":\"x\",\"target_ip\":\"10.0.0.1\"}\n{\"n\":2}\n"
            "{\"requested_hostname\":\"bad\xef\xbf\xbd host\"}\n{\"n\":4}\n");
  EXPECT_EQ(mode_of(t.path() / "logs/mesh"), 0700u);
  // It holds client addresses and host names, like the daemon's other logs.
  EXPECT_EQ(mode_of(file), 0600u);

  TempDir empty;
  flush_json_log({}, *cfg_in(empty.path() / "logs"));
  EXPECT_FALSE(fs::exists(empty.path() / "logs"));

  // The log directory is a file: the flush fails with the directory's error.
  std::ofstream(empty.path() / "file") << "x";
  StdoutCapture cap;
  try {
    flush_json_log({json{{"n", 1}}}, *cfg_in(empty.path() / "file"));
    ADD_FAILURE();
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "create_dir_all failed Not a directory (os error 20)");
  }
}

boost::asio::awaitable<quarloshared::JsonLogQueue::Drained> push_five_and_drain(
    quarloshared::JsonLogQueue& q) {
  for (int i = 0; i < 5; ++i) {
    json o = {{"i", i}};
    co_await q.push(std::move(o));
  }
  co_return co_await q.drain();
}

TEST(JsonLog, QueueIsBoundedAndCountsDrops) {
  quarloshared::Runtime rt(1);
  quarloshared::JsonLogQueue q(3);
  auto drained = rt.block_on(push_five_and_drain(q));
  ASSERT_EQ(drained.objects.size(), 3u);
  EXPECT_EQ(drained.objects[2]["i"], 2);
  EXPECT_EQ(drained.dropped, 2u);
  auto again = rt.block_on(q.drain());
  EXPECT_TRUE(again.objects.empty());
  EXPECT_EQ(again.dropped, 0u);
  EXPECT_THROW(rt.block_on(q.push(json::array())), vavizeduzi::Error);
}

TEST(JsonLog, TaskFlushesTheQueueEveryFifteenSeconds) {
  TempDir t;
  auto cfg = cfg_in(t.path() / "logs");
  quarloshared::Runtime rt(2);
  vavizeduzi::ManualClock mc;
  vavizeduzi::ScopedClock installed(mc);
  StdoutCapture cap;
  auto h = quarloshared::spawn_scoped("json_log", json_log_task(cfg));
  ParkedAtEnd settle{mc};
  fs::path file = t.path() / "logs/mesh/mesh-json.log.1700000000";
  auto push = [&](int i) { rt.block_on(quarloshared::json_log_queue().push(json{{"i", i}})); };
  ASSERT_TRUE(parked(mc));
  for (int i = 0; i < 3; ++i) push(i);
  mc.advance(14s);
  std::this_thread::sleep_for(50ms);
  bool early = fs::exists(file);
  mc.advance(1s);
  bool flushed = testkit::eventually([&] { return count(slurp(file), "\n") == 3; }, 5s, 10ms);
  std::string out = cap.finish();
  EXPECT_FALSE(early);
  ASSERT_TRUE(flushed) << out;
  EXPECT_EQ(slurp(file), "{\"i\":0}\n{\"i\":1}\n{\"i\":2}\n");
  EXPECT_NE(out.find("Json log task started, flushing every 15 seconds"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarlod

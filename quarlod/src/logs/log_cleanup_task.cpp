// The nightly log clean-up: the pass that keeps each group's newest and young
// files, and the task that runs it at one in the morning local time.

#include "quarlod/logs/log_cleanup_task.hpp"

#include <time.h>

#include <algorithm>
#include <map>
#include <vector>

#include "quarlod/logs/log_tree.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/blocking_in_task.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlod {

using namespace std::chrono_literals;

namespace {

std::string_view file_name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Candidate {
  LogFileEntry entry;
  uint64_t number = 0;
};

}  // namespace

// Reads the number after the file name's last dot: "mesh/mesh-json.log.1700000000" gives
// 1700000000. A name without a dot, or with a suffix that does not parse, gives 0 and so ranks as
// the oldest of its group.
uint64_t log_file_timestamp(std::string_view path) {
  std::string_view name = file_name_of(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  auto parsed = vavizeduzi::parse_u64(name.substr(dot + 1));
  return parsed.ok() ? parsed.value() : 0;
}

std::chrono::nanoseconds next_cleanup_delay_at(vavizeduzi::Clock::WallTime now) {
  using namespace std::chrono;
  time_t now_t =
      system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(now)));
  struct tm local {};
  ::tzset();
  ::localtime_r(&now_t, &local);
  // Exactly 01:00:00 counts as past, so a pass that ends within that second waits for tomorrow
  // instead of running again at once. At 00:30:00 the target is still today and the delay is 1800
  // seconds.
  const bool past_one = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec >= 3600;
  struct tm target {};
  target.tm_year = local.tm_year;
  target.tm_mon = local.tm_mon;
  target.tm_mday = local.tm_mday + (past_one ? 1 : 0);  // a calendar day, normalised by mktime
  target.tm_hour = 1;
  // With -1, mktime works out whether daylight saving applies at the target, so a night with a
  // clock change gives a delay of 23 or 25 hours, not a fixed 24.
  target.tm_isdst = -1;
  time_t target_t = ::mktime(&target);
  auto diff = system_clock::from_time_t(target_t) - now;
  // A target before now, which includes mktime's -1 on failure, becomes a wait of one hour, so the
  // task never gets a negative delay.
  if (diff < system_clock::duration::zero()) return 3600s;
  return duration_cast<nanoseconds>(diff);
}

std::chrono::nanoseconds next_cleanup_delay() {
  return next_cleanup_delay_at(vavizeduzi::clock().wall_now());
}

// Files are grouped by name without the numeric suffix, and the directory is not part of the key.
// A file is deleted only if its group has at least two files, its number is below the group's
// highest, and its age has reached kLogMaxAgeSecs.
void log_cleanup_pass(const std::string& log_dir) {
  std::vector<LogFileEntry> files;
  list_log_files(log_dir, files);

  std::map<std::string, std::vector<Candidate>> groups;
  for (auto& f : files) {
    std::string name = vavizeduzi::from_utf8_lossy(file_name_of(f.rel));
    size_t dot = name.rfind('.');
    std::string group;
    if (dot == std::string::npos) {
      QLOG("Log filename not in expected format: {}", name);
      group = name;
    } else {
      group = name.substr(0, dot);
      if (!vavizeduzi::parse_u64(std::string_view(name).substr(dot + 1)).ok()) {
        QLOG("Invalid timestamp in log filename: {}", name);
      }
    }
    // Read before the entry is moved into its group on the next line, and from the raw path, not
    // the lossy text.
    uint64_t number = log_file_timestamp(f.rel);
    groups[group].push_back(Candidate{std::move(f), number});
  }

  const auto now = vavizeduzi::clock().wall_now();
  for (auto& [group, list] : groups) {
    if (list.size() < 2) continue;
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate& a, const Candidate& b) { return a.number > b.number; });
    const uint64_t newest = list.front().number;
    for (size_t i = 1; i < list.size(); ++i) {
      const auto& c = list[i];
      // Files that share the highest number are all kept: of 300, 300 and 200, just 200 goes on to
      // the age check. A group whose numbers are all 0 loses nothing.
      if (c.number >= newest) continue;
      struct stat st = stat_log_file(log_dir, c.entry.rel);
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      // A modification time in the future is age 0, not a wrapped huge age.
      auto age = now > mtime ? std::chrono::duration_cast<std::chrono::seconds>(now - mtime) : 0s;
      if (static_cast<uint64_t>(age.count()) < kLogMaxAgeSecs) continue;
      QLOG("Deleting old log: {}", c.entry.path);
      // A file that cannot be deleted is logged and the pass goes on to the next one.
      try {
        delete_log_file(log_dir, c.entry.rel);
      } catch (const vavizeduzi::Error& e) {
        QLOG("Failed to delete log file {}: {}", c.entry.path, e.text());
      }
    }
  }
}

namespace {

// Runs one pass off the worker threads; the error text, or nothing.
boost::asio::awaitable<std::optional<std::string>> run_pass(const std::string& log_dir) {
  auto pass = [&log_dir]() -> std::optional<std::string> {
    try {
      log_cleanup_pass(log_dir);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  co_return co_await quarloshared::run_blocking_in_task(pass);
}

}  // namespace

Task log_cleanup_task(CfgRef cfg) {
  co_await quarloshared::daemon_wait(1s);
  QLOG("LogCleanupTask started");
  auto first = co_await run_pass(cfg->log_dir);
  if (first) QLOG("Initial cleanup failed: {}", *first);
  for (;;) {
    // The delay is worked out afresh after each pass, so the length of a pass does not push later
    // runs away from one o'clock.
    co_await quarloshared::sleep_for(next_cleanup_delay());
    auto daily = co_await run_pass(cfg->log_dir);
    if (daily) QLOG("Daily cleanup failed: {}", *daily);
  }
}

}  // namespace quarlod

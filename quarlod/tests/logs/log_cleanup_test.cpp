// The log clean-up over real folders: which files go, links never followed,
// refused folders, and when the next pass comes in local time.

#include "quarlod/logs/log_cleanup_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "../../../quarloshared/tests/capture.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarloshared::testing::StdoutCapture;
using quarloshared::testing::TempDir;

// 2024-06-01T12:00:00Z.
const vavizeduzi::Clock::WallTime kNow{std::chrono::seconds(1717243200)};

// Writes a one-byte file and sets its access and modification times to `age_days` before `kNow`,
// not before the real time. An age of 40 gives 1717243200 - 40 * 86400 = 1713787200, and a
// negative age gives a time in the future.
void make_file(const fs::path& p, int age_days) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  auto t = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count() -
           age_days * 86400LL;
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // `is_directory()` resolves links, so the link test has to come first: a link to a directory
    // is then listed as an entry of its own. Plain directories are left out, so an emptied folder
    // does not show up.
    if (e.is_symlink() || !e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

TEST(LogCleanup, FileNumbers) {
  // The number is what follows the last dot of the file name, and 0 stands for "no usable number".
  // A plus sign is accepted and a minus sign is not. 18446744073709551616 is 2^64, one more than
  // `uint64_t` holds, and must give 0 instead of wrapping. A dot in a folder's name does not
  // count.
  const std::pair<const char*, uint64_t> cases[] = {
      {"/x/quarlod.log.1717243200", 1717243200},
      {"quarlod.log", 0},
      {"notes", 0},
      {"a.log.", 0},
      {"a.log.+7", 7},
      {"a.log.-7", 0},
      {"a.log.1x", 0},
      {"a.log.18446744073709551616", 0},
      {"dir.5/file", 0},
  };
  for (auto [path, n] : cases) EXPECT_EQ(log_file_timestamp(path), n) << path;
}

TEST(LogCleanup, PassKeepsNewestAndYoungFilesOfEachGroup) {
  struct Case {
    std::vector<std::pair<const char*, int>> files;  // path, age in days
    std::set<std::string> deleted;
    std::vector<std::string> lines;  // expected among the logged lines
  };
  // Groups go by file name across folders: `c/x.log.2` makes `a/b/x.log.1` the older one. The
  // highest number wins whatever the file's age, and on a tie (`a/x.log.9` and `b/x.log.9`) both
  // stay. A suffix that is not a number ranks as 0, so `app.log.x` loses to `app.log.7`, but at 34
  // days it is still too young to go.
  const Case cases[] = {
      {{{"quarlod.log.100", 40}, {"quarlod.log.200", 0}},
       {"quarlod.log.100"},
       {"Deleting old log: {dir}/quarlod.log.100"}},
      {{{"quarlod.log.100", 34}, {"quarlod.log.200", 0}}, {}, {}},
      {{{"metrics.log.100", 365}}, {}, {}},
      {{{"quarlod.log.100", 40}, {"quarlod.log.200", 400}},
       {"quarlod.log.100"},
       {}},  // the newest stays however old
      {{{"mesh/mesh-json.log.100", 40},
        {"mesh/mesh-json.log.200", 0},
        {"a/b/x.log.1", 50},
        {"c/x.log.2", 0}},
       {"mesh/mesh-json.log.100", "a/b/x.log.1"},
       {}},
      {{{"quarlod.log", 40}, {"quarlod.log.5", 40}, {"notes", 40}},
       {},
       {"Invalid timestamp in log filename: quarlod.log",
        "Log filename not in expected format: notes"}},
      {{{"app.log.x", 40}, {"app.log.7", 0}},
       {"app.log.x"},
       {"Invalid timestamp in log filename: app.log.x"}},
      {{{"app.log.x", 34}, {"app.log.7", 0}}, {}, {}},
      {{{"a/x.log.9", 40}, {"b/x.log.9", 40}, {"x.log.3", 40}}, {"x.log.3"}, {}},
      // A modification time in the future is age 0.
      {{{"y.log.1", -10}, {"y.log.2", 0}}, {}, {}},
  };
  // The pass must measure ages from the same instant as `make_file`. By the real clock even the
  // files of age 0 would be past the limit.
  vavizeduzi::ManualClock mc(kNow);
  vavizeduzi::ScopedClock installed(mc);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A new folder for each case, since files left from an earlier one would join the groups of
    // the next.
    TempDir t;
    std::set<std::string> all;
    for (auto& [p, age] : c.files) {
      make_file(t.path() / p, age);
      all.insert(p);
    }
    StdoutCapture cap;
    ASSERT_NO_THROW(log_cleanup_pass(t.path().string())) << i;
    std::string out = cap.finish();
    // The survivors are worked out from the files created, so a file deleted wrongly and a file
    // kept wrongly both fail the comparison.
    std::set<std::string> want;
    for (auto& f : all) {
      if (!c.deleted.contains(f)) want.insert(f);
    }
    std::set<std::string> left;
    for (auto& f : files_below(t.path())) left.insert(f);
    EXPECT_EQ(left, want) << "case " << i << "\n" << out;
    for (auto line : c.lines) {
      std::string l = line;
      if (auto at = l.find("{dir}"); at != std::string::npos) l.replace(at, 5, t.path().string());
      // The prefix and the line end pin the whole message. Without the line end, a message about
      // `quarlod.log.5` would also satisfy a search for `quarlod.log`.
      EXPECT_NE(out.find("]: " + l + "\n"), std::string::npos)
          << "case " << i << " wants " << l << "\n"
          << out;
    }
    // Counting the messages also covers the cases that list no lines: a pass that deletes nothing
    // must not announce a deletion.
    size_t deleting = 0;
    for (size_t at = out.find("Deleting old log: "); at != std::string::npos;
         at = out.find("Deleting old log: ", at + 1)) {
      ++deleting;
    }
    EXPECT_EQ(deleting, c.deleted.size()) << "case " << i;
  }
}

TEST(LogCleanup, LinksAreNeverFollowed) {
  vavizeduzi::ManualClock mc(kNow);
  vavizeduzi::ScopedClock installed(mc);
  TempDir t;
  fs::path logs = t.path() / "logs", outside = t.path() / "outside";
  // This file would be deleted if the walk went through `logs/out`: it is 400 days old and
  // `sub/old.log.3` has a higher number in the same group.
  make_file(outside / "old.log.1", 400);
  make_file(outside / "old.log.2", 0);
  make_file(outside / "f.log.1", 400);
  make_file(logs / "f.log.2", 0);
  make_file(logs / "sub/old.log.3", 0);
  fs::create_directory_symlink(outside, logs / "out");
  fs::create_directory_symlink(logs, logs / "loop");
  // The target is relative to the link's own folder, so the link points at itself and resolving it
  // fails. The pass has to get by without throwing.
  fs::create_directory_symlink("loop2", logs / "loop2");
  fs::create_symlink(outside / "f.log.1", logs / "f.log.1");
  StdoutCapture cap;
  ASSERT_NO_THROW(log_cleanup_pass(logs.string()));
  cap.finish();
  EXPECT_EQ(files_below(outside), (std::set<std::string>{"f.log.1", "old.log.1", "old.log.2"}));
  // The link's target is 400 days old and `f.log.2` is newer, so judging the link by its target's
  // age would remove it.
  EXPECT_TRUE(fs::is_symlink(logs / "f.log.1"));
}

TEST(LogCleanup, RefusedAndMissingDirectoriesFailThePass) {
  TempDir t;
  // The missing folder has an acceptable path and fails with the system's error, while the others
  // are refused for their text. `//./` is another spelling of the root, and any `..` is refused
  // even where the result, here `/etc`, lies below the root.
  const std::pair<std::string, std::string> cases[] = {
      {(t.path() / "missing").string(), "No such file or directory (os error 2)"},
      {"/", "Refusing log directory '/': it must be an absolute path below '/' without '..'"},
      {"//./", "Refusing log directory '//./': it must be an absolute path below '/' without '..'"},
      {"var/log/x",
       "Refusing log directory 'var/log/x': it must be an absolute path below '/' without '..'"},
      {"/var/log/../../etc",
       "Refusing log directory '/var/log/../../etc': it must be an absolute path below '/' without "
       "'..'"},
  };
  for (auto& [dir, msg] : cases) {
    try {
      log_cleanup_pass(dir);
      ADD_FAILURE() << dir;
    } catch (const vavizeduzi::Error& e) {
      EXPECT_EQ(e.text(), msg);
    }
  }
}

// Local wall time in `tz` turned into an instant.
vavizeduzi::Clock::WallTime local(const char* tz, int y, int mo, int d, int h, int mi, int s) {
  ::setenv("TZ", tz, 1);
  ::tzset();
  struct tm tm {};
  // `tm` counts years from 1900 and months from 0, so June 2024 is 124 and 5.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets `mktime` find out from the zone's rules whether summer time applies. A fixed 0 would
  // shift the summer cases by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

TEST(LogCleanup, NextPassAtOneInTheMorningLocalTime) {
  struct Case {
    const char* tz;
    int y, mo, d, h, mi, s;
    std::chrono::nanoseconds want;
  };
  // At exactly 01:00 the answer is a full day, not zero, so a pass that has just run is not
  // repeated at once. Kolkata is five and a half hours ahead of UTC, which shows that the hour is
  // taken in local time.
  const Case cases[] = {
      {"UTC", 2024, 6, 1, 0, 59, 59, 1s},
      {"UTC", 2024, 6, 1, 1, 0, 0, 24h},
      {"UTC", 2024, 6, 1, 23, 0, 0, 2h},
      {"Asia/Kolkata", 2024, 6, 1, 23, 30, 0, 90min},
      // Across daylight-saving changes: the night is 23 or 25 hours long.
      {"Europe/Berlin", 2024, 3, 31, 1, 0, 0, 23h},
      {"Europe/Berlin", 2024, 10, 27, 1, 0, 0, 25h},
      // 01:00 does not exist that night: the pass runs when the clocks jump.
      {"Europe/London", 2024, 3, 31, 0, 30, 0, 30min},
  };
  const char* old = std::getenv("TZ");
  // The value is copied because `setenv` may invalidate the pointer from `getenv`. After that
  // `old` serves only to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    auto now = local(c.tz, c.y, c.mo, c.d, c.h, c.mi, c.s);
    // `local` has left the process in the case's time zone, which the call relies on. EXPECT
    // rather than ASSERT lets a failed case still reach the restoring of `TZ` below.
    EXPECT_EQ(next_cleanup_delay_at(now), c.want) << c.tz << " " << c.h << ":" << c.mi;
  }
  // To the nanosecond.
  auto now = local("UTC", 2024, 6, 1, 0, 59, 59) + 250ms;
  EXPECT_EQ(next_cleanup_delay_at(now), 750ms);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quarlod

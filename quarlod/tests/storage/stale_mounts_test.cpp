// The stale mount clean-up with stand-ins for findmnt, fusermount and umount: a
// hung command is given up within its limit.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarlod/storage/stale_mounts.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/test_util.hpp"

namespace quarlod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-ins for findmnt, fusermount and umount first on the search path.
class StaleMounts : public ::testing::Test {
 protected:
  // Runs the clean-up against shell scripts that take the place of the system's mount tools, so no
  // real mount is needed. The constructor puts the temporary directory in front of the search
  // path, program() writes a script into it, and clean() runs the clean-up with a 200 ms limit and
  // returns its log and duration. Scripts must be written before clean() is called.
  StaleMounts() {
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // The body runs before the members are destroyed, so the search path stops naming dir_ before
  // dir_ goes.
  ~StaleMounts() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // Opening the stream truncates an earlier script of the same name, so a loop can swap the body
  // per case. The temporary stream closes at the end of its statement, before the script can be
  // run.
  void program(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // The clean-up's log lines and how long it took.
  std::pair<std::string, std::chrono::steady_clock::duration> clean(
      const std::string& mount_point) {
    quarloshared::Runtime rt(2);
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(clean_stale_mounts({mount_point}, 200ms));
    const auto took = std::chrono::steady_clock::now() - start;
    return {::testing::internal::GetCapturedStdout(), took};
  }

  testkit::TempDir dir_{"stale-"};
  std::string old_path_;
};

TEST_F(StaleMounts, AHungCommandIsGivenUpWithinItsLimit) {
  const std::string mp = (dir_ / "cluster-storage").string();
  struct Case {
    const char* findmnt;
    const char* hung;
  };
  // The type findmnt prints picks the command that follows: nfs4 leads to umount, fuse.quarlofs to
  // fusermount -u. In the first case findmnt itself hangs.
  const Case cases[] = {
      {"exec sleep 600", "findmnt -n -o FSTYPE --mountpoint "},
      {"echo nfs4", "umount "},
      {"echo fuse.quarlofs", "fusermount -u "},
  };
  // With exec the shell becomes the sleep, so the process that hangs is the started child itself
  // and not a grandchild that could outlive it.
  program("umount", "exec sleep 600");
  program("fusermount", "exec sleep 600");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.findmnt);
    program("findmnt", c.findmnt);
    auto [lines, took] = clean(mp);
    // Wide on purpose: far above the 200 ms limit for a slow machine, far below the 600 s sleep.
    EXPECT_LT(took, 5s);
    EXPECT_THAT(lines, ::testing::HasSubstr(std::string("Gave up on `") + c.hung + mp +
                                            "` after 200 ms; the mount stays as it is\n"));
  }
}

TEST_F(StaleMounts, CommandsThatEndInTimeLogNothing) {
  const std::string mp = (dir_ / "cluster-storage").string();
  const std::string record = (dir_ / "ran").string();
  // The blanks around the type must be trimmed, or nfs would not be recognised.
  program("findmnt", "echo '  nfs  '");
  program("umount", "echo \"umount $*\" >> " + record);
  program("fusermount", "echo \"fusermount $*\" >> " + record);
  auto [lines, took] = clean(mp);
  EXPECT_EQ(lines, "");
  std::ifstream in(record);
  std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole record is compared, so a second command, an extra option or a call to fusermount
  // would fail here.
  EXPECT_EQ(ran, "umount " + mp + "\n");
}

}  // namespace
}  // namespace quarlod

// The atomic whole-file write (content, mode, folders, errors, no temporary left)
// and the descriptor owner that closes once.

#include "vavizeduzi/file_util.hpp"
#include "vavizeduzi/unique_fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/error.hpp"

namespace vavizeduzi {
namespace {

namespace fs = std::filesystem;

// Runs the whole-file write inside a fresh temporary folder and checks two things after each
// scenario: what the target holds, and which names exist in the folder. The write goes through a
// temporary file beside the target that is renamed over it, so a failure must leave the old target
// as it was and no extra name behind. Some tests change process-wide state (umask, working
// directory, file-size limit, signal handler) and put it back before they check results. The
// descriptor owner is tested apart, by asking the system whether a number is still open.
class WriteFileAtomic : public ::testing::Test {
 protected:
  // Lists everything below the folder, sorted because directory iteration has no fixed order.
  // Comparing the full list finds a leftover temporary file whatever its name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_))
      out.push_back(fs::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testkit::TempDir dir_{"atomic-"};
};

TEST_F(WriteFileAtomic, ReplacesContentAndLeavesNoTemporary) {
  auto target = dir_ / "cluster.cfg";
  write_file_atomic(target.string(), "old");
  std::string big(100000, 'x');
  // A zero byte inside the content shows that the length is used and the text is not cut at the
  // first zero, which would leave 5 bytes.
  big[5] = '\0';
  write_file_atomic(target.string(), big);
  EXPECT_EQ(testkit::slurp(target), big);
  write_file_atomic(target.string(), "");
  EXPECT_EQ(testkit::slurp(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"cluster.cfg"});
}

TEST_F(WriteFileAtomic, ModeGivesExactBitsWhateverTheUmaskAndOldFile) {
  auto target = dir_ / "cluster.cfg";
  // With a umask of 0 the default mode shows unmasked as 0666, which also gives the old file wide
  // bits for the next step.
  mode_t old_umask = ::umask(0);
  write_file_atomic(target.string(), "wide");
  EXPECT_EQ(testkit::mode_of(target), 0666u);
  // A stale temporary file with wide bits must not pass them on.
  std::ofstream(target.string() + ".tmp-" + std::to_string(::getpid())) << "stale";
  ::chmod((target.string() + ".tmp-" + std::to_string(::getpid())).c_str(), 0666);
  // Both the old target and the stale temporary file have mode 0666 here, so a result of 0600
  // cannot have been inherited from either.
  write_file_atomic(target.string(), "secret", 0600);
  ::umask(old_umask);
  EXPECT_EQ(testkit::mode_of(target), 0600u);
  EXPECT_EQ(testkit::slurp(target), "secret");
  EXPECT_EQ(names(), std::vector<std::string>{"cluster.cfg"});
}

TEST_F(WriteFileAtomic, CreatesMissingDirectoriesAndWritesRelativeNames) {
  write_file_atomic((dir_ / "hub" / "deep" / "1700000000.cfg").string(), "[hub]\n");
  EXPECT_EQ(testkit::slurp(dir_ / "hub/deep/1700000000.cfg"), "[hub]\n");

  auto cwd = fs::current_path();
  // The working directory belongs to the whole process and is restored before the checks, which
  // use absolute paths.
  fs::current_path(dir_);
  write_file_atomic("plain.cfg", "here");
  write_file_atomic("./sub/../dotted.cfg", "dots");
  write_file_atomic("trailing/.", "dot step");
  fs::current_path(cwd);
  EXPECT_EQ(testkit::slurp(dir_ / "plain.cfg"), "here");
  EXPECT_EQ(testkit::slurp(dir_ / "dotted.cfg"), "dots");
  EXPECT_EQ(testkit::slurp(dir_ / "trailing"), "dot step");
}

TEST_F(WriteFileAtomic, Errors) {
  // None of these paths ends in a usable file name, even when the folder it points to exists. The
  // message repeats the path as given, so for an empty path it ends after the colon and space.
  for (std::string bad :
       std::vector<std::string>{"/", ".", "..", (dir_ / "x" / "..").string(), ""}) {
    SCOPED_TRACE(bad);
    try {
      write_file_atomic(bad, "x");
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "Invalid output path: " + bad);
    }
  }
  // The target is a directory: the rename fails, the directory is untouched and
  // the temporary file is gone.
  fs::create_directory(dir_ / "taken");
  // The unnamed stream is closed at the end of this statement, so "keep" is on disk before the
  // write is tried.
  std::ofstream(dir_ / "taken" / "inner") << "keep";
  try {
    write_file_atomic((dir_ / "taken").string(), "new");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Is a directory (os error 21)");
  }
  EXPECT_EQ(testkit::slurp(dir_ / "taken" / "inner"), "keep");
  EXPECT_EQ(names(), (std::vector<std::string>{"taken", "taken/inner"}));

  // A parent that is a file.
  std::ofstream(dir_ / "file") << "f";
  try {
    write_file_atomic((dir_ / "file" / "x.cfg").string(), "new");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Not a directory (os error 20)");
  }
  EXPECT_EQ(testkit::slurp(dir_ / "file"), "f");
}

TEST_F(WriteFileAtomic, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  auto target = dir_ / "cluster.cfg";
  write_file_atomic(target.string(), "old");
  // A file-size limit stands in for a full disk (root ignores permissions).
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Writing past the limit raises SIGXFSZ, which would end the process by default. When it is
  // ignored, the write fails with an error code instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered, so it can be raised again without privileges. The 8192 bytes
  // written below are twice the limit, so the failure can come after part of the data is out.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Repeated, so that a failed attempt must not get in the way of the next one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(write_file_atomic(target.string(), std::string(8192, 'x'), 0600), Error);
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testkit::slurp(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"cluster.cfg"});
}

}  // namespace
}  // namespace vavizeduzi

namespace {
// F_GETFD fails for a number that is not an open descriptor and changes nothing for one that is.
bool fd_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}
}  // namespace

// Each descriptor is closed once, by its last owner: a moved-from or released owner closes nothing.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    vavizeduzi::UniqueFd first(a);
    vavizeduzi::UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    vavizeduzi::UniqueFd third(b);
    third = std::move(second);  // closes b, takes a
    // Checked straight after the move, because the system hands out freed numbers again and a
    // later open could make b look alive.
    EXPECT_FALSE(fd_open(b));
    EXPECT_TRUE(fd_open(a));
    // Releasing gives up ownership without closing, so the end of the scope leaves a open and the
    // number can be handed to a new owner.
    int kept = third.release();
    EXPECT_EQ(kept, a);
  }
  EXPECT_TRUE(fd_open(a));
  vavizeduzi::UniqueFd last(a);
  last.reset();
  EXPECT_FALSE(fd_open(a));
  EXPECT_FALSE(last);
}

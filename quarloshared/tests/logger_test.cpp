// The daemon logger: before and after its file is set, private files, broken
// outputs, task scopes, whole lines under concurrency, colour and locations.

#include "quarloshared/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

#include "capture.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"

using namespace quarloshared;
using quarloshared::testing::StdoutCapture;
using quarloshared::testing::TempDir;
using testkit::slurp;

// Every test runs in its own process (ctest), so the process-wide log path
// starts unset in each.

TEST(LoggerTest, BeforeConfigureOnlyStdoutWithMainPrefix) {
  // The capture is in place before the first line is logged, since these two lines go nowhere but
  // to stdout while no file is configured.
  StdoutCapture cap;
  logger_log("[x/y:1]: first\nsecond");
  QLOG("value {}", 5);
  // The prefix is put on once per call, not once per line, so "second" stands bare after the
  // embedded newline. The 4 is the distance from the line holding __LINE__ back to the QLOG call;
  // adding or removing a line between them breaks the test.
  EXPECT_EQ(cap.finish(),
            "main [x/y:1]: first\nsecond\n"
            "main [quarloshared/tests/logger_test:" +
                std::to_string(__LINE__ - 4) + "]: value 5\n");
}

TEST(LoggerTest, ConfiguredWritesPlainLinesToFileAndStdout) {
  TempDir tmp;
  // Neither "deep" nor "logs" exists yet, so configuring has to create the whole chain.
  auto dir = tmp.path() / "deep" / "logs";
  StdoutCapture cap;
  // The second argument ends up as the suffix of the file name: 1700000000 gives
  // quarlod.log.1700000000.
  logger_configure(dir.string(), 1700000000);
  logger_log("one");
  // Same start second: the same file is appended to.
  logger_configure(dir.string(), 1700000000);
  logger_log("two");
  // A later start writes a new file and leaves the old one alone.
  logger_configure(dir.string(), 1700000001);
  logger_log("three");
  EXPECT_EQ(cap.finish(), "main one\nmain two\nmain three\n");  // not a terminal: no colour
  // Both lines are here, so configuring again with the same second did not truncate the file.
  EXPECT_EQ(slurp(dir / "quarlod.log.1700000000"), "main one\nmain two\n");
  EXPECT_EQ(slurp(dir / "quarlod.log.1700000001"), "main three\n");
}

TEST(LoggerTest, NewLogFilesAndDirectoriesArePrivate) {
  TempDir tmp;
  // With an empty mask the modes checked below are the ones the logger asked for; a usual mask
  // such as 022 would hide bits it left open. The mask belongs to the whole process, so it is put
  // back afterwards.
  const mode_t old_mask = ::umask(0);
  auto dir = tmp.path() / "var" / "log" / "q1";
  StdoutCapture cap;
  // The trailing slash must not change the resulting path, which is still read as dir /
  // "quarlod.log.7" below.
  logger_configure(dir.string() + "/", 7);
  logger_log("node uuid");
  cap.finish();
  ::umask(old_mask);
  EXPECT_EQ(testkit::mode_of(tmp.path()), 0700u);  // made by the test, kept as it was
  // Parents created on the way are as private as the last directory, not just the leaf.
  EXPECT_EQ(testkit::mode_of(tmp.path() / "var"), 0700u);
  EXPECT_EQ(testkit::mode_of(dir), 0700u);
  EXPECT_EQ(testkit::mode_of(dir / "quarlod.log.7"), 0600u);
  EXPECT_EQ(slurp(dir / "quarlod.log.7"), "main node uuid\n");
}

TEST(LoggerTest, UnwritableLogFileIsReportedOnStdout) {
  TempDir tmp;
  // The inner scope closes the stream, so the file exists with its content before the logger meets
  // it.
  auto blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto dir = blocker / "logs";  // cannot exist below a regular file
  StdoutCapture cap;
  logger_configure(dir.string(), 42);
  logger_log("hello");
  const std::string path = (dir / "quarlod.log.42").string();
  // The order matters: the directory error comes from configuring and has no "main" prefix, then
  // the line itself is printed, and only then the failed write is reported, with the prefix. A
  // failed configure therefore keeps the path, and the line still reaches stdout.
  EXPECT_EQ(cap.finish(), "logger failed to create log directory " + dir.string() +
                              ": Not a directory (os error 20)\n" + "main hello\n" +
                              "main logger failed to write log file " + path +
                              ": Not a directory (os error 20)\n");
}

TEST(LoggerTest, BrokenStdoutIsReportedInTheLogFile) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // the write fails with EPIPE (32 on Linux) instead, and that is the error the logger has to
  // report.
  std::signal(SIGPIPE, SIG_IGN);
  TempDir tmp;
  logger_configure(tmp.path().string(), 7);
  // Text still buffered in stdio has to leave before the descriptor is swapped, or it would be
  // flushed into the broken pipe.
  std::fflush(stdout);
  // This duplicate is the only way back to the real stdout, which the test framework needs for its
  // own results.
  int saved = ::dup(STDOUT_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  logger_log("still kept");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The line is kept in the file and the stdout failure is noted after it, so a broken journal
  // loses nothing here.
  EXPECT_EQ(
      slurp(tmp.path() / "quarlod.log.7"),
      "main still kept\nmain logger failed to write stdout/journal: Broken pipe (os error 32)\n");
}

TEST(LoggerTest, LinesCarryTheScopeOfTheLoggingTask) {
  TempDir tmp;
  logger_configure(tmp.path().string(), 1);
  uint64_t outer_id = 0, inner_id = 0;
  {
    StdoutCapture cap;
    Runtime rt;
    // The ids go in as reference parameters, not captures: captures live in the lambda object,
    // which is gone at the end of this statement, while parameters are held in the coroutine
    // frame. The referenced variables outlive the task because h.get() waits for it.
    auto h = spawn_scoped("http", [](uint64_t& outer, uint64_t& inner) -> asio::awaitable<void> {
      outer = current_task()->id;
      logger_log("outer");
      auto client = spawn_scoped("client", [](uint64_t& inner) -> asio::awaitable<void> {
        inner = current_task()->id;
        co_await sleep_for(std::chrono::milliseconds(1));  // resumed later, maybe on another thread
        logger_log("inner");
      }(inner));
      // A plain spawn does not inherit the scope of the task that starts it, so this line is
      // expected under "main" and not under "http".
      auto bare = spawn([]() -> asio::awaitable<void> {
        logger_log("bare");
        co_return;
      }());
      // Both children are joined before the last line, which also shows that the outer task has
      // its own scope again after being suspended.
      co_await client.join();
      co_await bare.join();
      logger_log("outer again");
    }(outer_id, inner_id));
    h.get();
    logger_log("from main");
    cap.finish();
  }
  std::string file = slurp(tmp.path() / "quarlod.log.1");
  const std::string outer = "http-" + std::to_string(outer_id);
  const std::string inner = "http/client-" + std::to_string(inner_id);
  // Each line is searched for on its own because the client and the bare task may log in either
  // order. With ids 5 and 6 the first two would be "http-5 outer" and "http/client-6 inner": the
  // names are chained, but only the innermost id is shown.
  for (const std::string& line :
       {outer + " outer\n", inner + " inner\n", std::string("main bare\n"),
        outer + " outer again\n", std::string("main from main\n")}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << " in:\n" << file;
  }
  // Outside a task there is no scope to put in front, so the name comes back unchanged.
  EXPECT_EQ(logger_scope("x"), "x");
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  TempDir tmp;
  logger_configure(tmp.path().string(), 3);
  StdoutCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      // Each thread writes a single letter of its own, 'a' for 0 up to 'h' for 7, so a foreign
      // character in a line betrays mixing.
      std::string body(700, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) logger_log(body);
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& out : {cap.finish(), slurp(tmp.path() / "quarlod.log.3")}) {
    std::map<char, int> count;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // 5 is the length of "main ", so a torn or merged line already fails on its size.
      ASSERT_EQ(line.size(), 5u + 700u);
      ASSERT_EQ(line.substr(0, 5), "main ");
      // Starting at position 5, no character may differ from the first letter of the body.
      ASSERT_EQ(line.find_first_not_of(line[5], 5), std::string::npos) << "mixed line";
      ++count[line[5]];
    }
    // With 8 letters seen 100 times each, none of the 800 lines is lost or doubled in either
    // output.
    EXPECT_EQ(count.size(), 8u);
    for (auto& [c, n] : count) EXPECT_EQ(n, 100) << c;
  }
}

// The table fixes the precedence. CLICOLOR_FORCE wins over everything unless it is "0", which
// counts as not set; then NO_COLOR turns colour off even when empty; then CLICOLOR "0" turns it
// off; otherwise the terminal decides.
TEST(LoggerTest, ColourFollowsTerminalConventions) {
  struct Case {
    bool tty;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {true, {}, true},
      {false, {}, false},
      {true, {{"CLICOLOR", "0"}}, false},
      {true, {{"CLICOLOR", "1"}}, true},
      {true, {{"NO_COLOR", ""}}, false},
      {true, {{"NO_COLOR", "1"}, {"CLICOLOR", "1"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}, {"CLICOLOR", "0"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {true, {{"CLICOLOR_FORCE", "0"}}, true},
  };
  // Static storage lets the lambda below read this without a capture, so it stays convertible to a
  // plain function pointer.
  static const std::map<std::string, std::string>* current;
  for (const auto& c : cases) {
    current = &c.env;
    // Like getenv, this returns null for an unset name but an empty string for one set to nothing,
    // a difference the empty NO_COLOR case depends on.
    auto env = [](const char* n) -> const char* {
      auto it = current->find(n);
      return it == current->end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(colour_wanted(c.tty, env), c.want) << c.tty << " " << c.env.size();
  }
}

TEST(LoggerTest, ForcedColourOnlyOnStdout) {
  // The second run of this test, started below with colour forced on.
  if (const char* dir = std::getenv("QUARLO_TEST_LOG_DIR")) {
    logger_configure(dir, 9);
    logger_log("hello");
    return;
  }
  TempDir tmp;
  Runtime rt(1);
  char exe[4096];
  // readlink does not end the text with a null byte, so the path below is built from the returned
  // length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // The filter limits the child to this one test.
  Command c(std::string(exe, static_cast<size_t>(n)),
            {"--gtest_filter=LoggerTest.ForcedColourOnlyOnStdout"});
  // The directory variable also stops the recursion: the child finds it set, logs one line and
  // returns before it could start another process.
  c.env = {{"CLICOLOR_FORCE", "1"}, {"QUARLO_TEST_LOG_DIR", tmp.path().string()}};
  Output o = rt.block_on(run_output(c));
  EXPECT_TRUE(o.status.success()) << o.out << o.err;
  // The child's test framework prints to the same stdout, so the line is searched for and not
  // compared whole. The escape codes enclose the prefix alone.
  EXPECT_NE(o.out.find("\x1b[34mmain\x1b[0m hello\n"), std::string::npos) << o.out;
  EXPECT_EQ(slurp(tmp.path() / "quarlod.log.9"), "main hello\n");
}

TEST(LoggerTest, LocationIsTheSourcePathFromTheCheckoutWithoutItsExtension) {
  // Only the extension of the last path component is dropped; a dot in a directory name, as in
  // "a.b" below, is kept.
  EXPECT_EQ(detail::log_location("quarlod/src/main.cpp", 7), "[quarlod/src/main:7]: ");
  // Paths relative to a build folder, as a build through the compiler cache names them.
  EXPECT_EQ(detail::log_location("../quarlod/src/main.cpp", 7), "[quarlod/src/main:7]: ");
  EXPECT_EQ(detail::log_location("../../quarlod/src/a.b/main.cpp", 7),
            "[quarlod/src/a.b/main:7]: ");
  // Without an extension, the dot of the leading "./" must not be mistaken for the start of one.
  EXPECT_EQ(detail::log_location("./vm/src/qmp", 1), "[vm/src/qmp:1]: ");
}

// The library logger: level names, the line format, and that only ERROR and WARN
// reach standard output.

#include "quarlofs/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace quarlofs;

// Each row gives a name, the level it must parse to, and whether that level is written. "notice"
// is no known name, so it falls back to Info and is not written.
TEST(FsLogger, LevelNamesAreCaseFoldedAndUnknownIsInfo) {
  struct Case {
    const char* name;
    LogLevel level;
    bool written;
  };
  for (const Case& c : std::vector<Case>{{"error", LogLevel::Error, true},
                                         {"WARN", LogLevel::Warn, true},
                                         {"Warn", LogLevel::Warn, true},
                                         {"info", LogLevel::Info, false},
                                         {"debug", LogLevel::Debug, false},
                                         {"Trace", LogLevel::Trace, false},
                                         {"notice", LogLevel::Info, false}}) {
    EXPECT_EQ(log_level_from_name(c.name), c.level) << c.name;
    EXPECT_EQ(fs_log_enabled(c.level), c.written) << c.name;
  }
}

TEST(FsLogger, LineFormatPlainAndColoured) {
  EXPECT_EQ(fs_log_line(LogLevel::Error, "[quarlofs/src/raid_thread:256]: boom", false),
            "main [ERROR] [quarlofs/src/raid_thread:256]: boom\n");
  // Only "main" and the level name are wrapped in colour codes; the brackets and the message stay
  // plain.
  EXPECT_EQ(fs_log_line(LogLevel::Warn, "m", true),
            "\x1b[34mmain\x1b[0m [\x1b[33mWARN\x1b[0m] m\n");
}

TEST(FsLogger, WritesOnlyErrorAndWarnToStdoutWithLocation) {
  char path[] = "/tmp/quarlofs-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered in stdout would otherwise land in the temporary file and break the exact
  // comparison below.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  FS_LOG("warn", "{}: shown {}", "t", 1);
  FS_LOG("trace", "{}: hidden", "t");
  FS_LOG("info", "{}: hidden", "t");
  // Holds the number of the line just below, so the two must stay adjacent. The "warn" call is
  // expected at line - 4, so adding or removing a line between them breaks the test.
  int line = __LINE__ + 1;
  FS_LOG("ERROR", "{}: also shown", "t");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  std::string out = ss.str();
  // Colours depend on the environment; strip them.
  std::string plain;
  // Skips from each escape to its closing 'm', so "\x1b[33mWARN\x1b[0m" becomes "WARN".
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b') {
      while (i < out.size() && out[i] != 'm') ++i;
      continue;
    }
    plain += out[i];
  }
  // Comparing the whole output also proves that the trace and info messages left nothing.
  EXPECT_EQ(plain, "main [WARN] [quarlofs/tests/logger_test:" + std::to_string(line - 4) +
                       "]: t: shown 1\nmain [ERROR] [quarlofs/tests/logger_test:" +
                       std::to_string(line) + "]: t: also shown\n");
}

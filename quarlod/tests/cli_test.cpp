// The daemon's command line: a table of argument lists and what each gives.

#include "quarlod/cli.hpp"

#include <gtest/gtest.h>

namespace quarlod {
namespace {

// Runs the daemon's argument parser over a table, one row per command line. Each row gives the
// expected exit code or, where there is none, the node index and instance the parser must have
// stored.
struct CliCase {
  std::vector<std::string> args;
  std::optional<int> exit;  // nothing: the daemon runs
  std::optional<uint8_t> node_index;
  std::string instance = "quarlod";
};

TEST(DaemonCli, NodeIndexAndInstance) {
  const std::vector<CliCase> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"-n", "255"}, std::nullopt, 255},
      {{"--node", "0", "--instance", "node7"}, std::nullopt, 0, "node7"},
      {{"-j", "-J", ".clusters[].uuid", "-n", "3"}, std::nullopt, 3},
      {{"-n", "256"}, 2, std::nullopt},
      {{"-n", "-1"}, 2, std::nullopt},
      {{"-n", "x"}, 2, std::nullopt},
      {{"-n", "0x10"}, 2, std::nullopt},
      {{"-n"}, 2, std::nullopt},
      {{"--bogus"}, 2, std::nullopt},
      {{"--instance", "bad-name"}, 2, std::nullopt},
      {{"--help"}, 0, std::nullopt},
      {{"-V"}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"quarlod"};
    for (auto& a : c.args) argv.push_back(a.c_str());
    DaemonArgs out;
    testing::internal::CaptureStdout();
    // Both captures end before the first expectation, so a failure message still reaches the real
    // output.
    testing::internal::CaptureStderr();
    auto exit = parse_daemon_args(static_cast<int>(argv.size()), argv.data(), out);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(exit, c.exit);
    // An empty optional never equals 2, so rows that let the daemon run skip this; a refused
    // command line must explain itself on stderr.
    if (exit == 2) {
      EXPECT_FALSE(err.empty());
    }
    // After an exit the parsed values are not compared.
    if (!c.exit) {
      EXPECT_EQ(out.node_index, c.node_index);
      EXPECT_EQ(out.instance, c.instance);
    }
  }
}

}  // namespace
}  // namespace quarlod

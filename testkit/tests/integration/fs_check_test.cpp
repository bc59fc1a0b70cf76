// The file-system model checker, short: a few runs of seeded random file
// operations on a real quarlofuse mount over real test block servers, healthy
// and with one server at a time SIGKILLed and started again, under both
// version numberings of the servers. Every read, every size and the files
// through a fresh mount must match the model.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/shell.hpp"

namespace {

struct CheckCase {
  const char* name;
  const char* args;
};
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.args;
}

class FsCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FsCheck, EveryReadAndSizeMatchesTheModel) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "mounting needs root and /dev/fuse";
  // The program makes its own mount namespace, before it starts any thread.
  const std::string cmd = std::string(QUARLO_BUILD_DIR) +
                          "/testbin/quarlo-fs-check --runs 2 --parallel 2 --ops 300 " +
                          "--shrink-tries 0 " + GetParam().args + " 2>&1";
  int status = -1;
  const std::string out = testkit::command_output(cmd, &status);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  EXPECT_NE(out.find("checker: 2 runs, 0 broken"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FsCheck,
    ::testing::Values(CheckCase{"HealthyCount", "--seed 11 --numbering count"},
                      CheckCase{"HealthyClock", "--seed 21 --numbering clock"},
                      CheckCase{"ChaosCount", "--seed 31 --chaos --numbering count"},
                      CheckCase{"ChaosClock", "--seed 41 --chaos --numbering clock"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace

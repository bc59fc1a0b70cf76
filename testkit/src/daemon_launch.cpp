// The command line and environment of a daemon under test.

#include "testkit/daemon_launch.hpp"

#include <cstdlib>

namespace testkit {

// Builds the argument list and environment for a quarlod under test; the arguments bind a given CA
// file over the system bundle in a private mount namespace, then exec the daemon there.
std::vector<std::string> quarlod_trusting(const std::string& ca_file, const std::string& instance,
                                          const std::string& setup) {
  // Non-empty setup text must end in a newline and keep the positional parameters: shift drops the
  // CA file from $1, then exec turns the shell into quarlod.
  const std::string script = "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt || exit 97\n" +
                             setup + "shift\nexec \"$@\"\n";
  return {"/usr/bin/unshare",
          "-m",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          script,
          "sh",
          ca_file,
          std::string(QUARLO_BUILD_DIR) + "/bin/quarlod",
          "--instance",
          instance};
}

std::vector<std::string> quarlod_env(const std::string& path_first, double time_scale) {
  std::vector<std::string> env{"PATH=" + path_first + ":/usr/sbin:/usr/bin:/sbin:/bin",
                               "QUARLO_TEST_TIME_SCALE=" + std::to_string(time_scale), "NO_COLOR=1",
                               "no_proxy=*"};
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* x = std::getenv(v)) env.push_back(std::string(v) + "=" + x);
  }
  return env;
}

}  // namespace testkit

// Times one hub call made by quarlohubctl (auth login: start, parse, auth file,
// hub call, save) against the same POST made by curl, both against the test hub
// on loopback, and prints the ratio.
//
//   bench_hubctl_call [runs]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "testkit/test_hub.hpp"

namespace {

double time_runs(int n, const std::vector<std::string>& args) {
  bench::SpawnOptions quiet;
  quiet.out = "/dev/null";
  auto start = bench::Clock::now();
  for (int i = 0; i < n; ++i) {
    if (bench::run(args, quiet) != 0) {
      std::fprintf(stderr, "%s failed\n", args[0].c_str());
      std::exit(1);
    }
  }
  return bench::ms_since(start) / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  testkit::TestHub hub;
  hub.script("w_get_access_token",
             testkit::TestHub::ok({{"token", "t"}, {"name", "bench"}, {"uuid", "p1"}}));
  std::string auth = hub.dir() + "/auth.json";
  std::string hubctl = std::string(QUARLO_BUILD_DIR) + "/bin/quarlohubctl";
  std::string body = R"({"_email":"a@b","_passwd":"pw","comment":"c","project_uuid":"-"})";
  double ours = time_runs(
      n, {hubctl, "--auth-file", auth, "auth", "login", hub.http_url(), "a@b", "pw", "c"});
  double peer = time_runs(n, {"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json",
                              "--data", body, hub.http_url() + "w_get_access_token"});
  std::printf(
      "quarlohubctl auth login: %.2f ms/call\ncurl:                    %.2f ms/call\nratio:        "
      "           %.2f\n",
      ours, peer, ours / peer);
  return 0;
}

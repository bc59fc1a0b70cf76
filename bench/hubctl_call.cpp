// Times one hub call made by quarlohubctl (auth login: start, parse, auth file,
// hub call, save) against the same POST made by curl, both against the test hub
// on loopback, and prints the ratio.
//
//   bench_hubctl_call [runs]

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/test_hub.hpp"

extern char** environ;

namespace {

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

double time_runs(int n, const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (run(args) != 0) {
      std::fprintf(stderr, "%s failed\n", args[0].c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  testkit::TestHub hub;
  hub.script("w_get_access_token", testkit::TestHub::ok({{"token", "t"}, {"name", "bench"}, {"uuid", "p1"}}));
  std::string auth = hub.dir() + "/auth.json";
  std::string hubctl = std::string(QUARLO_BUILD_DIR) + "/bin/quarlohubctl";
  std::string body = R"({"_email":"a@b","_passwd":"pw","comment":"c","project_uuid":"-"})";
  double ours = time_runs(n, {hubctl, "--auth-file", auth, "auth", "login", hub.http_url(), "a@b", "pw", "c"});
  double peer = time_runs(n, {"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data", body,
                              hub.http_url() + "w_get_access_token"});
  std::printf("quarlohubctl auth login: %.2f ms/call\ncurl:                    %.2f ms/call\nratio:                   %.2f\n",
              ours, peer, ours / peer);
  return 0;
}

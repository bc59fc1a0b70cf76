#pragma once
// Runs the real quarlohubctl with its own HOME and captures what it prints.

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/test_util.hpp"

extern char** environ;

namespace hubctl_test {

struct Result {
  int status = -1;
  std::string out, err;
};

// How to start one run, beyond its arguments.
struct RunOptions {
  std::vector<std::string> env;          // added to the environment
  bool no_proxy = true;                  // sets no_proxy=* (off to test proxies)
  std::optional<std::string> stdout_to;  // standard output opened on this path
  bool close_stdout = false;
  std::optional<std::string> stdin_from;  // standard input opened on this path
  std::vector<std::string> wrapper;       // a command the program runs under
};

class Home {
 public:
  const std::string& dir() const { return dir_; }
  std::string auth_path() const { return dir_ + "/.quarlod/auth.json"; }

  static std::string program() { return std::string(QUARLO_BUILD_DIR) + "/bin/quarlohubctl"; }

  Result run(const std::vector<std::string>& args) const { return run(args, RunOptions{}); }

  // The command line and environment of one run, as exec takes them; the
  // pointers stay valid while the Launch lives (moving the vectors keeps them).
  struct Launch {
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
  };
  Launch launch(const std::vector<std::string>& args, const RunOptions& o) const {
    Launch l;
    l.args = o.wrapper;
    l.args.push_back(program());
    l.args.insert(l.args.end(), args.begin(), args.end());
    l.env = {"HOME=" + dir_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (o.no_proxy) l.env.push_back("no_proxy=*");
    l.env.insert(l.env.end(), o.env.begin(), o.env.end());
    if (const char* a = getenv("ASAN_OPTIONS")) l.env.push_back(std::string("ASAN_OPTIONS=") + a);
    for (auto& a : l.args) l.argv.push_back(a.data());
    l.argv.push_back(nullptr);
    for (auto& e : l.env) l.envp.push_back(e.data());
    l.envp.push_back(nullptr);
    return l;
  }

  Result run(const std::vector<std::string>& args, const RunOptions& o) const {
    Launch l = launch(args, o);
    std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    std::filesystem::remove(out);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (o.close_stdout) {
      posix_spawn_file_actions_addclose(&fa, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, o.stdout_to ? o.stdout_to->c_str() : out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (o.stdin_from) posix_spawn_file_actions_addopen(&fa, 0, o.stdin_from->c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid;
    Result r;
    if (posix_spawnp(&pid, l.argv[0], &fa, nullptr, l.argv.data(), l.envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // Starts one run with a pseudo-terminal as its standard input, output and
  // error (and controlling terminal); the caller talks through `master` and
  // reaps `pid`.
  struct PtyRun {
    pid_t pid = -1;
    int master = -1;
  };
  PtyRun start_on_pty(const std::vector<std::string>& args, const RunOptions& o) const {
    Launch l = launch(args, o);
    PtyRun r;
    r.pid = forkpty(&r.master, nullptr, nullptr, nullptr);
    if (r.pid == 0) {
      if (chdir(dir_.c_str()) == 0) execvpe(l.argv[0], l.argv.data(), l.envp.data());
      _exit(127);
    }
    return r;
  }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string auth_text() const { return slurp(auth_path()); }
  nlohmann::json auth_json() const { return nlohmann::json::parse(auth_text()); }
  void write_auth(const nlohmann::json& v) const {
    std::filesystem::create_directories(dir_ + "/.quarlod");
    std::ofstream(auth_path()) << v.dump(2);
  }

 private:
  testkit::TempDir tmp_{"quarlohubctl-test-"};
  std::string dir_ = tmp_.string();
};

inline nlohmann::json entry(std::string proj, bool is_default, std::optional<std::string> token,
                            std::string hub = "http://127.0.0.1:1/",
                            nlohmann::json nickname = nullptr) {
  nlohmann::json e = {{"name", "n-" + proj},
                      {"proj_uuid", proj},
                      {"default", is_default},
                      {"hub_url", hub},
                      {"nickname", nickname}};
  if (token) e["token"] = *token;
  return e;
}

}  // namespace hubctl_test

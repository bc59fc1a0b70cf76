#pragma once
// Runs the real quarlohubctl with its own HOME and captures what it prints.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace hubctl_test {

struct Result {
  int status = -1;
  std::string out, err;
};

class Home {
 public:
  Home() {
    std::string t = (std::filesystem::temp_directory_path() / "quarlohubctl-test-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    dir_ = t;
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string auth_path() const { return dir_ + "/.quarlod/auth.json"; }

  Result run(const std::vector<std::string>& args) const {
    std::string prog = std::string(QUARLO_BUILD_DIR) + "/bin/quarlohubctl";
    std::vector<std::string> all{prog};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env{"HOME=" + dir_, "PATH=/usr/bin:/bin", "no_proxy=*"};
    if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out);
    r.err = slurp(err);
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
  std::string dir_;
};

inline nlohmann::json entry(std::string proj, bool is_default, std::optional<std::string> token,
                            std::string hub = "http://127.0.0.1:1/", nlohmann::json nickname = nullptr) {
  nlohmann::json e = {{"name", "n-" + proj}, {"proj_uuid", proj}, {"default", is_default}, {"hub_url", hub}, {"nickname", nickname}};
  if (token) e["token"] = *token;
  return e;
}

}  // namespace hubctl_test

// Starting the scripted test hub in its own folder, and its URLs.

#include "testkit/test_hub.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Runs the hub program as a child process in a fresh temporary folder and talks to it through
// files there. start() reads one line of JSON from the child's stdout to learn its ports and file
// paths, so nothing else works before it returns. Tests then set replies with script(), which
// rewrites the script file, and read back what the hub recorded with requests(). The destructor
// stops the child and deletes the folder.
extern char** environ;

namespace testkit {

std::string TestHub::default_program() {
  return std::string(QUARLO_BUILD_DIR) + "/testbin/quarlo-test-hub";
}

TestHub::TestHub(std::string program) {
  start(program);
}

TestHub::TestHub(OnAddress at, std::string program) : listen_ip_(std::move(at.listen_ip)) {
  start(program);
}

void TestHub::start(const std::string& program_path) {
  std::string program = program_path;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarlo-test-hub-XXXXXX").string();
  // mkdtemp() replaces the trailing XXXXXX in place, so tmpl holds the real folder name
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream(dir_ + "/script.json") << "{}";

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends are close-on-exec; the copy made on descriptor 1 is not, so the child keeps
  // only its stdout.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string dir_arg = dir_;
  std::string listen_arg = listen_ip_;
  char* argv[] = {program.data(),    const_cast<char*>("--dir"),
                  dir_arg.data(),    const_cast<char*>("--listen"),
                  listen_arg.data(), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a child that dies early gives end of file below instead of
  // a read that blocks forever.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot start " + program);
  }
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  // Parsing without exceptions turns an empty or broken line into a non-object, so the branch
  // below can reap the child first.
  auto hello = nlohmann::json::parse(line, nullptr, false);
  if (!hello.is_object()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // The throw leaves a constructor, so the destructor will not run and the folder must go here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("test hub did not start: " + line);
  }
  http_port_ = hello["http_port"];
  https_port_ = hello["https_port"];
  ca_file_ = hello["ca_file"];
  record_file_ = hello["record_file"];
  script_file_ = hello["script_file"];
}

TestHub::~TestHub() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures it no longer writes into the folder being removed.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestHub::http_url() const {
  return "http://" + listen_ip_ + ":" + std::to_string(http_port_) + "/";
}
std::string TestHub::https_url() const {
  return "https://" + listen_ip_ + ":" + std::to_string(https_port_) + "/";
}

void TestHub::script(const std::string& method, nlohmann::json reply) {
  // Replies add up: each call replaces one method's entry and writes out all the others again.
  script_[method] = std::move(reply);
  // Replaced whole so that the hub never reads half a file.
  std::string tmp = script_file_ + ".tmp";
  std::ofstream(tmp) << script_.dump();
  std::filesystem::rename(tmp, script_file_);
}

nlohmann::json TestHub::ok(nlohmann::json members) {
  members["_status"] = "OK";
  return {{"json", std::move(members)}};
}
nlohmann::json TestHub::reply_cluster_cfg() {
  return ok({{"default_web_access",
              {{"allow_http", false},
               {"https_port", 443},
               {"http_client_max", 10},
               {"https_client_max", 10}}},
             {"container_cfg", {{"images_on_shared", false}}}});
}
void TestHub::script_hub_pass(const nlohmann::json& units, bool should_reboot) {
  script("c_get_cluster_cfg", reply_cluster_cfg());
  script("c_get_cluster_units", ok({{"units", units}, {"should_reboot", should_reboot}}));
}
nlohmann::json TestHub::reply_json(nlohmann::json body, int status) {
  return {{"json", std::move(body)}, {"status", status}};
}
nlohmann::json TestHub::reply_status(int status) {
  return {{"status", status}};
}
nlohmann::json TestHub::reply_raw(std::string body) {
  return {{"body", std::move(body)}};
}
nlohmann::json TestHub::reply_hang() {
  return {{"hang", true}};
}
nlohmann::json TestHub::reply_store_chunk() {
  return {{"store_chunk", true}};
}

std::vector<nlohmann::json> TestHub::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_file_);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // The hub may be writing a large record right now: only whole lines count.
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    // With "{}\n{" in the file, the first object is returned and the unfinished second is left for
    // a later call.
    if (end > start) out.push_back(nlohmann::json::parse(all.substr(start, end - start)));
  }
  return out;
}

std::vector<nlohmann::json> TestHub::requests(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r["method"] == method) out.push_back(r);
  }
  return out;
}

void TestHub::clear_requests() {
  // Until a new record file appears, requests() cannot open one and returns an empty list.
  std::filesystem::remove(record_file_);
}

}  // namespace testkit

#pragma once
// Real test block server processes on a loopback address of their own, steered
// through their control files and checked through their request traces, and a
// set of real RAID threads on one operation queue.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarlofs/block_client_thread.hpp"
#include "quarlofs/raid_thread.hpp"
#include "quarlofs/wire_io.hpp"
#include "quarlofs/wire_message_codec.hpp"
#include "testkit/test_util.hpp"

namespace raidtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The RAID tests' wait: 20 s unless said, asked every 5 ms.
inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  return testkit::eventually(f, limit, 5ms);
}

class ServerSet {
 public:
  // With `started` false the servers get fixed ports on the set's address and
  // listen only after restart(): clients can be pointed at them before that.
  explicit ServerSet(std::size_t n, bool started = true) {
    // A loopback address of this set's own, so a restarted server finds its
    // port free of other tests' client sockets.
    std::random_device rd;
    host_ = "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 256) + "." +
            std::to_string(1 + rd() % 250);
    servers_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      servers_[i].dir = root_ / ("s" + std::to_string(i));
      fs::create_directories(servers_[i].dir);
      if (started)
        start(i, host_ + ":0");
      else
        servers_[i].listening = host_ + ":" + std::to_string(20000 + i);
    }
  }
  ~ServerSet() {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      Server& s = servers_[i];
      if (s.pid <= 0) continue;
      ::kill(s.pid, SIGCONT);
      ::kill(s.pid, SIGKILL);
      ::waitpid(s.pid, nullptr, 0);
    }
  }
  ServerSet(const ServerSet&) = delete;
  ServerSet& operator=(const ServerSet&) = delete;

  std::size_t size() const { return servers_.size(); }
  // Server i's data directory (its store, control file and trace).
  const fs::path& dir(std::size_t i) const { return servers_[i].dir; }

  std::vector<quarlofs::BlockServerAddr> addrs() const {
    std::vector<quarlofs::BlockServerAddr> out;
    for (const Server& s : servers_)
      out.push_back({"", {*quarlofs::SocketAddr::parse(s.listening)}});
    return out;
  }

  void kill(std::size_t i) {
    Server& s = servers_[i];
    ASSERT_GT(s.pid, 0);
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    s.pid = -1;
  }
  // Returns once the server has stopped: the signal alone is not waited for.
  void stop(std::size_t i) {
    ::kill(servers_[i].pid, SIGSTOP);
    int status = 0;
    ::waitpid(servers_[i].pid, &status, WUNTRACED);
  }
  void cont(std::size_t i) { ::kill(servers_[i].pid, SIGCONT); }
  // Starts a killed server again on its address, with its stored data.
  void restart(std::size_t i) { start(i, servers_[i].listening); }

  // Replaces every knob of server i. A server looks at its control file at
  // most every 100 ms: the knobs hold for every request sent after the return.
  void control(std::size_t i, const nlohmann::json& knobs) {
    write_control(i, knobs);
    std::this_thread::sleep_for(150ms);
  }
  void control_all(const nlohmann::json& knobs) {
    for (std::size_t i = 0; i < size(); ++i) write_control(i, knobs);
    std::this_thread::sleep_for(150ms);
  }

  std::vector<std::string> trace(std::size_t i) const {
    std::ifstream in(servers_[i].dir / "trace.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::size_t count(std::size_t i, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : trace(i)) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Whether every server was greeted `hellos` times (once per client) within
  // the usual wait.
  bool all_greeted(std::size_t hellos) const {
    for (std::size_t i = 0; i < size(); ++i)
      if (!eventually([&] { return count(i, "Hello") >= hellos; })) return false;
    return true;
  }
  void clear_traces() {
    for (const Server& s : servers_) std::ofstream(s.dir / "trace.log", std::ios::trunc);
  }

 private:
  struct Server {
    fs::path dir;
    pid_t pid = -1;
    std::string listening;
  };

  void write_control(std::size_t i, const nlohmann::json& knobs) {
    fs::path tmp = servers_[i].dir / "control.json.tmp";
    std::ofstream(tmp) << knobs.dump();
    fs::rename(tmp, servers_[i].dir / "control.json");
  }

  void start(std::size_t i, const std::string& listen) {
    Server& s = servers_[i];
    std::string prog = std::string(QUARLO_BUILD_DIR) + "/testbin/vuvizezedaduvaved";
    std::vector<std::string> args = {prog,     "--engine",     "rocksdb",
                                     "--path", s.dir.string(), "--listen",
                                     listen,   "--uuid",       "u" + std::to_string(i)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    ASSERT_EQ(posix_spawn(&s.pid, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char ch;
    std::string line;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    s.listening = line.substr(10);
  }

  testkit::TempDir root_{"quarlofs-raid-"};  // removed after the servers are ended
  std::string host_;
  std::vector<Server> servers_;
};

// One request to server i alone, over a connection of the test's own.
inline quarlofs::WireReply ask_one(const ServerSet& servers, std::size_t i,
                                   quarlofs::WireRequest request) {
  auto c = quarlofs::open_block_connection(servers.addrs()[i].addrs.at(0));
  EXPECT_GE(c.fd, 0) << c.error;
  if (c.fd < 0) return quarlofs::rep::RetryableError{c.error};
  EXPECT_TRUE(std::holds_alternative<quarlofs::rep::HelloOk>(
      quarlofs::wire_round_trip(c.fd, "test", quarlofs::req::Hello{"test", "", 7})));
  quarlofs::WireReply r = quarlofs::wire_round_trip(c.fd, "test", std::move(request));
  (void)quarlofs::wire_send_request(c.fd, quarlofs::req::Quit{});
  ::close(c.fd);
  return r;
}

// The field states server i holds for `inode` (only `field` when given).
inline quarlofs::FieldStateMap field_states(const ServerSet& servers, std::size_t i, uint64_t inode,
                                            std::optional<std::string> field = std::nullopt) {
  auto r = ask_one(servers, i, quarlofs::req::InodeFieldVersions{inode, std::move(field)});
  if (auto* ok = std::get_if<quarlofs::rep::InodeFieldVersionsOk>(&r)) return std::move(ok->fields);
  ADD_FAILURE() << quarlofs::debug_string(r);
  return {};
}

// `threads` RAID threads on one queue, as the file-system API starts them.
class RaidSet {
 public:
  RaidSet(const ServerSet& servers, std::size_t threads, quarlofs::RaidThreadOptions options = {}) {
    auto [tx, rx] = vavizeduzi::channel<quarlofs::RaidOp>();
    queue_ = std::move(tx);
    auto shared = std::make_shared<quarlofs::RaidOpQueue>();
    shared->rx = std::move(rx);
    servers_ = shared->servers;
    for (std::size_t t = 0; t < threads; ++t)
      configs_.push_back(quarlofs::spawn_raid_thread("T-r" + std::to_string(t), 0, 7, t,
                                                     servers.addrs(), shared, options));
    // Every block client has greeted its server before the first operation.
    for (std::size_t i = 0; i < servers.size(); ++i)
      EXPECT_TRUE(eventually([&] { return servers.count(i, "Hello") >= threads; }));
    std::this_thread::sleep_for(50ms);  // the clients mark themselves connected after the greeting
  }
  ~RaidSet() { quit(); }

  // What the threads share about the servers (lagging marks, queued changes).
  quarlofs::SharedServers& shared() const { return *servers_; }

  // Ends every thread; their answers.
  std::vector<quarlofs::raid_reply::QuitOk> quit() {
    std::vector<quarlofs::raid_reply::QuitOk> out;
    if (quit_) return out;
    quit_ = true;
    for (std::size_t t = 0; t < configs_.size(); ++t) {
      auto r = quarlofs::raid_request(queue_, quarlofs::raid_op::Quit{});
      auto* q = std::get_if<quarlofs::raid_reply::QuitOk>(&r);
      EXPECT_NE(q, nullptr);
      if (q) out.push_back(*q);
    }
    for (auto& c : configs_) EXPECT_TRUE(c->wait_exited(20s));
    return out;
  }

  quarlofs::RaidReply call(quarlofs::RaidOpBody op) {
    return quarlofs::raid_request(queue_, std::move(op));
  }

  template <class T>
  T expect(quarlofs::RaidOpBody op) {
    quarlofs::RaidReply r = call(std::move(op));
    const T* v = std::get_if<T>(&r);
    EXPECT_NE(v, nullptr) << "got " << quarlofs::debug_string(r);
    return v ? *v : T{};
  }

 private:
  vavizeduzi::Sender<quarlofs::RaidOp> queue_;
  std::vector<std::shared_ptr<quarlofs::RaidThreadConfig>> configs_;
  std::shared_ptr<quarlofs::SharedServers> servers_;
  bool quit_ = false;
};

}  // namespace raidtest

#pragma once
// A mount test that is still running at its limit explains itself before the
// test runner's own limit kills it without a word: the user-space stacks of
// the test process and of every process it started (quarlofuse, the block
// servers, the tools), and the kernel stacks of every task on the machine in
// uninterruptible sleep, where a FUSE request nobody answers shows. Then the
// test fails and the processes it started are killed, which also ends any
// FUSE wait on their mounts.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hangwatch {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  std::string comm;
};

// The fields of /proc/.../stat after the command name, which may hold spaces.
inline bool read_stat(const std::string& path, ProcStat& out) {
  const std::string s = testkit::slurp(path);
  const auto open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > s.size()) return false;
  out.comm = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 2));
  rest >> out.state >> out.ppid;
  return true;
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(std::stoi(n));
  }
  return out;
}

// Every process below `root`, parents before their children.
inline std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t p : all_pids()) {
    ProcStat st;
    if (read_stat("/proc/" + std::to_string(p) + "/stat", st)) children[st.ppid].push_back(p);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

inline std::string cmdline(pid_t pid) {
  std::string c = testkit::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

inline std::string shell_output(const std::string& cmd) {
  int status = -1;
  std::string out = testkit::command_output(cmd, &status);
  return out.empty() && status == -1 ? "(could not run " + cmd + ")\n" : out;
}

// gdb's backtraces of every thread of `pids`, taken side by side and each
// bounded: gdb waits for ever on a thread stuck in the kernel. A process that
// gdb left stopped when it was killed is continued.
inline std::string user_stacks(const std::vector<pid_t>& pids) {
  std::string list;
  for (pid_t p : pids) list += " " + std::to_string(p);
  const std::string script =
      "d=$(mktemp -d) || exit 1\n"
      "for p in" +
      list +
      "; do\n"
      "  (timeout -s KILL 35 gdb -nx -batch -ex 'set pagination off' -ex 'thread apply all bt' -p "
      "$p"
      " >\"$d/$p\" 2>&1; kill -CONT $p 2>/dev/null) &\n"
      "done\n"
      "wait\n"
      "for p in" +
      list +
      "; do\n"
      "  echo \"---- gdb of $p: $(tr '\\0' ' ' </proc/$p/cmdline 2>/dev/null)\"\n"
      "  grep -v -e '^\\[New LWP' -e '^\\[Thread debugging' -e '^Using host libthread_db' "
      "\"$d/$p\"\n"
      "done\n"
      "rm -rf \"$d\"\n";
  return shell_output("{\n" + script + "} 2>&1");
}

// Every task of the machine in uninterruptible sleep, with its kernel stack
// and mount namespace (a FUSE mount copied into another test's namespace
// shows as a different namespace than the mount's owner).
inline std::string blocked_tasks() {
  std::string out;
  for (pid_t p : all_pids()) {
    const std::string dir = "/proc/" + std::to_string(p);
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(dir + "/task", ec)) {
      ProcStat st;
      if (!read_stat(t.path().string() + "/stat", st) || st.state != 'D') continue;
      std::error_code lec;
      const auto ns = std::filesystem::read_symlink(dir + "/ns/mnt", lec);
      out += "---- task " + std::to_string(p) + "/" + t.path().filename().string() + " (" +
             st.comm + ") state D, " + ns.string() + ": " + cmdline(p) + "\n";
      out += testkit::slurp(t.path().string() + "/stack");
    }
  }
  return out.empty() ? "(none)\n" : out;
}

inline std::string fuse_mounts() {
  std::string out;
  std::istringstream in(testkit::slurp("/proc/self/mountinfo"));
  for (std::string l; std::getline(in, l);)
    if (l.find(" - fuse") != std::string::npos) out += l + "\n";
  return out.empty() ? "(none)\n" : out;
}

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : what_(std::move(what)), limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, limit_, [&] { return done_; })) return;
    lk.unlock();
    report();
    // The test either ends now that its processes are gone, or is ended here.
    lk.lock();
    if (cv_.wait_for(lk, std::chrono::seconds(30), [&] { return done_; })) return;
    std::fprintf(stderr,
                 "%s is still stuck after its processes were killed: ending the test program\n",
                 what_.c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }

  void report() {
    const pid_t self = ::getpid();
    const std::vector<pid_t> below = descendants(self);
    std::string text =
        "==== " + what_ + " did not end within " + std::to_string(limit_.count()) + " s\n";
    text += "==== processes of the test:\n";
    for (pid_t p : std::vector<pid_t>{self}) text += std::to_string(p) + " " + cmdline(p) + "\n";
    for (pid_t p : below) {
      ProcStat st;
      read_stat("/proc/" + std::to_string(p) + "/stat", st);
      text += std::to_string(p) + " [" + st.state + "] " + cmdline(p) + "\n";
    }
    text += "==== FUSE mounts in the test's view:\n" + fuse_mounts();
    text += "==== tasks in uninterruptible sleep (kernel stacks):\n" + blocked_tasks();
    std::vector<pid_t> traced{self};
    traced.insert(traced.end(), below.begin(), below.end());
    text += "==== user stacks:\n" + user_stacks(traced);
    // Taken again after the user stacks: a task that stayed in D all along is the one that hangs.
    text += "==== tasks in uninterruptible sleep, again:\n" + blocked_tasks();
    std::fprintf(stderr, "%s==== end of the hang report\n", text.c_str());
    std::fflush(stderr);
    ADD_FAILURE() << what_ << " did not end within " << limit_.count()
                  << " s: see the hang report above";
    for (pid_t p : below) {
      ::kill(p, SIGCONT);
      ::kill(p, SIGKILL);
    }
  }

  const std::string what_;
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace hangwatch

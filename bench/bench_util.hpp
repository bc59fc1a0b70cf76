#pragma once
// What the benchmarks share: medians, processor times, and child processes
// that are ended with their owner, on every way out. Scratch folders, shell
// commands and files read whole come from the test kit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// The median of `v` (the upper middle one of an even count); 0 when empty.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor times in milliseconds, user and system together: on a busy
// machine wall time also counts the time other programs had the processor.
inline double ms_of(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}
inline double rusage_ms(const rusage& ru) {
  return ms_of(ru.ru_utime) + ms_of(ru.ru_stime);
}
inline double clock_ms(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
inline double thread_cpu_ms() {
  return clock_ms(CLOCK_THREAD_CPUTIME_ID);
}
inline double process_cpu_ms() {
  return clock_ms(CLOCK_PROCESS_CPUTIME_ID);
}
// The children waited for so far.
inline double children_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return rusage_ms(ru);
}
// Another process's, every thread counted; -1 once it is gone.
inline double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: the state is field 3; utime and stime are fields 14 and 15.
  for (int f = 3; f <= 15 && rest >> field; ++f) {
    if (f >= 14) ticks += std::stod(field);
  }
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How a child is started.
struct SpawnOptions {
  std::vector<std::string> env;  // this process's environment when empty
  std::string out;               // standard output goes to this file (created afresh) when set
  bool err_too = false;          // standard error goes there too
  bool null_in = false;          // standard input from /dev/null
  int stop_signal = SIGKILL;  // what ends it when its owner does (nginx ends gracefully on SIGQUIT)
};

// A child process that is ended and reaped when its owner ends, whichever way
// the benchmark leaves.
class Child {
 public:
  Child() = default;
  // Starts `args`, the program searched on PATH; check with `bool` whether it did.
  Child(std::vector<std::string> args, SpawnOptions o = {}) : stop_signal_(o.stop_signal) {
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : o.env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (o.null_in) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!o.out.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o.err_too) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), o.env.empty() ? environ : ev.data()) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), stop_signal_(o.stop_signal_) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      end();
      pid_ = std::exchange(o.pid_, -1);
      stop_signal_ = o.stop_signal_;
    }
    return *this;
  }
  ~Child() { end(); }

  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends `sig` (the stop signal by default) and reaps it; returns its wait status.
  int end(int sig = 0) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig ? sig : stop_signal_);
    return wait();
  }
  // Waits for it to end of itself; returns its wait status.
  int wait() {
    int ws = -1;
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &ws, 0);
    return ws;
  }
  // Waits up to `limit` for it to end of itself, then ends it.
  void wait_or_end(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (pid_ > 0 && Clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    end(SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  int stop_signal_ = SIGKILL;
};

// Runs `args` to its end; its exit status, or -1 when it could not start or was killed.
inline int run(std::vector<std::string> args, SpawnOptions o = {}) {
  Child c(std::move(args), std::move(o));
  if (!c) return -1;
  int ws = c.wait();
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace bench

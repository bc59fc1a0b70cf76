// The quarlofuse model checker: its test block servers and mount, the seeded file
// operations compared with the model, and the server killer.

#include "testkit/fs_check.hpp"

#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runner's descriptor arrays spell out a -1 for each file. Raising this without extending those
// initializers leaves the new entries at 0, which is a valid descriptor that close_all() would
// close.
constexpr int kFiles = 3;
constexpr uint64_t kMaxSize = 4u << 20;  // files stay below this
// Must stay below kMaxSize: fs_check_ops() moves a write that would run over the limit back to
// kMaxSize - len, which may not wrap below zero.
constexpr uint64_t kMaxWrite = 300u << 10;
constexpr auto kOpLimit = 120s;  // an op taking longer counts as hung

// Advances the caller's counter `x` and returns it mixed, so repeated calls on one variable give a
// reproducible stream that depends on nothing but the starting value.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The bytes a write of seed `data` puts down: distinct per write, so old
// data showing through is seen.
std::vector<uint8_t> bytes_of(uint64_t data, uint64_t len) {
  std::vector<uint8_t> out(len);
  uint64_t x = data;
  // Fills eight bytes per step and clips the last one: for len 20 the steps start at 0, 8 and 16,
  // and the last copies only 4 bytes. A len of 0 yields an empty vector.
  for (uint64_t i = 0; i < len; i += 8) {
    uint64_t v = splitmix(x);
    std::memcpy(out.data() + i, &v, std::min<uint64_t>(8, len - i));
  }
  return out;
}

struct Rng {
  std::mt19937_64 r;
  explicit Rng(uint64_t seed) : r(seed) {}
  // Returns a value in [0, n). An n of 0 gives 0 instead of dividing by zero, which length() in
  // fs_check_ops() relies on when a file has no room left.
  uint64_t below(uint64_t n) { return n ? r() % n : 0; }
  // Both ends are included, so between(1, 200) can return 1 as well as 200.
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned pct) { return below(100) < pct; }
};

std::string error_text(int e) {
  // strerrorname_np returns null for a number it does not know, and that must not reach the
  // formatter as a string.
  return fmt::format("{} ({})", strerrorname_np(e) ? strerrorname_np(e) : "?", std::strerror(e));
}

// The first offset where `want` and `got` differ, described.
std::string difference(uint64_t base, const std::vector<uint8_t>& want,
                       const std::vector<uint8_t>& got) {
  std::string out = fmt::format("expected {} bytes, got {}", want.size(), got.size());
  const std::size_t n = std::min(want.size(), got.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (want[i] == got[i]) continue;
    // Measures only the first run of differing bytes, up to the next equal one. With base 100,
    // want 1 2 3 and got 1 0 0, the report names offset 101, 2 bytes, read as zeros.
    std::size_t end = i;
    while (end < n && want[end] != got[end]) ++end;
    bool zeros = true;
    for (std::size_t k = i; k < end; ++k) zeros = zeros && got[k] == 0;
    return out + fmt::format(
                     "; first difference at file offset {} (expected {:#04x}, got {:#04x}; {} "
                     "bytes differ "
                     "from there{})",
                     base + i, want[i], got[i], end - i, zeros ? ", read as zeros" : "");
  }
  return out + (want.size() == got.size() ? "" : "; the common part matches");
}

// ---- processes ----

pid_t spawn(const std::vector<std::string>& args, const std::string& log, int stdout_fd = -1) {
  std::vector<char*> argv;
  // argv needs writable, null-terminated char pointers, so the strings are copied here. The copy
  // has to live until posix_spawnp has returned.
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they were added: stderr is opened on the log first, so the later
  // dup2 can send stdout to the same place when no stdout_fd was given.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The dup2 also clears close-on-exec on the copy, so a pipe end made with O_CLOEXEC still
  // reaches the child as its stdout.
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until the child has ended and returns the raw wait status, to be read with WIFEXITED and
// its relatives. A signal that interrupts the wait just starts it again.
int wait_exit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// Owns the block server processes of one run. Each has a directory, a uuid made from its index and
// an address, and all three stay the same over kill() and restart(), so a restarted server comes
// back on its old data where the mount expects it.
class Servers {
 public:
  Servers(const FsCheckOptions& o, const fs::path& root) : o_(o) {
    std::random_device rd;  // an address of this run's own: its ports stay its own across restarts
    host_ = fmt::format("127.{}.{}.{}", 1 + rd() % 250, rd() % 256, 1 + rd() % 250);
    s_.resize(o.servers);
    for (std::size_t i = 0; i < s_.size(); ++i) {
      s_[i].dir = root / fmt::format("s{}", i);
      fs::create_directories(s_[i].dir);
      std::ofstream(s_[i].dir / "control.json") << R"({"trace": false})";
      // Port 0 lets the kernel pick a free port. start() learns the real one from the server's
      // output and keeps it in `listening` for addrs() and restart().
      if (!start(i, host_ + ":0"))
        throw std::runtime_error(fmt::format("block server {} did not start", i));
    }
  }
  ~Servers() {
    for (auto& s : s_)
      if (s.pid > 0) {
        ::kill(s.pid, SIGKILL);
        wait_exit(s.pid);
      }
  }
  std::size_t size() const { return s_.size(); }
  std::vector<std::string> addrs() const {
    std::vector<std::string> out;
    for (const auto& s : s_) out.push_back(s.listening);
    return out;
  }
  // Ends the server with SIGKILL, so it gets no chance to shut down in order, and reaps it. Server
  // i must be running: with a pid of -1 the signal would go to every process the caller may
  // signal.
  void kill(std::size_t i) {
    ::kill(s_[i].pid, SIGKILL);
    wait_exit(s_[i].pid);
    s_[i].pid = -1;
  }
  // Tries the server's earlier address up to 50 times with 100 ms between tries, about 5 s of
  // waiting in all, then gives up and leaves the server down.
  bool restart(std::size_t i) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (start(i, s_[i].listening)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  struct Server {
    fs::path dir;
    pid_t pid = -1;
    std::string listening;
  };

  // Starts server i and returns once it has printed its listening line, so true means its address
  // is known. On false no process is left behind and pid is -1.
  bool start(std::size_t i, const std::string& listen) {
    Server& s = s_[i];
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    s.pid = spawn({o_.build_dir + "/testbin/vuvizezedaduvaved", "--engine", "rocksdb", "--path",
                   s.dir.string(), "--listen", listen, "--uuid", fmt::format("u{}", i),
                   "--version-numbering", o_.numbering},
                  (s.dir / "stderr.log").string(), out[1]);
    ::close(out[1]);
    // The parent has closed its own write end by now. If the child dies before it prints a
    // newline, read() therefore sees the end of the pipe instead of blocking forever.
    std::string line;
    char ch;
    while (s.pid > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) {
      if (s.pid > 0) {
        ::kill(s.pid, SIGKILL);
        wait_exit(s.pid);
      }
      s.pid = -1;
      return false;
    }
    // The prefix "listening " is 10 characters long; what follows is the address, including the
    // port that was chosen.
    s.listening = line.substr(10);
    return true;
  }

  const FsCheckOptions& o_;
  std::string host_;
  std::vector<Server> s_;
};

// Looks for the path with a space on both sides, so that a mount on /x/mnt2 does not count as one
// on /x/mnt.
bool mounted(const std::string& dir) {
  std::ifstream m("/proc/mounts");
  for (std::string l; std::getline(m, l);)
    if (l.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

// One running quarlofuse and its mount point. The thread that owns the object starts, unmounts and
// reaps the program; abort() is the one call meant for another thread.
class Mount {
 public:
  Mount(const FsCheckOptions& o, const fs::path& dir, const std::vector<std::string>& servers)
      : dir_(dir.string()), log_(dir.string() + ".log") {
    fs::create_directories(dir);
    std::vector<std::string> args = {o.build_dir + "/bin/quarlofuse", "-t", "4"};
    for (const auto& a : servers) {
      args.push_back("-b");
      args.push_back("@" + a);
    }
    args.push_back(dir_);
    pid_ = spawn(args, log_);
    // Polls every 10 ms for up to 30 s. The waitpid in the loop notices a program that exits
    // early, so that case is reported without waiting out the time.
    const auto until = Clock::now() + 30s;
    while (pid_ > 0 && !mounted(dir_) && Clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (pid_ < 0 || !mounted(dir_)) {
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // A constructor that throws does not get its destructor run, so the process and the
      // directory are cleaned up here. The log has been read before that.
      kill();
      throw std::runtime_error("quarlofuse did not mount: " + text.substr(0, 2000));
    }
  }
  ~Mount() { kill(); }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Unmounts and waits for the program; "" or what went wrong.
  std::string unmount() {
    // A child another run's thread is starting holds a copy of this process's
    // descriptors until it execs: the mount can be busy for that moment.
    for (int attempt = 0;; ++attempt) {
      pid_t u = spawn({"fusermount3", "-u", dir_}, log_);
      int st = u > 0 ? wait_exit(u) : -1;
      if (u > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) break;
      if (attempt == 20) {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.size() > 1500) text = text.substr(text.size() - 1500);
        return "fusermount3 -u failed 20 times in 5 s; the program's log ends: " + text;
      }
      std::this_thread::sleep_for(250ms);
    }
    // fusermount3 returning does not mean the program has ended, so its exit is awaited separately
    // and must have status 0. On a timeout pid_ stays set, and the destructor's kill() still ends
    // the process.
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      int s = 0;
      if (::waitpid(pid_, &s, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(s) && WEXITSTATUS(s) == 0
                   ? ""
                   : fmt::format("quarlofuse ended with status {:#x}", s);
      }
      std::this_thread::sleep_for(20ms);
    }
    return "quarlofuse did not end within 60 s of its unmount";
  }
  // What became of the program, when it ended by itself.
  std::string ended() {
    // WNOHANG keeps this from blocking while the program is still running. Once it has been
    // reaped, pid_ becomes -1 so that kill() neither signals nor waits for a pid that is no longer
    // ours.
    int s = 0;
    if (pid_ > 0 && ::waitpid(pid_, &s, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFSIGNALED(s) ? fmt::format("quarlofuse died of signal {}", WTERMSIG(s))
                            : fmt::format("quarlofuse exited with {}", WEXITSTATUS(s));
    }
    return "";
  }
  // From another thread: ends the program and its mount, leaving the reaping to kill().
  void abort() {
    // Loaded once, so the test and the signal use the same value even if the owning thread changes
    // pid_ in between.
    const pid_t p = pid_;
    if (p > 0) ::kill(p, SIGKILL);
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Can be called again, and after unmount(): with pid_ at -1 only the detach and the rmdir are
  // tried, and their failures are ignored.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_);
      pid_ = -1;
    }
    ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }

 private:
  std::string dir_, log_;
  // Atomic because the watchdog thread reads it in abort() while the owning thread may be
  // resetting it.
  std::atomic<pid_t> pid_{-1};
};

// Kills one server at a time, at times and for lengths drawn from its seed.
class Chaos {
 public:
  Chaos(Servers& s, uint64_t seed) : s_(s), rng_(seed) {
    t_ = std::thread([this] { loop(); });
  }
  ~Chaos() { stop(); }
  // Ends the loop with every server running again.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The joinable test lets stop() be called by hand and then once more by the destructor.
    if (t_.joinable()) t_.join();
  }
  std::size_t kills() const { return kills_; }
  // A plain string written by the loop thread, so read it only after stop() has joined that
  // thread.
  const std::string& error() const { return error_; }

 private:
  // Sleeps for `secs` but wakes at once on stop(). True means the whole time passed, false that
  // the loop has been told to end.
  bool pause(double secs) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, std::chrono::duration<double>(secs), [&] { return stop_; });
  }
  void loop() {
    for (;;) {
      // Uptime runs from 1.5 to 4.5 s and downtime from 0.5 to 3.0 s, in steps of 1 ms. All three
      // values are drawn before any waiting, so the plan depends only on the seed and the number
      // of servers.
      const double up = 1.5 + static_cast<double>(rng_.below(3001)) / 1000;
      const std::size_t victim = rng_.below(s_.size());
      const double down = 0.5 + static_cast<double>(rng_.below(2501)) / 1000;
      if (!pause(up)) return;
      s_.kill(victim);
      ++kills_;
      // The result is ignored on purpose: a stop() during the downtime cuts it short, but the
      // victim must still be restarted before the loop may end.
      pause(down);
      if (!s_.restart(victim)) {
        error_ = fmt::format("block server {} did not start again", victim);
        // Ending the loop here also keeps a server that is down from being picked again, as
        // Servers::kill() needs a running one.
        return;
      }
    }
  }

  Servers& s_;
  Rng rng_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<std::size_t> kills_{0};
  std::string error_;
  // Declared last and started in the constructor's body, so the members that loop() uses already
  // exist when the thread begins.
  std::thread t_;
};

// A SIGBUS while a mapping is read (the file shorter than mapped, or its
// read failing) returns to the read's check instead of ending the process.
thread_local sigjmp_buf* t_bus_jump = nullptr;

// Without a jump target the fault is not from mapped_copy(): the default action is put back and
// the signal raised again, so the process ends as it would have without this handler.
void on_bus(int sig) {
  if (t_bus_jump) siglongjmp(*t_bus_jump, 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The handler is process-wide, so one installation serves all runs. The jump target is per thread,
// which lets runs in several threads read mappings at the same time.
void install_bus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_bus;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

// Copies [off, off + len) of a read-only shared map of `size` bytes of `fd`;
// false on a SIGBUS.
bool mapped_copy(int fd, uint64_t size, uint64_t off, uint64_t len, std::vector<uint8_t>& out,
                 std::string& err) {
  // Maps the file from offset 0 because mmap wants page-aligned offsets, while `off` can be any
  // byte. `size` must not be 0, which mmap rejects, and off + len must not exceed it.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    err = "mmap failed: " + error_text(errno);
    return false;
  }
  sigjmp_buf jump;
  bool ok = true;
  // The buffer is allocated before the jump point, so a siglongjmp out of the memcpy skips no
  // destructor and leaks nothing.
  out.assign(len, 0);
  // The 1 saves the signal mask. SIGBUS is blocked while its handler runs, and jumping out without
  // restoring the mask would leave it blocked for the next fault.
  if (sigsetjmp(jump, 1) == 0) {
    t_bus_jump = &jump;
    std::memcpy(out.data(), static_cast<const uint8_t*>(p) + off, len);
  } else {
    ok = false;
    err = "SIGBUS reading the mapping";
  }
  t_bus_jump = nullptr;
  ::munmap(p, size);
  return ok;
}

// One run's files, descriptors and model.
class Runner {
 public:
  explicit Runner(const std::string& dir) : dir_(dir) {
    for (int f = 0; f < kFiles; ++f) path_[f] = fmt::format("{}/f{}", dir, f);
  }
  // Every file made empty before the first op: the final comparison reads them all.
  std::string create() {
    for (int f = 0; f < kFiles; ++f) {
      // O_EXCL makes a file that already exists an error, since the model starts every file as
      // empty.
      int fd = ::open(path_[f].c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return fmt::format("creating f{} failed: {}", f, error_text(errno));
      if (::close(fd) != 0)
        return fmt::format("closing the new f{} failed: {}", f, error_text(errno));
    }
    return "";
  }
  ~Runner() { close_all(); }

  // Closes whatever is open but leaves the models alone, so compare_all() can still use them after
  // the mount is gone.
  void close_all() {
    for (int f = 0; f < kFiles; ++f) {
      for (int& fd : fd_[f])
        if (fd >= 0) {
          ::close(fd);
          fd = -1;
        }
      if (append_fd_[f] >= 0) ::close(append_fd_[f]);
      append_fd_[f] = -1;
    }
  }

  const std::vector<uint8_t>& model(int f) const { return model_[f]; }

  // "" when the op matched the model, else what differed.
  std::string apply(const FsOp& op) {
    using K = FsOp::Kind;
    const int f = op.file;
    std::vector<uint8_t>& m = model_[f];
    std::string err;
    int fd = -1;
    // Puts the descriptor of the op's slot in `fd`, opening it if it is closed. Ops therefore work
    // in any order and any subset, as shrinking requires. Non-zero flags force a new open, since
    // O_TRUNC has no effect on a descriptor that is already there.
    auto need = [&](int flags = 0) {
      if (flags) {
        if (fd_[f][op.slot] >= 0) ::close(fd_[f][op.slot]);
        fd_[f][op.slot] = -1;
      }
      if (fd_[f][op.slot] < 0) {
        fd_[f][op.slot] = ::open(path_[f].c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0644);
        if (fd_[f][op.slot] < 0) err = "open failed: " + error_text(errno);
      }
      fd = fd_[f][op.slot];
      return fd >= 0;
    };
    // Compares the size seen through `fd` with the model's and leaves the difference in `err`.
    // need() must have succeeded first.
    auto size_check = [&](const char* when) -> bool {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        err = std::string("fstat ") + when + " failed: " + error_text(errno);
        return false;
      }
      if (static_cast<uint64_t>(st.st_size) != m.size()) {
        err = fmt::format("fstat {}: size expected {}, got {}", when, m.size(), st.st_size);
        return false;
      }
      return true;
    };
    // Applies a write to the model. A gap before it becomes zeros, as in a file with a hole: with
    // 100 bytes in the model, 10 bytes at 150 make it 160 long with 100 to 149 zero.
    auto put = [&](uint64_t at, const std::vector<uint8_t>& b) {
      if (m.size() < at + b.size()) m.resize(at + b.size(), 0);
      std::copy(b.begin(), b.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // Repeats after short writes until all bytes are down. With `append` the kernel chooses the
    // position, so `at` then only tells the model where the bytes belong.
    auto write_at = [&](int wfd, uint64_t at, bool append) -> bool {
      const std::vector<uint8_t> b = bytes_of(op.data, op.len);
      std::size_t done = 0;
      while (done < b.size()) {
        ssize_t n =
            append ? ::write(wfd, b.data() + done, b.size() - done)
                   : ::pwrite(wfd, b.data() + done, b.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = fmt::format("{} of {} bytes failed after {}: {}", append ? "write" : "pwrite",
                            b.size(), done, n < 0 ? error_text(errno) : "wrote nothing");
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      // The model changes only after the whole write succeeded. After a partial one it no longer
      // describes the file, which is acceptable because a run stops at its first failed op.
      put(at, b);
      return true;
    };
    switch (op.kind) {
      case K::Write:
        if (!need() || !write_at(fd, op.off, false)) return err;
        size_check("after the write");
        return err;
      case K::AppendFlag: {
        // The slot's descriptor is needed although the data goes through append_fd_: the size
        // check afterwards looks through it, so an append made on one descriptor must show on
        // another.
        if (!need()) return err;
        if (append_fd_[f] < 0) {
          append_fd_[f] = ::open(path_[f].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          if (append_fd_[f] < 0) return "open with O_APPEND failed: " + error_text(errno);
        }
        if (!write_at(append_fd_[f], m.size(), true)) return err;
        size_check("after the append");
        return err;
      }
      case K::AppendAt:
        // The size check comes first because the write goes to the model's size, which stands for
        // the fstat size only once the two have been found equal.
        if (!need() || !size_check("before the append")) return err;
        if (!write_at(fd, m.size(), false)) return err;
        size_check("after the append");
        return err;
      case K::Ftruncate:
        if (!need()) return err;
        if (::ftruncate(fd, static_cast<off_t>(op.off)) != 0)
          return "ftruncate failed: " + error_text(errno);
        m.resize(op.off, 0);
        size_check("after the ftruncate");
        return err;
      case K::Truncate:
        // Opened before the truncate by path, so that the later check sees whether a descriptor
        // that is already open notices the new size.
        if (!need()) return err;
        if (::truncate(path_[f].c_str(), static_cast<off_t>(op.off)) != 0)
          return "truncate failed: " + error_text(errno);
        m.resize(op.off, 0);
        size_check("after the truncate");
        return err;
      case K::Read: {
        if (!need()) return err;
        std::vector<uint8_t> got(op.len);
        std::size_t done = 0;
        while (done < got.size()) {
          ssize_t n =
              ::pread(fd, got.data() + done, got.size() - done, static_cast<off_t>(op.off + done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fmt::format("pread failed after {} bytes: {}", done, error_text(errno));
          if (n == 0) break;
          done += static_cast<std::size_t>(n);
        }
        got.resize(done);
        // Clips the wanted range to the file as pread does. With 100 bytes in the model, off 90
        // and len 50 want 10 bytes, and off 200 wants none.
        const uint64_t from = std::min<uint64_t>(op.off, m.size()),
                       to = std::min<uint64_t>(op.off + op.len, m.size());
        std::vector<uint8_t> want(m.begin() + static_cast<std::ptrdiff_t>(from),
                                  m.begin() + static_cast<std::ptrdiff_t>(to));
        if (got != want)
          return fmt::format("read (file size {}): {}", m.size(), difference(op.off, want, got));
        return "";
      }
      case K::MmapRead: {
        if (!need() || !size_check("before the map")) return err;
        // An empty file cannot be mapped, and an offset past the end has no bytes to compare, so
        // both count as a match once the size check has passed.
        if (m.empty() || op.off >= m.size()) return "";
        const uint64_t len = std::min<uint64_t>(op.len, m.size() - op.off);
        std::vector<uint8_t> got;
        if (!mapped_copy(fd, m.size(), op.off, len, got, err)) return err;
        std::vector<uint8_t> want(m.begin() + static_cast<std::ptrdiff_t>(op.off),
                                  m.begin() + static_cast<std::ptrdiff_t>(op.off + len));
        if (got != want)
          return fmt::format("mapped read (file size {}): {}", m.size(),
                             difference(op.off, want, got));
        return "";
      }
      case K::Fstat:
        if (need()) size_check("");
        return err;
      case K::Fsync:
        if (!need()) return err;
        if (::fsync(fd) != 0) return "fsync failed: " + error_text(errno);
        return "";
      case K::Reopen:
        if (fd_[f][op.slot] >= 0 && ::close(fd_[f][op.slot]) != 0)
          err = "close failed: " + error_text(errno);
        fd_[f][op.slot] = -1;
        // A failed close ends the op here. Opening again would go on to a size check whose message
        // could replace the close error.
        if (!err.empty()) return err;
        if (need()) size_check("after the reopen");
        return err;
      case K::Close:
        if (fd_[f][op.slot] >= 0 && ::close(fd_[f][op.slot]) != 0)
          err = "close failed: " + error_text(errno);
        fd_[f][op.slot] = -1;
        return err;
      case K::OpenTrunc:
        // Opens the slot anew even if it is open, then empties the model to match. Other
        // descriptors of the file stay open across the truncation.
        if (!need(O_TRUNC)) return err;
        m.clear();
        size_check("after the open with O_TRUNC");
        return err;
    }
    return "";
  }

 private:
  std::string dir_;
  std::string path_[kFiles];
  // Two slots per file, picked by FsOp::slot, so that a change made through one descriptor can be
  // checked through the other. -1 means closed.
  int fd_[kFiles][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int append_fd_[kFiles] = {-1, -1, -1};
  std::vector<uint8_t> model_[kFiles];
};

// Whole-file comparison through a mount; "" when every file matches.
std::string compare_all(const std::string& dir, const Runner& r, std::size_t& which) {
  for (int f = 0; f < kFiles; ++f) {
    // Set before anything can fail, so the caller can name the file that an error is about.
    which = static_cast<std::size_t>(f);
    const std::string path = fmt::format("{}/f{}", dir, f);
    const std::vector<uint8_t>& want = r.model(f);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "stat failed: " + error_text(errno);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed: " + error_text(errno);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string e =
            fmt::format("read failed after {} bytes: {}", got.size(), error_text(errno));
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    // The stat size is checked on its own because a size that is wrong can still come with
    // contents that read correctly.
    if (static_cast<uint64_t>(st.st_size) != want.size() || got != want)
      return fmt::format("stat size expected {}, got {}; contents: {}", want.size(), st.st_size,
                         difference(0, want, got));
  }
  return "";
}

}  // namespace

// For the two truncate kinds `off` holds the new size. Appends print no offset because theirs is
// known only when the op runs.
std::string describe(const FsOp& op) {
  using K = FsOp::Kind;
  switch (op.kind) {
    case K::Write:
      return fmt::format("write f{} fd{} off={} len={}", op.file, op.slot, op.off, op.len);
    case K::AppendFlag:
      return fmt::format("append(O_APPEND) f{} len={}", op.file, op.len);
    case K::AppendAt:
      return fmt::format("append(at fstat size) f{} fd{} len={}", op.file, op.slot, op.len);
    case K::Ftruncate:
      return fmt::format("ftruncate f{} fd{} size={}", op.file, op.slot, op.off);
    case K::Truncate:
      return fmt::format("truncate f{} size={}", op.file, op.off);
    case K::Read:
      return fmt::format("read f{} fd{} off={} len={}", op.file, op.slot, op.off, op.len);
    case K::MmapRead:
      return fmt::format("mmap-read f{} fd{} off={} len={}", op.file, op.slot, op.off, op.len);
    case K::Fstat:
      return fmt::format("fstat f{} fd{}", op.file, op.slot);
    case K::Fsync:
      return fmt::format("fsync f{} fd{}", op.file, op.slot);
    case K::Reopen:
      return fmt::format("reopen f{} fd{}", op.file, op.slot);
    case K::Close:
      return fmt::format("close f{} fd{}", op.file, op.slot);
    case K::OpenTrunc:
      return fmt::format("open(O_TRUNC) f{} fd{}", op.file, op.slot);
  }
  return "?";
}

std::vector<FsOp> fs_check_ops(uint64_t seed, std::size_t count, bool otrunc) {
  using K = FsOp::Kind;
  // Everything is drawn from this one generator in a fixed order, so seed, count and otrunc
  // determine the list. Adding or moving a draw changes the ops that an old seed stands for.
  Rng g(seed);
  uint64_t size[kFiles] = {0, 0, 0};  // what the ops leave, to aim offsets near the ends
  struct Weight {
    K kind;
    unsigned w;
  };
  std::vector<Weight> table = {{K::Write, 28},    {K::AppendFlag, 6}, {K::AppendAt, 6},
                               {K::Ftruncate, 7}, {K::Truncate, 5},   {K::Read, 20},
                               {K::MmapRead, 6},  {K::Fstat, 4},      {K::Fsync, 7},
                               {K::Reopen, 4},    {K::Close, 3}};
  if (otrunc) table.push_back({K::OpenTrunc, 3});
  // The weights add up to 96, or 99 with O_TRUNC opens. They are relative shares, not percentages.
  unsigned total = 0;
  for (const auto& t : table) total += t.w;
  // Four in ten lengths are at most 200 bytes, three in ten at most 16384, and the rest go up to
  // `most`. The final min holds all of them to `most`, giving 0 when that is 0.
  auto length = [&](uint64_t most) {
    const uint64_t r = g.below(10);
    uint64_t len = r < 4 ? g.between(1, 200) : r < 7 ? g.between(1, 16384) : g.between(1, most);
    return std::min(len, most);
  };
  std::vector<FsOp> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Walks the table, subtracting weights until the pick fits: a pick of 30 passes Write (28),
    // leaving 2, which is below AppendFlag's 6 and selects it.
    unsigned pick = static_cast<unsigned>(g.below(total));
    K kind = table.back().kind;
    for (const auto& t : table) {
      if (pick < t.w) {
        kind = t.kind;
        break;
      }
      pick -= t.w;
    }
    FsOp op;
    op.kind = kind;
    op.file = static_cast<int>(g.below(kFiles));
    op.slot = static_cast<int>(g.below(2));
    op.data = g.r();
    uint64_t& sz = size[op.file];
    switch (kind) {
      case K::Write: {
        op.len = length(kMaxWrite);
        // Half of the offsets fall inside or at the end, two in ten leave a hole, one in ten sits
        // on a multiple of 4096, and two in ten start within the last 8192 bytes. Subtracting at
        // most the size itself keeps the last case from wrapping in a short file.
        const uint64_t r = g.below(10);
        if (r < 5)
          op.off = g.below(sz + 1);  // inside or at the end
        else if (r < 7)
          op.off = sz + g.between(1, 256u << 10);  // past the end: a hole before it
        else if (r < 8)
          op.off = g.below(sz / 4096 + 1) * 4096;  // a block's start
        else
          op.off = sz - g.below(std::min<uint64_t>(sz, 8192) + 1);  // across the end
        // Moves the write back instead of shortening it: 1000 bytes at 4194000 would pass 4194304,
        // so the offset becomes 4193304.
        if (op.off + op.len > kMaxSize) op.off = kMaxSize - op.len;
        sz = std::max(sz, op.off + op.len);
        break;
      }
      case K::AppendFlag:
      case K::AppendAt:
        op.len = length(std::min<uint64_t>(kMaxWrite, kMaxSize - sz));
        // A full file leaves no room to append, so the op becomes an fstat instead of a write of
        // nothing.
        if (op.len == 0) op.kind = K::Fstat;
        sz += op.len;
        break;
      case K::Ftruncate:
      case K::Truncate: {
        // Of twenty draws, three cut to zero, eight pick a size up to the current one and nine
        // grow the file by at most 512 KiB.
        const uint64_t r = g.below(20);
        if (r < 3)
          op.off = 0;
        else if (r < 11)
          op.off = g.below(sz + 1);  // down (or the same), mostly unaligned
        else
          op.off = std::min<uint64_t>(kMaxSize - 1, sz + g.between(1, 512u << 10));  // up
        sz = op.off;
        break;
      }
      case K::Read:
      case K::MmapRead: {
        op.len = kind == K::Read ? length(kMaxWrite) : length(64u << 10);
        // Six in ten reads start inside the file, three within its last 8192 bytes, where many run
        // over the end, and one at or past the end, where no bytes are expected.
        const uint64_t r = g.below(10);
        if (r < 6)
          op.off = g.below(sz + 1);
        else if (r < 9)
          op.off = sz - g.below(std::min<uint64_t>(sz, 8192) + 1);  // across the end
        else
          op.off = sz + g.below(8192);  // past the end
        break;
      }
      case K::OpenTrunc:
        sz = 0;
        break;
      default:
        break;
    }
    ops.push_back(op);
  }
  return ops;
}

std::string enter_private_mount_namespace() {
  // Needs the privilege to create mount namespaces, and acts on the calling thread: call it before
  // starting threads that should share the new namespace.
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // A new namespace copies the propagation settings of the old one. Where / is shared, mounts made
  // here would still show up outside unless the whole tree is made private.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return "";
}

FsCheckRun fs_check_run(const FsCheckOptions& o, const std::vector<FsOp>& ops) {
  install_bus_handler();
  FsCheckRun out;
  const auto began = Clock::now();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name
  // afterwards.
  std::string tmpl = (fs::path(o.work_root) / "quarlo-fs-check-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    out.setup_error = std::string("mkdtemp: ") + std::strerror(errno);
    return out;
  }
  const fs::path root = tmpl;
  auto fail = [&](std::size_t index, std::string op, std::string what) {
    out.failure = FsCheckFailure{index, std::move(op), std::move(what)};
  };
  // A call that does not return within the limit is ended by killing the
  // program it waits for: the call then fails and the run reports it.
  std::mutex watch_mu;
  Mount* watched = nullptr;
  // Start time of the call being watched, 0 when there is none. The running thread sets it around
  // calls that may block, and the watchdog polls it.
  std::atomic<int64_t> call_began{0};
  std::atomic<bool> hung{false}, done{false};
  auto now_ns = [] { return Clock::now().time_since_epoch().count(); };
  std::thread watchdog([&] {
    while (!done) {
      std::this_thread::sleep_for(200ms);
      const int64_t b = call_began;
      if (!b || now_ns() - b < std::chrono::nanoseconds(kOpLimit).count()) continue;
      // Held during the abort, so watch() cannot switch to another mount while this one is being
      // used.
      std::lock_guard lk(watch_mu);
      hung = true;
      if (watched) watched->abort();
      // Cleared so that one hung call is aborted once, not again on each following poll.
      call_began = 0;
    }
  });
  auto watch = [&](Mount* m) {
    std::lock_guard lk(watch_mu);
    watched = m;
  };
  auto hang_note = [&](const std::string& what) {
    if (!hung) return what;
    hung = false;
    return fmt::format("the call did not return within {} s (quarlofuse killed): {}",
                       kOpLimit.count(), what);
  };
  try {
    Servers servers(o, root);
    // Declared after the servers and before the mount, so on leaving by an exception the mount
    // goes first, then the chaos thread is joined, and the servers it refers to go last.
    std::optional<Chaos> chaos;
    {
      Mount mount(o, root / "mnt", servers.addrs());
      watch(&mount);
      Runner runner(mount.dir());
      if (std::string e = runner.create(); !e.empty()) throw std::runtime_error(e);
      // Started only after the files were created, so setup is done with all servers up.
      if (o.chaos) chaos.emplace(servers, o.chaos_seed);
      for (std::size_t i = 0; i < ops.size() && !out.failure; ++i) {
        call_began = now_ns();
        std::string what = runner.apply(ops[i]);
        call_began = 0;
        // A call that was cut off counts as a failure even if its result happened to match the
        // model.
        if (!what.empty() || hung) {
          std::string end = mount.ended();
          fail(i, describe(ops[i]), hang_note(what) + (end.empty() ? "" : "; " + end));
        }
      }
      // The descriptors must be closed before the unmount, because an open file keeps the mount
      // busy. Closing can block too, so it is watched as well.
      call_began = now_ns();
      runner.close_all();
      call_began = 0;
      if (chaos) {
        // Stopped before the unmount and the final comparison, so both run with the servers back
        // up. Joining also makes the error text readable from here.
        chaos->stop();
        out.kills = chaos->kills();
        if (!chaos->error().empty() && !out.failure) out.setup_error = chaos->error();
      }
      if (!out.failure && out.setup_error.empty()) {
        std::string e = mount.unmount();
        // The index ops.size() marks a failure that came after the last op; fs_check_shrink() then
        // keeps the whole list.
        if (!e.empty()) fail(ops.size(), "unmount", e);
      }
      if (!out.failure && out.setup_error.empty()) {
        // A second program on its own directory has none of the first one's cached state, so what
        // it reads has to come from the block servers.
        Mount again(o, root / "mnt2", servers.addrs());
        watch(&again);
        std::size_t which = 0;
        call_began = now_ns();
        std::string e = compare_all(again.dir(), runner, which);
        call_began = 0;
        if (!e.empty() || hung)
          fail(ops.size(), fmt::format("final comparison of f{} through a fresh mount", which),
               hang_note(e));
        again.unmount();
        watch(nullptr);
      }
      watch(nullptr);
    }
  } catch (const std::exception& e) {
    out.setup_error = e.what();
  }
  // Set outside the try block so that the watchdog is joined on the exception path too; destroying
  // a thread that is still joinable would end the process.
  done = true;
  watchdog.join();
  std::error_code ec;
  // Removes the servers' data and the logs after failed runs as well. The error_code form keeps a
  // failed removal from throwing.
  fs::remove_all(root, ec);
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return out;
}

std::vector<FsOp> fs_check_shrink(const FsCheckOptions& o, std::vector<FsOp> ops,
                                  const ShrinkLimits& limits,
                                  const std::function<void(const std::string&)>& progress) {
  const auto until = Clock::now() + std::chrono::duration<double>(limits.seconds);
  std::size_t tries = 0;
  // Checked between tries only, so a try already under way can run past the time limit.
  auto within = [&] { return tries < limits.tries && Clock::now() < until; };
  // Whether `cand` fails; when it does, `ops` becomes it, cut after its failing op.
  auto attempt = [&](const std::vector<FsOp>& cand) {
    ++tries;
    FsCheckRun r = fs_check_run(o, cand);
    const bool broke = r.failure.has_value();
    if (progress)
      progress(fmt::format("shrink try {}: {} ops {}", tries, cand.size(),
                           broke ? fmt::format("broke at op {} ({}): {}", r.failure->op_index,
                                               r.failure->op, r.failure->what.substr(0, 300))
                           : r.setup_error.empty() ? "passed"
                                                   : "setup failed: " + r.setup_error));
    if (!broke) return false;
    // Ops after the failing one played no part in it. A break at op 12 of 40 keeps 13 ops, while a
    // failure in the final comparison has index 40 and keeps all 40.
    ops.assign(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(cand.size(), r.failure->op_index + 1)));
    return true;
  };
  // Shorter prefixes first: cheap, and often the fault shows early.
  for (std::size_t keep = ops.size() / 8; keep >= 1 && keep < ops.size() && within(); keep *= 2) {
    if (attempt(std::vector<FsOp>(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(keep))))
      break;
  }
  // Then chunks removed, halving the chunk while none can go.
  std::size_t n = 2;
  while (ops.size() >= 2 && within()) {
    // Rounded up so that n chunks cover the list: 10 ops with n at 4 give chunks of 3, 3, 3 and 1.
    const std::size_t chunk = (ops.size() + n - 1) / n;
    bool reduced = false;
    for (std::size_t start = 0; start < ops.size() && within(); start += chunk) {
      std::vector<FsOp> cand(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
      cand.insert(cand.end(),
                  ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), start + chunk)),
                  ops.end());
      if (cand.empty()) continue;
      if (attempt(cand)) {
        reduced = true;
        // One chunk fewer keeps the chunk size about the same: 12 ops in 4 chunks of 3 become 9
        // ops in 3 chunks of 3. The scan then restarts, since `ops` has been replaced under it.
        n = std::max<std::size_t>(n - 1, 2);
        break;
      }
    }
    if (!reduced) {
      // No single op could be removed in this pass, so there is nothing smaller to split into and
      // the search ends.
      if (chunk == 1) break;
      n = std::min(n * 2, ops.size());
    }
  }
  return ops;
}

}  // namespace testkit

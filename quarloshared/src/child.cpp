// Child processes: the spawn with its descriptors and signal state set up, the
// wait on a pidfd, reaping, and commands whose output is collected, optionally
// within a time limit.

#include "quarloshared/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/unique_fd.hpp"

extern char** environ;

namespace quarloshared {

bool ExitStatus::success() const {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}
std::optional<int> ExitStatus::code() const {
  return WIFEXITED(raw) ? std::optional<int>(WEXITSTATUS(raw)) : std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  return WIFSIGNALED(raw) ? std::optional<int>(WTERMSIG(raw)) : std::nullopt;
}
bool ExitStatus::core_dumped() const {
  return WIFSIGNALED(raw) && WCOREDUMP(raw);
}
std::string ExitStatus::text() const {
  return vavizeduzi::exit_status_text(raw);
}

struct Child::State {
  pid_t pid = -1;
  std::shared_ptr<asio::posix::stream_descriptor> pidfd;
  std::optional<ExitStatus> status;
  bool group_leader = false;
  std::string record;  // the child's record file, removed when it is reaped
  bool adopted = false;
  std::optional<asio::posix::stream_descriptor> in, out, err;
};

namespace {

using Fd = vavizeduzi::UniqueFd;

// Builds "K=V" entries: ours (unless cleared) with the command's set over them.
std::vector<std::string> build_env(const Command& cmd) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& k, const std::string& v) {
    if (vars.emplace(k, v).second)
      order.push_back(k);
    else
      vars[k] = v;
  };
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      put(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : cmd.env) put(k, v);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(k + "=" + vars[k]);
  return out;
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void forget_record(const std::string& record) {
  if (!record.empty()) ::unlink(record.c_str());
}

// Reaps `pid` once `pidfd` reports its end; keeps itself alive meanwhile.
void reap_later(pid_t pid, std::shared_ptr<asio::posix::stream_descriptor> pidfd,
                std::string record) {
  pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                    [pid, pidfd, record](const boost::system::error_code&) {
                      int ws;
                      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
                      }
                      forget_record(record);
                    });
}

}  // namespace

Child::Child(std::unique_ptr<State> st) : st_(std::move(st)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dying(std::move(*this));
    st_ = std::move(o.st_);
  }
  return *this;
}

Child::~Child() {
  if (!st_ || st_->status || st_->adopted) return;
  if (!try_wait()) reap_later(st_->pid, st_->pidfd, st_->record);
}

pid_t Child::pid() const {
  return st_->pid;
}
std::optional<asio::posix::stream_descriptor>& Child::stdin_pipe() {
  return st_->in;
}
std::optional<asio::posix::stream_descriptor>& Child::stdout_pipe() {
  return st_->out;
}
std::optional<asio::posix::stream_descriptor>& Child::stderr_pipe() {
  return st_->err;
}

std::optional<Child> Child::try_spawn(asio::any_io_executor ex, const Command& cmd, int& errnum) {
  errnum = 0;
  // Our ends of the pipes, and the child's ends (closed here after the spawn).
  Fd parent_end[3], child_end[3];
  const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  Fd devnull;
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind == Stdio::Kind::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        errnum = errno;
        return std::nullopt;
      }
      // Stream 0 is written by us, 1 and 2 are read by us.
      parent_end[i] = Fd(i == 0 ? p[1] : p[0]);
      child_end[i] = Fd(i == 0 ? p[0] : p[1]);
    } else if (streams[i]->kind == Stdio::Kind::Null && devnull.get() < 0) {
      devnull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (devnull.get() < 0) {
        errnum = errno;
        return std::nullopt;
      }
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // The sources may sit on fds 0-2 themselves: move every source above 2
  // first so that one dup2 cannot overwrite the source of another.
  std::vector<Fd> lifted;
  for (int i = 0; i < 3; ++i) {
    int src = -1;
    switch (streams[i]->kind) {
      case Stdio::Kind::Inherit:
        continue;
      case Stdio::Kind::Null:
        src = devnull.get();
        break;
      case Stdio::Kind::Pipe:
        src = child_end[i].get();
        break;
      case Stdio::Kind::Fd:
        src = streams[i]->fd;
        break;
    }
    if (src >= 0 && src <= 2) {
      int up = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
      if (up < 0) {
        errnum = errno;
        return std::nullopt;
      }
      lifted.emplace_back(up);
      src = up;
    }
    posix_spawn_file_actions_adddup2(&fa, src, i);
  }
  // Nothing of ours beyond the three streams reaches the child, whatever
  // flags a library left on its descriptors.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args;
  args.reserve(cmd.args.size() + 1);
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = build_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = cmd.program.find('/') != std::string::npos
               ? posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    errnum = rc;
    return std::nullopt;
  }

  auto st = std::make_unique<State>();
  st->pid = pid;
  st->group_leader = cmd.new_process_group;
  int pfd = pidfd_open(pid);  // close-on-exec by default
  if (pfd < 0) {
    // Cannot watch it: do not leave it running unwatched or unreaped.
    int e = errno;
    ::kill(pid, SIGKILL);
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    errnum = e;
    return std::nullopt;
  }
  st->pidfd = std::make_shared<asio::posix::stream_descriptor>(ex, pfd);
  if (cmd.record) {
    const pid_t group = cmd.new_process_group ? pid : ::getpgrp();
    st->record = write_child_record(*cmd.record, pid, group, errnum);
    if (st->record.empty()) {
      // Unrecorded, a later start could not tell it is ours: it does not run.
      pidfd_send_signal(pfd, SIGKILL);
      int ws;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
  }
  if (parent_end[0].get() >= 0) st->in.emplace(ex, parent_end[0].release());
  if (parent_end[1].get() >= 0) st->out.emplace(ex, parent_end[1].release());
  if (parent_end[2].get() >= 0) st->err.emplace(ex, parent_end[2].release());
  return Child(std::move(st));
}

Child Child::spawn(asio::any_io_executor ex, const Command& cmd) {
  int e = 0;
  auto c = try_spawn(std::move(ex), cmd, e);
  if (!c) throw vavizeduzi::Error::os(e);
  return std::move(*c);
}

Child Child::adopt(asio::any_io_executor ex, pid_t pid) {
  int pfd = pidfd_open(pid);
  if (pfd < 0) throw vavizeduzi::Error::os(errno, "cannot watch process " + std::to_string(pid));
  auto st = std::make_unique<State>();
  st->pid = pid;
  st->adopted = true;
  st->pidfd = std::make_shared<asio::posix::stream_descriptor>(ex, pfd);
  return Child(std::move(st));
}

std::optional<ExitStatus> Child::try_wait() {
  if (st_->status || st_->adopted) return st_->status;
  int ws;
  pid_t r;
  do {
    r = ::waitpid(st_->pid, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == st_->pid) {
    st_->status = ExitStatus{ws};
    forget_record(st_->record);
  }
  return st_->status;
}

asio::awaitable<ExitStatus> Child::wait() {
  if (st_->adopted) throw vavizeduzi::Error("the status of a process that is not ours is unknown");
  while (!try_wait()) {
    co_await st_->pidfd->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
  co_return *st_->status;
}

int Child::kill(int sig) {
  if (st_->status) return 0;
  if (pidfd_send_signal(st_->pidfd->native_handle(), sig) == 0) return 0;
  return errno;
}

int Child::kill_group(int sig) {
  if (!st_->group_leader) return kill(sig);
  // Not reaped yet, so the group id cannot have been handed to anyone else.
  if (st_->status) return 0;
  if (::kill(-st_->pid, sig) == 0) return 0;
  return errno;
}

namespace {

// State letter and process group of /proc/{pid}/stat, or nothing when the
// process is gone.
std::optional<std::pair<char, pid_t>> stat_state_and_group(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The name may hold anything, blanks and parentheses included: the fields
  // follow its last closing parenthesis.
  const char* close = std::strrchr(buf, ')');
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
    return std::nullopt;
  return std::pair<char, pid_t>(state, static_cast<pid_t>(pgrp));
}

bool ended_state(char s) {
  return s == 'Z' || s == 'X' || s == 'x';
}

}  // namespace

bool Child::group_running() const {
  if (st_->status) return false;  // reaped: the group, if any, is no longer ours to judge
  if (st_->adopted) {
    // Its end is reaped by whoever inherited it, and its pid may go to another process.
    pollfd p{st_->pidfd->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  if (!st_->group_leader) {
    const std::string pid = std::to_string(st_->pid);
    auto st = stat_state_and_group(pid.c_str());
    return st && !ended_state(st->first);
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto st = stat_state_and_group(e->d_name);
    if (st && st->second == st_->pid && !ended_state(st->first)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

asio::awaitable<void> Child::exited() {
  if (st_->status) co_return;
  auto fd = st_->pidfd;
  co_await fd->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

namespace {

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& d) {
  std::string data;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
    data.append(buf, n);
    if (ec) break;  // end of stream (or a read error: keep what came)
  }
  co_return data;
}

// Reads the child's piped output streams to their ends and waits for it.
asio::awaitable<Output> collect(std::shared_ptr<Child> child) {
  auto ex = co_await asio::this_coro::executor;
  Output result;
  std::optional<asio::posix::stream_descriptor> err_pipe;
  err_pipe.swap(child->stderr_pipe());
  std::optional<TaskHandle<std::string>> err_task;
  if (err_pipe) err_task = spawn(ex, read_all(*err_pipe));
  if (child->stdout_pipe()) result.out = co_await read_all(*child->stdout_pipe());
  if (err_task) result.err = co_await err_task->join();
  result.status = co_await child->wait();
  co_return result;
}

// Whichever comes first of the child's end and the time limit wakes the waiter.
class FirstOf {
 public:
  void arm(UniqueFn wake) {
    {
      std::lock_guard lk(mu_);
      if (!decided_) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }
  void ended(std::optional<Output> out, std::exception_ptr error) {
    std::lock_guard lk(mu_);
    out_ = std::move(out);
    error_ = std::move(error);
    ended_ = true;
  }
  void decide() {
    UniqueFn wake;
    {
      std::lock_guard lk(mu_);
      if (decided_) return;
      decided_ = true;
      wake = std::move(wake_);
    }
    if (wake) wake();
  }
  // After the wake: the output when the child ended in time.
  std::optional<Output> take() {
    std::lock_guard lk(mu_);
    if (!ended_) return std::nullopt;
    if (error_) std::rethrow_exception(error_);
    return std::move(out_);
  }

 private:
  std::mutex mu_;
  bool decided_ = false;
  bool ended_ = false;
  UniqueFn wake_;
  std::optional<Output> out_;
  std::exception_ptr error_;
};

asio::awaitable<void> collect_into(std::shared_ptr<Child> child, std::shared_ptr<FirstOf> race) {
  std::optional<Output> out;
  std::exception_ptr error;
  try {
    out = co_await collect(std::move(child));
  } catch (...) {
    error = std::current_exception();
  }
  race->ended(std::move(out), error);
  race->decide();
}

asio::awaitable<void> decide_after(std::shared_ptr<FirstOf> race, std::chrono::nanoseconds limit) {
  co_await sleep_for(limit);
  race->decide();
}

}  // namespace

asio::awaitable<Output> run_output(Command cmd) {
  if (cmd.in.kind == Stdio::Kind::Inherit) cmd.in = Stdio::null();
  cmd.out = Stdio::piped();
  cmd.err = Stdio::piped();
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<Child>(Child::spawn(ex, cmd));
  Output out = co_await collect(std::move(child));
  co_return out;
}

asio::awaitable<std::optional<Output>> run_within(Command cmd, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<Child>(Child::spawn(ex, cmd));
  // Our own handle: the child's may be closed by the time the limit runs out.
  Fd killer(pidfd_open(child->pid()));
  auto race = std::make_shared<FirstOf>();
  (void)spawn(ex, collect_into(std::move(child), race));
  (void)spawn(ex, decide_after(race, limit));
  auto reg = [&race](UniqueFn wake) { race->arm(std::move(wake)); };
  co_await detail::park(reg);
  std::optional<Output> out = race->take();
  // Given up: killed, and reaped whenever it ends.
  if (!out && killer.get() >= 0) pidfd_send_signal(killer.get(), SIGKILL);
  co_return out;
}

}  // namespace quarloshared

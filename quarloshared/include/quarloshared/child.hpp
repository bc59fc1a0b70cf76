#pragma once
// Child processes: started with posix_spawn, awaited through a pidfd on the
// io_context, always reaped. The child gets no descriptor of ours except its
// three standard streams, SIGPIPE back at its default, and an empty signal mask.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "quarloshared/child_record.hpp"

namespace quarloshared {

namespace asio = boost::asio;

// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: a descriptor of ours, still owned by the caller

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio piped() { return {Kind::Pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct Command {
  std::string program;            // searched on PATH unless it holds a '/'
  std::vector<std::string> args;  // the arguments after the program name
  bool clear_env = false;         // start from an empty environment instead of ours
  std::vector<std::pair<std::string, std::string>> env;  // set (or override) these
  std::optional<std::string> cwd;                        // working directory; ours when absent
  bool new_process_group = false;                        // lead a process group of its own
  // Keep a record of the child while it runs (removed when it is reaped); a
  // child whose record cannot be written is not left running.
  std::optional<ChildRecordSpec> record;
  Stdio in, out, err;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> a = {})
      : program(std::move(prog)), args(std::move(a)) {}
};

// A wait status as the kernel reports it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  std::optional<int> code() const;    // exit code of a normal end
  std::optional<int> signal() const;  // the signal that ended it
  bool core_dumped() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", ...
  std::string text() const;
};

class Child {
 public:
  // Starts the command. On failure returns nothing and sets `errnum`
  // (ENOENT for a program that is not found).
  static std::optional<Child> try_spawn(asio::any_io_executor ex, const Command& cmd, int& errnum);
  // The same, throwing vavizeduzi::Error with the system error's text.
  static Child spawn(asio::any_io_executor ex, const Command& cmd);
  // Watches a running process that is not ours (one a previous run of the
  // daemon left). It cannot be reaped nor its status read: try_wait gives
  // nothing, wait() throws; exited(), kill() and group_running() serve.
  // Throws vavizeduzi::Error when it is gone.
  static Child adopt(asio::any_io_executor ex, pid_t pid);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child that was not waited for is reaped in the background once it ends.
  ~Child();

  pid_t pid() const;

  // The parent's ends of piped streams (empty unless Stdio::piped()). Take
  // them out to read or write; dropping stdin closes it for the child.
  std::optional<asio::posix::stream_descriptor>& stdin_pipe();
  std::optional<asio::posix::stream_descriptor>& stdout_pipe();
  std::optional<asio::posix::stream_descriptor>& stderr_pipe();

  // Waits for the child to end and reaps it; later calls return the same status.
  asio::awaitable<ExitStatus> wait();
  // The status if the child has ended (reaping it), else nothing.
  std::optional<ExitStatus> try_wait();

  // Sends `sig`; returns 0 or the errno of the failure. Sending to a child
  // that has already been reaped does nothing and returns 0.
  int kill(int sig = SIGKILL);
  // Like kill, but to the child's whole process group when it leads one
  // (Command::new_process_group), so its own children are reached too.
  int kill_group(int sig);

  // Completes once the child has ended, without reaping it (its process
  // group stays reachable until it is reaped).
  asio::awaitable<void> exited();

  // Whether a process of the child's group still runs (of the child alone
  // when it leads none). Ended processes, the unreaped leader among them, do
  // not count.
  bool group_running() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// The captured result of run_output.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the command with standard input from /dev/null (unless `cmd.in` says
// otherwise), collects standard output and error, and waits for it.
// Throws vavizeduzi::Error when it cannot be started.
asio::awaitable<Output> run_output(Command cmd);

// Runs the command with its streams as given, collecting those set to
// Stdio::piped(), and waits for it at most `limit`. Past the limit the child
// is killed and left to be reaped whenever it ends (a process stuck in the
// kernel, such as an unmount of an unreachable NFS server, may never end), and
// nothing is returned. Throws vavizeduzi::Error when it cannot be started.
asio::awaitable<std::optional<Output>> run_within(Command cmd, std::chrono::nanoseconds limit);

}  // namespace quarloshared

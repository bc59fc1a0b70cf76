// The start's end of the children the previous run of this instance left.
// Every signal goes through a pidfd opened and then checked against the
// record, so it can only reach the process the record names, never one that
// took its pid over since.

#include "quarlod/tasks/leftovers.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quarloshared::ChildRecord;
using vavizeduzi::UniqueFd;

namespace {

// How long SIGTERM has before SIGKILL, and SIGKILL before the start goes on.
constexpr std::chrono::seconds kTermGrace{5};
constexpr std::chrono::seconds kKillLimit{10};

struct Proc {
  pid_t pid = 0;
  UniqueFd fd;
};

struct Leftover {
  fs::path file;
  ChildRecord rec;
  std::vector<Proc> procs;  // the record's own process first
  bool group = false;       // it leads its process group, which goes with it
};

UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool has_exited(const Proc& p) {
  pollfd pfd{p.fd.get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

void signal(const Proc& p, int sig) {
  ::syscall(SYS_pidfd_send_signal, p.fd.get(), sig, nullptr, 0);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The live members of the leftover's group that it does not hold yet. Called
// only while its leader is alive, and checked again after: as long as the
// leader lives no other group can take its id.
void add_group_members(Leftover& l) {
  std::set<pid_t> held;
  for (const auto& p : l.procs) held.insert(p.pid);
  std::vector<Proc> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (held.count(pid) || quarloshared::proc_group(pid) != l.rec.pgid) continue;
    Proc p{pid, open_pidfd(pid)};
    // Opened first, then checked: the pidfd is the process that was checked.
    if (p.fd.get() >= 0 && quarloshared::proc_group(pid) == l.rec.pgid)
      found.push_back(std::move(p));
  }
  if (has_exited(l.procs.front())) return;
  for (auto& p : found) l.procs.push_back(std::move(p));
}

void signal_all(std::vector<Leftover>& all, int sig) {
  for (auto& l : all) {
    if (l.group && !has_exited(l.procs.front())) add_group_members(l);
    for (const auto& p : l.procs) {
      if (!has_exited(p)) signal(p, sig);
    }
  }
}

bool all_exited(const Leftover& l) {
  for (const auto& p : l.procs) {
    if (!has_exited(p)) return false;
  }
  return true;
}

asio::awaitable<void> wait_exited(const std::vector<Leftover>& all,
                                  std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool done = true;
    for (const auto& l : all) done = done && all_exited(l);
    if (done || std::chrono::steady_clock::now() >= until) co_return;
    co_await quarloshared::sleep_for(std::chrono::milliseconds(20));
  }
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The leftover a record names, when its process still runs; otherwise the
// record is dropped (or kept, for a pid to keep).
std::optional<Leftover> leftover_of(const fs::path& file, const std::string& boot,
                                    const std::set<pid_t>& keep) {
  Leftover l;
  l.file = file;
  try {
    l.rec = ChildRecord::from_text(read_all(file));
  } catch (const std::exception& e) {
    QLOG("Removing the unreadable record {}: {}", file.string(), e.what());
    remove_file(file);
    return std::nullopt;
  }
  if (l.rec.boot_id != boot) {  // pids of another boot name nothing of ours
    remove_file(file);
    return std::nullopt;
  }
  Proc own{l.rec.pid, open_pidfd(l.rec.pid)};
  if (own.fd.get() < 0 || quarloshared::proc_start_time(l.rec.pid) != l.rec.start_time) {
    remove_file(file);
    return std::nullopt;
  }
  if (keep.count(l.rec.pid)) {
    QLOG("Keeping {} (pid {}) that the previous run left", l.rec.label, l.rec.pid);
    return std::nullopt;
  }
  l.group = l.rec.pgid == l.rec.pid && quarloshared::proc_group(l.rec.pid) == l.rec.pgid;
  l.procs.push_back(std::move(own));
  return l;
}

}  // namespace

std::string child_record_dir(std::string_view instance) {
  return quarloshared::state_dir(instance) + "/children";
}

std::optional<quarloshared::ChildRecordSpec> child_record(std::string_view instance,
                                                          std::string label) {
  if (instance.empty()) return std::nullopt;
  return quarloshared::ChildRecordSpec{child_record_dir(instance), std::move(label)};
}

asio::awaitable<void> end_leftovers(std::string instance, std::set<pid_t> keep) {
  if (instance.empty()) co_return;
  const std::string boot = quarloshared::boot_id();
  std::vector<Leftover> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(child_record_dir(instance), ec)) {
    // Half written: the run died while recording a child, before it ran.
    if (e.path().extension() == ".new") {
      remove_file(e.path());
      continue;
    }
    if (auto l = leftover_of(e.path(), boot, keep)) all.push_back(std::move(*l));
  }
  if (all.empty()) co_return;
  for (const auto& l : all) {
    QLOG("Ending {} (pid {}) that the previous run of this instance left running", l.rec.label,
         l.rec.pid);
  }
  signal_all(all, SIGTERM);
  co_await wait_exited(all, quarloshared::scaled_duration(kTermGrace));
  signal_all(all, SIGKILL);
  co_await wait_exited(all, kKillLimit);
  for (const auto& l : all) {
    if (all_exited(l)) {
      remove_file(l.file);
    } else {
      // Its record stays, so the next start tries again.
      QLOG("{} (pid {}) still runs {} s after SIGKILL; going on without it", l.rec.label, l.rec.pid,
           kKillLimit.count());
    }
  }
}

}  // namespace quarlod

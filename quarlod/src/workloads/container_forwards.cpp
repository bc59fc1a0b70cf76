// Port forwards of containers that are gone: found by the container ids this
// instance recorded, removed from the nat table in one iptables-restore step.

#include "quarlod/workloads/container_forwards.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "quarloshared/async_sync.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/dir_util.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/text_lines.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Small record files, each meant to hold one container id, tie the containers of this instance to
// later cleanup. new_container_id_file names such a file, recorded_containers reads the complete
// ones back, and container_exists sorts the ids into present, gone and unknown. For the gone ones,
// drop_forwards_of_gone_containers saves the nat table, lets forward_removal_rules turn it into a
// script of deletions, feeds that to iptables-restore and deletes the records last, so a failed
// step leaves them for a later sweep. At start, end_left_containers goes first, since what it
// removes then counts as gone.
constexpr const char* kPodman = "/usr/bin/podman";
// Seconds iptables-restore waits for another program's hold on the packet filter.
constexpr const char* kLockWait = "10";
constexpr auto kCommandLimit = std::chrono::seconds(60);

std::string sbin(const std::string& name) {
  // The daemon's search path may lack the system folders.
  const std::string full = "/usr/sbin/" + name;
  return ::access(full.c_str(), X_OK) == 0 ? full : name;
}

bool is_container_id(std::string_view t) {
  // podman writes the full id as 64 lower-case hex digits. A half-written id is refused, and so is
  // an empty one, which would otherwise match every rule line.
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const auto end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string failure_text(const std::optional<quarloshared::Output>& r) {
  if (!r) return "no answer in time";
  return fmt::format("{}: {}", r->status.text(),
                     vavizeduzi::trim_ascii_ws(vavizeduzi::from_utf8_lossy(r->err)));
}

asio::awaitable<std::optional<quarloshared::Output>> run_captured(quarloshared::Command cmd) {
  if (cmd.in.kind == quarloshared::Stdio::Kind::Inherit) cmd.in = quarloshared::Stdio::null();
  cmd.out = quarloshared::Stdio::piped();
  cmd.err = quarloshared::Stdio::piped();
  co_return co_await quarloshared::run_within(std::move(cmd), kCommandLimit);
}

// Whether podman's storage of this instance still holds the container, or
// nothing when podman cannot tell. (Asked one by one: a listing fails while a
// container made from another mount namespace runs.)
asio::awaitable<std::optional<bool>> container_exists(const quarloshared::ClusterCfg& cfg,
                                                      const std::string& id) {
  const auto [root, runroot] = quarloshared::podman_dirs(cfg);
  quarloshared::Command cmd(kPodman,
                            {"container", "exists", "--root", root, "--runroot", runroot, id});
  auto r = co_await run_captured(std::move(cmd));
  // Exit code 0 means present and 1 absent. Another code or a timeout proves neither, and both
  // callers then leave the container and its records alone.
  if (r && r->status.code() == 0) co_return true;
  if (r && r->status.code() == 1) co_return false;
  QLOG("Could not ask podman whether container {} is gone: {}", id, failure_text(r));
  co_return std::nullopt;
}

}  // namespace

std::string container_id_dir(const quarloshared::ClusterCfg& cfg) {
  return quarloshared::state_dir(cfg.instance) + "/podman/ids";
}

// Makes the folder and returns a path, but does not create the file. The name part ends at the
// last dot, which recorded_containers relies on to get it back.
std::string new_container_id_file(const quarloshared::ClusterCfg& cfg, const std::string& name) {
  const std::string dir = container_id_dir(cfg);
  quarloshared::create_dir_with_mode(dir);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}/{}.{:016x}", dir, name, rng());
}

// Works on the text of iptables-save alone and runs nothing; an empty result means there is
// nothing to remove.
std::string forward_removal_rules(std::string_view nat_rules, const std::vector<std::string>& ids) {
  struct Rule {
    std::string_view line;
    std::string chain;
    std::string target;
    bool named = false;  // its comment names one of the ids
  };
  std::set<std::string> user_chains;
  std::vector<Rule> rules;
  bool in_nat = false;
  while (!nat_rules.empty()) {
    const auto nl = nat_rules.find('\n');
    std::string_view line = nat_rules.substr(0, nl);
    nat_rules = nl == std::string_view::npos ? std::string_view() : nat_rules.substr(nl + 1);
    if (line.rfind('*', 0) == 0) in_nat = line == "*nat";
    if (!in_nat) continue;
    auto words = words_of(line);
    // A chain line reads like ':NAME - [0:0]'. The dash stands where a built-in chain has its
    // policy, so built-in chains stay out of the set and are not deleted.
    if (words.size() >= 2 && line.front() == ':' && words[1] == "-") {
      user_chains.insert(std::string(words[0].substr(1)));
      continue;
    }
    if (words.size() < 2 || words[0] != "-A") continue;
    Rule r;
    r.line = line;
    r.chain = std::string(words[1]);
    for (size_t i = 2; i + 1 < words.size(); ++i) {
      // A later match overwrites an earlier one, so a -j inside a quoted comment yields to a real
      // target that follows it.
      if (words[i] == "-j" || words[i] == "-g") r.target = std::string(words[i + 1]);
    }
    if (line.find("--comment") != std::string_view::npos) {
      for (const auto& id : ids) {
        if (is_container_id(id) && line.find(id) != std::string_view::npos) r.named = true;
      }
    }
    rules.push_back(std::move(r));
  }

  // A chain that a named rule leads to goes when every rule leading to it
  // goes: the container's own. Shared chains its rules lead to (the mark
  // chain) are not named and stay.
  std::set<std::string> gone_chains;
  // Repeats until a round adds nothing, since one chain's going can free another. Say named rules
  // lead from P to A and from A to B, and an unnamed rule in A also leads to B. If A's rules are
  // listed first, round one adds just A; round two adds B, because the unnamed rule now sits in a
  // gone chain.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : rules) {
      if (!r.named) continue;
      const std::string& t = r.target;
      if (t.empty() || !user_chains.count(t) || gone_chains.count(t)) continue;
      const bool only_ours = std::all_of(rules.begin(), rules.end(), [&](const Rule& o) {
        return o.target != t || o.named || gone_chains.count(o.chain);
      });
      if (only_ours) {
        gone_chains.insert(t);
        grew = true;
      }
    }
  }

  std::string out;
  for (const auto& r : rules) {
    if (r.named && !gone_chains.count(r.chain)) {
      out += "-D";
      // '-A P -j A' becomes '-D P -j A', so the rule is deleted by its full text. Rules inside
      // gone chains are left to the flush below.
      out += r.line.substr(2);
      out += '\n';
    }
  }
  // All flushes come before the first -X, because iptables refuses to delete a chain that has
  // rules or is still the target of one, and gone chains can lead to each other.
  for (const auto& c : gone_chains) out += "-F " + c + "\n";
  for (const auto& c : gone_chains) out += "-X " + c + "\n";
  if (out.empty()) return {};
  return "*nat\n" + out + "COMMIT\n";
}

namespace {

// id -> its records and the container's name
using Recorded = std::map<std::string, std::pair<std::vector<fs::path>, std::string>>;

Recorded recorded_containers(const quarloshared::ClusterCfg& cfg) {
  Recorded recorded;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(container_id_dir(cfg), ec)) {
    std::string id;
    try {
      id = std::string(
          vavizeduzi::trim_ascii_ws(quarloshared::read_small_file(e.path().string(), 4096)));
    } catch (const std::exception&) {
      continue;
    }
    // Empty or partial: podman is still writing it, or never made the container.
    if (!is_container_id(id)) continue;
    const std::string file = e.path().filename().string();
    // Several files can hold one id: all their paths are kept for deletion, and the name from the
    // last one read wins. A file called 'web.1.' plus 16 hex digits gives 'web.1'.
    auto& slot = recorded[id];
    slot.first.push_back(e.path());
    slot.second = file.substr(0, file.rfind('.'));
  }
  return recorded;
}

}  // namespace

// Leaves the records in place, as the sweep needs them to find the port forwards of what was ended
// here. A failed removal is logged and the loop goes on.
asio::awaitable<void> end_left_containers(const quarloshared::ClusterCfg& cfg) {
  const auto [root, runroot] = quarloshared::podman_dirs(cfg);
  for (const auto& [id, r] : recorded_containers(cfg)) {
    std::optional<bool> exists = co_await container_exists(cfg, id);
    if (!exists || !*exists) continue;
    QLOG(
        "Ending container unit {} (container {}) that the previous run of this instance left "
        "running",
        r.second, id.substr(0, 12));
    quarloshared::Command rm(kPodman, {"rm", "--force", "--root", root, "--runroot", runroot, id});
    auto done = co_await run_captured(std::move(rm));
    if (!done || !done->status.success())
      QLOG("Could not remove container {}: {}", id.substr(0, 12), failure_text(done));
  }
}

asio::awaitable<void> drop_forwards_of_gone_containers(const quarloshared::ClusterCfg& cfg) {
  // One sweep at a time: two would delete the same rules.
  static auto* mu = new quarloshared::AsyncMutex;
  // Held across the waits below until the coroutine ends; the mutex itself is never destroyed.
  auto guard = co_await mu->lock();
  try {
    Recorded recorded = recorded_containers(cfg);
    if (recorded.empty()) co_return;
    std::vector<std::string> gone;
    for (const auto& [id, r] : recorded) {
      std::optional<bool> exists = co_await container_exists(cfg, id);
      // Needs a firm no from podman: removing the forwards of a container that still runs would
      // cut off its ports.
      if (exists && !*exists) gone.push_back(id);
    }
    if (gone.empty()) co_return;

    quarloshared::Command save(sbin("iptables-save"), {"-t", "nat"});
    auto saved = co_await run_captured(std::move(save));
    if (!saved || !saved->status.success()) {
      QLOG("Could not read the nat table for the port forwards of gone containers: {}",
           failure_text(saved));
      co_return;
    }
    const std::string script = forward_removal_rules(saved->out, gone);
    if (!script.empty()) {
      // The rules go in from memory: no file to clean up.
      const int fd = ::memfd_create("container-forwards", MFD_CLOEXEC);
      // A short write counts as failure, as half a script must not be run. The rewind is needed
      // because the child reads from the shared file offset, which the write left at the end.
      if (fd < 0 || ::write(fd, script.data(), script.size()) != ssize_t(script.size()) ||
          ::lseek(fd, 0, SEEK_SET) != 0) {
        QLOG("Could not prepare the removal of the port forwards of gone containers: {}",
             vavizeduzi::os_error_text(errno));
        if (fd >= 0) ::close(fd);
        co_return;
      }
      // Without --noflush the restore would empty the nat table first and take the rules of others
      // with it.
      quarloshared::Command restore(sbin("iptables-restore"), {"-w", kLockWait, "--noflush"});
      restore.in = quarloshared::Stdio::from_fd(fd);
      std::optional<quarloshared::Output> r;
      try {
        r = co_await run_captured(std::move(restore));
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      if (!r || !r->status.success()) {
        QLOG("Could not remove the port forwards of gone containers: {}", failure_text(r));
        co_return;
      }
    }
    for (const auto& id : gone) {
      const auto& [paths, name] = recorded[id];
      if (saved->out.find(id) != std::string::npos) {
        QLOG("Removed the port forwards that container {} ({}) left behind", name, id);
      }
      for (const auto& p : paths) ::unlink(p.c_str());
    }
  } catch (const std::exception& e) {
    QLOG("Could not remove the port forwards of gone containers: {}", e.what());
  }
}

// Checks the id file about once a second, for up to ten minutes or until the run ends. A complete
// id triggers one sweep, which covers all recorded containers that are gone, not just this one.
asio::awaitable<void> drop_forwards_once_recorded(
    std::shared_ptr<const quarloshared::ClusterCfg> cfg, std::string id_file,
    std::shared_ptr<const std::atomic<bool>> run_ended) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!*run_ended && std::chrono::steady_clock::now() < until) {
    std::string id;
    try {
      id = std::string(vavizeduzi::trim_ascii_ws(quarloshared::read_small_file(id_file, 4096)));
    } catch (const std::exception&) {
    }
    if (is_container_id(id)) {
      co_await drop_forwards_of_gone_containers(*cfg);
      co_return;
    }
    co_await quarloshared::daemon_wait(std::chrono::seconds(1));
  }
}

}  // namespace quarlod

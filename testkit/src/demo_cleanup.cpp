// The demo's clean-up: its containers and their network namespaces, the
// nodes, the registry, the hub and the scratch folder go; afterwards, what is
// still left on the machine (folders, mounts, namespaces) is named.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/cluster.hpp"
#include "testkit/container_registry.hpp"
#include "testkit/demo_scenario.hpp"
#include "testkit/sample_hub.hpp"
#include "testkit/shell.hpp"

namespace testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The network namespaces the nodes' container engine made, from its debug
// log in each unit's standard error file under `log_root`.
std::vector<std::string> container_namespaces_in(const std::string& log_root) {
  const std::string tag = "Made network namespace at /run/netns/";
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(log_root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename().string().rfind("stderr.", 0) != 0)
      continue;
    if (it->path().string().find("/units/") == std::string::npos) continue;
    std::istringstream in(slurp(it->path()));
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(tag);
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + tag.size());
      name = name.substr(0, name.find(' '));
      if (name.rfind("netns-", 0) == 0 && name.find('/') == std::string::npos) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace

void DemoScenario::cleanup() {
  if (cluster_) {
    // Containers first, while their nodes' folders are still there. Removed
    // from inside the node's own mount namespace (where the node's container
    // runtime mounted their network namespaces), through a process that still
    // lives in it; podman elsewhere cannot unmount them and leaves the files.
    for (size_t i = 0; i < cluster_->size(); ++i) {
      const std::string root = cluster_->state_dir(i) + "/podman";
      if (!fs::exists(root)) continue;
      // Not through "ip netns exec": its fresh /sys has no cgroup mounts, and
      // podman there lists nothing. Through any live process of the node, not
      // its daemon: Ctrl-C reaches the daemons too, and a dead one has no
      // namespaces to enter.
      pid_t inside = -1;
      std::istringstream pids(
          run_program({"ip", "netns", "pids", cluster_->netns(i)}, "", 10s).out);
      pids >> inside;
      if (inside <= 0) continue;  // nothing of the node lives: neither do its containers' monitors
      auto podman = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"nsenter",
                                      "-t",
                                      std::to_string(inside),
                                      "-m",
                                      "-n",
                                      "--root",
                                      "podman",
                                      "--root",
                                      root + "/root",
                                      "--runroot",
                                      root + "/runroot"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, "", 30s).out;
      };
      std::vector<std::string> sandboxes;
      std::istringstream ids(podman({"ps", "-a", "-q", "--no-trunc"}));
      for (std::string id; std::getline(ids, id);) {
        if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
          continue;
        footprint_.containers.push_back(id);
        std::string key = podman({"inspect", "--format", "{{.NetworkSettings.SandboxKey}}", id});
        key = key.substr(0, key.find('\n'));
        if (key.rfind("/run/netns/", 0) == 0) sandboxes.push_back(key.substr(11));
      }
      podman({"rm", "-a", "-f", "-t", "0"});
      for (const auto& ns : sandboxes) {
        footprint_.namespaces.push_back(ns);
        // A node that died took the mount along, leaving the file.
        if (fs::exists("/run/netns/" + ns)) run_program({"ip", "netns", "delete", ns}, "", 10s);
      }
    }
    cluster_.reset();
    // A container whose node went before podman could remove it leaves its
    // namespace file, empty once the node's mount namespace is gone. The
    // engine's debug log of every container names it.
    for (const auto& ns : container_namespaces_in(log_root_)) {
      if (std::find(footprint_.namespaces.begin(), footprint_.namespaces.end(), ns) ==
          footprint_.namespaces.end()) {
        footprint_.namespaces.push_back(ns);
      }
      if (fs::exists("/run/netns/" + ns)) run_program({"ip", "netns", "delete", ns}, "", 10s);
    }
  }
  registry_.reset();
  if (hub_pid_ > 0) {
    ::kill(hub_pid_, SIGTERM);
    ::waitpid(hub_pid_, nullptr, 0);
    hub_pid_ = -1;
  }
  sandbox_.reset();
  std::error_code ec;
  if (!tmp_.empty()) fs::remove_all(tmp_, ec);
}

std::vector<std::string> DemoScenario::leftovers(const DemoFootprint& f) {
  std::vector<std::string> out;
  std::error_code ec;
  auto names_run = [&](const std::string& text, bool tmp_too = true) {
    if (tmp_too && !f.tmp_dir.empty() && text.find(f.tmp_dir) != std::string::npos) return true;
    // The instance name as a whole word: another run's "...n1" is not "...n10".
    for (const auto& inst : f.instances) {
      for (size_t at = text.find(inst); at != std::string::npos; at = text.find(inst, at + 1)) {
        const size_t end = at + inst.size();
        if (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]))) return true;
      }
    }
    return false;
  };
  for (const auto& inst : f.instances) {
    for (const char* root : {"/etc/", "/var/lib/"}) {
      if (fs::exists(root + inst, ec)) out.push_back("folder " + std::string(root) + inst);
    }
  }
  if (!f.tmp_dir.empty() && fs::exists(f.tmp_dir, ec)) out.push_back("folder " + f.tmp_dir);
  // The run moved this process into a mount namespace of its own: the host's
  // view is the one of process 1.
  std::vector<std::string> namespaces = f.namespaces;
  if (!f.log_root.empty()) {
    for (const auto& ns : container_namespaces_in(f.log_root)) namespaces.push_back(ns);
  }
  for (const auto& ns : namespaces) {
    for (const char* dir : {"/run/netns/", "/proc/1/root/run/netns/"}) {
      if (fs::exists(dir + ns, ec)) out.push_back("network namespace " + ns + " (" + dir + ")");
    }
  }
  // The container sandbox's mounts of the temporary folder stay in this
  // process's own namespace and go with it; the host's view must show none.
  for (const char* table : {"/proc/self/mountinfo", "/proc/1/mountinfo"}) {
    const bool host = table[6] == '1';
    std::istringstream mounts(slurp(table));
    for (std::string line; std::getline(mounts, line);) {
      if (names_run(line, host)) out.push_back(fmt::format("mount ({}) {}", table, line));
    }
  }
  // Processes whose command line names one of the run's folders (nodes, block
  // servers, quarlofuse, conmon, the hub, the registry), and the processes of
  // the run's containers, found by their control group.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (names_run(cmdline)) {
      out.push_back("process " + pid + ": " + cmdline);
      continue;
    }
    const std::string cgroup = slurp(e.path() / "cgroup");
    for (const auto& id : f.containers) {
      if (cgroup.find("libpod-" + id) != std::string::npos) {
        out.push_back(fmt::format("container {} process {}: {}", id.substr(0, 12), pid, cmdline));
        break;
      }
    }
  }
  return out;
}

}  // namespace testkit

// The test cluster: its bridge and node namespaces, each node's configuration and
// files, starting, killing and restarting nodes, and reading their logs and state.

#include "testkit/cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quarloshared/cluster_cfg_file.hpp"
#include "testkit/daemon_launch.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace testkit {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// `ip netns exec` mounts a fresh /sys, without the cgroup hierarchies a container
// runtime needs: mount them again in the node's view as the host has them.
std::string cgroup_mount_script() {
  std::ifstream in("/proc/self/mountinfo");
  std::string script;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, field;
    f >> id >> parent >> dev >> root >> point >> opts;
    // Each mountinfo line has six fixed fields, then any number of optional ones ended by a lone
    // "-". The type, source and super options can only be read after skipping to that mark.
    while (f >> field && field != "-") {
    }
    std::string type, source, super;
    f >> type >> source >> super;
    // The slash in the prefix keeps out neighbours that merely begin alike, such as
    // /sys/fs/cgroup2.
    if (point != "/sys/fs/cgroup" && point.rfind("/sys/fs/cgroup/", 0) != 0) continue;
    // Both strings go into single quotes in the script, so a quote inside them would end the
    // quoting. A backslash in the path means mountinfo has escaped a character (a space shows as
    // \040), and the text is then not the real path.
    if (point.find_first_of("'\\ ") != std::string::npos || super.find('\'') != std::string::npos)
      continue;
    if (type == "tmpfs") {
      script += "mount -t tmpfs -o mode=755 tmpfs '" + point + "' || true\n";
    } else if (type == "cgroup" || type == "cgroup2") {
      // The script keeps mountinfo's order, so a tmpfs at /sys/fs/cgroup is mounted before the
      // hierarchies below it, and mkdir can make their mount points inside it.
      script += "mkdir -p '" + point + "' 2>/dev/null; mount -t " + type + " -o '" + super + "' " +
                type + " '" + point + "' || true\n";
    }
  }
  return script;
}

// The bridge is made inside this process's private network namespace, so tests running side by
// side can all use this fixed name and subnet.
constexpr const char* kBridge = "qbr0";
constexpr const char* kBridgeIp = "10.77.0.1";

// One request and its whole reply on `fd`, a fresh non-blocking TCP socket
// (closed here); nothing when it failed or `limit` passed.
std::optional<std::string> exchange_on(int fd, const std::string& ip, uint16_t port,
                                       const std::string& req, std::chrono::milliseconds limit);

}  // namespace

// The two digits from 10 + i complete the last group of the UUID to twelve: node 0 ends in 10,
// node 7 in 17.
std::string Cluster::node_uuid(size_t i) {
  return "2d7c4b1a-9e3f-4a5b-8c6d-7e8f9a0b1c" + std::to_string(10 + i);
}
std::string Cluster::node_ip(size_t i) {
  return "10.77.0." + std::to_string(11 + i);
}
std::string Cluster::instance(size_t i) const {
  return nodes_.at(i).instance;
}
std::string Cluster::state_dir(size_t i) const {
  return "/var/lib/" + nodes_.at(i).instance;
}
std::string Cluster::log_dir(size_t i) const {
  return nodes_.at(i).log_dir;
}

std::string Cluster::netns(size_t i) const {
  return nodes_.at(i).ns;
}
// Made by start() when private_tmp is set. It lies in the state directory, so the destructor
// removes it along with that.
std::string Cluster::node_tmp(size_t i) const {
  return state_dir(i) + "/tmp";
}

// Throws on any non-zero status. Clean-up commands that may fail call std::system directly
// instead.
void Cluster::run(const std::string& cmd) const {
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("cluster harness: command failed: " + cmd);
}

// The steps depend on each other: the node list must be full before node_cfg(), which names every
// node in each configuration; the network must exist before the hub can bind to the bridge
// address; the files come last because they hold the hub's URL.
Cluster::Cluster(ClusterOptions opts) : opts_(std::move(opts)) {
  if (::geteuid() != 0) throw std::runtime_error("cluster harness: needs root");
  if (opts_.nodes == 0 || opts_.nodes > 8)
    throw std::runtime_error("cluster harness: 1 to 8 nodes");
  // The pid keeps names apart between tests running at once, as /run/netns, /etc and /var/lib are
  // shared. With a seven-digit pid a veth name such as qv1234567n0 has 11 characters, within the
  // kernel's limit of 15.
  tag_ = std::to_string(::getpid());
  // mkdtemp writes the chosen name over the X's, hence the modifiable local string.
  std::string t = (fs::temp_directory_path() / "quarlo-cluster-XXXXXX").string();
  if (!::mkdtemp(t.data())) throw std::runtime_error("cluster harness: mkdtemp failed");
  tmp_ = t;
  fs::create_directories(tmp_ + "/bin");
  fs::create_directories(tmp_ + "/standins");
  // The host's own reboot programs: any call is recorded and does nothing.
  for (const char* p : {"reboot", "shutdown", "systemctl", "poweroff", "halt"}) {
    fs::path f = fs::path(tmp_) / "bin" / p;
    std::ofstream(f) << "#!/bin/sh\necho \"$0 $*\" >> \"" << tmp_ << "/standins/" << p
                     << "\"\nexit 0\n";
    fs::permissions(f, fs::perms::owner_all);
  }
  for (size_t i = 0; i < opts_.nodes; ++i) {
    Node n;
    n.instance = "qc" + tag_ + "n" + std::to_string(i);
    n.ns = "qc" + tag_ + "n" + std::to_string(i);
    n.veth = "qv" + tag_ + "n" + std::to_string(i);
    // Logs under tmp_ go when the destructor removes it; a log_root elsewhere outlives the
    // cluster.
    n.log_dir = opts_.log_root.empty() ? tmp_ + "/log" + std::to_string(i)
                                       : opts_.log_root + "/node" + std::to_string(i);
    nodes_.push_back(n);
  }
  // A constructor that throws does not get its destructor run, so the handler below has to remove
  // the namespaces and the temporary directory itself.
  try {
    setup_network();
    std::vector<json> cfgs;
    for (size_t i = 0; i < nodes_.size(); ++i) cfgs.push_back(node_cfg(i));
    std::string hub_url;
    if (opts_.start_hub) {
      // With a caller's own hub, hub_ stays null; only the URL and the CA file are taken from it.
      auto hub = opts_.start_hub(cfgs);
      hub_url = hub.url;
      ca_file_ = hub.ca_file;
    } else {
      hub_ = std::make_unique<TestHub>(TestHub::OnAddress{kBridgeIp});
      hub_url = hub_->https_url();
      ca_file_ = hub_->ca_file();
      // The start-up refresh gets the same file back at once.
      for (size_t i = 0; i < nodes_.size(); ++i) {
        // The node UUID in the key gives each node its own answer, needed because the
        // configurations differ at least in local_node.index.
        hub_->script("h_get_current_node_config_files@" + node_uuid(i),
                     TestHub::ok({{"cfg", cfgs[i]}, {"units", json::array()}}));
      }
    }
    for (size_t i = 0; i < nodes_.size(); ++i) write_files(i, cfgs[i], hub_url);
  } catch (...) {
    for (auto& n : nodes_) std::system(("ip netns del " + n.ns + " 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(tmp_, ec);
    throw;
  }
  // Started last: the thread walks nodes_, which no longer changes size from here on, and an
  // exception with the thread already running would destroy a joinable std::thread and end the
  // process.
  watcher_ = std::thread([this] { watch_start_updates(); });
}

// unshare moves just the calling thread, and nothing moves it back. Threads and processes started
// from it later inherit the namespace; threads already running stay outside and cannot reach the
// nodes.
void Cluster::setup_network() {
  // The bridge, the hub and the test's own requests live in a network
  // namespace of this process, so the subnet is private to this test.
  if (::unshare(CLONE_NEWNET) != 0)
    throw std::runtime_error("cluster harness: cannot create a network namespace");
  run("ip link set lo up");
  run(std::string("ip link add ") + kBridge + " type bridge");
  run(std::string("ip addr add ") + kBridgeIp + "/24 dev " + kBridge);
  run(std::string("ip link set ") + kBridge + " up");
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    std::system(
        ("ip netns del " + n.ns + " 2>/dev/null").c_str());  // left by a crashed run with this pid
    run("ip netns add " + n.ns);
    // The peer is created as eth0 straight inside the node's namespace. The other end stays here,
    // on the bridge, where link_down() and link_up() switch it.
    run("ip link add " + n.veth + " type veth peer name eth0 netns " + n.ns);
    run("ip link set " + n.veth + " master " + kBridge + " up");
    run("ip -n " + n.ns + " link set lo up");
    // The /24 puts the nodes and the hub on one subnet, so they reach each other without any route
    // being added.
    run("ip -n " + n.ns + " addr add " + node_ip(i) + "/24 dev eth0");
    run("ip -n " + n.ns + " link set eth0 up");
  }
}

json Cluster::node_cfg(size_t i) const {
  const Node& n = nodes_[i];
  json cfg = {{"local_node", {{"index", i}}},
              {"cluster", {{"uuid", kClusterUuid}, {"log_dir", n.log_dir}}}};
  if (opts_.cluster_ip) cfg["cluster"]["cluster_ip"] = kClusterIp;
  for (size_t j = 0; j < nodes_.size(); ++j) {
    // A node_state list shorter than the cluster is allowed: with two entries and three nodes,
    // node 2 gets state 1.
    const int state = j < opts_.node_state.size() ? opts_.node_state[j] : 1;
    cfg["node" + std::to_string(j)] = {{"node_uuid", node_uuid(j)},
                                       {"frontend_ips", {node_ip(j)}},
                                       {"backend_ips", {node_ip(j)}},
                                       {"node_state", state}};
  }
  // The hook runs last, so it can change or drop anything set above. Its result goes both to the
  // hub and into the node's cluster.cfg.
  if (opts_.edit_cfg) opts_.edit_cfg(i, cfg);
  return cfg;
}

void Cluster::write_files(size_t i, const json& cfg, const std::string& hub_url) {
  const Node& n = nodes_[i];
  fs::create_directories("/etc/" + n.instance);
  // The unnamed stream is destroyed at the end of the statement, so the file is complete before
  // the next step.
  std::ofstream("/etc/" + n.instance + "/node.cfg")
      << "[node]\nuuid = \"" << node_uuid(i) << "\"\n";
  fs::create_directories(state_dir(i) + "/hub");
  fs::create_directories(n.log_dir);
  std::ofstream(state_dir(i) + "/cluster.cfg") << quarloshared::cluster_cfg_text_from_json(cfg);
  std::ofstream(state_dir(i) + "/hub/1000.cfg") << "[hub]\nurl = \"" << hub_url << "\"\n";
}

Cluster::~Cluster() {
  // The watcher has to end before the nodes are killed, or it could start one again afterwards. If
  // it is in the middle of a restart, join waits for that, and the loop below then kills the new
  // process.
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
  for (size_t i = 0; i < nodes_.size(); ++i) kill(i);
  // The logs are read once the nodes are dead, so their last lines are in, and before the
  // directories are removed.
  if (test_failed && test_failed()) {
    const std::string t = tails();
    std::fwrite(t.data(), 1, t.size(), stderr);
    std::fflush(stderr);
  }
  hub_.reset();
  std::error_code ec;
  for (auto& n : nodes_) {
    // What the nodes started (units, block servers, file systems) dies with them.
    std::system(("ip netns pids " + n.ns + " 2>/dev/null | xargs -r kill -9 2>/dev/null").c_str());
    std::system(("ip netns del " + n.ns + " 2>/dev/null").c_str());
    for (const char* root : {"/etc/", "/var/lib/", "/var/log/"}) {
      // With an empty instance name the path would be /etc/ or /var/lib/ itself, and the host's
      // whole directory would be deleted.
      if (!n.instance.empty()) fs::remove_all(root + n.instance, ec);
    }
  }
  fs::remove_all(tmp_, ec);
}

// Builds a shell script of mounts for the node's own view, then forks a child that enters the
// namespace through `ip netns exec`. A node that died by itself still has its pid recorded, so
// start() does nothing for it until kill() has reaped it; restart() does both.
void Cluster::start(size_t i) {
  std::lock_guard lk(mu_);
  Node& n = nodes_.at(i);
  if (n.pid > 0) return;
  static const std::string cgroups = cgroup_mount_script();
  std::string script = cgroups;
  if (opts_.private_tmp) {
    fs::create_directories(node_tmp(i));
    // Mode 1777, as /tmp has, so that programs under other users can write there too.
    fs::permissions(node_tmp(i), fs::perms::all | fs::perms::sticky_bit);
    // The harness's own folder (logs, stand-ins) and the programs stay where the node looks for
    // them, also when a checkout lives under /tmp.
    std::vector<std::string> keep{tmp_, QUARLO_BUILD_DIR};
    keep.insert(keep.end(), opts_.path_dirs.begin(), opts_.path_dirs.end());
    for (const auto& dir : keep) {
      // For /tmp/a/b this gives a/b, which is bound at the same place in the private directory.
      // /home/x gives ../home/x and is skipped, as it stays visible anyway; /tmp itself gives "."
      // and is skipped too, or the whole host /tmp would show again.
      const fs::path rel = fs::path(dir).lexically_normal().lexically_relative("/tmp");
      if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
      fs::create_directories(node_tmp(i) + "/" + rel.string());
      script +=
          "mount --bind \"" + dir + "\" \"" + node_tmp(i) + "/" + rel.string() + "\" || exit 96\n";
    }
    // This must follow the binds above, whose sources may lie under the host's /tmp and are hidden
    // from here on. --rbind carries those mounts along; a plain bind would leave them out.
    script += "mount --rbind \"" + node_tmp(i) + "\" /tmp || exit 96\n";
  }
  if (opts_.idle_cpu) {
    const std::string stat = tmp_ + "/stat" + std::to_string(i);
    // The copy is frozen: whoever compares two readings of /proc/stat finds no counter has moved,
    // so the load of the test machine does not show.
    std::ofstream(stat, std::ios::trunc) << slurp("/proc/stat");
    script += "mount --bind \"" + stat + "\" /proc/stat || exit 95\n";
  }
  std::vector<std::string> argv{"/usr/bin/ip", "netns", "exec", n.ns};
  for (auto& a : quarlod_trusting(ca_file_, n.instance, script)) argv.push_back(std::move(a));
  std::string path = tmp_ + "/bin";
  for (const auto& d : opts_.path_dirs) path += ":" + d;
  std::vector<std::string> env = quarlod_env(path, opts_.time_scale);
  env.insert(env.end(), opts_.env.begin(), opts_.env.end());
  // These arrays point into the strings of argv and env, which must not change until execve. All
  // of it is built before the fork because another thread may hold the allocator's lock at that
  // moment, and the child would then hang on its first allocation.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const std::string out = stdout_file(i);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cluster harness: fork failed");
  // The death signal below is tied to the thread that forks, not to the whole process: a node
  // started from a short-lived thread is killed when that thread ends. The watcher qualifies, as
  // it runs until the destructor.
  if (pid == 0) {
    // A test that dies takes its nodes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Appending keeps the output of earlier runs of the node across a restart.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    // Status 98 means the output file or /dev/null could not be opened, 99 that execve failed.
    if (fd < 0 || null < 0) ::_exit(98);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(99);
  }
  n.pid = pid;
}

pid_t Cluster::pid(size_t i) const {
  std::lock_guard lk(mu_);
  return nodes_.at(i).pid;
}

void Cluster::start_all() {
  for (size_t i = 0; i < nodes_.size(); ++i) start(i);
}

// Waits without a limit, holding mu_, so `sig` must be one that ends the process. It goes to the
// recorded pid alone; other processes in the namespace run on until the destructor.
void Cluster::kill(size_t i, int sig) {
  std::lock_guard lk(mu_);
  Node& n = nodes_.at(i);
  if (n.pid <= 0) return;
  ::kill(n.pid, sig);
  ::waitpid(n.pid, nullptr, 0);
  n.pid = -1;
}

// Each call takes mu_ for itself, so the lock is free for a moment in between.
void Cluster::restart(size_t i) {
  kill(i);
  start(i);
}

bool Cluster::running(size_t i) const {
  std::lock_guard lk(mu_);
  const Node& n = nodes_.at(i);
  if (n.pid <= 0) return false;
  // The command name stands in parentheses and may itself contain spaces or ")", so the search is
  // for the last one. In "42 (a) b) S 1" the state letter S is two characters after it. Z is a
  // process that has ended but is not reaped, which is how a crashed node looks until kill().
  std::string stat = slurp("/proc/" + std::to_string(n.pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Takes down the bridge's end of the cable: the node keeps running and keeps its address, but is
// cut off from the others and the hub.
void Cluster::link_down(size_t i) {
  run("ip link set " + nodes_.at(i).veth + " down");
}
void Cluster::link_up(size_t i) {
  run("ip link set " + nodes_.at(i).veth + " up");
}

// The watcher reads the flag on every round. A start-update file written while it was off stays in
// place and is acted on once it is turned on.
void Cluster::restart_on_start_update(bool on) {
  auto_restart_ = on;
}

// Counts the restarts made by the watcher; a test's own calls of restart() are not included.
size_t Cluster::restarts(size_t i) const {
  std::lock_guard lk(mu_);
  return nodes_.at(i).restarts;
}

void Cluster::watch_start_updates() {
  while (!stopping_) {
    if (auto_restart_) {
      for (size_t i = 0; i < nodes_.size(); ++i) {
        std::error_code ec;
        const std::string f = state_dir(i) + "/start-update";
        if (!fs::exists(f, ec)) continue;
        // Removed before the restart, so one request causes one restart and a file written by the
        // new daemon counts as a new request.
        fs::remove(f, ec);
        // A host takes a while to go down: the daemon that asked still answers
        // and logs before it is stopped, however loaded the machine is.
        const std::string asked = "Requested reboot node " + std::to_string(i) + ":";
        // Sums over all nodes' logs, since the message about node i may be in another node's log.
        auto logged = [&] {
          size_t n = 0;
          for (size_t k = 0; k < nodes_.size(); ++k) n += messages(k, asked).size();
          return n;
        };
        // requests_logged is the count after the previous restart: if that was 1, this waits for a
        // second message. After 10 seconds the restart goes ahead without one.
        wait_until([&] { return stopping_ || logged() > nodes_[i].requests_logged; }, 10s);
        std::this_thread::sleep_for(1s);
        restart(i);
        // Taken only now because restart() locks mu_ itself.
        std::lock_guard lk(mu_);
        nodes_[i].restarts++;
        nodes_[i].requests_logged = logged();
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Joins the quarlod.log.* files in name order. A log directory that cannot be read gives an empty
// text instead of an exception.
std::string Cluster::log(size_t i) const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(nodes_.at(i).log_dir, ec)) {
    if (e.path().filename().string().rfind("quarlod.log.", 0) == 0) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (auto& f : files) out += slurp(f);
  return out;
}

std::string Cluster::tails(size_t lines) const {
  std::string out;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const std::string node =
        "---- node " + std::to_string(i) + " (" + nodes_[i].instance + "): last lines of its ";
    out += node + "log\n" + tail_lines(log(i), lines);
    out += node + "standard output\n" + tail_lines(stdout_text(i), lines);
  }
  return out;
}

std::string Cluster::stdout_file(size_t i) const {
  return opts_.log_root.empty() ? tmp_ + "/node" + std::to_string(i) + ".out"
                                : nodes_.at(i).log_dir + "/stdout";
}

std::string Cluster::stdout_text(size_t i) const {
  return slurp(stdout_file(i));
}

// Returns what follows the first "]: " of each log line. Lines without that mark are dropped, and
// `needle` is looked for in the message alone, not in the prefix before it.
std::vector<std::string> Cluster::messages(size_t i, const std::string& needle) const {
  std::vector<std::string> out;
  std::istringstream in(log(i));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("]: ");
    if (at == std::string::npos) continue;
    std::string msg = line.substr(at + 3);
    if (msg.find(needle) != std::string::npos) out.push_back(msg);
  }
  return out;
}

std::vector<std::string> Cluster::standin_calls(const std::string& program) const {
  std::vector<std::string> out;
  std::istringstream in(slurp(tmp_ + "/standins/" + program));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Cluster::has_address(size_t i, const std::string& ip) const {
  std::string text =
      command_output("ip -n " + nodes_.at(i).ns + " -o -4 addr show dev eth0 2>/dev/null");
  return text.find(" " + ip + "/") != std::string::npos;
}

std::optional<json> Cluster::request(size_t to, const std::string& command, json members, size_t as,
                                     std::chrono::milliseconds limit) const {
  return request_at(node_ip(to), command, std::move(members), as, limit);
}

std::optional<json> Cluster::request_at(const std::string& ip, const std::string& command,
                                        json members, size_t as,
                                        std::chrono::milliseconds limit) const {
  // From node `as`'s own address, as the node's requests leave: the kernel's
  // pick towards the cluster IP held by that node would be the cluster IP.
  int fd = socket_in(as);
  // The port stays 0, so the kernel picks a free one.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, node_ip(as).c_str(), &src.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    // A negative descriptor passes through exchange() and comes back as an empty result, so a
    // failed bind looks like a node that does not answer.
    fd = -1;
  }
  return exchange(fd, ip, command, std::move(members), as, limit);
}

// `from` picks the namespace the connection leaves from, the calling thread's own when empty; `as`
// only sets the node UUID in the body. Unlike in request_at(), the kernel chooses the source
// address.
std::optional<json> Cluster::request_from(std::optional<size_t> from, const std::string& ip,
                                          const std::string& command, json members, size_t as,
                                          std::chrono::milliseconds limit) const {
  const int fd =
      from ? socket_in(*from) : ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return exchange(fd, ip, command, std::move(members), as, limit);
}

bool Cluster::cluster_ip_answers(std::chrono::milliseconds limit) const {
  return request_from(std::nullopt, kClusterIp, "_ver", json::object(), 0, limit).has_value();
}

int Cluster::socket_in(size_t i) const {
  return socket_in_netns(nodes_.at(i).ns);
}

// setns changes the calling thread's namespace, so a throw-away thread does it and the caller
// stays where it is. The join also makes reading `fd` without a lock correct. Returns -1 on
// failure; otherwise the caller owns the socket.
int Cluster::socket_in_netns(const std::string& name) {
  const std::string ns = "/run/netns/" + name;
  int fd = -1;
  std::thread in_ns([&] {
    int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    // A socket stays in the namespace it was made in; only this thread moves.
    if (::setns(nsfd, CLONE_NEWNET) == 0)
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::close(nsfd);
  });
  in_ns.join();
  return fd;
}

std::optional<json> Cluster::exchange(int fd, const std::string& ip, const std::string& command,
                                      json members, size_t as,
                                      std::chrono::milliseconds limit) const {
  json body = {{"node_uuid", node_uuid(as)}, {"cluster_uuid", kClusterUuid}};
  // The caller's members win over the two defaults, so a test can send a foreign node_uuid or
  // cluster_uuid. `members` must be a JSON object, or update throws.
  body.update(members);
  const std::string payload = body.dump();
  // "Connection: close" is needed because exchange_on() has no notion of the reply's length and
  // reads until the peer closes.
  const std::string req =
      "POST /" + command + " HTTP/1.1\r\nHost: " + ip +
      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(payload.size()) + "\r\n\r\n" + payload;
  auto reply = exchange_on(fd, ip, kNodeApiPort, req, limit);
  if (!reply) return std::nullopt;
  // The reply may be empty or cut short. A missing end of the header, a status other than 200 and
  // a body that does not parse all give the same empty result as no reply.
  auto head_end = reply->find("\r\n\r\n");
  if (head_end == std::string::npos || reply->rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  json v = json::parse(reply->substr(head_end + 4), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Returns the raw reply, status line and headers included, whatever the status.
std::optional<std::string> http_exchange(const std::string& ip, uint16_t port,
                                         const std::string& req, std::chrono::milliseconds limit) {
  return exchange_on(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), ip, port,
                     req, limit);
}

namespace {

std::optional<std::string> exchange_on(int fd, const std::string& ip, uint16_t port,
                                       const std::string& req, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Held at zero because a negative timeout makes poll wait for ever. All stages share the one
    // deadline: if connecting takes 300 ms of a 1000 ms limit, 700 ms are left for the rest.
    return static_cast<int>(std::max<long long>(0, d.count()));
  };
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  std::optional<std::string> result;
  // The loop runs once; it is there so that each `break` leads to the close below.
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
      break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) != 1) break;
    // A non-blocking connect also turns writable when it fails, so the outcome has to be read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) break;
    size_t sent = 0;
    bool failed = false;
    while (sent < req.size()) {
      // May take just part of the request, hence the loop. MSG_NOSIGNAL turns a connection closed
      // by the peer into an error instead of a SIGPIPE that would end the test.
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, left_ms()) != 1) {
          failed = true;
          break;
        }
      } else {
        failed = true;
        break;
      }
    }
    if (failed) break;
    std::string reply;
    for (;;) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, left_ms()) != 1) break;
      char buf[8192];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    result = std::move(reply);
  } while (false);
  ::close(fd);
  return result;
}

}  // namespace

bool Cluster::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return eventually(cond, limit, 20ms);
}

// Asks each running node in turn, under that node's own identity. One that fails to answer within
// 2 seconds, names no leader or differs from the others makes the result empty: answers 1, 1, 0
// give none. Stopped nodes are skipped, and with none running there is no leader either.
std::optional<size_t> Cluster::agreed_leader() const {
  std::optional<size_t> agreed;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!running(i)) continue;
    auto r = request(i, "c_get_leader", json::object(), i, 2s);
    if (!r || !(*r)["leader_index"].is_number_unsigned()) return std::nullopt;
    size_t l = (*r)["leader_index"].get<size_t>();
    if (agreed && *agreed != l) return std::nullopt;
    agreed = l;
  }
  return agreed;
}

}  // namespace testkit

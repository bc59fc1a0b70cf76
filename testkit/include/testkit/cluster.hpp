#pragma once
// A cluster of real quarlod nodes for tests. The test process moves into a
// network namespace of its own, with a bridge on 10.77.0.0/24 (10.77.0.1 is
// the test itself and the hub fixture); every node gets a named network
// namespace joined to the bridge by a veth pair (node i is 10.77.0.{11+i}),
// its own instance name, folders and log directory, and a cluster.cfg that
// lists every node with node_state 1. Nodes run in a private mount namespace
// where the hub fixture's CA is the system's CA bundle.
//
// The harness plays the machines: it SIGKILLs a node, downs its link,
// restarts it, and (when asked) restarts a node whose start-update file
// appears, as a host acting on the reboot request would. Programs that would
// reboot the host (reboot, shutdown, systemctl) are recording stand-ins
// first on the search path.
//
// Needs root. Everything it made is removed by its destructor, processes the
// nodes left in their namespaces included (the logs stay when log_root is set).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/test_hub.hpp"

namespace testkit {

struct ClusterOptions {
  size_t nodes = 3;
  // QUARLO_TEST_TIME_SCALE of every node.
  double time_scale = 0.2;
  // Puts cluster_ip = 10.77.0.100 into the configuration.
  bool cluster_ip = true;
  // node_state of node i (1 when the list is shorter).
  std::vector<int> node_state;
  // Extra edits of the hub-form configuration of node i, before it is written.
  std::function<void(size_t node, nlohmann::json& cfg)> edit_cfg;
  // Extra environment entries ("NAME=value") of every node.
  std::vector<std::string> env;
  // Every node gets a /tmp of its own (node_tmp), as separate hosts have.
  bool private_tmp = false;
  // Every node reads a copy of /proc/stat taken at its start, so its processor
  // use reads 0 %: the nodes share one host, whose load (other tests, a busy
  // CI machine) is none of theirs and would make them refuse every unit.
  bool idle_cpu = false;
  // Folders put first on every node's search path (the block server, quarlofuse).
  std::vector<std::string> path_dirs;
  // When set, node i logs to {log_root}/node{i} (its standard output beside
  // its log files), and the logs stay after the cluster is gone.
  std::string log_root;
  // Serves the nodes from another hub than the scripted one: called once the
  // bridge is up with every node's configuration in the hub's form, it starts
  // that hub and returns its base URL and CA file. hub() is then unusable.
  struct ExternalHub {
    std::string url;
    std::string ca_file;
  };
  std::function<ExternalHub(const std::vector<nlohmann::json>& cfgs)> start_hub;
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions opts = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  static constexpr const char* kClusterUuid = "5a1e0c3d-7b2f-4d6e-9a80-1c2b3d4e5f60";
  static constexpr const char* kClusterIp = "10.77.0.100";
  static constexpr uint16_t kNodeApiPort = 12000;

  size_t size() const { return nodes_.size(); }
  TestHub& hub() { return *hub_; }
  const ClusterOptions& options() const { return opts_; }

  static std::string node_uuid(size_t i);
  static std::string node_ip(size_t i);
  std::string instance(size_t i) const;
  std::string state_dir(size_t i) const;  // /var/lib/{instance}
  std::string netns(size_t i) const;
  std::string log_dir(size_t i) const;  // the node's log directory
  // The folder a node sees as /tmp when private_tmp is set.
  std::string node_tmp(size_t i) const;

  void start(size_t i);
  void start_all();
  // Sends `sig` (SIGKILL unless told) and waits for the daemon's end; the
  // namespace and link stay.
  void kill(size_t i, int sig = SIGKILL);
  void restart(size_t i);
  bool running(size_t i) const;
  // Takes the node's cable out (the bridge side of its veth pair) or puts it back.
  void link_down(size_t i);
  void link_up(size_t i);

  // When on, a start-update file of node i makes the harness delete it and
  // restart the node once the node that asked has logged its request
  // ("Requested reboot node i", at most 10 s), a second later; restarts()
  // counts them.
  void restart_on_start_update(bool on);
  size_t restarts(size_t i) const;

  // Every log line the node wrote, across its restarts; its standard output.
  std::string log(size_t i) const;
  std::string stdout_text(size_t i) const;
  std::string stdout_file(size_t i) const;
  // The last `lines` lines of every node's log and standard output, for a
  // failure report.
  std::string tails(size_t lines = 80) const;
  // Asked when the cluster is torn down: when it answers true (the running
  // test has failed), tails() goes to standard error first. Test programs
  // point it at their framework's verdict.
  static inline bool (*test_failed)() = nullptr;
  // The process id of node i's daemon, or -1 when it is not running.
  pid_t pid(size_t i) const;
  // The lines of log(i) that contain `needle`, message part only (after "]: ").
  std::vector<std::string> messages(size_t i, const std::string& needle) const;
  // Calls of a stand-in program (reboot, shutdown, systemctl) by any node.
  std::vector<std::string> standin_calls(const std::string& program) const;

  // Whether `ip` is an address of the node's interface.
  bool has_address(size_t i, const std::string& ip) const;

  // A node API request to node `to`, sent as configured node `as` from that
  // node's namespace and address (a node accepts requests only from an
  // address of the node they name); the reply object, or nothing when the
  // request failed (no connection, no reply, not JSON). `limit` bounds the
  // whole exchange.
  std::optional<nlohmann::json> request(
      size_t to, const std::string& command, nlohmann::json members = nlohmann::json::object(),
      size_t as = 0, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The same to any address (the cluster IP).
  std::optional<nlohmann::json> request_at(
      const std::string& ip, const std::string& command,
      nlohmann::json members = nlohmann::json::object(), size_t as = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The same sent from node `from`'s namespace from the address its kernel
  // picks, or from the test's own address on the bridge (no node's) when
  // `from` is empty.
  std::optional<nlohmann::json> request_from(
      std::optional<size_t> from, const std::string& ip, const std::string& command,
      nlohmann::json members = nlohmann::json::object(), size_t as = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Whether a node answers at the cluster IP a node request from the test's
  // own address on the bridge, as a client outside every node reaches it
  // (through its own neighbour entry for the address). This side is no node,
  // so the answer is a refusal, an answer all the same.
  bool cluster_ip_answers(std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) const;

  // testkit::eventually at its default 20 ms interval, kept for the programs that name it.
  static bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);

  // The node every running node names in c_get_leader, when they agree.
  std::optional<size_t> agreed_leader() const;

  // A fresh non-blocking TCP socket in node i's network namespace; -1 on failure.
  int socket_in(size_t i) const;
  // The same in the network namespace named `ns` (as `ip netns` names it).
  static int socket_in_netns(const std::string& ns);

 private:
  struct Node {
    std::string instance;
    std::string ns;
    std::string veth;
    std::string log_dir;
    pid_t pid = -1;
    size_t restarts = 0;
    size_t requests_logged = 0;  // "Requested reboot node i" lines seen at its last restart
  };

  void setup_network();
  // Sends the request on `fd`, a fresh non-blocking TCP socket (closed here).
  std::optional<nlohmann::json> exchange(int fd, const std::string& ip, const std::string& command,
                                         nlohmann::json members, size_t as,
                                         std::chrono::milliseconds limit) const;
  nlohmann::json node_cfg(size_t i) const;
  void write_files(size_t i, const nlohmann::json& cfg, const std::string& hub_url);
  void run(const std::string& cmd) const;
  void watch_start_updates();

  ClusterOptions opts_;
  std::string tag_;  // unique per test process
  std::string tmp_;
  std::unique_ptr<TestHub> hub_;
  std::string ca_file_;
  std::vector<Node> nodes_;
  mutable std::mutex mu_;
  std::atomic<bool> auto_restart_{false};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// One request over a fresh TCP connection that the server closes after its
// answer: what came back until it closed or `limit` passed, or nothing when no
// connection was made or the request could not be sent in time.
std::optional<std::string> http_exchange(const std::string& ip, uint16_t port,
                                         const std::string& request,
                                         std::chrono::milliseconds limit);

}  // namespace testkit

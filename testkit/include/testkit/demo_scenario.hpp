#pragma once
// The whole system on one machine, as the demo (scripts/run.sh) shows it and
// the end-to-end test checks it: the sample hub and four quarlod nodes in
// network namespaces on one bridge, each with its block server, the four
// forming the cluster's replicated storage. Step by step:
//
//   1. start the sample hub, the local registry and the four nodes;
//   2. with quarlohubctl alone: log in, create a command unit (two per
//      cluster, answering with its node) and a container unit from the local
//      registry, give both web access, and bring them to the cluster through
//      a workload and a profile;
//   3. wait until the leader has placed them; show `unit list` and the
//      leader's status page;
//   4. ask every node's mesh for the command unit's host name;
//   5. write a file into the cluster storage on one node, read it on another;
//   6. SIGKILL the leader: a new leader, the cluster IP moves, the unit still
//      answers through the mesh at the cluster IP.
//
// The four nodes share this machine, so its processor load is none of
// theirs: they read a still copy of /proc/stat and never refuse a unit as
// busy (a busy machine would otherwise keep step 3 from placing anything).
//
// Each step prints one line with the elapsed seconds; the first failing step
// says why and ends the run. The destructor removes every process,
// namespace, mount, container and instance folder; the logs stay.
//
// Needs root. Construct it in a process that is still single-threaded: it
// moves the process into network and mount namespaces of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class Cluster;
class ContainerSandbox;
class TestRegistry;

struct DemoOptions {
  // The build folder: bin/ and testbin/ hold the programs.
  std::string build_dir;
  // Where the logs go (kept); empty: a new folder under /var/log.
  std::string log_root;
  // QUARLO_TEST_TIME_SCALE of the nodes: their waits and periods run at
  // this fraction of their length.
  double time_scale = 0.2;
  // Receives each step's line; default: standard output.
  std::function<void(const std::string&)> print;
  // Set from outside (a signal handler) to stop at the next wait.
  const std::atomic<bool>* cancel = nullptr;
};

struct DemoStep {
  int number = 0;
  bool ok = false;
  std::string line;  // as printed
};

// What the steps saw, for the test's assertions.
struct DemoSeen {
  std::vector<size_t> cmd_nodes;        // nodes running the command unit
  std::vector<size_t> container_nodes;  // nodes running the container unit
  size_t cmd_count = 0;                 // its instances per cluster, as created
  size_t container_count = 0;
  // Per node asked: the node whose instance answered through its mesh.
  std::vector<std::optional<size_t>> mesh_answers;
  // The container unit's page, asked through a node that does not run it.
  std::optional<size_t> web_via;
  std::optional<std::string> web_answer;
  std::string status_page;
  size_t written_bytes = 0;
  bool read_back_equal = false;
  std::optional<size_t> first_leader, second_leader;
  std::optional<size_t> cluster_ip_holder;  // after the fail-over
  double failover_seconds = 0;
  std::optional<size_t> answer_after_failover;
  std::vector<size_t> cmd_nodes_after_failover;  // running hello when it answered
};

// The names a run made, to check that nothing of it is left.
struct DemoFootprint {
  std::vector<std::string> instances;   // /etc, /var/lib folders
  std::vector<std::string> namespaces;  // ip netns names, the containers' too
  std::vector<std::string> containers;  // container ids
  std::string tmp_dir;
  std::string log_root;  // the units' logs name the containers' network namespaces
};

class DemoScenario {
 public:
  explicit DemoScenario(DemoOptions opts);
  ~DemoScenario();
  DemoScenario(const DemoScenario&) = delete;
  DemoScenario& operator=(const DemoScenario&) = delete;

  // Runs steps 1 to 6, stopping at the first that fails. True when all passed.
  bool run();
  const std::vector<DemoStep>& steps() const { return steps_; }
  const DemoSeen& seen() const { return seen_; }
  // Removes every process, namespace, mount, container and instance folder
  // of the run (the destructor does it too); footprint() is complete after it.
  void stop();
  const DemoFootprint& footprint() const { return footprint_; }
  const std::string& log_root() const { return log_root_; }
  // A command that runs quarlohubctl against the sample hub, logged in, from
  // an ordinary shell while the demo runs ("{this} unit list").
  const std::string& hubctl_command() const { return hubctl_wrapper_; }
  double elapsed() const;

  // What is left of a finished run: processes, namespaces, mounts and
  // folders, one text each; empty when nothing is.
  static std::vector<std::string> leftovers(const DemoFootprint& f);

 private:
  struct Failed;

  void step(int number, const std::function<std::string()>& body);
  std::string start_cluster();
  std::string create_units();
  std::string wait_for_placement();
  std::string ask_the_mesh();
  std::string share_a_file();
  std::string fail_over();

  struct Output {
    int status = -1;
    std::string out;
  };
  Output run_program(const std::vector<std::string>& argv, const std::string& input = "",
                     std::chrono::seconds limit = std::chrono::seconds(20)) const;
  std::string hubctl(const std::vector<std::string>& args) const;
  std::optional<std::string> http_get(const std::string& host, const std::string& ip,
                                      const std::string& path) const;
  std::optional<size_t> answering_node(const std::string& text) const;
  bool wait(const std::function<bool()>& cond, std::chrono::milliseconds limit) const;
  std::vector<size_t> nodes_running(const std::string& unit_uuid, bool running_only) const;
  void cleanup();

  DemoOptions opts_;
  std::chrono::steady_clock::time_point start_;
  std::string log_root_;
  std::string tmp_;
  std::string hub_dir_;
  std::string hub_url_;
  std::string hubctl_wrapper_;
  pid_t hub_pid_ = -1;
  std::unique_ptr<ContainerSandbox> sandbox_;
  std::unique_ptr<TestRegistry> registry_;
  std::unique_ptr<Cluster> cluster_;
  std::string cmd_uuid_, container_uuid_;
  std::vector<DemoStep> steps_;
  DemoSeen seen_;
  DemoFootprint footprint_;
};

}  // namespace testkit

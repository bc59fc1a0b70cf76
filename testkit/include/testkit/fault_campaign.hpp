#pragma once
// A fault campaign against a whole cluster on this machine: four real quarlod
// nodes (testkit::Cluster, the scripted hub), each with its block server, the
// four forming the cluster's quarlofuse storage, and two command units with
// web access (two instances per cluster, one per node).
//
// Rounds, each chosen at random from the seed: inject one fault, keep load on
// the cluster while it lasts (every second a mesh request for each unit
// through every node; a writer on one node appends checksummed records into
// the shared storage, overwrites earlier ones and cuts the file inside its
// last one, and a reader on another reads it back), heal it, and
// check from outside, every second:
//   - at most one node names itself leader (c_get_leader), at most one node
//     holds the cluster IP (the address a killed leader leaves on its
//     interface is excused until its next daemon drops it as it starts);
//   - after healing, the units return to their counts within one hub pass
//     (plus the election), and the mesh answers through every node again;
//   - mesh answers come only from instances seen running;
//   - the file holds what the acknowledged writes left: no record lost or
//     changed, zeros where a cut left a gap; a file call never hangs
//     (with two block servers unreachable it fails within seconds);
//   - a node whose daemon restarted runs one daemon, one block server, one
//     quarlofuse, one file system mount and no unit instance twice.
// One line per round, a summary of figures at the end. Needs root; construct
// it in a process that is still single-threaded (it moves the process into a
// network namespace of its own).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testkit {

struct CampaignOptions {
  uint64_t seed = 1;
  size_t rounds = 5;
  // The number of the first round: rounds draw from generators of their own,
  // so one round of a long run replays alone.
  size_t first_round = 0;
  // The kinds to draw from (see FaultCampaign::kinds()); empty: all of them.
  std::vector<std::string> faults;
  // Round n takes faults[n % size] instead of drawing its kind (its targets
  // are still drawn): a short run that covers given kinds.
  bool in_order = false;
  // The build folder: bin/ and testbin/ hold the programs.
  std::string build_dir;
  // Where the nodes' logs go (kept); empty: a folder under /var/log.
  std::string log_root;
  // QUARLO_TEST_TIME_SCALE of the nodes.
  double time_scale = 0.3;
  // Receives each line; default: standard output.
  std::function<void(const std::string&)> print;
  // Set from outside (a signal handler) to stop after the current wait.
  const std::atomic<bool>* cancel = nullptr;
};

// Seconds from the heal (for a leader's death: from the fault) until each
// thing held; negative when it never did within the round's limit.
struct RecoveryTimes {
  double leader = -1;  // one leader named by every node
  double ip = -1;      // the cluster IP answers the node API
  double units = -1;   // every unit at its counts
  double mesh = -1;    // every node's mesh answers for every unit
};

struct RoundResult {
  size_t number = 0;
  std::string kind;
  std::string detail;  // what was done, to whom
  bool ok = true;
  std::vector<std::string> violations;
  RecoveryTimes from_heal;
  // A leader's death or cut-off, from the fault: until one leader is named by
  // every reachable node, and until it holds the cluster IP and that answers.
  double failover_named = -1;
  double failover = -1;
  size_t mesh_answered = 0, mesh_failed = 0, mesh_failed_faulted = 0;
  size_t records_written = 0, records_verified = 0, records_lost = 0, records_changed = 0;
  size_t file_errors = 0;
  double longest_file_call = 0;  // seconds
  double seconds = 0;
};

// One look at a node's workloads: when it was asked, when its answer came
// (a slow answer tells of the node as it was when asked), and the instances
// it listed.
struct WorkloadLook {
  std::chrono::steady_clock::time_point asked, answered;
  std::set<std::string> ids;
};

// Whether the node listed instance `id`, which answered a mesh request asked
// at `asked` whose answer came at `done`, in a look that overlaps the answer
// give or take 3 s. Nothing (not judged) until one of those looks was asked
// after the answer came: a look asked before an instance started may answer
// after the instance did.
std::optional<bool> listed_about_then(const std::vector<WorkloadLook>& looks, const std::string& id,
                                      std::chrono::steady_clock::time_point asked,
                                      std::chrono::steady_clock::time_point done);

class FaultCampaign {
 public:
  explicit FaultCampaign(CampaignOptions opts);
  ~FaultCampaign();
  FaultCampaign(const FaultCampaign&) = delete;
  FaultCampaign& operator=(const FaultCampaign&) = delete;

  // Every fault kind, most valuable first.
  static const std::vector<std::string>& kinds();

  // Starts the cluster and runs the rounds. False when the cluster did not
  // come up or a round failed.
  bool run();
  const std::vector<RoundResult>& rounds() const { return rounds_; }
  // Largest resident memory seen over the run, in KiB, per program ("quarlod",
  // "quarlofuse", "block server") and node.
  const std::map<std::string, size_t>& peak_rss_kib() const { return peak_rss_; }
  const std::string& log_root() const { return log_root_; }
  // The summary lines printed at the end of run().
  std::vector<std::string> summary() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<RoundResult> rounds_;
  std::map<std::string, size_t> peak_rss_;
  std::string log_root_;
};

}  // namespace testkit

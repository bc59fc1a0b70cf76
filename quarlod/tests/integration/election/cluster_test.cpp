// Real quarlod nodes in network namespaces on one bridge, with the hub
// fixture: the election, the cluster IP, the leader's hub passes and the
// rolling reboot. Every wait of the nodes runs at a fifth of its length.

#include "testkit/cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Cluster;
using testkit::TestHub;

constexpr auto kLimit = 40s;

// The _node of every c_get_cluster_units call the hub received.
std::vector<std::string> unit_fetchers(TestHub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests("c_get_cluster_units"))
    out.push_back(r["body"].value("_node", ""));
  return out;
}

json stats_of(const Cluster& c, size_t i) {
  auto r = c.request(i, "get_node_stats", json::object(), i);
  return r ? (*r)["stats"] : json();
}

bool only_holder_of_cluster_ip(const Cluster& c, size_t holder) {
  for (size_t i = 0; i < c.size(); ++i) {
    if (c.has_address(i, Cluster::kClusterIp) != (i == holder)) return false;
  }
  return true;
}

TEST(ClusterElection, OneLeaderHoldsTheClusterIpAndFailsOverOnKillAndOnCutOff) {
  // The reboot test's scale: a fifth of every wait left too little slack on a loaded machine.
  testkit::ClusterOptions o;
  o.time_scale = 0.3;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();

  // One leader, named everywhere; only it says is_leader and holds the IP.
  const size_t leader = wait_for_leader(c);
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(stats_of(c, i)["is_leader"], i == leader) << i;
  EXPECT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, leader); }, kLimit));
  // Its hub pass pushes the mesh map to every node; only it asks the hub for units.
  EXPECT_TRUE(testkit::eventually(
      [&] {
        for (size_t i = 0; i < c.size(); ++i) {
          if (stats_of(c, i)["mesh_map_available"] != true) return false;
        }
        return true;
      },
      kLimit));
  EXPECT_THAT(unit_fetchers(c.hub()), ::testing::Each(Cluster::node_uuid(leader)));
  EXPECT_THAT(unit_fetchers(c.hub()), ::testing::Not(IsEmpty()));
  // Node requests answer through the cluster IP too.
  auto via_ip = c.request_at(Cluster::kClusterIp, "_ver", json::object(), 1);
  ASSERT_TRUE(via_ip.has_value());
  EXPECT_EQ((*via_ip)["hello"], 1);

  // The leader dies: a survivor stands after its silence limit, wins with one
  // okay, takes the cluster IP and runs the hub passes.
  c.kill(leader);
  size_t next = leader;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto l = c.agreed_leader();
        if (l && *l != leader) next = *l;
        return next != leader;
      },
      kLimit));
  EXPECT_THAT(c.messages(next, "Have not heard from leader in"),
              Contains(fmt::format("Have not heard from leader in {} sec", 10 + 3 * next)));
  EXPECT_THAT(c.messages(next, "Finally want"),
              Contains("Finally want to be leader with 1 okays and quorum 2"));
  EXPECT_THAT(c.messages(next, "We're leader now"), Not(IsEmpty()));
  EXPECT_TRUE(
      testkit::eventually([&] { return c.has_address(next, Cluster::kClusterIp); }, kLimit));
  EXPECT_TRUE(testkit::eventually(
      [&] {
        auto f = unit_fetchers(c.hub());
        return std::count(f.begin(), f.end(), Cluster::node_uuid(next)) > 0;
      },
      kLimit));

  // The old leader comes back as a follower and drops the address it still
  // had as it starts, before its log is set up.
  ASSERT_TRUE(c.has_address(leader, Cluster::kClusterIp));
  c.start(leader);
  EXPECT_TRUE(testkit::eventually([&] { return c.agreed_leader() == next; }, kLimit));
  EXPECT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, next); }, kLimit));
  EXPECT_THAT(c.stdout_text(leader),
              HasSubstr(fmt::format("Removing cluster IP {} from eth0", Cluster::kClusterIp)));

  // Cut off, the leader gives up and drops the address before the majority's
  // new leader takes it.
  c.link_down(next);
  std::optional<std::chrono::steady_clock::time_point> dropped, taken;
  // Counted once it has given up: a pass it sent before the cut may be
  // taken in late by a loaded hub.
  size_t fetched_before = 0;
  size_t third = next;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!dropped && !c.has_address(next, Cluster::kClusterIp)) {
          dropped = now;
          fetched_before = unit_fetchers(c.hub()).size();
        }
        for (size_t i = 0; i < c.size(); ++i) {
          if (i != next && !taken && c.has_address(i, Cluster::kClusterIp)) {
            taken = now;
            third = i;
          }
        }
        return dropped && taken;
      },
      kLimit));
  EXPECT_LT(*dropped, *taken);
  EXPECT_THAT(c.messages(next, "We lost quorum"),
              Contains("We lost quorum! Giving up role as leader"));
  // No further pass of the cut-off node reached the hub.
  auto fetchers = unit_fetchers(c.hub());
  EXPECT_EQ(std::count(fetchers.begin() + static_cast<long>(fetched_before), fetchers.end(),
                       Cluster::node_uuid(next)),
            0);

  // Back on the network it follows the new leader.
  c.link_up(next);
  EXPECT_TRUE(testkit::eventually([&] { return c.agreed_leader() == third; }, kLimit));
  EXPECT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, third); }, kLimit));
}

TEST(ClusterElection,
     ACutOffLeadersSuccessorAnswersAtTheClusterIpFromOutsideWithinASecondOfBeingNamed) {
  using Clock = std::chrono::steady_clock;
  // 1 s, doubled for a loaded machine; a client's stale neighbour entry costs
  // it seconds more, a probe from a cut-off node's namespace all of the cut.
  constexpr auto kAnswerAfterNamed = 2s;
  testkit::ClusterOptions o;
  o.time_scale = 0.3;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  size_t leader = wait_for_leader(c);
  ASSERT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, leader); }, kLimit));
  // The second cut takes the leader the first one made.
  for (int cut = 0; cut < 2; ++cut) {
    SCOPED_TRACE(fmt::format("cut {}, leader {}", cut, leader));
    // Asked before, the outside's neighbour entry names the leader's hardware address.
    ASSERT_TRUE(testkit::eventually([&] { return c.cluster_ip_answers(); }, kLimit));
    c.link_down(leader);
    // A successor named by every node still connected, itself among them.
    auto successor = [&]() -> std::optional<size_t> {
      std::optional<size_t> named;
      for (size_t i = 0; i < c.size(); ++i) {
        if (i == leader) continue;
        auto r = c.request(i, "c_get_leader", json::object(), i, 1s);
        if (!r || !(*r)["leader_index"].is_number_unsigned()) return std::nullopt;
        const size_t l = (*r)["leader_index"].get<size_t>();
        if (l == leader || (named && *named != l)) return std::nullopt;
        named = l;
      }
      return named;
    };
    std::optional<size_t> next;
    ASSERT_TRUE(testkit::eventually([&] { return (next = successor()).has_value(); }, kLimit));
    const auto named = Clock::now();
    // Short probes: each new connection goes wherever the neighbour entry points now.
    ASSERT_TRUE(testkit::eventually([&] { return c.cluster_ip_answers(250ms); }, kLimit));
    const auto answered = Clock::now();
    EXPECT_LT(answered - named, kAnswerAfterNamed)
        << std::chrono::duration<double>(answered - named).count() << " s after node " << *next
        << " was named";
    EXPECT_TRUE(c.has_address(*next, Cluster::kClusterIp));

    c.link_up(leader);
    ASSERT_TRUE(testkit::eventually(
        [&] { return c.agreed_leader() == next && only_holder_of_cluster_ip(c, *next); }, kLimit));
    leader = *next;
  }
}

TEST(ClusterElection, NeverTwoLeadersWhileTheLeadersLinkToAFollowerLosesAllButItsSmallestPackets) {
  // A path black hole (a wrong MTU on the way makes one): connections open,
  // requests and answers are lost, so every request across it costs its
  // whole time limit, 1 s at this scale. That is longer than the 0.75 s for
  // which a follower that heard the leader refuses its vote to anyone else.
  testkit::ClusterOptions o;
  o.time_scale = 0.15;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  const size_t leader = wait_for_leader(c);
  ASSERT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, leader); }, kLimit));
  std::vector<size_t> followers;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i != leader) followers.push_back(i);
  }
  // The leader and `far` no longer hear each other; far stands, and the other
  // follower's vote is all it needs.
  const size_t far = followers[0];
  const std::vector<std::string> rules{
      fmt::format("OUTPUT -d {} -m length --length 100:65535 -j DROP", Cluster::node_ip(far)),
      fmt::format("INPUT -s {} -m length --length 100:65535 -j DROP", Cluster::node_ip(far))};
  for (const auto& r : rules) {
    ASSERT_EQ(
        std::system(fmt::format("ip netns exec {} iptables -w -A {}", c.netns(leader), r).c_str()),
        0);
  }

  // From outside, every 100 ms: at most one node names itself leader, at most
  // one holds the cluster IP.
  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (seen.empty() && std::chrono::steady_clock::now() < until) {
    std::vector<size_t> self, holders;
    for (size_t i = 0; i < c.size(); ++i) {
      auto r = c.request(i, "c_get_leader", json::object(), i, 1s);
      if (r && (*r)["leader_index"] == i) self.push_back(i);
      if (c.has_address(i, Cluster::kClusterIp)) holders.push_back(i);
    }
    if (self.size() > 1)
      seen.push_back(fmt::format("nodes {} name themselves leader", fmt::join(self, ", ")));
    if (holders.size() > 1)
      seen.push_back(fmt::format("nodes {} hold the cluster IP", fmt::join(holders, ", ")));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(seen, IsEmpty());
  // The fault did its part: far stood, and was turned down.
  EXPECT_THAT(c.messages(far, "Have not heard from leader in"), Not(IsEmpty()));
  EXPECT_THAT(c.messages(far, "Not trying to be leader, request was rejected by"), Not(IsEmpty()));

  // Healed, the cluster agrees on one leader that alone holds the address.
  for (const auto& r : rules) {
    ASSERT_EQ(
        std::system(fmt::format("ip netns exec {} iptables -w -D {}", c.netns(leader), r).c_str()),
        0);
  }
  const size_t after = wait_for_leader(c);
  EXPECT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, after); }, kLimit));
}

// Samples every node now: what breaks "one leader, one holder of the cluster IP".
std::vector<std::string> two_leaders_or_holders(const Cluster& c) {
  std::vector<size_t> self, holders;
  for (size_t i = 0; i < c.size(); ++i) {
    auto r = c.request(i, "c_get_leader", json::object(), i, 1s);
    if (r && (*r)["leader_index"] == i) self.push_back(i);
    if (c.has_address(i, Cluster::kClusterIp)) holders.push_back(i);
  }
  std::vector<std::string> seen;
  if (self.size() > 1)
    seen.push_back(fmt::format("nodes {} name themselves leader", fmt::join(self, ", ")));
  if (holders.size() > 1)
    seen.push_back(fmt::format("nodes {} hold the cluster IP", fmt::join(holders, ", ")));
  return seen;
}

TEST(ClusterElection, ARestartedFollowerGrantsNoVoteForAPromisesLengthAndOneLeaderStays) {
  // Its earlier process may have acked the leader's ping just before it died:
  // that ack still counts in the leader's lease.
  testkit::ClusterOptions o;
  o.time_scale = 0.5;  // the promise: 2.5 s
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  const size_t leader = wait_for_leader(c);
  const size_t restarted = (leader + 1) % c.size(), candidate = (leader + 2) % c.size();
  // The leader's pings are kept from the new process, so only its start decides its answers.
  const std::string rule = fmt::format("INPUT -s {} -p tcp --dport {} -j DROP",
                                       Cluster::node_ip(leader), Cluster::kNodeApiPort);
  ASSERT_EQ(
      std::system(
          fmt::format("ip netns exec {} iptables -w -A {}", c.netns(restarted), rule).c_str()),
      0);
  c.kill(restarted);
  c.start(restarted);
  std::optional<json> vote;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        return (vote =
                    c.request(restarted, "i_want_to_be_leader", json::object(), candidate, 300ms))
            .has_value();
      },
      kLimit));
  EXPECT_EQ((*vote)["accepted"], false) << vote->dump();
  EXPECT_EQ((*vote)["reason"], "Node just started") << vote->dump();

  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (seen.empty() && std::chrono::steady_clock::now() < until) {
    seen = two_leaders_or_holders(c);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(seen, IsEmpty());
  ASSERT_EQ(
      std::system(
          fmt::format("ip netns exec {} iptables -w -D {}", c.netns(restarted), rule).c_str()),
      0);
  // Past its window it follows the leader that never stopped leading.
  EXPECT_TRUE(testkit::eventually([&] { return c.agreed_leader() == leader; }, kLimit));
  EXPECT_THAT(c.messages(leader, "We lost quorum"), IsEmpty());
}

// Stops every thread of process `pid` but those named `keep`, as a machine
// starved of processor time would leave them, until destroyed.
class ThreadStall {
 public:
  ThreadStall(pid_t pid, const std::string& keep) {
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == keep) {
        kept_ = true;
        continue;
      }
      const pid_t tid = std::stoi(e.path().filename().string());
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) ::waitpid(tid, &status, __WALL);
      stopped_.push_back(tid);
    }
  }
  ~ThreadStall() {
    for (pid_t tid : stopped_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  ThreadStall(const ThreadStall&) = delete;
  ThreadStall& operator=(const ThreadStall&) = delete;
  size_t stopped() const { return stopped_.size(); }
  bool kept() const { return kept_; }

 private:
  std::vector<pid_t> stopped_;
  bool kept_ = false;
};

TEST(ClusterElection, ALeaderWhoseLoopGetsNoTurnGivesUpTheClusterIpWhenItsLeaseLapses) {
  testkit::ClusterOptions o;
  o.time_scale = 0.3;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  const size_t leader = wait_for_leader(c);
  ASSERT_TRUE(testkit::eventually([&] { return only_holder_of_cluster_ip(c, leader); }, kLimit));
  std::optional<size_t> successor;
  std::vector<std::string> seen;
  {
    // Its election loop, its cluster IP task and everything else stand
    // still; only the lease's own thread runs.
    ThreadStall stall(c.pid(leader), "lease_guard");
    ASSERT_TRUE(stall.kept());
    ASSERT_GT(stall.stopped(), 0u);
    // An ack lasts 0.9 s at this scale; the address goes well before any
    // successor can be named (3 s of silence at least).
    EXPECT_TRUE(
        testkit::eventually([&] { return !c.has_address(leader, Cluster::kClusterIp); }, 3s));
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!successor && seen.empty() && std::chrono::steady_clock::now() < until) {
      seen = two_leaders_or_holders(c);
      for (size_t i = 0; i < c.size(); ++i) {
        if (i != leader && c.has_address(i, Cluster::kClusterIp)) successor = i;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_THAT(seen, IsEmpty());
    ASSERT_TRUE(successor.has_value());
    EXPECT_FALSE(c.has_address(leader, Cluster::kClusterIp));
  }
  // Running again, it finds its lease gone and follows.
  EXPECT_TRUE(testkit::eventually(
      [&] { return c.agreed_leader() == successor && only_holder_of_cluster_ip(c, *successor); },
      kLimit));
  EXPECT_THAT(c.messages(leader, "Lease lapsed; removed cluster IP"), Not(IsEmpty()));
}

TEST(ClusterElection, NodesThatTakeConnectionsAndNeverAnswerDoNotHoldUpABallot) {
  // Five configured nodes, quorum 3: 0 to 2 run, and at the addresses of 3
  // and 4 something takes connections and never answers, as a dead daemon's
  // host still can. Asked one after another, each would cost the ballot a
  // whole request limit (1.5 s at this scale).
  testkit::ClusterOptions o;
  o.nodes = 5;
  o.time_scale = 0.5;
  Cluster c(o);
  c.hub().script_hub_pass();
  std::vector<int> silent;
  for (size_t i = 3; i < 5; ++i) {
    const int fd = c.socket_in(i);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Cluster::kNodeApiPort);
    ::inet_pton(AF_INET, Cluster::node_ip(i).c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    silent.push_back(fd);
  }
  for (size_t i = 0; i < 3; ++i) c.start(i);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stood, decided;
  // Node 0's silence limit ends first, but a slow start under load can let
  // another stand before it: follow whichever stands first.
  std::optional<size_t> who;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        const auto now = Clock::now();
        for (size_t i = 0; i < 3 && !who; ++i) {
          if (!c.messages(i, "Have not heard from leader in").empty()) {
            stood = now;
            who = i;
          }
        }
        if (who && (!c.messages(*who, "Finally want to be leader").empty() ||
                    !c.messages(*who, "Not trying to be leader").empty())) {
          decided = now;
        }
        return decided.has_value();
      },
      kLimit));
  EXPECT_LT(*decided - *stood, 1500ms)
      << std::chrono::duration<double>(*decided - *stood).count() << " s";
  EXPECT_THAT(c.messages(*who, "Finally want"),
              Contains("Finally want to be leader with 2 okays and quorum 3"));
  // Under load the next node's ballot can overlap this one; then the later
  // winner pushes the earlier out, so any one leader will do.
  EXPECT_TRUE(testkit::eventually([&] { return c.agreed_leader().has_value(); }, kLimit));
  // The silent nodes' asks fail only after the ballot has ended: each is still logged.
  for (size_t i = 3; i < 5; ++i) {
    const std::string line = fmt::format("Could not connect to [Node: #{}] [Frontend ip(s): ", i);
    EXPECT_TRUE(testkit::eventually([&] { return !c.messages(*who, line).empty(); }, kLimit))
        << line << "\n"
        << c.tails();
    EXPECT_THAT(c.messages(*who, line),
                Contains(HasSubstr(Cluster::node_ip(i) + ":12000]. Due to: Err(")));
  }
  for (int fd : silent) ::close(fd);
}

TEST(ClusterElection, ALoneCountedNodeLeadsWithoutABallot) {
  testkit::ClusterOptions o;
  o.nodes = 2;
  o.node_state = {1, 0};  // node 1 is configured but not counted: quorum 1
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start(0);
  EXPECT_TRUE(testkit::eventually(
      [&] { return c.request(0, "c_get_leader").value_or(json())["leader_index"] == 0; }, kLimit));
  EXPECT_THAT(c.messages(0, "We're leader now"), Not(IsEmpty()));
  EXPECT_THAT(c.messages(0, "Have not heard"), IsEmpty());
  EXPECT_TRUE(testkit::eventually([&] { return c.has_address(0, Cluster::kClusterIp); }, kLimit));
  // Node 1 is still pinged; its failures cost no quorum.
  EXPECT_TRUE(testkit::eventually(
      [&] { return !c.messages(0, "Could not send cluster_ping to node 1").empty(); }, kLimit));
  EXPECT_THAT(c.messages(0, "We lost quorum"), IsEmpty());
}

TEST(ClusterElection, AStartingNodeDropsALeftOverClusterIpBeforeItsSlowStart) {
  // An earlier life of node 1 led and was killed: the address stays on its
  // interface. Its next start waits on a hub that never answers, long past
  // any silence limit, while another node may lead and add the address.
  testkit::ClusterOptions o;
  o.nodes = 2;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.hub().script("h_get_current_node_config_files@" + Cluster::node_uuid(1), TestHub::reply_hang());
  ASSERT_EQ(
      std::system(
          fmt::format("ip -n {} addr add {}/32 dev eth0", c.netns(1), Cluster::kClusterIp).c_str()),
      0);
  ASSERT_TRUE(c.has_address(1, Cluster::kClusterIp));
  c.start(1);
  EXPECT_TRUE(testkit::eventually([&] { return !c.has_address(1, Cluster::kClusterIp); }, 15s))
      << c.stdout_text(1);
  // Still in its start, waiting for the hub.
  EXPECT_THAT(c.stdout_text(1), Not(HasSubstr("Cluster config refreshed")));
}

TEST(ClusterNodeApi, RequestsAreTakenOnlyFromAnAddressOfTheNodeTheyName) {
  testkit::ClusterOptions o;
  o.cluster_ip = false;
  Cluster c(o);
  c.hub().script_hub_pass();
  // Towards the others, every node's kernel picks an address of the same
  // network that is configured for no node (10.77.0.5{i}).
  for (size_t i = 0; i < c.size(); ++i) {
    const std::string ns = c.netns(i), ip = "10.77.0.5" + std::to_string(i);
    ASSERT_EQ(std::system(("ip -n " + ns + " addr add " + ip + "/24 dev eth0 && ip -n " + ns +
                           " route replace 10.77.0.0/24 dev eth0 src " + ip)
                              .c_str()),
              0);
  }
  c.start_all();

  // Their ballots, pings and the leader's pushes leave from their configured
  // addresses all the same: a leader is agreed on, every node takes its mesh
  // map, and nobody refused anyone.
  wait_for_leader(c);
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_TRUE(
        testkit::eventually([&] { return stats_of(c, i)["mesh_map_available"] == true; }, kLimit))
        << i;
  }
  for (size_t i = 0; i < c.size(); ++i)
    EXPECT_THAT(c.messages(i, "does not match"), IsEmpty()) << i;

  // Anyone else naming a node is refused: the test's own address on the
  // bridge, and node 0's unconfigured one.
  const json refused = {{"error", "JSON Auth Error"}};
  EXPECT_EQ(c.request_from(std::nullopt, Cluster::node_ip(1), "_ver", json::object(), 1), refused);
  EXPECT_EQ(c.request_from(0, Cluster::node_ip(1), "_ver", json::object(), 0), refused);
  EXPECT_EQ(c.request_from(0, Cluster::node_ip(1), "_ver", json::object(), 2), refused);
  EXPECT_THAT(c.messages(1, "does not match"),
              ElementsAre("Node request from 10.77.0.1 does not match node 1",
                          "Node request from 10.77.0.50 does not match node 0",
                          "Node request from 10.77.0.50 does not match node 2"));
  // Naming itself, a node is reached from its own namespace and address.
  EXPECT_EQ(stats_of(c, 1)["node_index"], 1);
}

TEST(ClusterReboot, RollsThroughTheNodesInListOrderLeaderLast) {
  // A longer scale than the election tests: on a loaded machine a late ping must not
  // start an election in the middle of the roll (at 0.3, with twice as many tests as
  // cores, a follower stood and the roll ended as it must, with "we lost leadership").
  testkit::ClusterOptions o;
  o.time_scale = 0.5;
  Cluster c(o);
  // The hub asks for a reboot; the host restarts a node when it finds its request.
  c.hub().script_hub_pass(json::array(), true);
  c.restart_on_start_update(true);
  c.start_all();
  const size_t leader = wait_for_leader(c);
  ASSERT_TRUE(testkit::eventually(
      [&] { return !c.messages(leader, "Rolling Cluster Reboot started").empty(); }, kLimit));
  c.hub().script_hub_pass();
  ASSERT_TRUE(testkit::eventually([&] { return c.restarts(leader) == 1; }, 250s));

  std::vector<size_t> order;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i != leader) order.push_back(i);
  }
  order.push_back(leader);
  std::vector<std::string> requested;
  for (const auto& m : c.messages(leader, "Requested reboot node"))
    requested.push_back(m.substr(0, 23));
  std::vector<std::string> expected;
  for (size_t i : order) expected.push_back(fmt::format("Requested reboot node {}", i));
  EXPECT_EQ(requested, expected);
  for (size_t i : order) {
    EXPECT_EQ(c.restarts(i), 1u) << i;
    EXPECT_THAT(c.messages(leader, fmt::format("Maintenance mode set on node {}", i)),
                Not(IsEmpty()));
  }
  for (const auto& m : c.messages(leader, "Requested reboot node")) {
    EXPECT_THAT(m, HasSubstr(fmt::format(": Reboot requested at SystemTime {{ tv_sec: ")));
    EXPECT_THAT(m, ::testing::EndsWith(fmt::format(" by {}", leader)));
  }
  for (size_t i : order) {
    if (i == leader) continue;
    EXPECT_THAT(c.messages(leader, fmt::format("Node {} done rebooting", i)), Not(IsEmpty()));
  }
  EXPECT_THAT(c.messages(leader, "Good night"),
              Contains("All nodes except this one have been rebooted. Good night."));
  EXPECT_THAT(c.messages(leader, "Rolling Cluster Reboot started"),
              Contains("Rolling Cluster Reboot started. Total Nodes: 3"));
  // The machines themselves were never touched.
  for (const char* p : {"reboot", "shutdown", "systemctl", "poweroff", "halt"})
    EXPECT_THAT(c.standin_calls(p), IsEmpty());
  // The cluster settles on a leader again.
  wait_for_leader(c);
}

}  // namespace

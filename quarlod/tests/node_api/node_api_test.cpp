// The node API server and its commands over real HTTP on loopback, served in
// this process so each case can set the cluster state it needs.

#include "quarlod/node_api/node_api.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "quarlod/election/cluster_state.hpp"
#include "quarlod/node_api/node_commands.hpp"
#include "quarlod/scheduling/dyn_units.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/dyn_unit_type.hpp"

namespace quarlod {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

// The cluster UUID is shared by the server's configuration and by auth(), so a request built by
// auth() passes the cluster check unless a case overwrites the member.
constexpr const char* kCluster = "3c0e6a1d-2b7f-4e59-8a10-5d4c3b2a1f00";
// The index becomes the last character of the UUID, so it must stay a single digit: uuid_of(3)
// ends in "d5e3", while 10 would give a text one character too long.
std::string uuid_of(int i) {
  return fmt::format("6f1d2c3b-4a59-4e68-9f70-81a2b3c4d5e{}", i);
}

// What one exchange on a connection gave back.
struct Answer {
  unsigned status = 0;
  std::string body;
  json value;  // body parsed, or null
};

// GoogleTest builds a new fixture for each case, so every case gets its own server, port and log
// directory. The constructor starts the server on the runtime's threads, the case then acts as a
// blocking client from the test thread, and the destructor stops the server again.
class NodeApi : public ::testing::Test {
 protected:
  NodeApi() {
    // The log goes into this fixture's temporary directory before the server starts, which is
    // where log() looks for it.
    quarloshared::logger_configure(tmp.string(), 1);
    // The process id keeps test processes that run side by side out of each other's directory
    // under /var/lib, which request_reboot writes to and the destructor deletes.
    instance = "qnapi" + std::to_string(::getpid());

    acceptor.open(tcp::v4());
    // Port 0 lets the system choose a free port. It is read back below and has to be known before
    // the node list is built, because node 0's address carries it.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();

    auto c = std::make_shared<quarloshared::ClusterCfg>();
    c->instance = instance;
    c->cluster_uuid = kCluster;
    c->version = "1.2.3";
    c->start_tstamp = vavizeduzi::time_util::unix_now_secs();
    for (int i = 0; i < 5; ++i) {
      quarloshared::ClusterNodeAddrs n;
      n.index = static_cast<uint8_t>(i);
      // Node 4 repeats node 3's UUID: the later record decides the caller.
      n.node_uuid = uuid_of(i == 4 ? 3 : i);
      // Only node 0 (this server) answers; the others refuse at once.
      n.backend_ips.emplace_back(asio::ip::make_address("127.0.0.1"), i == 0 ? port : 1);
      // Node 2 alone has a second address, so RequestsComeFromAnAddressOfTheNodeTheyName can tell
      // a front-end match from a back-end one.
      if (i == 2) n.frontend_ips.emplace_back(asio::ip::make_address("127.0.0.2"), 443);
      n.placement_tag_mask = 5;
      c->nodes.push_back(n);
    }
    c->local_node = c->nodes[0];
    cfg = c;
    // Process-wide state starts afresh when several cases share a process.
    set_state([](ClusterState& s) {
      s.leader.reset();
      s.vote.reset();
      s.last_seen_ns = s.leader_since_ns = unix_time_nanos();
      s.last_seen_mono_ns = mono_time_nanos();
      // Past its start's window: the vote and ping rules of a running node
      // (the window has tests of its own).
      s.started_mono_ns = 0;
    });
    // The server starts last, after the configuration and the cluster state are in place, so that
    // the first request cannot meet half-set state. The short idle limit keeps the case that waits
    // for it brief.
    NodeApiServerOptions opts;
    opts.idle_limit = kIdle;
    server = quarloshared::spawn_scoped(rt.executor(), "http",
                                        serve_node_api(acceptor, cfg, deps, opts));
  }

  ~NodeApi() override {
    // The close ends before the members go: the accept it aborts can end the
    // server, and so the wait below, while the close is still under way.
    std::promise<beast::error_code> closed;
    // The close is posted to the runtime's executor instead of being called from the test thread.
    // The lambda holds `closed` by reference, so the wait on its future below must end before this
    // scope does.
    asio::post(rt.executor(), [this, &closed] {
      beast::error_code ec;
      acceptor.close(ec);
      closed.set_value(ec);
    });
    EXPECT_FALSE(closed.get_future().get());
    // Waits until the server's task has ended, so that it no longer uses the acceptor when the
    // members are destroyed.
    server.get();
    std::error_code ec;
    // The error_code overload does not throw, which matters in a destructor. A directory that was
    // never created is no error here.
    fs::remove_all("/var/lib/" + instance, ec);
  }

  // Reads the whole file again on every call, so a match may stem from an earlier request of the
  // same case. The checks look right after an answer arrives and do not retry, so they rely on the
  // line having been written by then.
  std::string log() const {
    std::ifstream in(tmp / "quarlod.log.1");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A connection from `source`, a loopback address.
  tcp::socket connect(const char* source = "127.0.0.1") const {
    // Binding before connecting fixes the source address the server sees, with port 0 leaving the
    // client port to the system. The socket must be opened first, since bind needs an open one.
    // The calls are synchronous, so client_io never has to run.
    tcp::socket s(client_io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  // Sends `raw` on a new connection and reads one response.
  Answer exchange(const std::string& raw) const {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(raw));
    return read_answer(s);
  }
  // `buf` keeps what was read past one answer: pipelined answers may arrive in one read.
  static Answer read_answer(tcp::socket& s, beast::flat_buffer& buf) {
    beast::http::response<beast::http::string_body> res;
    // This overload throws on a network error, so a connection closed without an answer ends the
    // case instead of yielding an empty Answer.
    beast::http::read(s, buf, res);
    Answer a;
    a.status = res.result_int();
    a.body = res.body();
    // With exceptions switched off, a body that is not JSON gives a discarded value. It is turned
    // into null so that cases can compare it or index into it as usual.
    a.value = json::parse(a.body, nullptr, false);
    if (a.value.is_discarded()) a.value = nullptr;
    return a;
  }
  // The buffer is dropped on return, together with anything read past the answer, so this form
  // suits connections that carry a single answer.
  static Answer read_answer(tcp::socket& s) {
    beast::flat_buffer buf;
    return read_answer(s, buf);
  }

  // Content-Length is taken from the body itself. HTTP/1.1 keeps the connection open by default,
  // which is what lets two such requests follow each other on one socket.
  static std::string post(const std::string& target, const std::string& body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: n\r\nContent-Length: {}\r\n\r\n{}", target,
                       body.size(), body);
  }
  static json auth(int node) { return {{"node_uuid", uuid_of(node)}, {"cluster_uuid", kCluster}}; }

  // The command from node `from` with `members` added to the identity.
  Answer call(const std::string& command, json members = json::object(), int from = 1) const {
    json body = auth(from);
    // Members given by the caller overwrite the identity's members of the same name. Passing {}
    // makes a null value rather than an empty object, and update() would throw on it, hence the
    // check.
    if (members.is_object()) body.update(members);
    return exchange(post("/" + command, body.dump()));
  }
  // Error bodies are indented by four spaces and success bodies by two, so the two forms cannot
  // share a helper. The doubled braces are fmt's escape for single ones.
  static std::string error_body(const char* message) {
    return fmt::format("{{\n    \"error\": \"{}\"\n}}\n", message);
  }

  // Blocks the test thread until the update has run, so a request sent afterwards meets the new
  // state.
  void set_state(std::function<void(ClusterState&)> fn) {
    rt.block_on(cluster_state_update(std::move(fn)));
  }
  static u128 secs_ago(double s) { return unix_time_nanos() - static_cast<u128>(s * 1e9); }
  // The leader was last heard `s` ago, on both clocks.
  static void heard_ago(ClusterState& st, double s) {
    // Both clocks move together because the state holds the last contact once in wall-clock time
    // and once in monotonic time. Setting one alone would describe a clock that had been stepped.
    st.last_seen_ns = secs_ago(s);
    st.last_seen_mono_ns = mono_time_nanos() - static_cast<u128>(s * 1e9);
  }

  static constexpr auto kIdle = 2s;
  // The order of the members matters: the acceptor is built from the runtime's executor, and since
  // destruction runs in reverse, the runtime outlives the acceptor and the server's handle.
  quarloshared::Runtime rt{4};
  // Mutable because connect() is const, while a socket needs a non-const context.
  mutable asio::io_context client_io;
  tcp::acceptor acceptor{rt.executor()};
  uint16_t port = 0;
  testkit::TempDir tmp{"node-api-"};
  std::string instance;
  CfgRef cfg;
  // The server reads its handlers' dependencies here: a case sets them between its calls.
  std::shared_ptr<NodeApiDeps> deps = std::make_shared<NodeApiDeps>();
  quarloshared::TaskHandle<void> server;
};

TEST_F(NodeApi, EnvelopeChecksInOrderAndRepliesWithStatus200) {
  const std::string ver = auth(1).dump();
  // Spaces before the closing brace keep the JSON valid and bring the body to exactly 65535 bytes,
  // the largest size accepted. With a 106-byte identity that is 105 bytes, 65429 spaces and the
  // brace.
  const std::string padded =
      ver.substr(0, ver.size() - 1) + std::string(65535 - ver.size(), ' ') + "}";
  json number_uuid = auth(1);
  number_uuid["node_uuid"] = 7;
  json foreign = auth(1);
  foreign["cluster_uuid"] = "other-cluster";
  json stranger = auth(1);
  stranger["node_uuid"] = "stranger";
  // The "not json" case cuts off the opening brace, so parsing fails right after the first string
  // while the password is still in the body. That makes it a real test that the error text does
  // not quote its input.
  json secret = {{"registry_passwd", "hunter2"}};
  // Texts from the caller, logged before it is known: a line break in them must not start a log
  // line.
  json forged_cluster = auth(1);
  forged_cluster["cluster_uuid"] = "c\nFORGED-1 leader elected\r\x1b[2J";
  json forged_node = auth(1);
  forged_node["node_uuid"] = "n\nFORGED-2";

  struct Case {
    const char* name;
    std::string raw;
    const char* error;  // nullptr: success
    std::string log;    // a line the log must hold
  };
  // The "too long" case sends headers only, so its answer must come from the announced length
  // without waiting for a body. A chunked request announces none, and the log then shows the
  // largest 64-bit number. The "too deep" body stays under 64K on purpose, so that it reaches the
  // parser. A single leading slash is removed from the target, which is why "//_ver" still names
  // "/_ver".
  const std::vector<Case> cases{
      {"get", "GET /_ver HTTP/1.1\r\nHost: n\r\n\r\n", "Invalid Request",
       "Request to /_ver with method GET rejected."},
      {"too long", "POST /_ver HTTP/1.1\r\nHost: n\r\nContent-Length: 65536\r\n\r\n",
       "Incomplete Request", "Request to /_ver with body 65536 >= 64K."},
      {"chunked",
       "POST /_ver HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "Incomplete Request", "Request to /_ver with body 18446744073709551615 >= 64K."},
      {"largest body", post("/_ver", padded), nullptr, ""},
      {"empty body", post("/_ver", ""), "JSON Parse Error", "Could not parse body Err("},
      {"not json", post("/_ver", secret.dump().substr(1)), "JSON Parse Error",
       "Could not parse body Err("},
      {"too deep", post("/_ver", std::string(60000, '[')), "JSON Parse Error",
       "Could not parse body Err(Error(\"JSON nested deeper than 128 levels\"))"},
      {"uuid not text", post("/_ver", number_uuid.dump()), "JSON Auth Error",
       "Required node_uuid or cluster_uuid not provided"},
      {"array", post("/_ver", "[1,2]"), "JSON Auth Error",
       "Required node_uuid or cluster_uuid not provided"},
      {"foreign cluster", post("/_ver", foreign.dump()), "JSON Auth Error",
       "Wrong Cluster UUID 'other-cluster'"},
      {"unknown node", post("/_ver", stranger.dump()), "JSON Auth Error",
       "No such node uuid 'stranger'"},
      {"cluster with line break", post("/_ver", forged_cluster.dump()), "JSON Auth Error",
       "Wrong Cluster UUID 'c\\nFORGED-1 leader elected\\r\\x1b[2J'"},
      {"node with line break", post("/_ver", forged_node.dump()), "JSON Auth Error",
       "No such node uuid 'n\\nFORGED-2'"},
      {"query", post("/_ver?x=1", ver), nullptr, ""},
      {"double slash", post("//_ver", ver), "Invalid Request", "resp: Not Yet Implemented: /_ver"},
      {"root", post("/", ver), "Invalid Request", "resp: Not Yet Implemented: \n"},
      {"handler error", post("/sync_dyn_units", ver), "Invalid Request",
       "resp: sync_dyn_units: /managed_workload_uuid not found"},
  };
  // Each entry uses its own connection. Failures also arrive with status 200, so only the body
  // tells them apart from success, and the more exact reason is looked for in the log.
  for (const auto& c : cases) {
    Answer a = exchange(c.raw);
    EXPECT_EQ(a.status, 200u) << c.name;
    if (c.error) {
      EXPECT_EQ(a.body, error_body(c.error)) << c.name;
    } else {
      EXPECT_EQ(a.value.value("_status", ""), "OK") << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_THAT(log(), HasSubstr(c.log)) << c.name;
    }
  }
  // Bodies hold keys and passwords: a parse error shows the position only.
  EXPECT_THAT(log(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(log(), Not(HasSubstr("\nFORGED")));
  EXPECT_THAT(log(), Not(HasSubstr("\x1b")));
}

TEST_F(NodeApi, SuccessIsSortedPrettyJsonWithTheTextIdEchoed) {
  Answer a = call("_ver", {{"_id", "abc"}});
  // Compared as text rather than as JSON, because the order of keys, the indentation and the final
  // newline are part of what is tested. The underscore sorts before lower-case letters, which puts
  // "_id" and "_status" first.
  EXPECT_EQ(a.body,
            "{\n  \"_id\": \"abc\",\n  \"_status\": \"OK\",\n  \"hello\": 1,\n  "
            "\"last_seen_leader\": 0,\n"
            "  \"version\": \"1.2.3\"\n}\n");
  EXPECT_FALSE(call("_ver", {{"_id", 5}}).value.contains("_id"));
  // Two records with one UUID: the later one names the caller.
  EXPECT_EQ(call("_ver", {}, 3).value["hello"], 4);

  // Keep-alive: two requests on one connection.
  tcp::socket s = connect();
  const std::string one = post("/_ver", auth(2).dump());
  // Both requests leave in one write, so the second can already be waiting when the first is
  // answered. The two reads share `buf`, since the first may take in bytes of the second answer.
  asio::write(s, asio::buffer(one + one));
  beast::flat_buffer buf;
  EXPECT_EQ(read_answer(s, buf).value["hello"], 2);
  EXPECT_EQ(read_answer(s, buf).value["hello"], 2);
}

TEST_F(NodeApi, SilentConnectionsGiveTheirSlotsBackAfterTheIdleLimit) {
  std::vector<tcp::socket> silent;
  for (size_t i = 0; i < kNodeApiConnections; ++i) silent.push_back(connect());
  // A connect succeeds as soon as the listening socket queues it, so the pause gives the server
  // time to accept them all. It also uses up part of their idle time: about 1.9 s of the 2 s
  // remain once the clock starts, and the 200 ms margin below allows for that.
  std::this_thread::sleep_for(100ms);  // all ten hold their slots
  const auto start = std::chrono::steady_clock::now();
  Answer a = call("_ver");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.value["_status"], "OK");
  // The eleventh waited for a slot, and got one once the silent ones timed out.
  EXPECT_GE(took, kIdle - 200ms);
  // Running into the idle limit is an ordinary end of a connection and must not be logged as a
  // failure.
  EXPECT_THAT(log(), Not(HasSubstr("Failed to serve connection")));
}

TEST_F(NodeApi, VoteAndPingRules) {
  // No leader, no vote yet.
  EXPECT_EQ(call("i_want_to_be_leader", {}, 2).value["reason"], "Try succeeded");
  EXPECT_EQ(call("i_want_to_be_leader", {}, 1).value["accepted"], true);  // moves down
  // The vote moved from node 2 to node 1, and it does not move back up to a higher index. No
  // leader is known yet, so the refusal carries no "leader" member.
  json refused = call("i_want_to_be_leader", {}, 2).value;
  EXPECT_EQ(refused["accepted"], false);
  EXPECT_EQ(refused["reason"], "Try failed");
  EXPECT_FALSE(refused.contains("leader"));

  // Node 1's ping is adopted and clears the vote.
  EXPECT_EQ(call("cluster_ping", {}, 1).value, (json{{"_status", "OK"}, {"new_leader", 1}}));
  auto st = rt.block_on(ClusterState::snapshot());
  EXPECT_EQ(st.leader, std::optional<uint8_t>(1));
  EXPECT_EQ(st.vote, std::nullopt);
  json leader = call("c_get_leader", {}, 2).value;
  EXPECT_EQ(leader["leader_index"], 1);
  // The state holds nanoseconds and the command answers in whole seconds. Equality with the
  // earlier snapshot also shows that asking for the leader does not refresh the time of last
  // contact.
  EXPECT_EQ(leader["last_seen"], static_cast<uint64_t>(st.last_seen_ns / kNanosPerSec));
  EXPECT_EQ(leader["since"], static_cast<uint64_t>(st.leader_since_ns / kNanosPerSec));

  // While node 1 is valid: no vote, and another node's ping changes nothing.
  EXPECT_EQ(call("i_want_to_be_leader", {}, 0).value, (json{{"_status", "OK"},
                                                            {"accepted", false},
                                                            {"leader", 1},
                                                            {"reason", "Leader still valid"}}));
  EXPECT_EQ(call("cluster_ping", {}, 2).value,
            (json{{"_status", "OK"}, {"last_leader", 1}, {"new_leader", 2}}));
  EXPECT_THAT(log(), HasSubstr("Warning! Our still valid leader 1 has been overridden by 2"));
  // The answer above names node 2 as new_leader, yet the stored leader is still node 1. The reply
  // alone therefore does not prove that a ping was adopted.
  EXPECT_EQ(rt.block_on(ClusterState::snapshot()).leader, std::optional<uint8_t>(1));

  // 6 s of silence: the vote rule applies again, and node 1's ping keeps leader_since.
  const u128 since = st.leader_since_ns;
  set_state([](ClusterState& s) { heard_ago(s, 6); });
  // Node 2 is accepted although node 1 held a lower vote before, because node 1's ping has cleared
  // that vote.
  EXPECT_EQ(call("i_want_to_be_leader", {}, 2).value["accepted"], true);
  EXPECT_EQ(call("cluster_ping", {}, 1).value["new_leader"], 1);
  EXPECT_EQ(rt.block_on(ClusterState::snapshot()).leader_since_ns, since);
}

TEST_F(NodeApi, ControlCommandsRedirectOnFollowersAndAskEveryNodeOnTheLeader) {
  set_state([](ClusterState& s) {
    s.leader = 1;
    heard_ago(s, 1);
  });
  EXPECT_EQ(call("c_get_nodes").value, (json{{"_redir", 1}, {"_status", "OK"}}));
  set_state([](ClusterState& s) { heard_ago(s, 11); });  // stale
  EXPECT_EQ(call("c_get_units").value, (json{{"_redir", nullptr}, {"_status", "OK"}}));
  EXPECT_EQ(call("c_get_leader").value["leader_index"], 1);  // answered by every node

  quarloshared::WorkloadStats w;
  w.unit_uuid = "0d9a7c1e-0000-4000-8000-000000000001";
  w.unit_name = "web";
  w.unit_version = 4;
  w.instance = 2;
  w.status = quarloshared::UnitStatus::Running;
  WorkloadSlots slots;
  // The captured copy of `w` lives in the lambda object and not in the coroutine's frame, so the
  // lambda must stay alive while its coroutine runs.
  slots.stats = [w](uint8_t) -> asio::awaitable<std::vector<quarloshared::WorkloadStats>> {
    co_return std::vector<quarloshared::WorkloadStats>{w};
  };
  deps->workloads = slots;
  set_state([](ClusterState& s) { s.leader = 0; });  // stale, but it is this node
  json units = call("c_get_units").value;
  // The list has one entry per configured node, whether it answered or not. Nodes 1 to 4 point at
  // port 1, where the connection is refused, so their places hold null and the indexes still match
  // the nodes.
  ASSERT_EQ(units["nodes"].size(), 5u);
  EXPECT_EQ(units["nodes"][0], (json{{"node_index", 0},
                                     {"units",
                                      {{{"description", nullptr},
                                        {"instance", 2},
                                        {"status", 3},
                                        {"unit_name", "web"},
                                        {"unit_uuid", w.unit_uuid},
                                        {"unit_version", 4}}}}}));
  EXPECT_EQ(units["nodes"][1], nullptr);
  json nodes = call("c_get_nodes").value["nodes"];
  EXPECT_EQ(nodes[0]["is_leader"], true);
  EXPECT_EQ(nodes[0]["placement_tag_mask"], 5);
  EXPECT_EQ(nodes[0]["version"], "1.2.3");
  EXPECT_EQ(nodes[4], nullptr);
  EXPECT_THAT(
      log(),
      HasSubstr("Failed to get stats for node 2, due to: Could not get node stats from node 2"));
}

TEST_F(NodeApi, StatisticsVersionAndMeshMapCommands) {
  json stats = call("get_node_stats").value["stats"];
  EXPECT_EQ(stats["node_uuid"], uuid_of(0));
  // No workload slots are set in this case, and the statistics then show an empty list rather than
  // fail.
  EXPECT_EQ(stats["workloads"], json::array());
  EXPECT_EQ(stats["mesh_map_available"], false);
  EXPECT_EQ(stats["maintenance"], false);
  EXPECT_EQ(stats["is_leader"], false);
  EXPECT_LE(stats["mem_pct"].get<uint64_t>(), 100u);
  EXPECT_LE(stats["uptime"].get<uint64_t>(), 5u);

  // A map entry without its host name is refused and leaves none held.
  quarloshared::MeshMap m;
  quarloshared::MeshMapEntry e;
  e.id = "0d9a7c1e-0000-4000-8000-000000000001/2";
  e.hostname = "a.example";
  e.instances_per_node = {1, 0, 0, 0};
  m.entries.push_back(e);
  json map = m.to_json();
  json bad = map;
  // Only this member is removed from an otherwise complete map, so the refusal can have no other
  // cause and the same map is accepted further down.
  bad["entries"][0].erase("hostname");
  EXPECT_EQ(call("push_mesh_map", {{"mesh_map", bad}}).body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: Missing Hostname in MeshMap::from_json"));
  EXPECT_EQ(call("get_node_stats").value["stats"]["mesh_map_available"], false);
  EXPECT_EQ(call("push_mesh_map", {{"mesh_map", map}}).value, (json{{"_status", "OK"}}));
  EXPECT_EQ(call("request_maintenance").value, (json{{"_status", "OK"}}));
  // Asking for maintenance a second time is a success too, so a repeated request does no harm.
  EXPECT_EQ(call("request_maintenance").value, (json{{"_status", "OK"}}));
  json after = call("get_node_stats").value["stats"];
  EXPECT_EQ(after["mesh_map_available"], true);
  EXPECT_EQ(after["maintenance"], true);

  // A failure to gather is reported inside a successful envelope: "_status" stays OK next to
  // "error", and the cause goes to the log alone. Callers have to look at both members.
  EXPECT_EQ(call("get_system_info").value,
            (json{{"_status", "OK"}, {"error", "Failed to gather system info"}}));
  EXPECT_THAT(log(), HasSubstr("SystemInfo::gather() failed: "));

  // Only the wall-clock time is moved, so the figure must come from that clock. 25 seconds are
  // reported as 2, which shows that last_seen_leader does not count seconds.
  set_state([](ClusterState& s) { s.last_seen_ns = secs_ago(25); });
  EXPECT_EQ(call("_ver").value["last_seen_leader"], 2);
  // A clock stepped back behind the last contact: the largest 64-bit figure.
  set_state([](ClusterState& s) { s.last_seen_ns = unix_time_nanos() + 100 * kNanosPerSec; });
  EXPECT_EQ(call("_ver").value["last_seen_leader"], 18446744073709551615ull);
}

TEST_F(NodeApi, RequestsComeFromAnAddressOfTheNodeTheyName) {
  struct Case {
    const char* source;
    int as;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", 1, true},   // a back-end address of node 1
      {"127.0.0.2", 2, true},   // a front-end address of node 2
      {"127.0.0.2", 1, false},  // another node's address
      {"127.0.0.3", 1, false},  // nobody's
      {"127.0.0.3", 0, true},   // loopback, naming this node
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} as node {}", c.source, c.as));
    tcp::socket s = connect(c.source);
    asio::write(s, asio::buffer(post("/_ver", auth(c.as).dump())));
    Answer a = read_answer(s);
    if (c.accepted) {
      EXPECT_EQ(a.value.value("_status", ""), "OK");
    } else {
      // The caller gets the same general text as for a wrong UUID. The address and the node it
      // claimed appear in the log.
      EXPECT_EQ(a.body, error_body("JSON Auth Error"));
      EXPECT_THAT(log(), HasSubstr(fmt::format("Node request from {} does not match node {}",
                                               c.source, c.as)));
    }
  }
}

TEST_F(NodeApi, WorkloadCommandsUseTheTableSlotsAndRebootWritesTheStartUpdateFile) {
  // With no slot set, the command is refused before its unit is looked at: the empty object is not
  // reported as an unreadable unit, as the incomplete one further down is.
  EXPECT_EQ(call("schedule_unit", {{"unit", json::object()}}).body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: Not Yet Implemented: schedule_unit"));
  EXPECT_EQ(call("remove_unit").body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: Not Yet Implemented: remove_unit"));

  // The slots write to these from the server's side, and the case reads them only after the calls
  // concerned have been answered.
  std::vector<std::string> added, removed;
  WorkloadSlots slots;
  slots.add = [&added](quarloshared::RuntimeUnit u) -> asio::awaitable<void> {
    added.push_back(quarloshared::workload_instance_name(u));
    co_return;
  };
  slots.request_remove = [&removed](std::string name) -> asio::awaitable<void> {
    removed.push_back(name);
    co_return;
  };
  deps->workloads = slots;

  quarloshared::RuntimeUnit ru;
  ru.unit.unit_uuid = "0d9a7c1e-0000-4000-8000-000000000002";
  ru.unit.unit_name = "u";
  ru.unit.version = 3;
  ru.unit.details = json::object();
  ru.instance = 7;
  EXPECT_EQ(call("schedule_unit", {{"unit", ru.to_json()}}).value, (json{{"_status", "OK"}}));
  EXPECT_EQ(call("schedule_unit", {{"unit", {{"unit_uuid", "x"}}}}).body,
            error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("Could not schedule unit on 1, could not get RuntimeUnit: Some("));
  EXPECT_THAT(log(), HasSubstr("resp: Unable to schedule unit"));

  EXPECT_EQ(call("remove_unit", {{"unit_uuid", "a"}, {"unit_version", 3}, {"instance", 0}}).value,
            (json{{"_status", "OK"}}));
  // The version is text here, so it is read as None while the uuid and instance are still shown.
  // The request must not reach the slot, and `removed` is checked for that below.
  EXPECT_EQ(
      call("remove_unit", {{"unit_uuid", "a"}, {"unit_version", "3"}, {"instance", 0}}, 2).body,
      error_body("Invalid Request"));
  EXPECT_THAT(log(),
              HasSubstr("Could not read unit uuid and version Some(\"a\")@Some(0) / None from 2"));
  EXPECT_THAT(log(), HasSubstr("resp: Unable to read unit"));
  // An instance's name is the unit's UUID, then "-i" and the instance, then "v" and the version:
  // instance 7 of version 3 ends in "-i7v3". A single entry shows that the unreadable unit never
  // reached the slot.
  EXPECT_EQ(added, std::vector<std::string>{"0d9a7c1e-0000-4000-8000-000000000002-i7v3"});
  EXPECT_EQ(removed, std::vector<std::string>{"a-i0v3"});

  // An instance the table does not hold (it ended already): logged, and still a success.
  slots.request_remove = [](std::string name) -> asio::awaitable<void> {
    co_await WorkloadTable::instance().set_status(std::move(name), UnitStatus::RemoveRequested);
  };
  deps->workloads = slots;
  EXPECT_EQ(
      call("remove_unit", {{"unit_uuid", "gone"}, {"unit_version", 2}, {"instance", 1}}).value,
      (json{{"_status", "OK"}}));
  EXPECT_THAT(log(), HasSubstr("Unable to set status for gone-i1v2 to RemoveRequested"));

  // The command needs to be able to create a directory under /var/lib, so this case needs the
  // rights for it. The conversion to a string below throws if the reply is an error without that
  // member.
  json written = call("request_reboot", {}, 2).value;
  const std::string text = written["request_written"];
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "Reboot requested at SystemTime \\{ tv_sec: [0-9]+, tv_nsec: [0-9]+ \\} "
                        "by 2"));
  std::ifstream in("/var/lib/" + instance + "/start-update");
  std::stringstream ss;
  ss << in.rdbuf();
  // The file holds exactly the text that was returned, with no newline added.
  EXPECT_EQ(ss.str(), text);
}

TEST_F(NodeApi, DynamicUnitCommands) {
  using vavizeduzi::DynUnitType;
  const std::string ns = DynUnitType::describe(DynUnitType::QuarloNS).uuid_text();
  const std::string a = "dyn-1b2c3d4e-5f60-4a1b-8c2d-3e4f5a6b7c8d";
  const std::string b = "dyn-1b2c3d4e-5f60-4a1b-8c2d-3e4f5a6b7c8e";
  auto units = [&] {
    std::vector<std::string> out;
    const json list = call("get_all_dynamic_units", {{"managed_workload_uuid", ns}}).value["units"];
    for (const auto& u : list) out.push_back(u["unit_uuid"]);
    return out;
  };
  // The list is the complete set wanted, not an addition: units left out of it are removed, so an
  // empty array clears the workload.
  auto sync = [&](json list) {
    return call("sync_dyn_units", {{"managed_workload_uuid", ns}, {"dyn_units", list}});
  };
  auto item = [](const std::string& uuid, int type) {
    return json{{"dyn_unit_uuid", uuid}, {"dyn_unit_type", type}};
  };

  EXPECT_EQ(units(), std::vector<std::string>{});
  // A new VM, then a container: the VM stays although the command fails.
  EXPECT_EQ(sync({item(a, 3), item(a, 3), item(b, 2)}).body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: Not implemented yet"));
  // Item `a` was listed twice and is held once. Items take effect one after the other, and a later
  // failure does not undo the earlier ones.
  EXPECT_EQ(units(), std::vector<std::string>{a});
  EXPECT_EQ(sync({item(a, 1), item(b, 0)}).body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: Unsupported unit type"));
  // A listed UUID that could name a path is refused before the store changes.
  EXPECT_EQ(sync({item("../../etc", 3)}).body, error_body("Invalid Request"));
  EXPECT_EQ(units(), std::vector<std::string>{a});
  // A missing array and a value that is not an array are told apart, but only in the log; the
  // caller sees the same error for both.
  EXPECT_EQ(call("sync_dyn_units", {{"managed_workload_uuid", ns}}).body,
            error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: No unit array provided on trying to sync units"));
  EXPECT_EQ(sync(json::object()).body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: Invalid unit array on trying to sync units"));
  EXPECT_EQ(sync({{{"dyn_unit_uuid", a}}}).body, error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: sync_dyn_unit: /dyn_unit_type not found"));

  // The node's own unit form: the type by name, tags and the dynamic weights.
  json vm = call("get_all_dynamic_units", {{"managed_workload_uuid", ns}}).value["units"][0];
  EXPECT_EQ(vm, (json{{"unit_uuid", a},
                      {"unit_name", "QuarloNS"},
                      {"unit_type", "VirtualMachine"},
                      {"version", 1},
                      {"per_cluster_cnt", 1},
                      {"per_node_cnt", 0},
                      {"run_as", nullptr},
                      {"description", nullptr},
                      {"required_placement_tags", 0},
                      {"desired_placement_tags", 0},
                      {"web_access", nullptr},
                      {"details", default_vm_details()},
                      {"unit_env_vars", nullptr},
                      {"mem_mul", 1},
                      {"cpu_mul", 1},
                      {"load1_mul", 1}}));
  EXPECT_EQ(vm["details"]["memory_gb"], 1);
  EXPECT_EQ(vm["details"]["vcpus"], 1);

  EXPECT_EQ(sync(json::array()).value, (json{{"_status", "OK"}}));
  EXPECT_THAT(log(), HasSubstr("0 unit(s) is synced from the the managed workload: QuarloNS"));
  EXPECT_EQ(units(), std::vector<std::string>{});

  json first = call("schedule_dyn_vm_unit", {{"managed_workload_uuid", ns}}).value;
  json second = call("schedule_dyn_vm_unit", {{"managed_workload_uuid", ns}}).value;
  EXPECT_THAT(first["uuid"].get<std::string>(), ::testing::StartsWith("dyn-"));
  EXPECT_NE(first["uuid"], second["uuid"]);
  EXPECT_EQ(units().size(), 2u);
  // The failed container request must leave the two VMs as they were, hence the count is checked
  // again.
  EXPECT_EQ(call("schedule_dyn_container_unit", {{"managed_workload_uuid", ns}}).body,
            error_body("Invalid Request"));
  EXPECT_EQ(units().size(), 2u);

  EXPECT_EQ(
      call("remove_dyn_unit", {{"managed_workload_uuid", ns}, {"dyn_unit_uuid", first["uuid"]}})
          .value,
      (json{{"_status", "OK"}}));
  EXPECT_THAT(log(), HasSubstr(fmt::format("Removed dynamic unit {} from managed workload QuarloNS",
                                           first["uuid"].get<std::string>())));
  // Removing a unit that is not there counts as success, so a removal can be repeated. The check
  // below shows that the other unit was not touched.
  EXPECT_EQ(
      call("remove_dyn_unit", {{"managed_workload_uuid", ns}, {"dyn_unit_uuid", "none"}}).value,
      (json{{"_status", "OK"}}));
  EXPECT_EQ(units(), std::vector<std::string>{second["uuid"]});

  std::string upper = ns;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The UUID is matched as text, letter case included, so the same value in capitals is unknown.
  EXPECT_EQ(call("get_all_dynamic_units", {{"managed_workload_uuid", upper}}).body,
            error_body("Invalid Request"));
  EXPECT_THAT(log(), HasSubstr("resp: UUID not found"));
}

}  // namespace
}  // namespace quarlod

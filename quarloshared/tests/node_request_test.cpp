// The node API client against fake nodes: the source address, addresses tried in
// turn, failures, slow and oversized replies, and IPv6.

#include "quarloshared/node_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "quarloshared/runtime.hpp"
#include "testkit/fake_node.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using testkit::FakeNode;

// The order of apis becomes the order of the addresses, and backend_idx is the position in it
// where the attempts start.
ClusterNodeAddrs node_of(const std::vector<FakeNode*>& apis, uint8_t index, uint8_t backend_idx) {
  ClusterNodeAddrs n;
  n.index = index;
  n.backend_idx = backend_idx;
  for (auto* a : apis) n.backend_ips.push_back(a->endpoint());
  return n;
}

// The request's outcome: the reply, or the error text.
struct Outcome {
  json reply;
  std::string error;
};

// Runs one request to its end and turns a vavizeduzi::Error into text; other exceptions are not
// caught here. node is a non-const reference because a request moves its backend_idx, which the
// tests read afterwards.
Outcome send(Runtime& rt, ClusterNodeAddrs& node, const std::string& command, const json& body,
             NodeRequestLimits limits = {}, const ClusterNodeAddrs& from = {}) {
  // Passing references into the coroutine works because block_on returns only once it has
  // finished, so even the temporary behind the default from is still alive.
  return rt.block_on([](const ClusterNodeAddrs& from, ClusterNodeAddrs& node, std::string command,
                        json body, NodeRequestLimits limits) -> asio::awaitable<Outcome> {
    Outcome o;
    try {
      auto reply = co_await send_node_request(from, node, command, body, limits);
      o.reply = std::move(reply);
    } catch (const vavizeduzi::Error& e) {
      o.error = e.text();
    }
    co_return o;
  }(from, node, command, body, limits));
}

ClusterNodeAddrs sender(std::vector<std::string> backend, std::vector<std::string> frontend = {}) {
  ClusterNodeAddrs n;
  for (const auto& a : backend) n.backend_ips.emplace_back(asio::ip::make_address(a), 12000);
  for (const auto& a : frontend) n.frontend_ips.emplace_back(asio::ip::make_address(a), 443);
  return n;
}

// A peer accepts a node's request only from an address configured for that
// node: the request leaves from one when the kernel would pick another.
TEST(NodeRequest, LeavesFromAnAddressOfTheSendingNode) {
  const SockAddr peer(asio::ip::make_address("127.0.0.1"), 12000);
  struct Case {
    const char* what;
    ClusterNodeAddrs from;
    std::optional<std::string> source;  // nothing: the kernel's pick
  };
  const std::vector<Case> cases{
      {"kernel's pick is the node's", sender({"127.0.0.1"}), std::nullopt},
      {"kernel's pick is a front-end address", sender({"127.0.0.9"}, {"127.0.0.1"}), std::nullopt},
      {"another back-end address", sender({"127.0.0.5", "127.0.0.6"}), "127.0.0.5"},
      {"only a front-end one of the family", sender({"::1"}, {"127.0.0.7"}), "127.0.0.7"},
      {"nothing configured", sender({}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = node_request_source(c.from, peer);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.source)
        << c.what;
  }

  // On the wire.
  Runtime rt(2);
  FakeNode api;
  api.script("cluster_ping", {FakeNode::ok()});
  auto node = node_of({&api}, 1, 0);
  auto out = send(rt, node, "cluster_ping", json::object(), {}, sender({"127.0.0.5"}));
  EXPECT_EQ(out.error, "");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].peer, "127.0.0.5");
  // An address that is not up here: the kernel's pick, rather than no request.
  out = send(rt, node, "cluster_ping", json::object(), {}, sender({"192.0.2.1"}));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(api.requests().back().peer, "127.0.0.1");
}

TEST(NodeRequest, TriesAddressesFromBackendIdxInTurnUntilOneSucceeds) {
  Runtime rt(2);
  FakeNode a, b, c;
  a.script("remove_unit", {FakeNode::ok({{"done", true}})});
  // A refusal by the node itself counts as a failed attempt just like the 503 of the next one, so
  // the same command goes on to the remaining addresses.
  b.script("remove_unit", {FakeNode::refuse("Unable to read unit")});
  c.script("remove_unit", {FakeNode::status(503)});
  // Starting at position 1 of three, the order is 1, 2, 0, which makes the search wrap around the
  // end of the list.
  auto node = node_of({&a, &b, &c}, 2, 1);
  json body = {{"node_uuid", "n"}, {"cluster_uuid", "c"}, {"instance", 3}};

  auto out = send(rt, node, "remove_unit", body);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.reply, json({{"_status", "OK"}, {"done", true}}));
  // B first, then C, then A, which answered: the copy now points at A.
  ASSERT_EQ(b.requests().size(), 1u);
  ASSERT_EQ(c.requests().size(), 1u);
  ASSERT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(node.backend_idx, 0);
  EXPECT_EQ(a.requests()[0].command, "remove_unit");
  EXPECT_EQ(a.requests()[0].body, body);
  EXPECT_EQ(b.requests()[0].body, body);
}

TEST(NodeRequest, EveryAddressFailingGivesTheNodeIndexAndVisitsEachOnce) {
  Runtime rt(2);
  // Each of these replies fails an attempt.
  const std::vector<FakeNode::Reply> failing = {
      FakeNode::status(200, R"({"_status":"ok"})"),
      FakeNode::status(200, R"({"result":1})"),
      FakeNode::status(500, R"({"_status":"OK"})"),
      FakeNode::status(200, "not json"),
      FakeNode::status(200, R"(["_status","OK"])"),
      FakeNode::status(200, R"({"_status":true})"),
      FakeNode::status(302, R"({"_status":"OK"})"),
      // A migration status 60,000 levels deep: refused, not walked.
      FakeNode::status(200, R"({"_status":"OK","stats":{"workloads":[{"migrate_status":)" +
                                std::string(60000, '[') + std::string(60000, ']') + "}]}}"),
  };
  // The nodes are held by pointer so that the addresses collected in ptrs stay valid while this
  // vector grows.
  std::vector<std::unique_ptr<FakeNode>> apis;
  std::vector<FakeNode*> ptrs;
  for (auto& r : failing) {
    apis.push_back(std::make_unique<FakeNode>());
    apis.back()->script("get_node_stats", {r});
    ptrs.push_back(apis.back().get());
  }
  // Eight addresses starting at 3 are visited as 3 to 7 and then 0 to 2.
  auto node = node_of(ptrs, 4, 3);
  auto out = send(rt, node, "get_node_stats", json::object());
  // The 4 is the index of the node, not the position of an address. The causes of the single
  // attempts do not appear in the text.
  EXPECT_EQ(out.error, "Could not connect to node: 4");
  for (auto* a : ptrs) EXPECT_EQ(a->requests().size(), 1u);
  // When nothing succeeds the index ends where it began, so the next request starts at the same
  // address.
  EXPECT_EQ(node.backend_idx, 3);  // all the way round
}

TEST(NodeRequest, NoAddressesFailAtOnceAndADownAddressIsSkipped) {
  Runtime rt(2);
  // An empty address list must give the ordinary error and not index into the list.
  ClusterNodeAddrs none;
  none.index = 7;
  EXPECT_EQ(send(rt, none, "x", json::object()).error, "Could not connect to node: 7");

  FakeNode down, up;
  // The stopped node keeps its endpoint in the list, so the first attempt goes to an address where
  // nobody listens.
  down.stop();
  auto node = node_of({&down, &up}, 1, 0);
  auto out = send(rt, node, "push_mesh_map", json::object());
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(up.commands(), std::vector<std::string>{"push_mesh_map"});
}

TEST(NodeRequest, SlowAndOversizedRepliesFailTheAttempt) {
  Runtime rt(2);
  NodeRequestLimits limits;
  // Each limit is meant for one of the fakes: 300 ms against a reply held back for 2000 ms, and
  // 1024 bytes against a padding of 4096.
  limits.total = std::chrono::milliseconds(300);
  limits.max_body = 1024;
  FakeNode slow, big, good;
  slow.script("c", {FakeNode::ok({}, std::chrono::milliseconds(2000))});
  big.script("c", {FakeNode::ok({{"pad", std::string(4096, 'x')}})});
  auto node = node_of({&slow, &big, &good}, 0, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto out = send(rt, node, "c", json::object(), limits);
  // The bound lies between the limit and the delay: below 2000 ms it proves that the slow reply
  // was abandoned, and above 300 ms it leaves room for the other two attempts.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(out.error, "");
  // Address 0 ran out of time and 1 sent too much, yet 2 still got its turn, so the time limit
  // applies to each attempt and not to the whole round.
  EXPECT_EQ(node.backend_idx, 2);
  EXPECT_EQ(good.requests().size(), 1u);
}

TEST(NodeRequest, ReachesAnIpv6Address) {
  Runtime rt(2);
  FakeNode v6("::1");
  auto node = node_of({&v6}, 0, 0);
  // The refusal alone would look the same as an unreachable address, so only the second command
  // proves that the IPv6 connection works.
  auto out = send(rt, node, "get_node_stats", json::object());
  // An unscripted get_node_stats is refused, so this one goes to a scripted command.
  EXPECT_EQ(out.error, "Could not connect to node: 0");
  out = send(rt, node, "schedule_unit", json{{"unit", 1}});
  EXPECT_EQ(out.error, "");
  // Asking by command leaves out the earlier get_node_stats, so position 0 is the schedule_unit
  // request; at() throws if none arrived.
  EXPECT_EQ(v6.requests("schedule_unit").at(0).body, json({{"unit", 1}}));
}

}  // namespace
}  // namespace quarloshared

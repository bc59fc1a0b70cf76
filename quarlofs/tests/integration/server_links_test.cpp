// One RAID thread's block clients against real test block servers: answers
// routed to their rounds, late answers dropped, lagging servers marked and
// cleared.

#include "server_links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.hpp"
#include "quarlofs/raid_thread.hpp"
#include "raid_fixture.hpp"

using namespace quarlofs;
using namespace raidtest;

// A repair round sends to one server after another. An answer that comes
// before the round's next command goes out belongs to the round; only an
// answer to a command whose wait already ended is dropped.
TEST(RaidLinks, AnswersThatComeWhileTheRoundIsSentAreKeptForIt) {
  ServerSet servers(3);
  auto [reply_tx, reply_rx] = vavizeduzi::channel<BlockReplyItem>();
  std::vector<raid::BlockClientHandle> handles;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [cmd_tx, cmd_rx] = vavizeduzi::channel<ClientCmd>();
    handles.push_back({BlockClientThread::spawn("L-" + std::to_string(i), static_cast<uint8_t>(i),
                                                servers.addrs()[i], 7, std::move(cmd_rx), reply_tx),
                       std::move(cmd_tx), nullptr});
  }
  { auto dropped = std::move(reply_tx); }
  raid::ServerLinks links("L", std::move(handles), std::move(reply_rx), 2s);
  ASSERT_TRUE(servers.all_greeted(1));
  std::this_thread::sleep_for(50ms);  // the clients mark themselves connected after the greeting

  std::vector<raid::ServerLinks::Ticket> tickets;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto sent = links.send_repair(i, req::SpaceFree{});
    ASSERT_TRUE(sent.ticket) << sent.refused;
    tickets.push_back(*sent.ticket);
    // The answer is back before the next command is sent.
    ASSERT_TRUE(eventually([&] { return servers.count(i, "SpaceFree") == 1; }));
    std::this_thread::sleep_for(100ms);
  }
  auto answers = links.collect(tickets);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_TRUE(std::holds_alternative<rep::SpaceFreeOk>(*answers[i])) << debug_string(*answers[i]);
  }

  // A server that answers after its wait ended: the answer is dropped, and
  // the server is asked again once it has come.
  servers.stop(1);
  auto late = links.send_repair(1, req::SpaceFree{});
  ASSERT_TRUE(late.ticket);
  auto none = links.collect({*late.ticket});
  EXPECT_FALSE(none[0]) << debug_string(*none[0]);
  EXPECT_EQ(links.send_repair(1, req::SpaceFree{}).refused, "no answer yet to an earlier request");
  servers.cont(1);
  EXPECT_TRUE(eventually([&] {
    auto all = links.send_and_collect(req::SpaceFree{});
    return std::all_of(all.begin(), all.end(),
                       [](auto& a) { return std::holds_alternative<rep::SpaceFreeOk>(a); });
  }));
}

namespace {

// The block clients of one RAID thread over `servers`, sharing what the
// threads of one queue know of the servers.
std::unique_ptr<raid::ServerLinks> links_over(const ServerSet& servers, const std::string& name,
                                              std::chrono::milliseconds bound,
                                              std::shared_ptr<SharedServers> shared) {
  auto [reply_tx, reply_rx] = vavizeduzi::channel<BlockReplyItem>();
  std::vector<raid::BlockClientHandle> handles;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [cmd_tx, cmd_rx] = vavizeduzi::channel<ClientCmd>();
    auto order = shared->order(i);
    handles.push_back(
        {BlockClientThread::spawn(name + "-" + std::to_string(i), static_cast<uint8_t>(i),
                                  servers.addrs()[i], 7, std::move(cmd_rx), reply_tx, order),
         std::move(cmd_tx), order});
  }
  { auto dropped = std::move(reply_tx); }
  return std::make_unique<raid::ServerLinks>(name, std::move(handles), std::move(reply_rx), bound,
                                             std::move(shared));
}

template <class Ok>
bool all_ok(const std::vector<BlockReply>& answers) {
  return std::all_of(answers.begin(), answers.end(),
                     [](const BlockReply& a) { return std::holds_alternative<Ok>(a); });
}

}  // namespace

// Two RAID threads of one queue; server 3 holds every SpaceFree for 10 s, so
// thread A's wait (6 s) for it passes and marks it lagging.
// - A takes the held answer in: that request was sent before the mark, so the
//   server stays lagging and thread B does not wait for it (B's bound is
//   long: a wait on the held SpaceFree would take more than half of it).
// - Only an answer to a request sent after the mark clears it.
// - A server that is no longer lagging and still owes A an answer is asked by
//   A's next read as every other server: A takes the owed answer in first.
TEST(RaidLinks, ALaggingMarkClearsOnlyOnAFreshAnswerAndAnOwedAnswerRefusesNoServer) {
  ServerSet servers(4);
  auto shared = std::make_shared<SharedServers>();
  auto a = links_over(servers, "A", 6s, shared);
  auto b = links_over(servers, "B", 12s, shared);
  ASSERT_TRUE(servers.all_greeted(2));
  std::this_thread::sleep_for(50ms);  // the clients mark themselves connected after the greeting
  const nlohmann::json held = {
      {"faults", {{"SpaceFree", {{"kind", "stall"}, {"stall_ms", 10000}}}}}};
  const std::vector<bool> without_3 = {false, false, false, true};
  const req::InodeFieldVersions read_root{ROOT_INODE_ID, std::nullopt};

  servers.control(3, held);
  auto answers = a->send_and_collect(req::SpaceFree{});
  EXPECT_EQ(debug_string(answers[3]),
            debug_string(BlockReply(rep::RetryableError{"no reply within 6s"})));
  EXPECT_TRUE(shared->lagging(3));
  {
    LogCapture log;
    ASSERT_TRUE(eventually(
        [&] {
          (void)a->send_and_collect(req::SpaceFree{}, without_3);
          return !log.matching("A: dropped a late answer of server 3").empty();
        },
        40s));
  }
  EXPECT_TRUE(shared->lagging(3));
  auto t0 = std::chrono::steady_clock::now();
  answers = b->send_and_collect(req::SpaceFree{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_FALSE(std::holds_alternative<rep::SpaceFreeOk>(answers[3])) << debug_string(answers[3]);

  // B's reads of the root go to server 3 after its held SpaceFree.
  servers.control(3, nlohmann::json::object());
  EXPECT_TRUE(eventually(
      [&] {
        (void)b->send_and_collect(read_root);
        return !shared->lagging(3);
      },
      40s));

  // A lets its bound pass again; B's fresh answers clear the mark while A
  // still waits for the held SpaceFree.
  servers.control(3, held);
  (void)a->send_and_collect(req::SpaceFree{});
  ASSERT_TRUE(shared->lagging(3));
  servers.control(3, nlohmann::json::object());
  ASSERT_TRUE(eventually([&] {
    (void)b->send_and_collect(read_root);
    return !shared->lagging(3);
  }));
  answers = a->send_and_collect(read_root);
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<rep::InodeFieldVersionsOk>(answers[i]))
        << i << ": " << debug_string(answers[i]);
  EXPECT_TRUE(all_ok<rep::SpaceFreeOk>(b->send_and_collect(req::SpaceFree{})));
}

// Server 3 answers every request 1.5 s late, well within the bound: it
// trails the others round after round and is marked lagging on the third,
// whose wait ends then. It stays lagging while its fresh answers come as
// late (a silent server's mark would clear on the first), and every one of
// its answers still goes to its own request; once it answers in step again,
// it is waited for again.
TEST(RaidLinks, AServerTrailingRoundAfterRoundLagsUntilItKeepsUp) {
  ServerSet servers(4);
  auto shared = std::make_shared<SharedServers>();
  auto a = links_over(servers, "A", 20s, shared);
  ASSERT_TRUE(servers.all_greeted(1));
  std::this_thread::sleep_for(50ms);  // the clients mark themselves connected after the greeting
  const req::InodeFieldVersions read_root{ROOT_INODE_ID, std::nullopt};
  servers.control(3, {{"faults", {{"*", {{"kind", "stall"}, {"stall_ms", 1500}}}}}});

  for (unsigned round = 1; round < SLOW_ROUNDS; ++round) {
    EXPECT_TRUE(all_ok<rep::SpaceFreeOk>(a->send_and_collect(req::SpaceFree{}))) << round;
    EXPECT_FALSE(shared->lagging(3)) << round;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto answers = a->send_and_collect(req::SpaceFree{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_FALSE(std::holds_alternative<rep::SpaceFreeOk>(answers[3])) << debug_string(answers[3]);
  EXPECT_TRUE(shared->lagging(3));

  {
    LogCapture log;
    // The held answer, then one to a request sent after the mark.
    ASSERT_TRUE(eventually(
        [&] {
          t0 = std::chrono::steady_clock::now();
          answers = a->send_and_collect(read_root);
          EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
          for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(std::holds_alternative<rep::InodeFieldVersionsOk>(answers[i]))
                << i << ": " << debug_string(answers[i]);
          return log.matching("A: dropped a late answer of server 3").size() >= 2;
        },
        20s));
    EXPECT_EQ(log.matching("dropped a late answer of server 3: SpaceFreeOk").size(), 1u);
    EXPECT_TRUE(log.matching("nobody waits for").empty());
  }
  EXPECT_TRUE(shared->lagging(3));

  servers.control(3, nlohmann::json::object());
  EXPECT_TRUE(eventually([&] {
    (void)a->send_and_collect(read_root);
    return !shared->lagging(3);
  }));
  answers = a->send_and_collect(read_root);
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<rep::InodeFieldVersionsOk>(answers[i]))
        << i << ": " << debug_string(answers[i]);
  EXPECT_TRUE(all_ok<rep::SpaceFreeOk>(a->send_and_collect(req::SpaceFree{})));
}

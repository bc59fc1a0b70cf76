// The RAID threads against real test block servers: quorum with servers down, old
// copies that never win, repairs, lagging servers and kills and restarts.

#include "quarlofs/raid_thread.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <tuple>

#include "../log_capture.hpp"
#include "quarlofs/inode_fields.hpp"
#include "raid_fixture.hpp"
#include "vavizeduzi/clock.hpp"

using namespace quarlofs;
using namespace raidtest;
namespace rr = quarlofs::raid_reply;
namespace ro = quarlofs::raid_op;

namespace {

BlockData block(uint64_t inode, uint64_t id, uint8_t fill) {
  BlockData b;
  b.inode_id = inode;
  b.block_id = id;
  b.copy = 0;
  b.data.emplace().fill(fill);
  b.sum = block_sum(*b.data);
  b.mtime = vavizeduzi::time_util::unix_now_secs();
  return b;
}

std::vector<uint8_t> filled(std::vector<uint8_t> fills) {
  std::vector<uint8_t> out;
  for (uint8_t f : fills) out.insert(out.end(), BLOCK_SIZE, f);
  return out;
}

ro::UpdateInode update(uint64_t id) {
  ro::UpdateInode u;
  u.request.inode_id = id;
  return u;
}

// Every change and read with one server down; with two down, changes give up
// after eleven attempts and reads answer failures, never empty successes.
void changes_and_reads_with_servers_down(std::size_t n) {
  ServerSet servers(n);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(100, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  auto space = raid.expect<rep::SpaceFreeOk>(ro::SpaceFree{});
  EXPECT_GT(space.total_bytes, 0u);
  servers.kill(0);

  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(101, 100, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(101, 0, 'a'), block(101, 1, 'b')}, false}});
  auto size = update(101);
  size.request.file_size = 4 * BLOCK_SIZE;
  raid.expect<rep::UpdateInodeOk>(size);
  raid.expect<rep::HardLinkOk>(ro::HardLink{101, 100, "g"});
  raid.expect<rep::MoveInodeOk>(ro::MoveInode{101, 100, "f", 100, "f2"});
  raid.expect<rep::UnlinkOk>(ro::Unlink{100, "g", false});
  raid.expect<rep::MkInodeOk>(
      ro::MkInode{Inode::make(102, 100, INODE_TYPE_DIRECTORY, "sub", 0755)});
  raid.expect<rep::RmdirOk>(ro::Rmdir{100, "sub"});
  raid.expect<rep::SyncOk>(ro::SyncAll{});

  auto found = raid.expect<rep::LookupOk>(ro::Lookup{100, "f2"}).inode;
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->inode_id, 101u);
  EXPECT_EQ(raid.expect<rep::LookupOk>(ro::Lookup{100, "nothing"}).inode, std::nullopt);
  EXPECT_EQ(raid.expect<rep::ReadDirOk>(ro::ReadDir{100}).entries,
            (std::vector<PartialInode>{{101, "f2", INODE_TYPE_FILE}}));
  auto inodes = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{101, 102}}}).inodes;
  ASSERT_EQ(inodes.size(), 2u);
  ASSERT_TRUE(inodes[0].has_value());
  EXPECT_EQ(inodes[0]->file_size, 4 * BLOCK_SIZE);
  EXPECT_EQ(inodes[0]->nlink, 1u);  // the hard link is gone again
  EXPECT_EQ(inodes[0]->name, "f2");
  EXPECT_EQ(inodes[1], std::nullopt);  // removed: nothing, not a made-up inode
  // Blocks 2 and 3 were never written; servers that answer them with no copy
  // give holes of zeros.
  servers.control_all({{"unwritten_without_copy", true}});
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{101, 0, 4}).data, filled({'a', 'b', 0, 0}));
  raid.expect<rep::DeleteInodeOk>(ro::DeleteInode{101});
  EXPECT_EQ(raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{101}}}).inodes,
            (std::vector<std::optional<Inode>>{std::nullopt}));

  servers.kill(1);
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  auto err = raid.expect<rr::SyncErr>(ro::SyncAll{}).error;
  auto took = std::chrono::steady_clock::now() - t0;
  auto retries = log.matching("retrying sync_all waiting");
  log.restore();
  EXPECT_EQ(err,
            "sync_all failed after 11 retries. Last errors: Server 0: unexpected response: "
            "Skipped; Server 1: unexpected response: Skipped");
  EXPECT_GE(took, std::chrono::milliseconds(605));
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_NE(retries[0].find("[WARN] [quarlofs/src/raid_thread:"), std::string::npos);
  EXPECT_NE(retries[0].find("]: T-r0: retrying sync_all waiting 10ms for retry #1"),
            std::string::npos);
  EXPECT_NE(retries[1].find("waiting 34ms for retry #5"), std::string::npos);
  EXPECT_NE(retries[2].find("waiting 109ms for retry #10"), std::string::npos);

  raid.expect<rr::MkInodeErr>(ro::MkInode{Inode::make(103, 100, INODE_TYPE_FILE, "x", 0644)});
  EXPECT_EQ(raid.expect<rr::LookupErr>(ro::Lookup{100, "f2"})
                .error.rfind("lookup failed after 11 retries", 0),
            0u);
  raid.expect<rr::ReadDirErr>(ro::ReadDir{100});
  raid.expect<rr::ReadInodeErr>(ro::ReadInode{{{100}}});
  EXPECT_EQ(raid.expect<rr::ReadBlockErr>(ro::ReadBlock{101, 0, 1})
                .error.rfind("read_block failed after 11 retries", 0),
            0u);
  // Space is summed over the servers that answer; reconnecting ones add nothing.
  auto less = raid.expect<rep::SpaceFreeOk>(ro::SpaceFree{});
  EXPECT_LT(less.total_bytes, space.total_bytes);
  auto quit = raid.quit();
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(quit[0], (rr::QuitOk{"T-r0", static_cast<uint8_t>(n - 2), 2}));
}

}  // namespace

TEST(RaidThread, FourServersChangeWithOneDownAndGiveUpWithTwo) {
  changes_and_reads_with_servers_down(4);
}

TEST(RaidThread, SixteenServersChangeWithOneDownAndGiveUpWithTwo) {
  changes_and_reads_with_servers_down(16);
}

TEST(RaidThread, OldCopiesNeverWinWhileTwoServersAreDown) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(200, 1, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(200, 0, 1)}, false}});
  // Answered once three servers had it: server 0 may take it a moment later.
  ASSERT_TRUE(eventually([&] { return servers.count(0, "WriteBlock") >= 1; }));
  // The newer copy reaches servers 1 to 3, which keep the old one as well.
  servers.kill(0);
  servers.control_all({{"faults", {{"PruneBlock", {{"kind", "retryable"}}}}}});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(200, 0, 2)}, false}});
  raid.expect<rep::SyncOk>(ro::SyncAll{});
  servers.restart(0);
  ASSERT_TRUE(eventually([&] { return servers.count(0, "Hello") >= 2; }));
  // Only servers 0 (old copy alone) and 1 (old and new) answer: no settling.
  servers.kill(2);
  servers.kill(3);
  auto err = raid.expect<rr::ReadBlockErr>(ro::ReadBlock{200, 0, 1}).error;
  EXPECT_EQ(err.rfind("read_block failed after 11 retries", 0), 0u) << err;
  EXPECT_EQ(servers.count(0, "WriteBlock"), 1u);  // no heal, no fresh write
  servers.restart(2);
  ASSERT_TRUE(eventually([&] { return servers.count(2, "Hello") >= 2; }));
  EXPECT_EQ(eventually([&] {
              auto r = raid.call(ro::ReadBlock{200, 0, 1});
              auto* ok = std::get_if<rr::ReadBlockOk>(&r);
              return ok && ok->data == filled({2});
            }),
            true);
}

namespace {

// Returns once every server has had every request the one thread of `raid`
// sent so far: an operation is answered once all servers but one have, and
// the sync each server traces comes after all sent to it before.
void sync_everywhere(RaidSet& raid, const ServerSet& servers) {
  raid.expect<rep::SyncOk>(ro::SyncAll{});
  // The servers that confirmed it have every sync sent so far; an earlier one
  // may still be on its way to the last server.
  std::size_t all = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) all = std::max(all, servers.count(i, "Sync"));
  for (std::size_t i = 0; i < servers.size(); ++i)
    ASSERT_TRUE(eventually([&] { return servers.count(i, "Sync") >= all; })) << i;
}

}  // namespace

TEST(RaidThread, RepairsOnlyQuietValuesAndShowThemInTraces) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  const nlohmann::json aged = {{"age_stored_secs", 7200}};
  // An operation is answered once all servers but one have: the last server
  // may trace its requests after. A sync each server traced comes after all
  // sent to it before (over the one connection of each).
  auto synced = [&] { sync_everywhere(raid, servers); };
  auto fresh_traces = [&] {
    synced();
    servers.clear_traces();
  };
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(300, 1, INODE_TYPE_FILE, "h", 0644)});

  // A block diverged on server 3 heals that server only, once every copy is old.
  servers.control(3, {{"diverge_blocks", true}});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(300, 0, 'x')}, false}});
  synced();  // every server has it under the knobs it was sent under
  servers.control(3, nlohmann::json::object());
  fresh_traces();
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{300, 0, 1}).data, filled({'x'}));
  synced();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(servers.count(i, "WriteBlock"), 0u) << i;
  servers.control_all(aged);
  fresh_traces();
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{300, 0, 1}).data, filled({'x'}));
  synced();  // the repairs come after the answer
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(servers.count(i, "WriteBlock"), i == 3 ? 1u : 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneBlock"), 0u) << i;
  }

  // Server 3 now keeps two copies and asks for a prune: every server holds
  // the agreed copy as its newest already, so none is written again; one
  // prune per block.
  fresh_traces();
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{300, 0, 1}).data, filled({'x'}));
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(servers.count(i, "WriteBlock"), 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneBlock"), 1u) << i;
  }

  // A server whose newest copy is an older one is left alone while the copies
  // are fresh (that copy may be another node's write under way); the others
  // drop their older copies.
  // Server 0 keeps x and y, and refuses z.
  servers.control(0, {{"faults", {{"PruneBlock", {{"kind", "retryable"}}}}}});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(300, 0, 'y')}, false}});
  synced();  // every server has it under the knobs it was sent under
  servers.control(
      0, {{"faults",
           {{"PruneBlock", {{"kind", "retryable"}}}, {"WriteBlock", {{"kind", "retryable"}}}}}});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(300, 0, 'z')}, false}});
  synced();
  servers.control_all(nlohmann::json::object());
  fresh_traces();
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{300, 0, 1}).data, filled({'z'}));
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(servers.count(i, "WriteBlock"), 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneBlock"), i == 0 ? 0u : 1u) << i;
  }

  // Once quiet, it gets the agreed copy again before the prune.
  servers.control_all(aged);
  fresh_traces();
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{300, 0, 1}).data, filled({'z'}));
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = servers.trace(i);
    EXPECT_EQ(servers.count(i, "WriteBlock"), i == 0 ? 1u : 0u) << i;
    ASSERT_EQ(servers.count(i, "PruneBlock"), 1u) << i;
    auto w =
        std::find_if(t.begin(), t.end(), [](auto& l) { return l.rfind("WriteBlock", 0) == 0; });
    auto p =
        std::find_if(t.begin(), t.end(), [](auto& l) { return l.rfind("PruneBlock", 0) == 0; });
    if (i == 0) {
      EXPECT_LT(w, p);
    }
  }
  servers.control_all(nlohmann::json::object());

  // A field held differently by one server is written to that server alone;
  // a field with two versions is pruned on every server.
  servers.control(2, {{"diverge_fields", {{"perms", {0x01, 0xC0}}}}});
  auto perms = update(300);
  perms.request.permissions = 0644;
  raid.expect<rep::UpdateInodeOk>(perms);
  synced();  // every server has it under the knobs it was sent under
  servers.control_all(aged);
  fresh_traces();
  auto got = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{300}}}).inodes;
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->permissions, 0644);
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = servers.trace(i);
    ASSERT_EQ(servers.count(i, "UpdateInode"), i == 2 ? 1u : 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneInodeVersions { inode_id: 300, field: Some(\"perms\")"), 1u)
        << i;
    EXPECT_EQ(servers.count(i, "PruneInodeVersions"), 1u) << i;
    if (i != 2) continue;
    auto u =
        std::find_if(t.begin(), t.end(), [](auto& l) { return l.rfind("UpdateInode", 0) == 0; });
    EXPECT_NE(u->find("permissions: Some(420)"), std::string::npos) << *u;
    EXPECT_NE(u->find("file_size: None"), std::string::npos) << *u;
  }
  // Inside the hour nothing is healed.
  servers.control(1, {{"diverge_fields", {{"perms", {0x01, 0xC0}}}}});
  raid.expect<rep::UpdateInodeOk>(perms);
  synced();  // every server has it under the knobs it was sent under
  servers.control_all(nlohmann::json::object());
  fresh_traces();
  raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{300}}});
  synced();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(servers.count(i, "UpdateInode"), 0u) << i;

  // The root's fields that settle over older versions are never pruned; its
  // list of children (two versions: the root's own and one more child) is.
  auto root = update(1);
  root.request.permissions = 0755;
  raid.expect<rep::UpdateInodeOk>(root);
  synced();  // every server has it under the knobs it was sent under
  servers.control_all(aged);
  fresh_traces();
  raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{1}}});
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(servers.count(i, "PruneInodeVersions"), 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneEntries { inode_id: 1,"), 1u) << i;
  }

  // Directory entries diverged on server 1: within the hour the listing is
  // right and nothing is healed, though the lists older than each server's
  // newest go at once; once old, server 1 is healed and every server prunes.
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(400, 1, INODE_TYPE_DIRECTORY, "e", 0755)});
  synced();  // every server has it under the knobs it was sent under
  servers.control(1, {{"diverge_fields", {{"entries", {0, 0, 0, 0, 0, 0, 3, 231}}}}});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(401, 400, INODE_TYPE_FILE, "c", 0644)});
  synced();  // every server has it under the knobs it was sent under
  servers.control_all(nlohmann::json::object());
  fresh_traces();
  const std::vector<PartialInode> listing = {{401, "c", INODE_TYPE_FILE}};
  EXPECT_EQ(raid.expect<rep::ReadDirOk>(ro::ReadDir{400}).entries, listing);
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(servers.count(i, "HealEntries"), 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneEntries"), 1u) << i;
  }
  servers.control_all(aged);
  fresh_traces();
  EXPECT_EQ(raid.expect<rep::ReadDirOk>(ro::ReadDir{400}).entries, listing);
  synced();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(servers.count(i, "HealEntries"), i == 1 ? 1u : 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneEntries"), 1u) << i;
  }

  // A change that fails once, then succeeds, answers success; only its first
  // failure is logged.
  const nlohmann::json once = {{"faults", {{"Sync", {{"kind", "permanent"}, {"times", 1}}}}}};
  servers.control(0, once);
  servers.control(1, once);
  LogCapture log;
  auto sync = raid.call(ro::SyncAll{});
  auto failures = log.matching("op=sync_all quorum_failed");
  auto retries = log.matching("retrying sync_all");
  log.restore();
  EXPECT_TRUE(std::holds_alternative<rep::SyncOk>(sync)) << debug_string(sync);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("T-r0: op=sync_all quorum_failed ok=2/3 retry=0 errors=Server 0: "
                             "permanent: injected fault; Server 1: permanent: injected fault"),
            std::string::npos)
      << failures[0];
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_NE(retries[0].find("waiting 10ms for retry #1"), std::string::npos);
}

// The diverged server answers a read of its inode last, a while after the
// others agree: the read is answered without it, and the heal is still
// decided on every answer (a decision on the agreeing ones alone would see
// nothing to heal), before the next operation. The others take 1 s and the
// server 2 s more, within the others' trailing bound (a server far behind
// them is not waited for): a read that waited for it is unmistakable however
// busy the machine.
TEST(RaidThread, ReadsAnswerBeforeTheLastServerAndRepairOnEveryAnswer) {
  ServerSet servers(4);
  RaidSet raid(servers, 1, RaidThreadOptions{20s});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(700, 1, INODE_TYPE_FILE, "s", 0644)});
  servers.control(3, {{"diverge_fields", {{"perms", {0x01, 0xC0}}}}});
  auto perms = update(700);
  perms.request.permissions = 0644;
  raid.expect<rep::UpdateInodeOk>(perms);
  sync_everywhere(raid, servers);  // the last server has it too
  const auto stalled = [](int ms) {
    return nlohmann::json{
        {"age_stored_secs", 7200},
        {"faults", {{"InodeFieldVersions", {{"kind", "stall"}, {"stall_ms", ms}}}}}};
  };
  for (std::size_t i = 0; i < 3; ++i) servers.control(i, stalled(1000));
  servers.control(3, stalled(3000));
  servers.clear_traces();

  const auto t0 = std::chrono::steady_clock::now();
  auto got = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{700}}}).inodes;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->permissions, 0644);
  raid.expect<rep::SyncOk>(ro::SyncAll{});
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(eventually([&] { return servers.count(i, "Sync") == 1; })) << i;
    EXPECT_EQ(servers.count(i, "UpdateInode"), i == 3 ? 1u : 0u) << i;
    EXPECT_EQ(servers.count(i, "PruneInodeVersions { inode_id: 700, field: Some(\"perms\")"), 1u)
        << i;
  }
}

// Each server stamps what it stores with its own clock in whole seconds, so
// servers holding the same often differ by a second: a read still answers
// once all but the stalled server agree. (A thread stops waiting for the
// stalled answer soon after the others agree, and leaves that server out of
// its reads while it owes the answer.)
TEST(RaidThread, ReadsAnswerEarlyThoughTheServersStoreTimesDiffer) {
  ServerSet servers(4);
  RaidSet raid(servers, 3, RaidThreadOptions{20s});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(900, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(901, 900, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(901, 0, 'a')}, false}});
  sync_everywhere(raid, servers);
  servers.control(1, {{"age_stored_secs", 1}});
  nlohmann::json stall = {{"kind", "stall"}, {"stall_ms", 8000}};
  servers.control(
      3, {{"faults", {{"InodeFieldVersions", stall}, {"Lookup", stall}, {"ReadBlock", stall}}}});
  struct Case {
    const char* what;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"inode",
       [&] { EXPECT_TRUE(raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{901}}}).inodes[0]); }},
      {"lookup",
       [&] {
         EXPECT_TRUE(raid.expect<rep::LookupOk>(ro::Lookup{900, "f"}).inode);
       }},
      {"block",
       [&] {
         EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{901, 0, 1}).data, filled({'a'}));
       }},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    c.read();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << c.what;
  }
}

// A change is answered before the last server has it; the next change goes
// out on another RAID thread (another connection). The last server still
// applies them in their order: the unlink finds the name it removes.
TEST(RaidThread, ChangesReachTheLastServerInTheirOrderOverEveryThread) {
  ServerSet servers(4);
  RaidSet raid(servers, 2);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(800, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  servers.control(3, {{"faults", {{"MkInode", {{"kind", "stall"}, {"stall_ms", 3000}}}}}});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(801, 800, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rep::UnlinkOk>(ro::Unlink{800, "f", false});
  // The unlink reaches it once the held creation was answered.
  ASSERT_TRUE(eventually([&] { return servers.count(3, "Unlink") == 1; }, 10s));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::vector<uint64_t> listed;
    EXPECT_TRUE(eventually(
        [&] {
          auto states = field_states(servers, i, 800, "entries");
          auto it = states.find("entries");
          const auto* newest = it == states.end() ? nullptr : newest_value(it->second);
          listed = newest ? decode_entries(*newest) : std::vector<uint64_t>{801};
          return listed.empty();
        },
        10s))
        << i << ": " << ::testing::PrintToString(listed);
  }
  EXPECT_EQ(servers.count(3, "MkInode"), 2u);
}

// A read that repairs (here: prunes the older copy every server keeps) and a
// write of another node to the same block right after it: the repair never
// writes the read's copy on top of the newer one, nor prunes the newer one.
TEST(RaidThread, ARepairingReadNeverBuriesALaterWriteOfAnotherNode) {
  ServerSet servers(4);
  RaidSet reader(servers, 1);
  RaidSet writer(servers, 1);
  ASSERT_TRUE(servers.all_greeted(2));
  std::this_thread::sleep_for(50ms);
  reader.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(600, 1, INODE_TYPE_FILE, "f", 0644)});
  servers.control_all({{"faults", {{"PruneBlock", {{"kind", "retryable"}}}}}});
  writer.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(600, 0, 'a')}, false}});
  writer.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(600, 0, 'b')}, false}});
  // Every server keeps a and b; the next block write to reach each waits.
  servers.control_all(
      {{"faults", {{"WriteBlock", {{"kind", "stall"}, {"stall_ms", 1500}, {"times", 1}}}}}});
  servers.clear_traces();
  EXPECT_EQ(reader.expect<rr::ReadBlockOk>(ro::ReadBlock{600, 0, 1}).data, filled({'b'}));
  // The read's repair has gone out to every server before the other write.
  for (std::size_t i = 0; i < servers.size(); ++i)
    ASSERT_TRUE(eventually([&] {
      return servers.count(i, "WriteBlock") + servers.count(i, "PruneBlock") >= 1;
    })) << i;
  writer.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(600, 0, 'c')}, false}});
  reader.expect<rep::SyncOk>(ro::SyncAll{});  // after the reader's own repairs
  writer.expect<rep::SyncOk>(ro::SyncAll{});
  EXPECT_EQ(reader.expect<rr::ReadBlockOk>(ro::ReadBlock{600, 0, 1}).data, filled({'c'}));
}

// Another node's write has reached two servers and waits on the other two
// when a read comes. The read may settle on either copy (two against two);
// its repair never puts the older copy on top of the newer one, so the write,
// once acknowledged, reads back whichever way the tie went.
TEST(RaidThread, ARepairingReadNeverBuriesAWriteUnderWay) {
  for (auto [before, after] : {std::pair<uint8_t, uint8_t>{'a', 'b'}, {'b', 'a'}}) {
    SCOPED_TRACE(fmt::format("{} then {}", char(before), char(after)));
    ServerSet servers(4);
    RaidSet reader(servers, 1);
    RaidSet writer(servers, 1);
    ASSERT_TRUE(servers.all_greeted(2));
    std::this_thread::sleep_for(50ms);
    reader.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(600, 1, INODE_TYPE_FILE, "f", 0644)});
    writer.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(600, 0, before)}, false}});
    writer.expect<rep::SyncOk>(ro::SyncAll{});
    const nlohmann::json stall = {
        {"faults", {{"WriteBlock", {{"kind", "stall"}, {"stall_ms", 1500}, {"times", 1}}}}}};
    servers.control(2, stall);
    servers.control(3, stall);
    servers.clear_traces();
    auto write = std::async(std::launch::async, [&] {
      return writer.call(ro::WriteBlock{{{block(600, 0, after)}, false}});
    });
    for (std::size_t i : {0, 1})
      ASSERT_TRUE(eventually([&] { return servers.count(i, "WriteBlock") == 1; })) << i;
    std::this_thread::sleep_for(100ms);
    const auto seen = reader.expect<rr::ReadBlockOk>(ro::ReadBlock{600, 0, 1}).data;
    EXPECT_TRUE(seen == filled({before}) || seen == filled({after}));
    reader.expect<rep::SyncOk>(ro::SyncAll{});  // after the reader's own repairs
    auto written = write.get();
    ASSERT_TRUE(std::holds_alternative<rr::WriteBlockOk>(written)) << debug_string(written);
    writer.expect<rep::SyncOk>(ro::SyncAll{});
    EXPECT_EQ(reader.expect<rr::ReadBlockOk>(ro::ReadBlock{600, 0, 1}).data, filled({after}));
  }
}

// A retried change goes only to the servers that have not confirmed it: the
// ones that applied an unlink would refuse it a second time ("no entry").
TEST(RaidThread, RetriedChangesSkipServersThatConfirmed) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(501, 500, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(502, 500, INODE_TYPE_FILE, "t", 0644)});
  for (const char* op : {"Unlink", "HardLink"}) {
    SCOPED_TRACE(op);
    const nlohmann::json once = {{"faults", {{op, {{"kind", "retryable"}, {"times", 1}}}}}};
    servers.control(0, once);
    servers.control(1, once);
    servers.clear_traces();
    if (std::string_view(op) == "Unlink")
      raid.expect<rep::UnlinkOk>(ro::Unlink{500, "f", false});
    else
      raid.expect<rep::HardLinkOk>(ro::HardLink{502, 500, "g"});
    // The last server may trace its request after the answer.
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(eventually([&] { return servers.count(i, op) == (i < 2 ? 2u : 1u); }))
          << i << ": " << servers.count(i, op);
  }
  EXPECT_EQ(raid.expect<rep::LookupOk>(ro::Lookup{500, "f"}).inode, std::nullopt);
  auto g = raid.expect<rep::LookupOk>(ro::Lookup{500, "g"}).inode;
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->inode_id, 502u);
}

TEST(RaidThread, WriterKeepsWritingThroughKillsRestartsAndAStoppedServer) {
  ServerSet servers(4);
  // Long, so that a wait for the stopped server stands out from a busy
  // machine's slowness: what does not wait for it takes under half of it.
  const auto bound = std::chrono::milliseconds(10000);
  RaidSet raid(servers, 1, RaidThreadOptions{bound});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});

  std::map<uint64_t, uint8_t> acked;  // block -> fill of its last acknowledged write
  uint8_t fill = 1;
  auto write = [&](uint64_t b) {
    auto r = raid.call(ro::WriteBlock{{{block(500, b, fill)}, false}});
    EXPECT_TRUE(std::holds_alternative<rr::WriteBlockOk>(r)) << debug_string(r);
    if (std::holds_alternative<rr::WriteBlockOk>(r)) acked[b] = fill;
    ++fill;
  };
  auto verify = [&](const char* when) {
    for (const auto& [b, f] : acked) {
      auto r = raid.call(ro::ReadBlock{500, b, 1});
      auto* ok = std::get_if<rr::ReadBlockOk>(&r);
      ASSERT_NE(ok, nullptr) << when << ": block " << b << ": " << debug_string(r);
      EXPECT_EQ(ok->data, filled({f})) << when << ": block " << b;
    }
  };
  // Back once the thread asks it again: its client marks itself connected a
  // moment after the server saw the greeting, and a busy machine stretches
  // that moment past the next step (the server was then skipped, and with
  // another one stopped the write waited for the stopped one).
  auto restart = [&](std::size_t k) {
    const std::size_t reads = servers.count(k, "ReadBlock");
    servers.restart(k);
    ASSERT_TRUE(eventually([&] {
      (void)raid.call(ro::ReadBlock{500, 0, 1});
      return servers.count(k, "ReadBlock") > reads;
    }));
  };

  for (std::size_t round = 0; round < 8; ++round) {
    const std::size_t k = round % 4;
    // The kill lands while the round's first write is under way.
    auto first = std::async(std::launch::async, [&] { write((round % 2) * 2); });
    servers.kill(k);
    first.get();
    for (uint64_t b = 1; b < 3; ++b) write(b + (round % 2) * 2);
    verify("while one server is down");
    restart(k);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    servers.kill(k);
    verify("with a single server down");
    restart(k);
  }

  // A stopped server killed while an operation waits for it fails at once.
  servers.stop(3);
  auto t0 = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { write(3); });
  std::this_thread::sleep_for(100ms);
  servers.kill(3);
  waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound / 2);
  restart(3);

  // A stopped server keeps its connection: the first operation is answered
  // without it (the others are its quorum); before the next one the thread
  // waits for it only until it trails the others far behind, not the whole
  // bound, and later ones do not wait for it at all. It still gets every
  // write.
  servers.stop(2);
  t0 = std::chrono::steady_clock::now();
  write(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound / 2);
  write(1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound / 2);
  t0 = std::chrono::steady_clock::now();
  write(1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound / 2);
  verify("while a server is stopped");

  // Its late answers (one per write) are dropped, never taken for the answer
  // to a later request.
  LogCapture log;
  servers.cont(2);
  ASSERT_TRUE(eventually([&] {
    verify("after the stopped server resumed");
    return !log.matching("dropped a late answer of server 2").empty();
  }));
  // With server 0 down the quorum needs server 2's own answers again.
  servers.kill(0);
  write(2);
  verify("after the stopped server resumed, another one down");
  auto lines = log.lines();
  log.restore();
  std::size_t late = 0;
  for (const auto& l : lines) {
    late += l.find("dropped a late answer") != std::string::npos;
    // Only the killed server's reconnecting client may be unexpected (Skipped).
    if (l.find("unexpected") != std::string::npos) {
      EXPECT_NE(l.find("Skipped"), std::string::npos) << l;
    }
    EXPECT_EQ(l.find("nobody waits for"), std::string::npos) << l;
  }
  EXPECT_EQ(late, 3u);
}

// One server of four answers every request 1 s late, within the bound:
// after the first few operations no thread waits for it at the end of a
// round any more (before, every operation waited about 1 s for it, the
// twenty below 20 s). It still gets every write.
TEST(RaidThread, AServerThatAnswersEverythingLateHoldsUpOnlyTheFirstOperations) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  servers.control(3, {{"faults", {{"*", {{"kind", "stall"}, {"stall_ms", 1000}}}}}});
  const auto start = std::chrono::steady_clock::now();
  // Each call, timed after the first few.
  auto timed = [&](uint64_t b, auto call) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    if (b >= 2) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << b;
    }
  };
  for (uint64_t b = 0; b < 10; ++b) {
    const auto fill = uint8_t('a' + b);
    timed(b, [&] {
      raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, b, fill)}, false}});
    });
    timed(b, [&] {
      EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, b, 1}).data, filled({fill}));
    });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  servers.control(3, nlohmann::json::object());
  EXPECT_TRUE(eventually([&] { return servers.count(3, "WriteBlock") == 10; }));
}

// One server of four answers every request 3 s late: not even the first
// operations wait for it. A round that has its quorum, or a read that all
// the others answered, stops waiting once the last server trails the others
// far behind, and the thread waits for that server no more while it owes the
// answer, so every call ends long before its first answer comes. It still
// gets every write, and reads settle on the others, a read on which they
// disagree (server 2 holds other permissions) too.
TEST(RaidThread, AServerFarBehindHoldsUpNoOperation) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  servers.control(2, {{"diverge_fields", {{"perms", {0x01, 0xC0}}}}});
  auto perms = update(500);
  perms.request.permissions = 0600;
  raid.expect<rep::UpdateInodeOk>(perms);
  servers.control(2, nlohmann::json::object());
  servers.control(3, {{"faults", {{"*", {{"kind", "stall"}, {"stall_ms", 3000}}}}}});
  auto timed = [&](uint64_t b, auto call) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << b;
  };
  timed(0, [&] {
    auto inodes = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{500}}}).inodes;
    ASSERT_EQ(inodes.size(), 1u);
    ASSERT_TRUE(inodes[0].has_value());
    EXPECT_EQ(inodes[0]->permissions, 0600u);
  });
  for (uint64_t b = 0; b < 10; ++b) {
    const auto fill = uint8_t('a' + b);
    timed(b, [&] {
      raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, b, fill)}, false}});
    });
    timed(b, [&] {
      EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, b, 1}).data, filled({fill}));
    });
  }
  servers.control(3, nlohmann::json::object());
  EXPECT_TRUE(eventually([&] { return servers.count(3, "WriteBlock") == 10; }));
}

// Every server answers one write 6 s late (a flush or a compaction on a
// loaded host), past the 5 s bound, then at speed again: the retries wait
// for those answers instead of failing at once on servers that owe them, so
// the write, the sync after it and the reads all succeed, and no server gets
// the write twice.
TEST(RaidThread, ServersThatAreAllLateOnceFailNoChange) {
  ServerSet servers(4);
  RaidSet raid(servers, 2);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  servers.control_all(
      {{"faults", {{"WriteBlock", {{"kind", "stall"}, {"stall_ms", 6000}, {"times", 1}}}}}});
  servers.clear_traces();
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, 0, 'a'), block(500, 1, 'b')}, false}});
  raid.expect<rep::SyncOk>(ro::SyncAll{});
  auto size = update(500);
  size.request.file_size = 2 * BLOCK_SIZE;
  raid.expect<rep::UpdateInodeOk>(size);
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, 1, 'c')}, false}});
  raid.expect<rep::SyncOk>(ro::SyncAll{});
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, 0, 2}).data, filled({'a', 'c'}));
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(eventually([&] { return servers.count(i, "WriteBlock") == 2; }))
        << i << ": " << servers.count(i, "WriteBlock");
}

// One server answers every request 1 s late through a long run of writes,
// rewritten once: what is queued to it stays within its bound (it misses
// the writes past it, as a server that is down would). Once it is well
// again, every block reads right through fresh threads with any one server
// down, the late one's stale copies outvoted.
TEST(RaidThread, WhatIsQueuedToALateServerStaysWithinItsBound) {
  ServerSet servers(4);
  constexpr uint64_t kWrites = 100, kBlocks = 16;  // 6.25 MiB per pass
  {
    RaidSet raid(servers, 2);
    raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
    servers.control(3, {{"faults", {{"*", {{"kind", "stall"}, {"stall_ms", 1000}}}}}});
    for (uint8_t fill : {'a', 'b'})
      for (uint64_t w = 0; w < kWrites; ++w) {
        std::vector<BlockData> blocks;
        for (uint64_t k = 0; k < kBlocks; ++k) blocks.push_back(block(500, w * kBlocks + k, fill));
        raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{std::move(blocks), false}});
      }
    auto size = update(500);
    size.request.file_size = kWrites * kBlocks * BLOCK_SIZE;
    raid.expect<rep::UpdateInodeOk>(size);
    const SharedServers::Queued peak = raid.shared().peak_queued(3);
    EXPECT_LE(peak.changes, QUEUED_CHANGES_LIMIT);
    EXPECT_LT(peak.bytes, QUEUED_BYTES_LIMIT + kBlocks * BLOCK_SIZE);
    // The bound was reached: the late server missed writes.
    EXPECT_GE(peak.changes * kBlocks * BLOCK_SIZE, QUEUED_BYTES_LIMIT);
    servers.control(3, nlohmann::json::object());
    EXPECT_TRUE(eventually([&] { return raid.shared().queued(3).changes == 0; }, 60s));
    EXPECT_LT(servers.count(3, "WriteBlock"), 2 * kWrites);
    // Its backlog gone, it answers in step again and is waited for again.
    EXPECT_TRUE(eventually([&] {
      raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, 0, 'b')}, false}});
      return !raid.shared().lagging(3);
    }));
  }
  constexpr uint64_t kRead = kBlocks * 10;
  const std::vector<uint8_t> want(kRead * BLOCK_SIZE, 'b');
  for (std::size_t down = 0; down < 4; ++down) {
    SCOPED_TRACE(down);
    servers.kill(down);
    {
      RaidSet raid(servers, 1);
      auto inodes = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{500}}}).inodes;
      ASSERT_EQ(inodes.size(), 1u);
      ASSERT_TRUE(inodes[0].has_value());
      EXPECT_EQ(inodes[0]->file_size, kWrites * kBlocks * BLOCK_SIZE);
      for (uint64_t first = 0; first < kWrites * kBlocks; first += kRead)
        EXPECT_TRUE(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, first, kRead}).data == want)
            << first;
    }
    servers.restart(down);
  }
}

namespace {

// Whether a write of `b`, tried again and again, settles within a minute.
bool writes_again(RaidSet& raid, const BlockData& b) {
  return eventually(
      [&] {
        return std::holds_alternative<rr::WriteBlockOk>(raid.call(ro::WriteBlock{{{b}, false}}));
      },
      60s);
}

}  // namespace

// Server 3 stopped (a hung disk: connected, answering nothing) for two
// bounds with its queue full, and server 0 down: no change can settle. Each
// fails within about two bounds rather than waiting a bound per attempt, and
// none is queued to the stopped server, however many fail. With server 0
// back and server 3 continued, changes settle again.
TEST(RaidThread, AStoppedServerWithAnotherDownGetsNoChangesThatFail) {
  ServerSet servers(4);
  const RaidThreadOptions options{1s};
  RaidSet raid(servers, 2, options);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  servers.stop(3);
  for (uint64_t w = 0; w < QUEUED_CHANGES_LIMIT + 8; ++w)
    raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, w, 'a')}, false}});
  std::this_thread::sleep_for(2 * options.reply_timeout);
  const uint64_t queued = raid.shared().queued(3).changes;
  EXPECT_LE(queued, QUEUED_CHANGES_LIMIT + 2);  // one more per thread at most
  servers.kill(0);
  for (uint64_t c = 0; c < 100; ++c) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = raid.call(ro::WriteBlock{{{block(500, c, 'b')}, false}});
    ASSERT_TRUE(std::holds_alternative<rr::WriteBlockErr>(r)) << c << ": " << debug_string(r);
    ASSERT_LE(raid.shared().queued(3).changes, queued) << c;
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 3 * options.reply_timeout) << c;
  }
  EXPECT_LE(raid.shared().peak_queued(3).changes, QUEUED_CHANGES_LIMIT + 2);
  servers.restart(0);
  servers.cont(3);
  EXPECT_TRUE(writes_again(raid, block(500, 0, 'c')));
}

// Server 3 owes a read's answer (it trails the others far behind) when
// server 0 goes down: a block read cannot settle without server 3, so it asks
// it after all, behind the answer it owes, and settles, as an inode read does.
TEST(RaidThread, ABlockReadWithOneServerDownAsksTheOneThatOwes) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, 0, 'a'), block(500, 1, 'b')}, false}});
  servers.control(
      3, {{"faults", {{"ReadBlock", {{"kind", "stall"}, {"stall_ms", 3000}, {"times", 1}}}}}});
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, 0, 2}).data, filled({'a', 'b'}));
  servers.kill(0);
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, 0, 2}).data, filled({'a', 'b'}));
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, 1, 1}).data, filled({'b'}));
}

// Server 3 holds as many changes as it may (its first answer held 6 s) when
// server 2 starts refusing writes for a full disk: the quorum then needs
// server 3, which confirms once it has taken in its queue. The answer that
// makes the round unreachable asks it: "too far behind" never reaches the
// caller.
TEST(RaidThread, AServerErringDiskFullDoesNotKeepANeededServerOut) {
  ServerSet servers(4);
  // A long bound and stall: the writes fill server 3's queue while it is held, however loaded
  // the machine.
  RaidSet raid(servers, 1, RaidThreadOptions{10s});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  servers.control(
      3, {{"faults", {{"WriteBlock", {{"kind", "stall"}, {"stall_ms", 6000}, {"times", 1}}}}}});
  constexpr uint64_t kBlocks = QUEUED_BYTES_LIMIT / BLOCK_SIZE / 4;  // a quarter of the bound
  for (uint64_t w = 0; w < 5; ++w) {
    std::vector<BlockData> blocks;
    for (uint64_t k = 0; k < kBlocks; ++k) blocks.push_back(block(500, w * kBlocks + k, 'a'));
    raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{std::move(blocks), false}});
  }
  servers.control(
      2,
      {{"faults", {{"WriteBlock", {{"kind", "permanent"}, {"text", "No space left on device"}}}}}});
  ASSERT_TRUE(raid.shared().full(3));
  auto r = raid.call(ro::WriteBlock{{{block(500, 0, 'b')}, false}});
  ASSERT_TRUE(std::holds_alternative<rr::WriteBlockOk>(r)) << debug_string(r);
  servers.control(2, nlohmann::json::object());
  servers.kill(0);
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, 0, 1}).data, filled({'b'}));
}

// Server 0 is down and server 3 stopped while a change needs it; then
// server 3 is killed. The answer it owed would come, if ever, after its next
// handshake: the change stops waiting for it at once rather than waiting out
// its bound, and fails. Once both are back, changes settle again.
TEST(RaidThread, AChangeStopsWaitingForAServerWhoseConnectionIsGone) {
  ServerSet servers(4);
  const RaidThreadOptions options{10s};
  RaidSet raid(servers, 1, options);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(500, 1, INODE_TYPE_FILE, "w", 0644)});
  servers.stop(3);
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(500, 0, 'a')}, false}});
  servers.kill(0);
  auto change = std::async(std::launch::async, [&] {
    return raid.call(ro::WriteBlock{{{block(500, 1, 'b')}, false}});
  });
  ASSERT_EQ(change.wait_for(1s), std::future_status::timeout);  // it waits for server 3
  const auto t0 = std::chrono::steady_clock::now();
  servers.kill(3);
  const RaidReply r = change.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, options.reply_timeout / 2);
  EXPECT_TRUE(std::holds_alternative<rr::WriteBlockErr>(r)) << debug_string(r);
  servers.restart(0);
  servers.restart(3);
  EXPECT_TRUE(writes_again(raid, block(500, 1, 'c')));
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{500, 0, 2}).data, filled({'a', 'c'}));
}

namespace {

// Returns once every client is connected: a round skips a connecting one.
void all_asked(RaidSet& raid, const ServerSet& servers) {
  ASSERT_TRUE(eventually([&] {
    (void)raid.call(ro::SpaceFree{});
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (servers.count(i, "SpaceFree") == 0) return false;
    return true;
  }));
}

}  // namespace

// Server 3 stopped owes a change, so the Unlink that needs it (server 2 is
// down) waits in its client's queue; server 0 holds its answer a while.
// Then server 3 is killed and started again: the Unlink queued for the lost
// connection never runs, and the retry removes the name there, once.
TEST(RaidThread, AChangeQueuedForALostConnectionRunsOnlyAsItsRetry) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  all_asked(raid, servers);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(520, 1, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(521, 1, INODE_TYPE_FILE, "g", 0644)});
  sync_everywhere(raid, servers);
  servers.stop(3);
  auto mode = update(521);
  mode.request.permissions = 0600;
  raid.expect<rep::UpdateInodeOk>(mode);
  servers.kill(2);
  servers.control(
      0, {{"faults", {{"Unlink", {{"kind", "stall"}, {"stall_ms", 2500}, {"times", 1}}}}}});
  auto unlink = std::async(std::launch::async, [&] {
    return raid.call(ro::Unlink{1, "f", false});
  });
  ASSERT_EQ(unlink.wait_for(500ms), std::future_status::timeout);
  servers.kill(3);
  servers.restart(3);
  const RaidReply r = unlink.get();
  EXPECT_TRUE(std::holds_alternative<rep::UnlinkOk>(r)) << debug_string(r);
  EXPECT_EQ(servers.count(3, "Unlink"), 1u);
  EXPECT_EQ(std::get<rep::LookupOk>(ask_one(servers, 3, req::Lookup{1, "f"})).inode, std::nullopt);
}

// A block written on servers 0 to 2 (server 3 missed it) of which server 1
// has lost its copy with its store; server 0 answers the read far behind the
// others. The three others hold one copy and two none: a completed write may
// hide behind server 0, so the block is no hole. The read waits for server 0
// and answers the data, where a hole's zeros would be written back by the
// next partial write of the block.
TEST(RaidThread, ACompletedBlockOneStoreLostIsNoHoleWhileItsLastHolderTrails) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(700, 1, INODE_TYPE_FILE, "f", 0644)});
  servers.control(3, {{"faults", {{"WriteBlock", {{"kind", "retryable"}, {"times", 1}}}}}});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(700, 0, 'a')}, false}});
  servers.kill(1);
  for (const auto& e : fs::directory_iterator(servers.dir(1))) fs::remove_all(e.path());
  servers.restart(1);
  // The client finds its connection gone when it next sends.
  ASSERT_TRUE(eventually([&] {
    (void)raid.call(ro::SpaceFree{});
    return servers.count(1, "Hello") >= 1;
  }));
  std::this_thread::sleep_for(100ms);  // the client marks itself connected after the greeting
  servers.control(
      0, {{"faults", {{"ReadBlock", {{"kind", "stall"}, {"stall_ms", 1500}, {"times", 1}}}}}});
  auto r = raid.call(ro::ReadBlock{700, 0, 1});
  auto* ok = std::get_if<rr::ReadBlockOk>(&r);
  ASSERT_NE(ok, nullptr) << debug_string(r);
  EXPECT_EQ(ok->data, filled({'a'}));
}

namespace {

// Server i as a node whose disk was swapped: ended, its store emptied,
// started again under its identity and address; back in use once each of
// the `clients` has greeted it again. The traces start afresh.
void replace_store(ServerSet& servers, RaidSet& raid, std::size_t i, std::size_t clients = 1) {
  servers.kill(i);
  for (const auto& e : fs::directory_iterator(servers.dir(i))) fs::remove_all(e.path());
  servers.restart(i);
  // A client finds its connection gone when it next sends.
  ASSERT_TRUE(eventually([&] {
    (void)raid.call(ro::SpaceFree{});
    return servers.count(i, "Hello") >= clients;
  }));
  std::this_thread::sleep_for(100ms);  // the client marks itself connected after the greeting
  servers.clear_traces();
}

// The newest list of children server i holds for `dir`, sorted; nothing when
// it holds no list.
std::optional<std::vector<uint64_t>> stored_list(const ServerSet& servers, std::size_t i,
                                                 uint64_t dir) {
  auto f = field_states(servers, i, dir, "entries");
  auto it = f.find("entries");
  if (it == f.end()) return std::nullopt;
  const auto* v = newest_value(it->second);
  std::vector<uint64_t> ids = v ? decode_entries(*v) : std::vector<uint64_t>{};
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Server 2's list of a directory went astray while its files were made; then
// server 1's store is replaced. Once quiet, a listing gives server 2 its list
// back, and server 1 too: the list where it holds the directory (the root, or
// one it got without its list), the directory whole where it lacks it. With
// server 3 down as well every file still lists.
TEST(RaidThread, ListsHealOnceQuietThoughAStoreWasReplaced) {
  enum Case { Root, Lacking, WithoutList };
  for (const Case c : {Root, Lacking, WithoutList}) {
    SCOPED_TRACE(c);
    const bool root = c == Root;
    ServerSet servers(4);
    RaidSet raid(servers, 1);
    const uint64_t dir = root ? ROOT_INODE_ID : 500;
    if (!root)
      raid.expect<rep::MkInodeOk>(
          ro::MkInode{Inode::make(dir, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
    sync_everywhere(raid, servers);
    servers.control(2, {{"diverge_fields", {{"entries", nlohmann::json::array()}}}});
    std::vector<PartialInode> files;
    std::vector<uint64_t> ids;
    for (uint64_t id = 501; id <= 504; ++id) {
      const std::string name = "f" + std::to_string(id);
      raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(id, dir, INODE_TYPE_FILE, name, 0644)});
      files.push_back({id, name, INODE_TYPE_FILE});
      ids.push_back(id);
    }
    sync_everywhere(raid, servers);  // every server has them under the knobs they were sent under
    servers.control(2, nlohmann::json::object());
    replace_store(servers, raid, 1);
    if (c == WithoutList) {
      req::UpdateInode fields;
      fields.inode_id = dir;
      fields.name = "d";
      fields.parent_inode_id = 1;
      ask_one(servers, 1, fields);
      ASSERT_EQ(stored_list(servers, 1, dir), std::nullopt);
    }
    auto listed = [&] {
      auto got = raid.expect<rep::ReadDirOk>(ro::ReadDir{dir}).entries;
      std::sort(got.begin(), got.end(),
                [](const auto& a, const auto& b) { return a.inode_id < b.inode_id; });
      return got;
    };
    servers.control_all({{"age_stored_secs", 7200}});
    EXPECT_EQ(listed(), files);
    sync_everywhere(raid, servers);
    EXPECT_EQ(stored_list(servers, 2, dir), ids);
    EXPECT_EQ(stored_list(servers, 0, dir), ids);
    EXPECT_EQ(stored_list(servers, 1, dir), ids);
    if (c == Lacking) {
      // No list alone is made up on a server that lacks the directory
      // itself: the listing makes the directory again whole, list and all.
      EXPECT_EQ(servers.count(1, "HealEntries"), 0u);
      EXPECT_TRUE(field_states(servers, 1, dir).count("inode_type"));
    }
    servers.kill(3);
    EXPECT_EQ(listed(), files);
  }
}

// Server 3 missed the rewrite of block 0 of a two-block file; reading both
// once quiet gives it block 0, and only block 0.
TEST(RaidThread, ATwoBlockReadHealsOnlyTheBlockAServerMissed) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(600, 1, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(600, 0, 'a'), block(600, 1, 'b')}, false}});
  servers.control(3, {{"faults", {{"WriteBlock", {{"kind", "retryable"}, {"times", 1}}}}}});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(600, 0, 'c')}, false}});
  sync_everywhere(raid, servers);
  servers.control(3, nlohmann::json::object());
  servers.clear_traces();
  // While fresh, server 3 is left alone.
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{600, 0, 2}).data, filled({'c', 'b'}));
  sync_everywhere(raid, servers);
  EXPECT_EQ(servers.count(3, "WriteBlock"), 0u);
  servers.control_all({{"age_stored_secs", 7200}});
  sync_everywhere(raid, servers);
  servers.clear_traces();
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{600, 0, 2}).data, filled({'c', 'b'}));
  sync_everywhere(raid, servers);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(servers.count(i, "WriteBlock"), 0u) << i;
  auto t = servers.trace(3);
  auto w = std::find_if(t.begin(), t.end(), [](auto& l) { return l.rfind("WriteBlock", 0) == 0; });
  ASSERT_NE(w, t.end());
  EXPECT_NE(w->find("block_id: 0"), std::string::npos) << *w;
  EXPECT_EQ(w->find("block_id: 1"), std::string::npos) << *w;
  EXPECT_EQ(servers.count(3, "WriteBlock"), 1u);
  auto held = ask_one(servers, 3, req::ReadBlock{600, 0, 2, 255});
  auto* ok = std::get_if<rep::ReadBlockOk>(&held);
  ASSERT_NE(ok, nullptr) << debug_string(held);
  ASSERT_EQ(ok->copies.size(), 2u);
  ASSERT_FALSE(ok->copies[0].empty());
  EXPECT_EQ(ok->copies[0].back().sum, block(600, 0, 'c').sum);
  ASSERT_EQ(ok->copies[1].size(), 1u);  // block 1 was not written again
}

// Server 3 missed a shrink and still answers zeros for a block below its old
// size; server 0 is down. Zeros read as a hole reads, so the read needs no
// fourth answer: it is one.
TEST(RaidThread, ZerosBelowAnOldSizeReadAsAHoleWithAServerDown) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(720, 1, INODE_TYPE_FILE, "f", 0644)});
  auto size = update(720);
  size.request.file_size = 2 * BLOCK_SIZE;
  raid.expect<rep::UpdateInodeOk>(size);
  servers.control(3, {{"faults", {{"UpdateInode", {{"kind", "retryable"}, {"times", 1}}}}}});
  size.request.file_size = 0;
  raid.expect<rep::UpdateInodeOk>(size);
  servers.kill(0);
  auto r = raid.call(ro::ReadBlock{720, 0, 1});
  auto* ok = std::get_if<rr::ReadBlockOk>(&r);
  ASSERT_NE(ok, nullptr) << debug_string(r);
  EXPECT_EQ(ok->data, filled({0}));
}

// Server 3 missed the size 200 and numbers its versions far ahead of the
// others; a change to 300 has reached servers 0 and 1 (servers 2 and 3 hold
// it back) when another thread reads the inode, and server 0 answers that
// read far behind the others. The three others hold a size each: settling
// them by comparing version numbers across servers took server 3's old size,
// and a write computed from it shrinks the file. The read waits for server 0
// and takes the size two servers hold.
TEST(RaidThread, ASizeSplitThreeWaysIsNotSettledByVersionNumbers) {
  ServerSet servers(4);
  RaidSet raid(servers, 2);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(710, 1, INODE_TYPE_FILE, "f", 0644)});
  auto size = [](uint64_t v) {
    ro::UpdateInode u = update(710);
    u.request.file_size = v;
    return u;
  };
  raid.expect<rep::UpdateInodeOk>(size(100));
  for (int k = 0; k < 20; ++k)
    EXPECT_TRUE(std::holds_alternative<rep::UpdateInodeOk>(ask_one(servers, 3, size(100).request)));
  servers.control(3, {{"faults", {{"UpdateInode", {{"kind", "retryable"}, {"times", 1}}}}}});
  raid.expect<rep::UpdateInodeOk>(size(200));
  const nlohmann::json held = {
      {"faults", {{"UpdateInode", {{"kind", "stall"}, {"stall_ms", 4000}, {"times", 1}}}}}};
  servers.control(2, held);
  servers.control(3, held);
  auto change = std::async(std::launch::async, [&] { return raid.call(size(300)); });
  auto newest_size = [&](std::size_t i) {
    auto f = field_states(servers, i, 710, "file_size");
    const auto* v = newest_value(f["file_size"]);
    return v && *v == std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 44};
  };
  ASSERT_TRUE(eventually([&] { return newest_size(0) && newest_size(1); }));
  servers.control(
      0, {{"faults",
           {{"InodeFieldVersions", {{"kind", "stall"}, {"stall_ms", 1500}, {"times", 1}}}}}});
  auto inodes = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{710}}}).inodes;
  ASSERT_EQ(inodes.size(), 1u);
  ASSERT_TRUE(inodes[0].has_value());
  EXPECT_EQ(inodes[0]->file_size, 300u);
  EXPECT_TRUE(std::holds_alternative<rep::UpdateInodeOk>(change.get()));
}

TEST(RaidThread, ThreadsShareOneQueueAndEndWhenItCloses) {
  ServerSet servers(4);
  auto [tx, rx] = vavizeduzi::channel<RaidOp>();
  auto queue = std::make_shared<RaidOpQueue>();
  queue->rx = std::move(rx);
  std::vector<std::shared_ptr<RaidThreadConfig>> threads;
  for (uint64_t t = 0; t < 3; ++t)
    threads.push_back(
        spawn_raid_thread("Q-r" + std::to_string(t), 0, 7, t, servers.addrs(), queue));
  ASSERT_TRUE(servers.all_greeted(3));

  // Callers on many threads each get their own answer.
  std::vector<std::future<std::optional<Inode>>> callers;
  for (uint64_t c = 0; c < 12; ++c) {
    callers.push_back(std::async(std::launch::async, [&tx = tx, c]() -> std::optional<Inode> {
      auto made = raid_request(
          tx, ro::MkInode{Inode::make(600 + c, 1, INODE_TYPE_FILE, "c" + std::to_string(c), 0644)});
      if (!std::holds_alternative<rep::MkInodeOk>(made)) return std::nullopt;
      auto r = raid_request(tx, ro::ReadInode{{{600 + c}}});
      auto* ok = std::get_if<rep::ReadInodeOk>(&r);
      return ok && ok->inodes.size() == 1 ? ok->inodes[0] : std::nullopt;
    }));
  }
  for (uint64_t c = 0; c < 12; ++c) {
    auto got = callers[c].get();
    ASSERT_TRUE(got.has_value()) << c;
    EXPECT_EQ(got->inode_id, 600 + c);
    EXPECT_EQ(got->name, "c" + std::to_string(c));
  }
  // With the queue closed every thread ends without answering anything.
  { auto closed = std::move(tx); }
  for (auto& t : threads) EXPECT_TRUE(t->wait_exited(20s));
  EXPECT_THROW(raid_request(vavizeduzi::Sender<RaidOp>{}, ro::SyncAll{}), FsError);
}

namespace {

// Two nodes' RAID threads on four servers, every client connected.
struct TwoNodes {
  ServerSet servers{4};
  RaidSet reader{servers, 1};
  RaidSet writer{servers, 1};
  TwoNodes() {
    EXPECT_TRUE(servers.all_greeted(2));
    std::this_thread::sleep_for(50ms);
  }
};

// The newest value of every field server i holds of `inode`.
std::map<std::string, std::vector<uint8_t>> newest_fields(const ServerSet& servers, std::size_t i,
                                                          uint64_t inode) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& [field, state] : field_states(servers, i, inode))
    if (const auto* v = newest_value(state)) out[field] = *v;
  return out;
}

// What a read settles of an inode, but the store times it reports.
void expect_same(const std::optional<Inode>& got, const Inode& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sum, want.sum) << got->name;
  EXPECT_EQ(got->inode_type, want.inode_type);
  EXPECT_EQ(std::tie(got->atime, got->mtime, got->ctime),
            std::tie(want.atime, want.mtime, want.ctime));
  EXPECT_EQ(got->entries, want.entries);
}

}  // namespace

// Server 3's store is replaced, then, once the tree was read after the quiet
// hour, server 0's; each time the read brings the new store a whole copy of
// every inode read, every field alike, so with another server down after
// each the file is still found and reads right.
TEST(RaidThread, AnInodeLostWithItsStoreIsMadeAgainWholeOnceQuiet) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  Inode file = Inode::make(101, 100, INODE_TYPE_FILE, "f", 0640);
  std::tie(file.owner, file.group, file.atime, file.mtime, file.ctime) =
      std::tuple(1000u, 100u, 1111u, 2222u, 3333u);
  file.sum = file.compute_sum();
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(100, 1, INODE_TYPE_DIRECTORY, "d", 0750)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{file});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(101, 0, 'a')}, false}});
  auto size = update(101);
  size.request.file_size = BLOCK_SIZE;
  size.request.mtime = 4444;
  raid.expect<rep::UpdateInodeOk>(size);
  const auto before = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{100, 101}}}).inodes;
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(before[0] && before[1]);
  EXPECT_EQ(before[1]->mtime, 4444u);
  sync_everywhere(raid, servers);

  for (auto [replaced, down] : {std::pair<std::size_t, std::size_t>{3, 0}, {0, 1}}) {
    SCOPED_TRACE(fmt::format("server {} replaced, then server {} down", replaced, down));
    replace_store(servers, raid, replaced);
    servers.control_all({{"age_stored_secs", 7200}});
    const auto read = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{100, 101}}}).inodes;
    ASSERT_EQ(read.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) expect_same(read[k], *before[k]);
    sync_everywhere(raid, servers);  // after the read's repairs
    for (uint64_t id : {100, 101}) {
      const auto held = newest_fields(servers, 2, id);  // never replaced
      EXPECT_FALSE(held.empty()) << id;
      EXPECT_EQ(newest_fields(servers, replaced, id), held) << id;
    }

    servers.kill(down);
    auto found = raid.expect<rep::LookupOk>(ro::Lookup{100, "f"}).inode;
    expect_same(found, *before[1]);
    expect_same(raid.expect<rep::LookupOk>(ro::Lookup{1, "d"}).inode, *before[0]);
    expect_same(raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{101}}}).inodes.at(0), *before[1]);
    EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{101, 0, 1}).data, filled({'a'}));
    servers.clear_traces();
    servers.restart(down);
    ASSERT_TRUE(eventually([&] {
      (void)raid.call(ro::SpaceFree{});
      return servers.count(down, "Hello") >= 1;
    }));
    std::this_thread::sleep_for(100ms);
  }
}

// Servers 3 and 0 lose their stores one after the other and get the file's
// inode back, size and all, before any read of its block: each then answers
// the block as zeros of no time. Those are no copies: with server 1 down the
// block is held by server 2 alone and the read fails rather than answer
// zeros; with every server up it reads right and is written back.
TEST(RaidThread, ZerosAServerAnswersForABlockItLacksNeverOutvoteTheData) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(120, 1, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(120, 0, 'a')}, false}});
  auto size = update(120);
  size.request.file_size = BLOCK_SIZE;
  raid.expect<rep::UpdateInodeOk>(size);
  sync_everywhere(raid, servers);
  for (std::size_t replaced : {3, 0}) {
    replace_store(servers, raid, replaced);
    servers.control_all({{"age_stored_secs", 7200}});
    ASSERT_TRUE(raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{120}}}).inodes.at(0));
    sync_everywhere(raid, servers);
    ASSERT_FALSE(newest_fields(servers, replaced, 120).empty()) << "made again on " << replaced;
  }
  servers.kill(1);
  raid.expect<rr::ReadBlockErr>(ro::ReadBlock{120, 0, 1});
  servers.restart(1);
  EXPECT_TRUE(eventually([&] {
    const auto r = raid.call(ro::ReadBlock{120, 0, 1});
    const auto* ok = std::get_if<rr::ReadBlockOk>(&r);
    return ok && ok->data == filled({'a'});
  }));
  sync_everywhere(raid, servers);
  servers.kill(2);
  EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{120, 0, 1}).data, filled({'a'}));
}

// Server 2 keeps another name, and another node renames the file between a
// read that settled the name and its repair (each server's first update
// waits a while): the repair, which reads the fields again just before it
// writes, leaves the new name alone.
TEST(RaidThread, AnInodeRepairNeverWritesOverALaterChangeOfAnotherNode) {
  TwoNodes nodes;
  auto& [servers, reader, writer] = nodes;
  servers.control(2, {{"diverge_fields", {{"name", {'x'}}}}});
  writer.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(610, 1, INODE_TYPE_FILE, "f", 0644)});
  sync_everywhere(writer, servers);
  // The read and the look before the repair wait too: the rename comes
  // between them.
  const auto stall = [](int times) {
    return nlohmann::json{{"kind", "stall"}, {"stall_ms", 1500}, {"times", times}};
  };
  servers.control_all({{"age_stored_secs", 7200},
                       {"faults", {{"InodeFieldVersions", stall(2)}, {"UpdateInode", stall(1)}}}});
  auto got = reader.expect<rep::ReadInodeOk>(ro::ReadInode{{{610}}}).inodes;
  ASSERT_TRUE(got.at(0).has_value());
  EXPECT_EQ(got[0]->name, "f");
  writer.expect<rep::MoveInodeOk>(ro::MoveInode{{610, 1, "f", 1, "g"}});
  reader.expect<rep::SyncOk>(ro::SyncAll{});  // after the reader's repairs
  sync_everywhere(writer, servers);
  for (std::size_t i = 0; i < servers.size(); ++i)
    EXPECT_EQ(newest_fields(servers, i, 610)["name"], (std::vector<uint8_t>{'g'})) << i;
  EXPECT_TRUE(writer.expect<rep::LookupOk>(ro::Lookup{1, "g"}).inode);
}

// A lookup answers "no such name" only where a name created (on all servers
// but one, one of which may have lost its store since) cannot be held.
// Servers 0 and 3 lost their stores: two servers hold the name, which is
// found; with server 1 down one holds it, which may be all that is left of
// it: an error. A new name with a server down is no such name, and is
// created.
TEST(RaidThread, ALookupThatMayMissAHeldNameAnswersAnError) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(100, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(101, 100, INODE_TYPE_FILE, "f", 0644)});
  sync_everywhere(raid, servers);
  replace_store(servers, raid, 3);
  replace_store(servers, raid, 0);
  // Two of four still hold it: found, and so read and repaired.
  EXPECT_TRUE(raid.expect<rep::LookupOk>(ro::Lookup{100, "f"}).inode);
  servers.kill(1);
  raid.expect<rr::LookupErr>(ro::Lookup{100, "f"});
  EXPECT_FALSE(raid.expect<rep::LookupOk>(ro::Lookup{1, "new"}).inode);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(102, 1, INODE_TYPE_FILE, "new", 0644)});
  EXPECT_TRUE(raid.expect<rep::LookupOk>(ro::Lookup{1, "new"}).inode);
}

// Server 3 alone holds another value of a field (it missed a change), and
// all is quiet. A read's repair of that field is held up on its way (each
// server's first update waits 3 s) while another node changes the field: a
// truncate, a rename, a hard link. The repair writes server 3 alone, so the
// change holds on every server that confirmed it, and reads settle it.
TEST(RaidThread, ARepairHeldUpOnItsWayUndoesNoChangeOfAnotherNode) {
  const uint64_t id = 620;
  const auto be = [](uint64_t v, int width) {
    std::vector<uint8_t> out(width);
    for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    return out;
  };
  struct Case {
    const char* what;
    const char* field;
    std::vector<uint8_t> on_server_3;
    std::function<void(RaidSet&)> change;
    std::vector<uint8_t> changed;
  };
  const Case cases[] = {
      {"truncate", "file_size", be(5000, 8),
       [&](RaidSet& w) {
         auto u = update(id);
         u.request.file_size = 100;
         w.expect<rep::UpdateInodeOk>(u);
       },
       be(100, 8)},
      {"rename",
       "name",
       {'x'},
       [&](RaidSet& w) {
         w.expect<rep::MoveInodeOk>(ro::MoveInode{{id, 1, "f", 1, "g"}});
       },
       {'g'}},
      {"hard link", "nlink", be(3, 4),
       [&](RaidSet& w) {
         w.expect<rep::HardLinkOk>(ro::HardLink{id, 1, "h"});
       },
       be(2, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoNodes nodes;
    auto& [servers, reader, writer] = nodes;
    servers.control(3, {{"diverge_fields", {{c.field, c.on_server_3}}}});
    Inode file = Inode::make(id, 1, INODE_TYPE_FILE, "f", 0644);
    file.file_size = 5010;
    file.sum = file.compute_sum();
    writer.expect<rep::MkInodeOk>(ro::MkInode{file});
    sync_everywhere(writer, servers);
    servers.control_all(
        {{"age_stored_secs", 7200},
         {"faults", {{"UpdateInode", {{"kind", "stall"}, {"stall_ms", 3000}, {"times", 1}}}}}});
    servers.clear_traces();
    ASSERT_TRUE(reader.expect<rep::ReadInodeOk>(ro::ReadInode{{{id}}}).inodes.at(0));
    // The repair is on its way to server 3: the change comes after it.
    ASSERT_TRUE(eventually([&] { return servers.count(3, "UpdateInode") == 1; }));
    servers.control_all(nlohmann::json::object());
    c.change(writer);
    reader.expect<rep::SyncOk>(ro::SyncAll{});  // after the reader's repairs
    sync_everywhere(writer, servers);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(newest_fields(servers, i, id)[c.field], c.changed) << i;
    for (RaidSet* node : {&reader, &writer}) {
      const auto got = node->expect<rep::ReadInodeOk>(ro::ReadInode{{{id}}}).inodes.at(0);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->file_size, c.changed == be(100, 8) ? 100u : 5010u);
      EXPECT_EQ(got->name, std::string(c.field) == "name" ? "g" : "f");
      EXPECT_EQ(got->nlink, std::string(c.field) == "nlink" ? 2u : 1u);
    }
  }
}

// A file removed while a process holds it open keeps its inode, with no name
// left. Servers 3 and then 0 lose their stores, and the holder reads it after
// the quiet hour each time, as a walk lists its folder: no server gets it
// again, so the name is neither listed nor found.
TEST(RaidThread, AFileRemovedWhileOpenIsNeverMadeAgain) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(100, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(101, 100, INODE_TYPE_FILE, "f", 0644)});
  raid.expect<rr::WriteBlockOk>(ro::WriteBlock{{{block(101, 0, 'a')}, false}});
  auto size = update(101);
  size.request.file_size = BLOCK_SIZE;
  raid.expect<rep::UpdateInodeOk>(size);
  raid.expect<rep::UnlinkOk>(ro::Unlink{{100, "f", true}});
  // A folder's count that two mounts left at 0 is no sign of a removal.
  auto drift = update(100);
  drift.request.nlink = 0;
  raid.expect<rep::UpdateInodeOk>(drift);
  sync_everywhere(raid, servers);
  for (std::size_t replaced : {3, 0}) {
    SCOPED_TRACE(replaced);
    replace_store(servers, raid, replaced);
    servers.control_all({{"age_stored_secs", 7200}});
    const auto held = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{100, 101}}}).inodes;
    ASSERT_TRUE(held.at(1).has_value());
    EXPECT_EQ(held[1]->nlink, 0u);
    EXPECT_EQ(raid.expect<rr::ReadBlockOk>(ro::ReadBlock{101, 0, 1}).data, filled({'a'}));
    EXPECT_EQ(raid.expect<rep::ReadDirOk>(ro::ReadDir{100}).entries, std::vector<PartialInode>{});
    sync_everywhere(raid, servers);
    EXPECT_TRUE(field_states(servers, replaced, 101).empty());
    EXPECT_FALSE(field_states(servers, replaced, 100).empty());  // the folder is made again
  }
  EXPECT_EQ(raid.expect<rep::ReadDirOk>(ro::ReadDir{100}).entries, std::vector<PartialInode>{});
  EXPECT_FALSE(raid.expect<rep::LookupOk>(ro::Lookup{100, "f"}).inode);
}

// A store replaced, then an update of an old file reaches it: the server
// keeps the fields the update carries and no type, change time or device
// number. It counts as lacking the file, which a read once quiet makes whole
// there, listed in its folder; with another server down the file is found as
// it was.
TEST(RaidThread, AnInodeAServerHoldsInPartIsMadeWhole) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  Inode file = Inode::make(130, 1, INODE_TYPE_FILE, "f", 0640);
  file.ctime = 3333;
  file.sum = file.compute_sum();
  raid.expect<rep::MkInodeOk>(ro::MkInode{file});
  sync_everywhere(raid, servers);
  replace_store(servers, raid, 3);
  auto size = update(130);
  size.request.file_size = 10;
  size.request.mtime = 5555;
  raid.expect<rep::UpdateInodeOk>(size);
  sync_everywhere(raid, servers);
  ASSERT_FALSE(field_states(servers, 3, 130).count("inode_type"));
  servers.control_all({{"age_stored_secs", 7200}});
  const auto before = raid.expect<rep::ReadInodeOk>(ro::ReadInode{{{130}}}).inodes.at(0);
  ASSERT_TRUE(before.has_value());
  sync_everywhere(raid, servers);
  EXPECT_EQ(newest_fields(servers, 3, 130), newest_fields(servers, 2, 130));
  EXPECT_EQ(stored_list(servers, 3, 1), stored_list(servers, 2, 1));
  servers.kill(0);
  expect_same(raid.expect<rep::LookupOk>(ro::Lookup{1, "f"}).inode, *before);
  EXPECT_EQ(before->inode_type, INODE_TYPE_FILE);
  EXPECT_EQ(before->ctime, 3333u);
}

// A folder changed while server 3 was down (its mode, and a file made in it)
// is brought back by its listing once quiet, as the operator's walk lists
// every folder: its own fields too, not only its list.
TEST(RaidThread, AListingRepairsTheFoldersOwnFields) {
  ServerSet servers(4);
  RaidSet raid(servers, 1);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(140, 1, INODE_TYPE_DIRECTORY, "d", 0755)});
  sync_everywhere(raid, servers);
  servers.kill(3);
  auto mode = update(140);
  mode.request.permissions = 0700;
  raid.expect<rep::UpdateInodeOk>(mode);
  raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(141, 140, INODE_TYPE_FILE, "f", 0644)});
  servers.restart(3);
  ASSERT_TRUE(eventually([&] {
    (void)raid.call(ro::SpaceFree{});
    return servers.count(3, "Hello") >= 2;
  }));
  std::this_thread::sleep_for(100ms);
  servers.control_all({{"age_stored_secs", 7200}});
  servers.clear_traces();
  EXPECT_EQ(raid.expect<rep::ReadDirOk>(ro::ReadDir{140}).entries,
            (std::vector<PartialInode>{{141, "f", INODE_TYPE_FILE}}));
  sync_everywhere(raid, servers);
  EXPECT_EQ(newest_fields(servers, 3, 140), newest_fields(servers, 0, 140));
  // Only server 3 was written.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(servers.count(i, "UpdateInode"), 0u) << i;
    EXPECT_EQ(servers.count(i, "HealEntries"), 0u) << i;
  }
}

// A name removed, or renamed within its folder, while server 3 was down
// lingers there alone; with server 1 down as well, server 3 is its only
// holder. Servers 0 and 2 made the folder before the name and list it no
// more, or hold its inode under its new name: they dropped it, so it is no
// such name, and is made again. Where two stores were replaced instead, and
// given the folder anew, the name may be held by server 1: an error.
TEST(RaidThread, ANameDroppedWhileItsLastHolderWasDownIsNoSuchName) {
  enum Case { Removed, Renamed, StoresReplaced };
  for (const Case c : {Removed, Renamed, StoresReplaced}) {
    SCOPED_TRACE(c);
    ServerSet servers(4);
    RaidSet raid(servers, 1);
    all_asked(raid, servers);
    const Inode dir = Inode::make(100, 1, INODE_TYPE_DIRECTORY, "d", 0755);
    servers.control_all({{"age_secs", 60}});
    raid.expect<rep::MkInodeOk>(ro::MkInode{dir});
    servers.control_all({{"age_secs", 30}});
    raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(101, 100, INODE_TYPE_FILE, "lock", 0644)});
    servers.control_all(nlohmann::json::object());
    sync_everywhere(raid, servers);
    if (c == StoresReplaced) {
      replace_store(servers, raid, 3);
      replace_store(servers, raid, 0);
      for (std::size_t i : {0, 3}) ask_one(servers, i, req::MkInode{dir});
      EXPECT_TRUE(raid.expect<rep::LookupOk>(ro::Lookup{100, "lock"}).inode);
      servers.kill(1);
      raid.expect<rr::LookupErr>(ro::Lookup{100, "lock"});
      continue;
    }
    servers.kill(3);
    if (c == Removed)
      raid.expect<rep::UnlinkOk>(ro::Unlink{100, "lock", false});
    else
      raid.expect<rep::MoveInodeOk>(ro::MoveInode{101, 100, "lock", 100, "held"});
    servers.clear_traces();
    servers.restart(3);
    // Asked once more: its client is connected again (a round skips a connecting one).
    ASSERT_TRUE(eventually([&] {
      (void)raid.call(ro::SpaceFree{});
      return servers.count(3, "SpaceFree") >= 1;
    }));
    servers.kill(1);
    EXPECT_EQ(raid.expect<rep::LookupOk>(ro::Lookup{100, "lock"}).inode, std::nullopt);
    if (c == Renamed) {
      auto held = raid.expect<rep::LookupOk>(ro::Lookup{100, "held"}).inode;
      ASSERT_TRUE(held);
      EXPECT_EQ(held->inode_id, 101u);
    }
    raid.expect<rep::MkInodeOk>(ro::MkInode{Inode::make(102, 100, INODE_TYPE_FILE, "lock", 0644)});
    auto again = raid.expect<rep::LookupOk>(ro::Lookup{100, "lock"}).inode;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->inode_id, 102u);
  }
}

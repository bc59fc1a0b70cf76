// The test block server's store: what a request writes grows with the
// request, not with the store; a torn journal tail is cut off on start; a
// SIGKILL at any moment keeps every change that was answered; Syncs waiting
// together share one fdatasync that began after their writes; Lookup finds
// what the changes and a restart leave.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "quarlofs/wire_io.hpp"
#include "quarlofs/wire_message_codec.hpp"
#include "quarlofs/wire_messages.hpp"
#include "raid_fixture.hpp"
#include "testkit/test_block_server.hpp"
#include "testkit/test_util.hpp"

using namespace quarlofs;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFile = 77;

BlockData block(uint64_t id, uint8_t fill, uint64_t mtime = 1000) {
  BlockData b;
  b.inode_id = kFile;
  b.block_id = id;
  b.copy = 0;
  BlockBytes bytes;
  bytes.fill(fill);
  bytes[0] = static_cast<uint8_t>(id);
  b.data = bytes;
  b.sum = block_sum(*b.data);
  b.mtime = mtime;
  return b;
}

// The newest copy's fill byte of each block, or -1 where none is stored.
std::vector<int> fills(testkit::TestBlockServer& s, uint64_t count) {
  auto r = std::get<rep::ReadBlockOk>(
      s.handle(req::ReadBlock{kFile, 0, static_cast<uint16_t>(count), 255}));
  std::vector<int> out;
  for (const auto& copies : r.copies) out.push_back(copies.empty() ? -1 : (*copies.back().data)[1]);
  return out;
}

struct Dir {
  testkit::TempDir tmp{"quarlofs-store-"};
  fs::path path = tmp.path();
  uint64_t journal() const { return fs::file_size(path / "journal.bin"); }
};

std::unique_ptr<testkit::TestBlockServer> open_store(
    const Dir& d, testkit::BlockServerOptions::Numbering numbering =
                      testkit::BlockServerOptions::Numbering::Count) {
  testkit::BlockServerOptions o;
  o.path = d.path.string();
  o.numbering = numbering;
  return std::make_unique<testkit::TestBlockServer>(o);
}

// Numbered by the clock, a field's versions are microseconds of wall time,
// increase even when changes come faster than the clock ticks, and keep
// their numbers through a restart (journal replay, then the folded snapshot).
TEST(TestBlockServerStore, ClockNumberedVersionsIncreaseAreTimesAndSurviveReopening) {
  Dir d;
  const auto clock = testkit::BlockServerOptions::Numbering::Clock;
  auto wall_us = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  auto versions = [&](testkit::TestBlockServer& s, const std::string& field) {
    auto r = std::get<rep::InodeFieldVersionsOk>(s.handle(req::InodeFieldVersions{kFile, field}));
    std::vector<uint64_t> out;
    for (const auto& [v, value] : r.fields.at(field).versions) out.push_back(v);
    EXPECT_EQ(*r.fields.at(field).latest_version, out.back());
    return out;
  };
  const uint64_t before = wall_us();
  auto s = open_store(d, clock);
  ASSERT_TRUE(std::holds_alternative<rep::MkInodeOk>(s->handle(
      req::MkInode{Inode::make_at(1000, kFile, ROOT_INODE_ID, INODE_TYPE_FILE, "f", 0644)})));
  for (uint64_t size = 1; size <= 50; ++size) {  // far faster than one per microsecond apiece
    req::UpdateInode u;
    u.inode_id = kFile;
    u.file_size = size;
    s->handle(u);
  }
  const uint64_t after = wall_us();
  const auto sizes = versions(*s, "file_size");
  ASSERT_EQ(sizes.size(), 51u);
  for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_LT(sizes[i - 1], sizes[i]) << i;
  EXPECT_GE(sizes.front(), before);
  EXPECT_LE(sizes.front(), after);
  EXPECT_LE(sizes.back(), after + sizes.size());
  const auto names = versions(*s, "name");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_GE(names[0], before);
  auto root = std::get<rep::InodeFieldVersionsOk>(
      s->handle(req::InodeFieldVersions{ROOT_INODE_ID, std::string("entries")}));
  EXPECT_GE(*root.fields.at("entries").latest_version,
            before);  // a directory's list, by the create

  // Replayed from the journal.
  s.reset();
  s = open_store(d, clock);
  EXPECT_EQ(versions(*s, "file_size"), sizes);
  req::UpdateInode grow;
  grow.inode_id = kFile;
  grow.file_size = 99;
  s->handle(grow);
  const auto grown = versions(*s, "file_size");
  ASSERT_EQ(grown.size(), sizes.size() + 1);
  EXPECT_GT(grown.back(), sizes.back());
  EXPECT_GE(grown.back(), after);
  // Read from the snapshot a fold writes.
  s->age_stored(0);
  s.reset();
  s = open_store(d, clock);
  EXPECT_EQ(versions(*s, "file_size"), grown);
  // Counting again after a restart goes on from the clock-numbered latest.
  s.reset();
  s = open_store(d);
  const uint64_t latest = grown.back();
  req::UpdateInode u;
  u.inode_id = kFile;
  u.file_size = 7;
  s->handle(u);
  EXPECT_EQ(versions(*s, "file_size").back(), latest + 1);
}

// A prune drops the copies older than the one it keeps; a copy written after
// that one (another node's later write) stays, also after reopening.
TEST(TestBlockServerStore, PruneKeepsCopiesWrittenAfterTheKeptOne) {
  Dir d;
  auto s = open_store(d);
  Inode file = Inode::make_at(1000, kFile, ROOT_INODE_ID, INODE_TYPE_FILE, "f", 0644);
  ASSERT_TRUE(std::holds_alternative<rep::MkInodeOk>(s->handle(req::MkInode{file})));
  auto copies = [&] {
    auto r = std::get<rep::ReadBlockOk>(s->handle(req::ReadBlock{kFile, 0, 1, 255}));
    std::vector<int> out;
    for (const auto& c : r.copies.at(0)) out.push_back((*c.data)[1]);
    return out;
  };
  for (uint8_t v : {1, 2, 3}) s->handle(req::WriteBlock{{block(0, v)}, false});
  s->handle(req::PruneBlock{kFile, 0, block(0, 2).sum});
  EXPECT_EQ(copies(), (std::vector<int>{2, 3}));
  s->handle(req::PruneBlock{kFile, 0, block(0, 9).sum});  // held by no copy: nothing goes
  EXPECT_EQ(copies(), (std::vector<int>{2, 3}));
  s.reset();
  s = open_store(d);
  EXPECT_EQ(copies(), (std::vector<int>{2, 3}));
  s->handle(req::PruneBlock{kFile, 0, block(0, 3).sum});
  EXPECT_EQ(copies(), (std::vector<int>{3}));
}

TEST(TestBlockServerStore, RequestsWriteTheirOwnSizeAndSurviveReopening) {
  Dir d;
  auto s = open_store(d);
  Inode file = Inode::make_at(1000, kFile, ROOT_INODE_ID, INODE_TYPE_FILE, "f", 0644);
  ASSERT_TRUE(std::holds_alternative<rep::MkInodeOk>(s->handle(req::MkInode{file})));
  // About 4 MiB stored, 256 blocks per request.
  for (uint64_t first = 0; first < 1024; first += 256) {
    req::WriteBlock w;
    for (uint64_t b = first; b < first + 256; ++b) w.blocks.push_back(block(b, 1));
    ASSERT_TRUE(std::holds_alternative<rep::WriteBlockOk>(s->handle(w)));
  }
  // One more block, one inode field: each writes about its own size.
  uint64_t before = d.journal();
  s->handle(req::WriteBlock{{block(5, 2)}, false});
  EXPECT_LT(d.journal() - before, 2 * BLOCK_SIZE);
  before = d.journal();
  req::UpdateInode u;
  u.inode_id = kFile;
  u.file_size = 1024 * BLOCK_SIZE;
  s->handle(u);
  EXPECT_LT(d.journal() - before, 256u);
  before = d.journal();
  s->handle(req::ReadBlock{kFile, 0, 4, 255});
  s->handle(req::Sync{});
  EXPECT_EQ(d.journal(), before) << "reads and Sync change nothing";
  // A create or an unlink in a directory of a thousand names writes about
  // its own size, not the directory's list.
  for (uint64_t id = 5000; id < 6000; ++id)
    s->handle(req::MkInode{
        Inode::make_at(1000, id, ROOT_INODE_ID, INODE_TYPE_FILE, "n" + std::to_string(id), 0644)});
  before = d.journal();
  s->handle(
      req::MkInode{Inode::make_at(1000, 6000, ROOT_INODE_ID, INODE_TYPE_FILE, "n6000", 0644)});
  EXPECT_LT(d.journal() - before, 1024u);
  before = d.journal();
  s->handle(req::Unlink{ROOT_INODE_ID, "n5500", false});
  EXPECT_LT(d.journal() - before, 512u);
  // So does a prune of the list's thousand older versions, to the newest.
  auto lists = std::get<rep::InodeFieldVersionsOk>(
      s->handle(req::InodeFieldVersions{ROOT_INODE_ID, std::string("entries")}));
  const uint64_t latest = *lists.fields.at("entries").latest_version;
  before = d.journal();
  auto pruned_lists =
      std::get<rep::PruneEntriesOk>(s->handle(req::PruneEntries{ROOT_INODE_ID, latest}));
  EXPECT_TRUE(pruned_lists.pruned);
  EXPECT_GT(pruned_lists.deleted_versions, 1000u);
  EXPECT_LT(d.journal() - before, 256u);
  // A newer version comes after the prune; both replay as they ran.
  s->handle(
      req::MkInode{Inode::make_at(1000, 6001, ROOT_INODE_ID, INODE_TYPE_FILE, "n6001", 0644)});
  // Prunes, links and deletes replay as they ran.
  auto keep = block(5, 2).sum;
  s->handle(req::PruneBlock{kFile, 5, keep});
  s->handle(req::HardLink{kFile, ROOT_INODE_ID, "g"});
  s->handle(req::Unlink{ROOT_INODE_ID, "f", false});
  auto expected = fills(*s, 1024);
  auto expected_versions = s->handle(req::InodeFieldVersions{kFile, std::nullopt});
  // Field versions as the network path answers them (encoded straight from
  // the store) are the bytes of the generic reply: all fields, one, none.
  std::vector<uint8_t> buf(3, 0xEE);
  for (const req::InodeFieldVersions& q : {req::InodeFieldVersions{kFile, std::nullopt},
                                           req::InodeFieldVersions{kFile, std::string("nlink")},
                                           req::InodeFieldVersions{kFile, std::string("none")},
                                           req::InodeFieldVersions{12345, std::nullopt}}) {
    auto got = s->handle_encoded(q, buf);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), encode_reply(s->handle(q)));
  }
  auto expected_dir = s->handle(req::ReadDir{ROOT_INODE_ID});
  auto expected_lists = s->handle(req::InodeFieldVersions{ROOT_INODE_ID, std::string("entries")});
  EXPECT_EQ(expected[5], 2);

  s.reset();
  s = open_store(d);
  EXPECT_EQ(fills(*s, 1024), expected);
  EXPECT_EQ(s->handle(req::InodeFieldVersions{kFile, std::nullopt}), expected_versions);
  EXPECT_EQ(s->handle(req::ReadDir{ROOT_INODE_ID}), expected_dir);
  EXPECT_EQ(s->handle(req::InodeFieldVersions{ROOT_INODE_ID, std::string("entries")}),
            expected_lists);
  auto pruned = std::get<rep::ReadBlockOk>(s->handle(req::ReadBlock{kFile, 5, 1, 255}));
  EXPECT_EQ(pruned.copies[0].size(), 1u);

  // A frame torn by a kill is cut off, so frames written after it count.
  s.reset();
  {
    std::ofstream j(d.path / "journal.bin", std::ios::app | std::ios::binary);
    const char torn[] = {char(0xE8), 0x03, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    j.write(torn, sizeof torn);
  }
  s = open_store(d);
  EXPECT_EQ(fills(*s, 1024), expected);
  s->handle(req::WriteBlock{{block(6, 3)}, false});
  s.reset();
  s = open_store(d);
  expected[6] = 3;
  EXPECT_EQ(fills(*s, 1024), expected);

  // A journal that outgrew the snapshot by rewriting the same blocks is
  // folded into it at the next start; nothing is lost on the way.
  for (uint8_t round = 0; round < 4; ++round) {
    req::WriteBlock w;
    for (uint64_t b = 0; b < 1024; ++b)
      w.blocks.push_back(block(b, static_cast<uint8_t>(10 + round)));
    s->handle(w);
    for (uint64_t b = 0; b < 1024; ++b) s->handle(req::PruneBlock{kFile, b, w.blocks[b].sum});
  }
  EXPECT_GT(d.journal(), 16u << 20);
  s.reset();
  s = open_store(d);
  EXPECT_EQ(d.journal(), 0u);
  EXPECT_GT(fs::file_size(d.path / "store.bin"), 4u << 20);
  EXPECT_EQ(fills(*s, 1024), std::vector<int>(1024, 13));
  s->handle(req::WriteBlock{{block(7, 50)}, false});
  s.reset();
  s = open_store(d);
  auto after = fills(*s, 1024);
  EXPECT_EQ(after[7], 50);
  EXPECT_EQ(after[8], 13);
}

// A raw wire client: one request, one reply.
class Conn {
 public:
  explicit Conn(const SocketAddr& a) {
    fd_ = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = fd_ >= 0 && ::connect(fd_, a.raw(), a.raw_len()) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<WireReply> call(const WireRequest& r) {
    if (!ok_ || write_frame(fd_, encode_request(r))) return std::nullopt;
    try {
      return decode_reply(read_frame(fd_, MAX_FRAME_BODY));
    } catch (const FsError&) {
      return std::nullopt;
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(TestBlockServerStore, SigkillKeepsEveryAnsweredWrite) {
  raidtest::ServerSet set(1);
  std::mt19937 rng(std::random_device{}());
  // Block b holds round r's fill once round r's write of b was answered.
  std::vector<int> answered(64, -1);
  for (int round = 0; round < 6; ++round) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      Conn c(set.addrs()[0].addrs[0]);
      for (uint64_t i = 0; !stop; ++i) {
        uint64_t b = i % answered.size();
        auto r = c.call(req::WriteBlock{{block(b, static_cast<uint8_t>(round))}, false});
        if (!r || !std::holds_alternative<rep::WriteBlockOk>(*r)) return;
        answered[b] = round;
        if (i % 7 == 0)
          (void)c.call(req::PruneBlock{kFile, b, block(b, static_cast<uint8_t>(round)).sum});
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    set.kill(0);
    stop = true;
    writer.join();
    set.restart(0);
    Conn c(set.addrs()[0].addrs[0]);
    auto r = c.call(req::ReadBlock{kFile, 0, static_cast<uint16_t>(answered.size()), 255});
    ASSERT_TRUE(r && std::holds_alternative<rep::ReadBlockOk>(*r));
    const auto& copies = std::get<rep::ReadBlockOk>(*r).copies;
    for (std::size_t b = 0; b < answered.size(); ++b) {
      if (answered[b] < 0) continue;
      ASSERT_FALSE(copies[b].empty()) << "block " << b << " round " << round;
      // The newest copy is the answered write or one sent after it.
      int newest = (*copies[b].back().data)[1];
      EXPECT_GE(newest, answered[b]) << "block " << b << " round " << round;
      EXPECT_EQ((*copies[b].back().data)[0], static_cast<uint8_t>(b));
    }
  }
}

// A fold runs beside the requests: held at each of its steps, the server
// answers writes and Syncs, the files as they are then (a SIGKILL there)
// load every answered write, and so do the folded files after a restart.
TEST(TestBlockServerStore, WritesAnsweredDuringAFoldSurviveAKillAtEachStepAndARestart) {
  Dir d;
  auto s = open_store(d);
  constexpr uint64_t kBlocks = 32;
  std::vector<int> expect(kBlocks, -1);
  uint8_t round = 0;
  // One request writes every block with the next fill: 128 KiB of journal.
  auto write_all = [&] {
    ++round;
    std::vector<BlockData> all;
    for (uint64_t b = 0; b < kBlocks; ++b) all.push_back(block(b, round));
    ASSERT_TRUE(std::holds_alternative<rep::WriteBlockOk>(s->handle(req::WriteBlock{all, false})));
    expect.assign(kBlocks, round);
  };
  // The store's files copied now load what was answered.
  auto killed_copy_loads_all = [&](const std::string& when) {
    Dir copy;
    for (const auto& e : fs::directory_iterator(d.path))
      fs::copy_file(e.path(), copy.path / e.path().filename());
    auto reopened = open_store(copy);
    EXPECT_EQ(fills(*reopened, kBlocks), expect) << when;
  };
  for (int i = 0; i < 8; ++i) write_all();

  for (const std::string step : {"snapshot", "journal"}) {
    std::promise<void> reached, release;
    std::shared_future<void> gate = release.get_future().share();
    s->on_fold([&, step](const std::string& at) {
      if (at != step) return;
      reached.set_value();
      gate.wait();
    });
    const uint64_t journal_before = d.journal();
    s->start_fold();
    reached.get_future().wait();
    killed_copy_loads_all("held before " + step);
    // 6 MiB written while the fold is held: more than the tail it copies
    // holding the store's lock.
    for (int i = 0; i < 48; ++i) write_all();
    const uint64_t tail = d.journal() - journal_before;
    ASSERT_TRUE(std::holds_alternative<rep::SyncOk>(s->handle(req::Sync{})));
    EXPECT_EQ(fills(*s, kBlocks), expect);
    killed_copy_loads_all("written during " + step);
    release.set_value();
    s->wait_fold();
    // The journal keeps only what came after the fold's start.
    EXPECT_EQ(d.journal(), tail) << step;
    EXPECT_TRUE(fs::exists(d.path / "store.bin"));
    const auto state = s->sync_state();
    EXPECT_GE(state.durable, state.written) << "the synced new journal holds every frame";
    killed_copy_loads_all("folded at " + step);
    write_all();
    ASSERT_TRUE(std::holds_alternative<rep::SyncOk>(s->handle(req::Sync{})));
    killed_copy_loads_all("written after the fold at " + step);
  }
  s.reset();
  s = open_store(d);
  EXPECT_EQ(fills(*s, kBlocks), expect);
}

TEST(TestBlockServerStore, SyncsWaitingTogetherShareOneFdatasyncThatBeganAfterTheirWrites) {
  Dir d;
  testkit::BlockServerOptions o;
  o.path = d.path.string();
  o.listen = {*SocketAddr::parse("127.0.0.1:0")};
  testkit::TestBlockServer s(o);
  s.start();
  const SocketAddr addr = s.addrs()[0];
  // The first Sync's fdatasync is held until four more connections have
  // written and sent their Syncs.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> fdatasyncs_begun{0};
  s.on_sync([&](uint64_t) {
    if (fdatasyncs_begun++ == 0) gate.wait();
  });
  Conn first(addr);
  ASSERT_TRUE(first.call(req::WriteBlock{{block(0, 1)}, false}));
  std::optional<WireReply> first_reply;
  std::thread leader([&] { first_reply = first.call(req::Sync{}); });
  ASSERT_TRUE(raidtest::eventually([&] { return fdatasyncs_begun == 1; }));

  constexpr int kOthers = 4;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<uint64_t> written(kOthers);
  for (int i = 0; i < kOthers; ++i) {
    conns.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(conns[i]->call(req::WriteBlock{{block(1 + i, 1)}, false}));
    written[i] = s.sync_state().written;
  }
  std::atomic<int> answered{0};
  std::vector<std::optional<WireReply>> replies(kOthers);
  std::vector<uint64_t> durable_when_answered(kOthers);
  std::vector<std::thread> syncs;
  for (int i = 0; i < kOthers; ++i)
    syncs.emplace_back([&, i] {
      replies[i] = conns[i]->call(req::Sync{});
      durable_when_answered[i] = s.sync_state().durable;
      ++answered;
    });
  // The running fdatasync began before their writes: it answers none of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(answered, 0);
  EXPECT_FALSE(first_reply);
  // Other connections' reads are not held by it.
  Conn reader(addr);
  EXPECT_TRUE(reader.call(req::ReadBlock{kFile, 0, 1, 255}));

  release.set_value();
  leader.join();
  for (auto& t : syncs) t.join();
  ASSERT_TRUE(first_reply && std::holds_alternative<rep::SyncOk>(*first_reply));
  for (int i = 0; i < kOthers; ++i) {
    ASSERT_TRUE(replies[i] && std::holds_alternative<rep::SyncOk>(*replies[i])) << i;
    EXPECT_GE(durable_when_answered[i], written[i]) << i;
  }
  EXPECT_EQ(s.sync_state().fdatasyncs, 2u) << "one for the first Sync, one for the four waiting";

  // Many connections writing and syncing at once: every Sync is answered,
  // each once its own write is durable.
  s.on_sync({});
  const uint64_t before = s.sync_state().fdatasyncs;
  constexpr int kConns = 8, kRounds = 25;
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int c = 0; c < kConns; ++c)
    writers.emplace_back([&, c] {
      Conn conn(addr);
      for (int r = 0; r < kRounds; ++r) {
        auto w = conn.call(req::WriteBlock{{block(10 + c, static_cast<uint8_t>(r))}, false});
        const uint64_t mine = s.sync_state().written;
        auto y = conn.call(req::Sync{});
        if (!w || !y || !std::holds_alternative<rep::SyncOk>(*y) || s.sync_state().durable < mine)
          ++bad;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_LE(s.sync_state().fdatasyncs - before, uint64_t{kConns * kRounds});
  s.stop();
}

// Names as a client sees them through one store.
std::optional<uint64_t> lookup_id(testkit::TestBlockServer& s, uint64_t dir,
                                  const std::string& name) {
  auto r = std::get<rep::LookupOk>(s.handle(req::Lookup{dir, name}));
  if (!r.inode) return std::nullopt;
  return r.inode->inode_id;
}

std::map<std::string, uint64_t> listing(testkit::TestBlockServer& s, uint64_t dir) {
  std::map<std::string, uint64_t> out;
  const WireReply r = s.handle(req::ReadDir{dir});
  for (const PartialInode& e : std::get<rep::ReadDirOk>(r).entries)
    EXPECT_TRUE(out.emplace(e.name, e.inode_id).second) << dir << " lists " << e.name << " twice";
  return out;
}

// `dir`'s list as a heal leaves it: the same children in the order `order` gives.
void heal_reordered(testkit::TestBlockServer& s, uint64_t dir,
                    const std::function<void(std::vector<uint64_t>&)>& order) {
  auto n = std::get<rep::ReadInodeOk>(s.handle(req::ReadInode{{dir}})).inodes.at(0);
  if (!n) return;
  std::vector<uint64_t> list = n->entries;
  order(list);
  s.handle(req::HealEntries{dir, list});
}

void expect_names(testkit::TestBlockServer& s, const std::vector<uint64_t>& dirs,
                  const std::map<std::pair<uint64_t, std::string>, uint64_t>& names,
                  const std::set<std::string>& used, const std::string& when) {
  for (uint64_t dir : dirs) {
    std::map<std::string, uint64_t> want;
    for (const auto& [k, id] : names)
      if (k.first == dir) want[k.second] = id;
    EXPECT_EQ(listing(s, dir), want) << when << " in " << dir;
    // Every name anywhere, looked up in every folder.
    for (const std::string& name : used) {
      auto w = want.count(name) ? std::optional<uint64_t>(want.at(name)) : std::nullopt;
      EXPECT_EQ(lookup_id(s, dir, name), w) << when << " " << dir << "/" << name;
    }
  }
}

// Hard links into any folder, own names repeated across folders, lists
// reordered by heals: a name is found only where the folder lists it.
TEST(TestBlockServerStore, LookupFindsWhatCreatesUnlinksMovesAndRestartsLeave) {
  Dir d;
  auto s = open_store(d);
  const std::vector<uint64_t> dirs = {ROOT_INODE_ID, 2, 3};
  for (uint64_t dir : {2, 3})
    s->handle(req::MkInode{Inode::make_at(1000, dir, ROOT_INODE_ID, INODE_TYPE_DIRECTORY,
                                          "d" + std::to_string(dir), 0755)});
  std::map<std::pair<uint64_t, std::string>, uint64_t> names{{{ROOT_INODE_ID, "d2"}, 2},
                                                             {{ROOT_INODE_ID, "d3"}, 3}};
  std::set<std::string> used{"d2", "d3"};
  std::mt19937 rng(11);
  auto check = [&](const std::string& when) {
    for (uint64_t dir : dirs)
      heal_reordered(*s, dir,
                     [&](std::vector<uint64_t>& l) { std::shuffle(l.begin(), l.end(), rng); });
    expect_names(*s, dirs, names, used, when);
  };
  uint64_t next_id = 100;
  auto any_file = [&]() -> std::optional<std::pair<uint64_t, std::string>> {
    std::vector<std::pair<uint64_t, std::string>> files;
    for (const auto& [k, id] : names)
      if (id >= 100) files.push_back(k);
    if (files.empty()) return std::nullopt;
    return files[rng() % files.size()];
  };
  // A few names, so that files of one own name meet in a folder; a name is
  // taken only where no name of that folder has it (as a client checks).
  auto free_name = [&](uint64_t dir) -> std::optional<std::string> {
    const std::string n = "f" + std::to_string(rng() % 6);
    if (names.count({dir, n})) return std::nullopt;
    used.insert(n);
    return n;
  };
  for (int step = 0; step < 600; ++step) {
    const uint64_t dir = dirs[rng() % dirs.size()];
    switch (rng() % 5) {
      case 0:
      case 1: {  // create
        auto n = free_name(dir);
        if (!n) break;
        const uint64_t id = next_id++;
        s->handle(req::MkInode{Inode::make_at(1000, id, dir, INODE_TYPE_FILE, *n, 0644)});
        names[{dir, *n}] = id;
        break;
      }
      case 2: {  // unlink one name
        auto f = any_file();
        if (!f) break;
        ASSERT_TRUE(std::holds_alternative<rep::UnlinkOk>(
            s->handle(req::Unlink{f->first, f->second, false})));
        names.erase(*f);
        break;
      }
      case 3: {  // move one name, maybe to another folder
        auto f = any_file();
        auto n = free_name(dir);
        if (!f || !n) break;
        const uint64_t id = names[*f];
        s->handle(req::MoveInode{id, f->first, f->second, dir, *n});
        names.erase(*f);
        names[{dir, *n}] = id;
        break;
      }
      case 4: {  // another name, in any folder
        auto f = any_file();
        auto n = free_name(dir);
        if (!f || !n) break;
        const uint64_t id = names[*f];
        s->handle(req::HardLink{id, dir, *n});
        names[{dir, *n}] = id;
        break;
      }
    }
    if (step % 50 == 49) check("step " + std::to_string(step));
  }
  // A healed list without a file of one name hides it; the list back finds it again.
  std::map<uint64_t, int> name_count;  // names per file
  for (const auto& [k, id] : names) ++name_count[id];
  std::optional<std::pair<uint64_t, std::string>> f;
  for (const auto& [k, id] : names)
    if (id >= 100 && name_count[id] == 1) f = k;
  ASSERT_TRUE(f);
  const uint64_t hidden = names[*f];
  std::vector<uint64_t> list;
  for (const auto& [k, id] : names)
    if (k.first == f->first && id != hidden &&
        std::find(list.begin(), list.end(), id) == list.end())
      list.push_back(id);
  s->handle(req::HealEntries{f->first, list});
  EXPECT_EQ(lookup_id(*s, f->first, f->second), std::nullopt);
  list.push_back(hidden);
  s->handle(req::HealEntries{f->first, list});
  check("after healing");

  s.reset();
  s = open_store(d);
  expect_names(*s, dirs, names, used, "after reopening");
  // A removed directory takes its names with it.
  for (auto it = names.begin(); it != names.end();) {
    if (it->first.first != 3) {
      ++it;
      continue;
    }
    s->handle(req::Unlink{3, it->first.second, false});
    it = names.erase(it);
  }
  ASSERT_TRUE(std::holds_alternative<rep::RmdirOk>(s->handle(req::Rmdir{ROOT_INODE_ID, "d3"})));
  names.erase({ROOT_INODE_ID, "d3"});
  check("after rmdir");
  s.reset();
  s = open_store(d);
  expect_names(*s, dirs, names, used, "after reopening again");
}

// Files of one own name meet in d3: d2/f and /f are linked in as h and h2,
// d3 has its own f, and d2/a is linked in as b. Whatever order a heal gives
// d3's list, a name answers only where ReadDir lists it.
TEST(TestBlockServerStore, AnOwnNameCountsOnlyInItsParentFolder) {
  static constexpr uint64_t kLinked = 100, kOwn = 101, kRootF = 102, kA = 103, kNew = 104;
  using Names = std::map<std::pair<uint64_t, std::string>, uint64_t>;
  const Names before{{{ROOT_INODE_ID, "d2"}, 2},
                     {{ROOT_INODE_ID, "d3"}, 3},
                     {{ROOT_INODE_ID, "f"}, kRootF},
                     {{2, "f"}, kLinked},
                     {{2, "a"}, kA},
                     {{3, "h"}, kLinked},
                     {{3, "h2"}, kRootF},
                     {{3, "f"}, kOwn},
                     {{3, "b"}, kA}};
  const struct {
    const char* what;
    std::function<void(testkit::TestBlockServer&)> act;
    std::function<void(Names&)> after;
  } cases[] = {
      {"lookup", [](auto&) {}, [](Names&) {}},
      {"unlink of the own name, then a new file of that name",
       [](testkit::TestBlockServer& s) {
         ASSERT_TRUE(std::holds_alternative<rep::UnlinkOk>(s.handle(req::Unlink{3, "f", false})));
         EXPECT_TRUE(
             std::holds_alternative<rep::PermanentError>(s.handle(req::Unlink{3, "f", false})));
         EXPECT_FALSE(std::get<rep::ReadInodeOk>(s.handle(req::ReadInode{{kOwn}})).inodes.at(0));
         ASSERT_EQ(lookup_id(s, 3, "f"), std::nullopt);  // what a create looks for first
         s.handle(req::MkInode{Inode::make_at(1000, kNew, 3, INODE_TYPE_FILE, "f", 0644)});
       },
       [](Names& n) {
         n[{3, "f"}] = kNew;
       }},
      {"rename of the own name",
       [](testkit::TestBlockServer& s) {
         auto id = lookup_id(s, 3, "f");  // what a rename moves
         ASSERT_EQ(id, kOwn);
         s.handle(req::MoveInode{*id, 3, "f", 3, "g"});
       },
       [](Names& n) {
         n.erase({3, "f"});
         n[{3, "g"}] = kOwn;
       }},
      {"unlink of the linked names",
       [](testkit::TestBlockServer& s) {
         for (const char* name : {"h", "h2", "b"})
           ASSERT_TRUE(
               std::holds_alternative<rep::UnlinkOk>(s.handle(req::Unlink{3, name, false})));
       },
       [](Names& n) {
         for (const char* name : {"h", "h2", "b"}) n.erase({3, name});
       }},
      {"a heal that drops a linked file from the list, as it drops an own one",
       [](testkit::TestBlockServer& s) {
         s.handle(req::HealEntries{3, {kLinked, kOwn, kRootF}});
         EXPECT_TRUE(
             std::holds_alternative<rep::PermanentError>(s.handle(req::Unlink{3, "b", false})));
       },
       [](Names& n) {
         n.erase({3, "b"});
       }},
  };
  const struct {
    const char* what;
    std::function<void(std::vector<uint64_t>&)> order;
  } orders[] = {
      {"as made", [](std::vector<uint64_t>&) {}},
      {"by id", [](std::vector<uint64_t>& l) { std::sort(l.begin(), l.end()); }},
      {"by id downwards", [](std::vector<uint64_t>& l) { std::sort(l.rbegin(), l.rend()); }},
  };
  const std::vector<uint64_t> dirs = {ROOT_INODE_ID, 2, 3};
  for (const auto& c : cases)
    for (const auto& o : orders) {
      SCOPED_TRACE(std::string(c.what) + ", d3 listed " + o.what);
      Dir d;
      auto s = open_store(d);
      for (uint64_t dir : {2, 3})
        s->handle(req::MkInode{Inode::make_at(1000, dir, ROOT_INODE_ID, INODE_TYPE_DIRECTORY,
                                              "d" + std::to_string(dir), 0755)});
      for (auto [id, dir, name] : {std::tuple<uint64_t, uint64_t, const char*>{kLinked, 2, "f"},
                                   {kA, 2, "a"},
                                   {kOwn, 3, "f"},
                                   {kRootF, ROOT_INODE_ID, "f"}})
        s->handle(req::MkInode{Inode::make_at(1000, id, dir, INODE_TYPE_FILE, name, 0644)});
      s->handle(req::HardLink{kLinked, 3, "h"});
      s->handle(req::HardLink{kRootF, 3, "h2"});
      s->handle(req::HardLink{kA, 3, "b"});
      heal_reordered(*s, 3, o.order);
      c.act(*s);
      Names want = before;
      c.after(want);
      expect_names(*s, dirs, want, {"a", "b", "f", "g", "h", "h2", "d2", "d3"}, "");
    }
}

}  // namespace

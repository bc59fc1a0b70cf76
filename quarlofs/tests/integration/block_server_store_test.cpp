// The test block server's store: what a request writes grows with the
// request, not with the store; a torn journal tail is cut off on start; a
// SIGKILL at any moment keeps every change that was answered.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "quarlofs/wire_messages.hpp"
#include "raid_fixture.hpp"
#include "testkit/test_block_server.hpp"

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
  auto r = std::get<rep::ReadBlockOk>(s.handle(req::ReadBlock{kFile, 0, static_cast<uint16_t>(count), 255}));
  std::vector<int> out;
  for (const auto& copies : r.copies) out.push_back(copies.empty() ? -1 : (*copies.back().data)[1]);
  return out;
}

struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "quarlofs-store-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
  uint64_t journal() const { return fs::file_size(path / "journal.bin"); }
};

std::unique_ptr<testkit::TestBlockServer> open_store(const Dir& d) {
  testkit::BlockServerOptions o;
  o.path = d.path.string();
  return std::make_unique<testkit::TestBlockServer>(o);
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
  for (const req::InodeFieldVersions& q :
       {req::InodeFieldVersions{kFile, std::nullopt}, req::InodeFieldVersions{kFile, std::string("nlink")},
        req::InodeFieldVersions{kFile, std::string("none")}, req::InodeFieldVersions{12345, std::nullopt}}) {
    auto got = s->handle_encoded(q, buf);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), encode_reply(s->handle(q)));
  }
  auto expected_dir = s->handle(req::ReadDir{ROOT_INODE_ID});
  EXPECT_EQ(expected[5], 2);

  s.reset();
  s = open_store(d);
  EXPECT_EQ(fills(*s, 1024), expected);
  EXPECT_EQ(s->handle(req::InodeFieldVersions{kFile, std::nullopt}), expected_versions);
  EXPECT_EQ(s->handle(req::ReadDir{ROOT_INODE_ID}), expected_dir);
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
    for (uint64_t b = 0; b < 1024; ++b) w.blocks.push_back(block(b, static_cast<uint8_t>(10 + round)));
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
        if (i % 7 == 0) (void)c.call(req::PruneBlock{kFile, b, block(b, static_cast<uint8_t>(round)).sum});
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

}  // namespace

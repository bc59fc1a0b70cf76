// Block server addresses accepted, refused and duplicated; the space figures'
// cache; and new inode numbers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/fs_error.hpp"
#include "quarlofs/replicated_fs.hpp"

using quarlofs::BlockServerAddr;

namespace {

// Gives the message of the FsError that parsing throws, or an empty string if the text is
// accepted, so a bad address that slips through shows up as a mismatch against the expected
// message.
std::string parse_error(const std::string& text) {
  try {
    BlockServerAddr::parse(text);
  } catch (const quarlofs::FsError& e) {
    return e.message();
  }
  return "";
}

// Keeps the order of the parsed list, so comparing the result also checks that addresses stay in
// the order they were written.
std::vector<std::string> addr_texts(const BlockServerAddr& b) {
  std::vector<std::string> out;
  for (const auto& a : b.addrs) out.push_back(a.to_string());
  return out;
}

}  // namespace

TEST(BlockServerAddr, AcceptedForms) {
  auto two = BlockServerAddr::parse("abc@10.0.0.1:7000,10.0.0.2:7001");
  EXPECT_EQ(two.uuid, "abc");
  EXPECT_EQ(addr_texts(two), (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
  // The uuid may be empty as long as the @ is there; without the @ the same text is refused.
  auto anon = BlockServerAddr::parse("@127.0.0.1:1");
  EXPECT_EQ(anon.uuid, "");
  EXPECT_EQ(addr_texts(anon), std::vector<std::string>{"127.0.0.1:1"});
  // A value may name a variable, which may name another one.
  ::setenv("QFS_BSA_T1", "u6@[::1]:9000", 1);
  ::setenv("QFS_BSA_T2", "=QFS_BSA_T1", 1);
  auto v6 = BlockServerAddr::parse("=QFS_BSA_T2");
  EXPECT_EQ(v6.uuid, "u6");
  EXPECT_EQ(addr_texts(v6), std::vector<std::string>{"[::1]:9000"});
}

TEST(BlockServerAddr, RefusedForms) {
  // This suffix belongs to texts that do not have exactly one @. Once the uuid is split off, a bad
  // address gives the shorter syntax message instead, whichever address in the list is at fault.
  const std::string shape = " - should be uuid@addr:port[,addr:port,...]";
  ::setenv("QFS_BSA_LOOP", "=QFS_BSA_LOOP", 1);
  ::unsetenv("QFS_BSA_UNSET");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"a@b@1.2.3.4:5", "Invalid block server 'a@b@1.2.3.4:5'" + shape},
      {"1.2.3.4:5", "Invalid block server '1.2.3.4:5'" + shape},
      {"u@localhost:5", "invalid socket address syntax"},
      {"u@1.2.3.4:5,", "invalid socket address syntax"},
      {"u@1.2.3.4:5,,1.2.3.5:5", "invalid socket address syntax"},
      {"u@", "invalid socket address syntax"},
      {"u@1.2.3.4", "invalid socket address syntax"},
      {"u@1.2.3.4:70000", "invalid socket address syntax"},
      {"u@::1:5", "invalid socket address syntax"},
      {"=QFS_BSA_UNSET", "environment variable not found"},
      {"=QFS_BSA_LOOP", "environment variables refer to each other in a loop"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(BlockServerAddr, DuplicatesAreFound) {
  auto p = [](const char* t) { return BlockServerAddr::parse(t); };
  // The same IP on another port is no duplicate, and neither are two servers that both have an
  // empty uuid.
  EXPECT_FALSE(BlockServerAddr::find_duplicate(
      {p("a@1.1.1.1:1"), p("b@1.1.1.1:2"), p("@1.1.1.2:1"), p("@1.1.1.3:1")}));
  // The clash sits in the second address of the second server, so whole lists have to be compared,
  // not just first entries.
  EXPECT_EQ(BlockServerAddr::find_duplicate({p("a@1.1.1.1:1"), p("b@1.1.1.2:1,1.1.1.1:1")}),
            "address 1.1.1.1:1");
  EXPECT_EQ(BlockServerAddr::find_duplicate({p("a@1.1.1.1:1"), p("a@1.1.1.2:1")}), "uuid 'a'");
}

TEST(SpaceCache, FiguresAgeAndDivisor) {
  quarlofs::ReplicatedFsOptions opts;
  // With the collector off, the figures come from store_space below, and the first statfs must
  // find none.
  opts.start_space_collector = false;
  quarlofs::ReplicatedFs fs(0, 3, {}, 0, opts);
  EXPECT_EQ(fs.name(), "FS3@0");
  try {
    fs.statfs();
    // Without this line the test would pass silently if statfs returned, because the check on the
    // message runs only in the handler.
    ADD_FAILURE() << "statfs answered before any figures";
  } catch (const quarlofs::FsError& e) {
    EXPECT_EQ(e.message(), "FS3@0: no valid space cache yet");
  }
  // Usable space is 4/9 of the raw figure: 9 GiB gives 4 GiB, which is 1048576 blocks of 4096
  // bytes, and 18 GiB gives 8 GiB.
  fs.store_space(9ull << 30, 18ull << 30);
  auto f = fs.statfs();
  EXPECT_EQ(f.usable_free / 4096, 1048576u);
  EXPECT_EQ(f.usable_total / 4096, 2097152u);
  {
    auto c = fs.space_cache();
    std::lock_guard lk(c->mu);
    // Moving the timestamp back under the cache's lock ages the figures without sleeping.
    c->updated_at -= std::chrono::seconds(89);
  }
  EXPECT_NO_THROW(fs.statfs());
  {
    auto c = fs.space_cache();
    std::lock_guard lk(c->mu);
    // The shifts add up to about 91 seconds, so the two checks place the age limit between 89 and
    // 91 seconds.
    c->updated_at -= std::chrono::seconds(2);
  }
  EXPECT_THROW(fs.statfs(), quarlofs::FsError);
  // The division rounds down: 8 * 4 / 9 is 3.55 and gives 3.
  EXPECT_EQ(quarlofs::usable_bytes(9), 4u);
  EXPECT_EQ(quarlofs::usable_bytes(8), 3u);
}

TEST(ReplicatedFsIds, UniqueAcrossObjectsAndNeverReserved) {
  quarlofs::ReplicatedFsOptions opts;
  opts.start_space_collector = false;
  // The first two objects have identical arguments, so their ids can differ only if the generator
  // tells apart objects within one process.
  quarlofs::ReplicatedFs a(0, 1, {}, 0, opts), b(0, 1, {}, 0, opts), c(5, 1, {}, 0, opts);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    for (auto* fs : {&a, &b}) {
      uint64_t id = fs->new_inode_id();
      // Ids 0 and 1 must not be handed out; 1 is the root directory's.
      EXPECT_GT(id, 1u);
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  // The first constructor argument ends up in the top eight bits of the id.
  EXPECT_EQ(c.new_inode_id() >> 56, 5u);
}

TEST(ReplicatedFsOpen, HandleCountsAndDeferredDeletes) {
  quarlofs::ReplicatedFsOptions opts;
  opts.start_space_collector = false;
  quarlofs::ReplicatedFs fs(0, 1, {}, 0, opts);
  EXPECT_TRUE(fs.open_release(9));  // never opened
  fs.open_inc(9);
  fs.open_inc(9);
  EXPECT_TRUE(fs.is_open(9));
  // Two opens need two releases: the first leaves one handle and returns false, the second drops
  // the last and returns true.
  EXPECT_FALSE(fs.open_release(9));
  EXPECT_TRUE(fs.open_release(9));
  EXPECT_FALSE(fs.is_open(9));
  fs.mark_deferred(9);
  // Taking the mark also clears it, so a second take finds nothing and a deferred delete is not
  // reported twice.
  EXPECT_TRUE(fs.take_deferred(9));
  EXPECT_FALSE(fs.take_deferred(9));
}

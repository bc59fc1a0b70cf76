// What the RAID thread concludes from answers without servers: lookups, listings,
// directory entry plans; and the operations' texts and retry pauses.

#include "raid_settle.hpp"

#include <gtest/gtest.h>

#include "quarlofs/raid_op.hpp"
#include "quarlofs/raid_thread.hpp"

using namespace quarlofs;
using namespace quarlofs::raid;

namespace {

Inode inode(uint64_t id, const std::string& name) {
  return Inode::make_at(1000, id, 1, INODE_TYPE_FILE, name, 0644);
}

}  // namespace

// Four servers unless said; the results are those of the servers that
// answered LookupOk, the rest gave none. Unresolved is retried, then an error:
// never "no such name" while the name may be held.
TEST(RaidSettle, LookupOutcomes) {
  const Inode a = inode(5, "f"), b = inode(5, "g");
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* what;
    std::vector<std::optional<Inode>> results;
    bool resolved;
    std::optional<Inode> answer;
    std::size_t servers = 4;
  };
  const std::vector<Case> cases = {
      {"one of four holds it", {a, none, none, none}, true, none},
      {"none of three, one down", {none, none, none}, true, none},
      {"three hold it, one lacks it", {none, a, a, a}, true, a},
      {"two hold it, two lack it", {a, a, none, none}, true, a},
      {"two hold it, one lacks it, one down", {a, none, a}, true, a},
      {"one holds it, two lack it, one down", {none, a, none}, false, none},
      {"one holds it, one lacks it, two down", {a, none}, false, none},
      {"majority digest of three", {b, a, a}, true, a},
      {"two digests and one absent", {b, a, none}, true, b},  // equal counts: the first holder
      {"three different digests of four", {a, b, inode(5, "h"), a}, false, none},
      {"quorum of three, all agree", {a, a, a}, true, a},
      {"sixteen: fourteen hold it, one lacks it", {}, true, a, 16},
      {"sixteen: fourteen hold it, two lack it", {}, true, a, 16},
      {"sixteen: thirteen hold it, three lack it", {}, true, none, 16},
      {"sixteen: one holds it, fourteen lack it", {}, true, none, 16},
  };
  // The sixteen-server cases, in the order above.
  std::vector<std::vector<std::optional<Inode>>> sixteen(4);
  sixteen[0].assign(14, a);
  sixteen[0].push_back(none);
  sixteen[1] = sixteen[0];
  sixteen[1].push_back(none);
  sixteen[2].assign(13, a);
  sixteen[2].insert(sixteen[2].end(), 3, none);
  sixteen[3].assign(14, none);
  sixteen[3].push_back(a);
  std::size_t k = 0;
  for (const Case& c : cases) {
    const auto& results = c.servers == 16 ? sixteen[k++] : c.results;
    auto got = settle_lookup(results, c.servers);
    ASSERT_EQ(got.has_value(), c.resolved) << c.what;
    if (got) {
      EXPECT_EQ(*got, c.answer) << c.what;
    }
  }
}

TEST(RaidSettle, ListingOutcomes) {
  const PartialInode x{10, "x", INODE_TYPE_FILE}, y{11, "y", INODE_TYPE_FILE},
      y_dir{11, "y", INODE_TYPE_DIRECTORY}, z{12, "z", INODE_TYPE_FILE};
  using Lists = std::vector<std::optional<std::vector<PartialInode>>>;
  struct Case {
    const char* what;
    Lists lists;
    std::size_t servers;
    std::vector<PartialInode> kept;
  };
  const std::vector<Case> cases = {
      {"all agree", {{{x, y}}, {{x, y}}, {{x, y}}, {{x, y}}}, 4, {x, y}},
      // Created while server 0 was down, listed while server 3 is down.
      {"created with another server down", {{{x}}, {{x, y}}, {{x, y}}, std::nullopt}, 4, {x, y}},
      {"removed from all but one", {{{x, y}}, {{x}}, {{x}}, {{x}}}, 4, {x}},
      {"differing type splits the entry", {{{y}}, {{y_dir}}, {{y}}, {{y_dir}}}, 4, {y, y_dir}},
      {"one server listing twice is one vote", {{{z, z}}, {{x}}, {{x}}, std::nullopt}, 4, {x}},
  };
  for (const Case& c : cases) EXPECT_EQ(settle_listing(c.lists, c.servers), c.kept) << c.what;
  Lists sixteen(16, std::vector<PartialInode>{x});
  for (int i = 0; i < 3; ++i) sixteen[i] = std::vector<PartialInode>{};
  EXPECT_TRUE(settle_listing(sixteen, 16).empty());  // 13 of 16
  sixteen[2] = std::vector<PartialInode>{x};
  EXPECT_EQ(settle_listing(sixteen, 16).size(), 1u);  // 14 of 16
}

// Per server the fills of its copies of a block ('-': a copy without data,
// '0': zeros), or nothing for a server that gave no list.
TEST(RaidSettle, BlockHoles) {
  using Spec = std::vector<std::optional<std::string>>;
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* what;
    Spec servers;
    uint64_t most;
    bool hole;
  };
  Spec sixteen(16, "");
  sixteen[0] = none;
  sixteen[1] = "x";
  Spec sixteen_two = sixteen;
  sixteen_two[2] = "x";
  const std::vector<Case> cases = {
      // Written on servers 0 to 2 (3 missed it), server 1 lost its store and
      // server 0 has not answered: the copy may still reach the quorum.
      {"a completed write a server lost, its last holder unanswered",
       {none, "", "a", ""},
       1,
       false},
      {"every server answered: two stray copies", {"", "x", "y", ""}, 1, true},
      {"every server answered: one stray copy", {"", "", "x", ""}, 1, true},
      {"three copies that disagree", {"x", "y", "z", ""}, 1, false},
      {"a copy without data is none", {"-", "x", "", ""}, 1, true},
      // Zeros of no time: what a server answers below a size it holds for a
      // block it has no copy of (an old size, or a store replaced since). No
      // copy, however many servers answer so.
      {"zeros of an old size, one unanswered", {none, "", "", "0"}, 0, true},
      {"two servers' zeros and the data's last holder", {none, "a", "0", "0"}, 1, false},
      {"a block written as zeros is a copy", {none, "", "z", "z"}, 2, false},
      {"zeros and a stray copy, one unanswered", {none, "x", "", "0"}, 1, false},
      {"a server's two copies count once each", {"xy", "y", "", none}, 2, false},
      {"sixteen: one stray copy, one unanswered", sixteen, 1, true},
      {"sixteen: too few without a copy", sixteen_two, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<BlockData>> lists(c.servers.size());
    BlockCopies copies;
    for (std::size_t s = 0; s < c.servers.size(); ++s) {
      if (!c.servers[s]) {
        copies.push_back(nullptr);
        continue;
      }
      for (char f : *c.servers[s]) {
        BlockData b;
        if (f != '-') {
          b.data.emplace().fill(static_cast<uint8_t>(f == '0' || f == 'z' ? 0 : f));
          b.sum = block_sum(*b.data);
          b.mtime = f == '0' ? 0 : 1;  // written copies have a time
        }
        lists[s].push_back(b);
      }
      copies.push_back(&lists[s]);
    }
    const BlockHolders h = count_holders(copies);
    EXPECT_EQ(h.most, c.most) << c.what;
    EXPECT_EQ(reads_as_hole(h, c.servers.size()), c.hole) << c.what;
  }
}

namespace {

std::vector<uint8_t> ids_bytes(std::vector<uint64_t> ids) {
  std::vector<uint8_t> out;
  for (uint64_t id : ids)
    for (int k = 7; k >= 0; --k) out.push_back(static_cast<uint8_t>(id >> (8 * k)));
  return out;
}

FieldStateMap entries(std::vector<std::vector<uint64_t>> versions, std::optional<uint64_t> mtime,
                      std::optional<uint64_t> latest = std::nullopt) {
  InodeFieldState s;
  uint64_t v = 0;
  for (auto& ids : versions) s.versions.emplace_back(++v, ids_bytes(ids));
  s.stored_version_count = s.versions.size();
  s.latest_version = latest ? latest : std::optional<uint64_t>(v);
  s.mtime = mtime;
  return {{"entries", s}};
}

}  // namespace

TEST(RaidSettle, EntriesPlan) {
  const uint64_t cutoff = 10000, old = 2000, recent = 9999 + 600;
  const std::vector<uint64_t> ref = {3, 4};
  struct Case {
    const char* what;
    std::vector<std::optional<FieldStateMap>> maps;
    std::vector<std::size_t> heal;
    bool allowed;
    bool old_versions;
  };
  FieldStateMap twelve = entries({{3, 4}}, old);
  twelve["entries"].versions.back().second.resize(12);
  FieldStateMap perms_only;
  perms_only["perms"].mtime = old;
  const std::vector<Case> cases = {
      {"all agree, one keeps two versions",
       {entries({{3}, {3, 4}}, old), entries({{3, 4}}, old), entries({{4, 3}}, old), std::nullopt},
       {},
       true,
       true},
      {"same ids in another order and repeated are no difference",
       {entries({{4, 3, 3}}, old), entries({{3, 4}}, old), entries({{3, 4}}, old)},
       {},
       true,
       false},
      {"one server holds a 12-byte value",
       {twelve, entries({{3, 4}}, old), entries({{3, 4}}, old)},
       {0},
       true,
       false},
      {"one server differs",
       {entries({{3}}, old), entries({{3, 4}}, old), entries({{3, 4}}, old)},
       {0},
       true,
       false},
      {"changed ten minutes ago",
       {entries({{3}}, recent), entries({{3, 4}}, old)},
       {0},
       false,
       false},
      {"no time for the field",
       {entries({{3, 4}}, std::nullopt), entries({{3, 4}}, old)},
       {},
       false,
       false},
      // It gets the directory whole from the inode read; the others are
      // kept the same meanwhile.
      {"a server without the directory",
       {FieldStateMap{}, entries({{3}}, old), entries({{3, 4}}, old), entries({{3, 4}}, old)},
       {1},
       true,
       false},
      {"a server holding the directory without its list",
       {perms_only, entries({{3, 4}}, old), entries({{3, 4}}, old)},
       {0},
       true,
       false},
      {"only servers without the list", {FieldStateMap{}, perms_only}, {1}, false, false},
  };
  for (const Case& c : cases) {
    ServerSlots slots;
    for (const auto& m : c.maps) slots.push_back(m ? &*m : nullptr);
    EntriesPlan p = plan_entries(slots, ref, cutoff);
    EXPECT_EQ(p.heal, c.heal) << c.what;
    EXPECT_EQ(p.maintenance_allowed, c.allowed) << c.what;
    EXPECT_EQ(p.has_old_versions, c.old_versions) << c.what;
  }
  // Servers without a latest version are healed and left out of the prune table.
  auto no_latest = entries({{3, 4}}, old);
  no_latest["entries"].latest_version.reset();
  auto with = entries({{3, 4}}, old, 7);
  ServerSlots slots = {&no_latest, &with};
  EntriesPlan p = plan_entries(slots, ref, cutoff);
  EXPECT_EQ(p.heal, (std::vector<std::size_t>{0}));
  EXPECT_EQ(p.expected_latest, (std::map<std::size_t, uint64_t>{{1, 7}}));
}

TEST(RaidOps, TextsDiagnosticFormsAndRetryPauses) {
  EXPECT_EQ(op_text(raid_op::SyncAll{}), "sync_all");
  EXPECT_EQ(op_text(raid_op::ReadInode{}), "read_inode");
  EXPECT_EQ(op_text(raid_op::MoveInode{}), "move_inode");
  EXPECT_EQ(debug_string(RaidReply(raid_reply::MkInodeErr{"x"})), "MkInodeErr(\"x\")");
  EXPECT_EQ(debug_string(RaidReply(rep::SyncOk{})), "SyncOk");
  EXPECT_EQ(debug_string(RaidReply(rep::LookupOk{})), "LookupOk(None)");
  EXPECT_EQ(debug_string(RaidReply(raid_reply::QuitOk{"T", 3, 1})), "QuitOk(\"T\", 3, 1)");
  std::vector<std::string> pauses;
  std::chrono::milliseconds total{0};
  for (uint64_t n = 1; n <= 11; ++n) {
    pauses.push_back(duration_text(retry_delay(n)));
    total += retry_delay(n);
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"10ms", "13ms", "18ms", "25ms", "34ms", "45ms",
                                              "58ms", "73ms", "90ms", "109ms", "130ms"}));
  EXPECT_EQ(total, std::chrono::milliseconds(605));
  EXPECT_EQ(duration_text(retry_delay(32)), "1.033s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(2000)), "2s");
}

// A server owing answers is silent once it has answered nothing for the
// given time since the oldest of them went out. Its client's own answer to
// a failed exchange (a connection timed out) takes that request off but is
// no sign of the server; an answer of its own is, and one owing nothing is
// never silent.
TEST(RaidOps, ASilentServerIsOneThatOwesAndSaysNothing) {
  using namespace std::chrono_literals;
  SharedServers s;
  const auto long_ago = std::chrono::steady_clock::now() - 20s;
  const uint64_t first = s.stamp(), second = s.stamp(), third = s.stamp();
  EXPECT_FALSE(s.silent(3, 10s));
  s.sent(3, first, long_ago);
  s.sent(3, second, long_ago);
  s.sent(3, third, long_ago);
  EXPECT_TRUE(s.silent(3, 10s));
  EXPECT_FALSE(s.silent(3, 30s));
  EXPECT_FALSE(s.silent(2, 10s));
  s.answered(3, first, 20s, false);
  EXPECT_TRUE(s.silent(3, 10s));
  s.answered(3, second, 20s, true);
  EXPECT_FALSE(s.silent(3, 10s));
  s.dropped(3, third);
  EXPECT_FALSE(s.silent(3, 0s));
}

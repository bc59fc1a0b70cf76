// The resolvers and the field-by-field settling as tables of server answers, with
// the searches kept cheap when there are many copies.

#include "quarlofs/conflict_resolution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "log_capture.hpp"
#include "quarlofs/inode_fields.hpp"
#include "vavizeduzi/clock.hpp"

using namespace quarlofs;

namespace {

BlockData copy_of(uint8_t fill) {
  BlockData b;
  b.data.emplace().fill(fill);
  b.sum = block_sum(*b.data);
  return b;
}

// Per server, the fills of its copies (oldest first).
struct BlockCase {
  const char* what;
  uint64_t servers;
  std::vector<std::vector<uint8_t>> copies;
  std::optional<uint8_t> agreed;
  const char* error;  // the error message, or null
};

}  // namespace

TEST(ConflictResolution, BlockQuorumTable) {
  std::vector<std::vector<uint8_t>> fourteen(14, std::vector<uint8_t>{7});
  fourteen.push_back({8});
  fourteen.push_back({9});
  std::vector<std::vector<uint8_t>> thirteen(13, std::vector<uint8_t>{7});
  for (uint8_t f : {8, 9, 10}) thirteen.push_back({f});
  const std::vector<BlockCase> cases = {
      {"one copy each, A A B C", 4, {{1}, {1}, {2}, {3}}, 1, nullptr},
      {"four different",
       4,
       {{1}, {2}, {3}, {4}},
       std::nullopt,
       "T: No quorum found (best match: 1 of 2 required)"},
      {"no candidates", 4, {}, std::nullopt, "T: No quorum found (best match: 0 of 2 required)"},
      {"16 servers, 14 agree", 16, fourteen, 7, nullptr},
      {"16 servers, 13 agree", 16, thirteen, std::nullopt,
       "T: No quorum found (best match: 13 of 14 required)"},
      // Newest copies win when both the old and the new checksum could agree.
      {"unpruned old copies", 4, {{1, 2}, {1, 2}, {1}, {}}, 2, nullptr},
      {"agreement only among older copies", 4, {{1, 2}, {1, 3}, {4}}, 1, nullptr},
      {"newest of one server alone is outvoted", 4, {{1}, {1}, {1, 2}}, 1, nullptr},
  };
  for (const BlockCase& c : cases) {
    std::vector<std::vector<BlockData>> held;
    for (const auto& fills : c.copies) {
      held.emplace_back();
      for (uint8_t f : fills) held.back().push_back(copy_of(f));
    }
    std::vector<BlockCandidate> cands;
    for (std::size_t s = 0; s < held.size(); ++s)
      for (const BlockData& b : held[s]) cands.push_back({s, &b});
    LogCapture log;
    auto got = resolve_block_quorum("T", cands, c.servers);
    auto lines = log.lines();
    log.restore();
    ASSERT_EQ(got.has_value(), c.agreed.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->sum, copy_of(*c.agreed).sum) << c.what;
      EXPECT_EQ(got->data[0], *c.agreed) << c.what;
    }
    if (c.error) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find("[ERROR] [quarlofs/src/conflict_resolution:"), std::string::npos);
      EXPECT_NE(lines[0].find(std::string("]: ") + c.error), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

TEST(ConflictResolution, SearchesStayCheapWithManyCopiesAndVersions) {
  // Sixteen servers with twelve distinct copies or versions each: a search over
  // every combination would never end.
  std::vector<std::vector<BlockData>> held(16);
  std::vector<BlockCandidate> cands;
  for (uint64_t s = 0; s < 16; ++s)
    for (int k = 0; k < 12; ++k) held[s].push_back(copy_of(static_cast<uint8_t>(s * 12 + k)));
  for (uint64_t s = 0; s < 16; ++s)
    for (const BlockData& b : held[s]) cands.push_back({s, &b});
  FieldCandidates<uint16_t> perms;
  std::vector<uint64_t> servers;
  for (uint64_t s = 0; s < 16; ++s)
    for (uint64_t v = 1; v <= 12; ++v) {
      perms.emplace_back(v, static_cast<uint16_t>(s * 100 + v));
      servers.push_back(s);
    }
  auto t0 = std::chrono::steady_clock::now();
  LogCapture log;
  bool agreed = resolve_block_quorum("T", cands, 16).has_value();
  uint16_t none = resolve_permissions(perms, servers);
  // One old value shared by fourteen servers is still found.
  for (uint64_t s = 0; s < 14; ++s) {
    perms.emplace_back(0, 0644);
    servers.push_back(s);
  }
  uint16_t shared = resolve_permissions(perms, servers);
  log.restore();
  EXPECT_FALSE(agreed);
  EXPECT_EQ(none, 0600);
  EXPECT_EQ(shared, 0644);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

namespace {

struct FieldCase {
  const char* what;
  FieldCandidates<uint32_t> cands;
  std::vector<uint64_t> servers;
  uint32_t owner;
  bool warned;
};

}  // namespace

TEST(ConflictResolution, OwnerSearchTable) {
  const std::vector<FieldCase> cases = {
      {"three newest agree", {{3, 1000}, {3, 1000}, {3, 1000}, {4, 0}}, {0, 1, 2, 3}, 1000, false},
      {"back-off to an older shared value",
       {{1, 9}, {2, 5}, {1, 9}, {2, 6}, {2, 7}},
       {0, 0, 1, 1, 2},
       9,
       false},
      {"two servers: the first server's newest", {{1, 5}, {1, 6}}, {0, 1}, 5, false},
      {"equal versions: the last given is newest",
       {{2, 1}, {2, 4}, {2, 4}, {1, 1}},
       {0, 0, 1, 2},
       4,
       false},
      {"nothing shared", {{1, 1}, {1, 2}, {1, 3}}, {0, 1, 2}, 0, true},
      {"unpaired server items are ignored", {{1, 8}, {1, 8}}, {0, 1, 2, 3}, 8, false},
      // Of two shared values, the one its supporters reach with fewer steps back.
      {"closest shared value wins",
       {{1, 3}, {2, 4}, {3, 5}, {1, 3}, {2, 4}, {3, 6}, {1, 3}, {3, 7}},
       {0, 0, 0, 1, 1, 1, 2, 2},
       4,
       false},
  };
  for (const FieldCase& c : cases) {
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> og;
    for (const auto& [v, o] : c.cands) og.emplace_back(v, o, o + 1);
    LogCapture log;
    auto [owner, group] = resolve_owner_group(og, c.servers);
    auto warns = log.matching("no quorum found, using safe default");
    log.restore();
    EXPECT_EQ(owner, c.owner) << c.what;
    EXPECT_EQ(group, c.warned ? 0u : c.owner + 1) << c.what;
    EXPECT_EQ(warns.size(), c.warned ? 2u : 0u) << c.what;
  }
}

TEST(ConflictResolution, DefaultsNamesAndLatestValue) {
  auto bytes = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::vector<uint8_t> bad = {0xff, 0xfe};
  uint64_t now = vavizeduzi::time_util::unix_now_secs();
  LogCapture log;
  auto og = resolve_owner_group({}, {});
  auto type = resolve_inode_type({}, {});
  auto perms = resolve_permissions({}, {});
  auto name = resolve_name({}, {});
  auto silent = log.lines();
  auto latest_none = latest_value({});
  auto latest = latest_value({{3, 'a'}, {7, 'b'}, {7, 'c'}});
  auto type2 = resolve_inode_type({{1, 0}, {1, 1}, {1, 2}}, {0, 1, 2});
  auto perms2 = resolve_permissions({{1, 0644}, {1, 0600}, {1, 0700}}, {0, 1, 2});
  auto warns = log.matching("no quorum found, using safe default");
  auto voted = resolve_name({{1, bytes("a")}, {1, bytes("a")}, {1, bytes("b")}}, {0, 1, 2});
  auto invalid = resolve_name({{1, bad}, {2, bad}, {1, {0xc0, 0x80}}}, {0, 1, 2});
  auto invalid_msg = log.matching("Name no valid data found, using safe default");
  // No quorum: the newest version; equal versions go to the smaller server.
  auto newest =
      resolve_name({{4, bytes("x")}, {5, bytes("y")}, {5, bytes("z")}, {9, bad}}, {2, 1, 0, 3});
  auto newest_msg = log.matching("Name no quorum found, using latest version from server 0 -> 'z'");
  // Invalid names still count towards the votes needed.
  auto counted = resolve_name({{1, bytes("p")}, {2, bytes("q")}, {1, bad}}, {0, 1, 2});
  log.restore();

  EXPECT_EQ(og, (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(type, INODE_TYPE_FILE);
  EXPECT_EQ(perms, 0600);
  EXPECT_EQ(name, "inode-0");
  EXPECT_TRUE(silent.empty());
  EXPECT_GE(latest_none, now);
  EXPECT_EQ(latest, uint64_t('c'));
  EXPECT_EQ(type2, INODE_TYPE_FILE);
  EXPECT_EQ(perms2, 0600);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("]: inode_type no quorum"), std::string::npos);
  EXPECT_NE(warns[1].find("]: Permissions no quorum"), std::string::npos);
  EXPECT_EQ(voted, "a");
  EXPECT_EQ(invalid, "inode-0");
  EXPECT_EQ(invalid_msg.size(), 1u);
  EXPECT_EQ(newest, "z");
  EXPECT_EQ(newest_msg.size(), 1u);
  EXPECT_EQ(counted, "q");
}

namespace {

std::vector<uint8_t> be(uint64_t v, int width) {
  std::vector<uint8_t> out(width);
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return out;
}

InodeFieldState state(std::vector<std::pair<uint64_t, std::vector<uint8_t>>> versions,
                      std::optional<uint64_t> mtime = 100) {
  InodeFieldState s;
  s.versions = std::move(versions);
  s.stored_version_count = s.versions.size();
  if (!s.versions.empty()) s.latest_version = s.versions.back().first;
  s.mtime = mtime;
  return s;
}

ServerSlots slots_of(const std::vector<FieldStateMap>& maps) {
  ServerSlots out;
  for (const auto& m : maps) out.push_back(&m);
  return out;
}

}  // namespace

TEST(InodeFields, DefaultsForFieldsNobodyHolds) {
  std::vector<FieldStateMap> empty(4);
  uint64_t before = vavizeduzi::time_util::unix_now_secs();
  Inode root = resolve_inode_fields("T", 1, slots_of(empty));
  Inode other = resolve_inode_fields("T", 42, slots_of(empty));
  uint64_t after = vavizeduzi::time_util::unix_now_secs();
  EXPECT_EQ(root.name, "/");
  EXPECT_EQ(root.permissions, 0755);
  EXPECT_EQ(root.inode_type, INODE_TYPE_DIRECTORY);
  EXPECT_EQ(root.nlink, 3u);
  EXPECT_EQ(other.name, "inode-42");
  EXPECT_EQ(other.permissions, 0600);
  EXPECT_EQ(other.inode_type, INODE_TYPE_FILE);
  EXPECT_EQ(other.nlink, 1u);
  for (const Inode& n : {root, other}) {
    EXPECT_EQ(n.owner, 0u);
    EXPECT_EQ(n.group, 0u);
    EXPECT_TRUE(n.entries.empty());
    EXPECT_EQ(n.rdev, 0u);
    // A size or parent nobody holds is 0, never the time of the read.
    EXPECT_EQ(n.file_size, 0u);
    EXPECT_EQ(n.parent_inode_id, 0u);
    for (uint64_t t : {n.atime, n.mtime, n.ctime}) {
      EXPECT_GE(t, before);
      EXPECT_LE(t, after);
    }
    for (uint64_t t : {n.name_mtime, n.perms_mtime, n.owner_mtime, n.parent_mtime, n.entries_mtime,
                       n.rdev_mtime, n.nlink_mtime})
      EXPECT_EQ(t, 0u);
    EXPECT_EQ(n.sum, n.compute_sum());
  }
}

TEST(InodeFields, DecodingAndVotesPerField) {
  std::vector<FieldStateMap> maps(4);
  for (int s = 0; s < 4; ++s) {
    maps[s]["perms"] = state({{1, be(0644, 2)}});
    maps[s]["owner"] = state({{1, {0, 0, 3, 232, 0, 0, 0, 7}}});
    maps[s]["file_size"] = state({{1, be(5000, 8)}, {2, be(9000 + s, 8)}}, 200 + s);
    maps[s]["parent"] = state({{1, be(1, 8)}});
  }
  // Short values are dropped with a warning; the others still vote.
  maps[0]["perms"].versions.push_back({2, {0x01}});
  maps[1]["parent"].versions.push_back({3, be(5, 7)});
  maps[0]["name"] = state({{1, {'o', 'l', 'd'}}, {2, {'n', 'e', 'w'}}});
  maps[1]["name"] = state({{1, {'o', 'l', 'd'}}, {2, {'n', 'e', 'w'}}});
  maps[2]["name"] = state({{1, {'o', 'l', 'd'}}});
  // Link count from every server's newest version: an old count on one
  // server does not come back after a link was removed.
  maps[0]["nlink"] = state({{1, be(2, 4)}, {2, be(1, 4)}});
  maps[1]["nlink"] = state({{1, be(2, 4)}, {2, be(1, 4)}});
  maps[2]["nlink"] = state({{1, be(2, 4)}});
  // Entries: two servers list 7 in their newest version, one only in an older one.
  maps[0]["entries"] = state({{1, be(7, 8)}});
  maps[1]["entries"] = state({{4, be(7, 8)}, {3, be(8, 8)}});
  maps[2]["entries"] = state({{1, be(7, 8)}, {2, be(9, 8)}});

  LogCapture log;
  Inode n = resolve_inode_fields("T", 42, slots_of(maps));
  auto lines = log.lines();
  log.restore();
  EXPECT_EQ(n.permissions, 0644);
  EXPECT_EQ(n.owner, 1000u);
  EXPECT_EQ(n.group, 7u);
  EXPECT_EQ(n.file_size, 9003u);  // the greatest version, the last given of equal ones
  EXPECT_EQ(n.parent_inode_id, 1u);
  EXPECT_EQ(n.name, "new");
  EXPECT_EQ(n.nlink, 1u);
  EXPECT_EQ(n.entries, (std::vector<uint64_t>{7}));
  EXPECT_EQ(n.perms_mtime, 100u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] [quarlofs/src/raid_thread:"), std::string::npos);
  EXPECT_NE(lines[0].find("]: T: Failed to convert field perms data: Invalid permission data"),
            std::string::npos);
  EXPECT_NE(lines[1].find("]: T: Failed to convert field parent data: Invalid timestamp data"),
            std::string::npos);

  // Disagreeing link counts with no majority: the greatest.
  std::vector<FieldStateMap> links(3);
  for (int s = 0; s < 3; ++s) links[s]["nlink"] = state({{1, be(std::vector{2, 5, 3}[s], 4)}});
  LogCapture log2;
  uint32_t greatest = resolve_nlink("T", 42, slots_of(links));
  auto nlink_warns = log2.matching("nlink no quorum found");
  log2.restore();
  EXPECT_EQ(greatest, 5u);
  EXPECT_EQ(nlink_warns.size(), 1u);
}

// Each server numbers its own versions (one counts per field, one by its
// clock, and one that was away missed changes): a 64-bit field settles on the
// value most servers hold as their newest, never on the greatest number. Where
// no value is the newest of two servers, only the greatest number could
// decide: a split, which a size read does not settle on.
TEST(InodeFields, SixtyFourBitFieldsSettleOnWhatMostServersHoldNewest) {
  using Versions = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct Case {
    const char* what;
    std::vector<Versions> servers;  // per server, (version, value) oldest first; empty: no answer
    uint64_t settled;
    bool split = false;
  } cases[] = {
      {"a server that missed the last changes counts higher than the others",
       {{{47, 28672}}, {{45, 9}, {49, 1612004}}, {{48, 28672}}, {{39, 28672}}},
       28672},
      {"a clock-numbered late change on one server",
       {{{1000, 7}}, {{1001, 7}}, {{1002, 7}}, {{900, 3}, {5000, 4}}},
       7},
      {"one server away: two of three", {{{10, 5}}, {}, {{2, 6}, {3, 5}}, {{30, 6}}}, 5},
      {"older versions do not vote", {{{1, 8}, {2, 9}}, {{1, 8}, {2, 9}}, {{1, 8}}, {}}, 9},
      {"an exact tie goes to the greatest version", {{{3, 1}}, {{9, 2}}, {{4, 1}}, {{8, 2}}}, 2},
      {"all disagree: the greatest version", {{{3, 1}}, {{9, 2}}, {{4, 3}}}, 2, true},
      // Server 3 missed the size 200 and counts far ahead; 300 is under way
      // on server 1; server 0 has not answered.
      {"stale, under way and settled, one each",
       {{}, {{2, 200}, {3, 300}}, {{2, 200}}, {{21, 100}}},
       100,
       true},
      {"two servers, one each", {{}, {{3, 300}}, {{2, 200}}, {}}, 300, true},
      {"the fourth answer breaks it",
       {{{3, 300}}, {{2, 200}, {3, 300}}, {{2, 200}}, {{21, 100}}},
       300},
      {"one server alone", {{}, {{4, 7}}, {}, {}}, 7},
  };
  for (const Case& c : cases) {
    std::vector<FieldStateMap> maps(c.servers.size());
    ServerSlots slots(c.servers.size(), nullptr);
    for (std::size_t s = 0; s < c.servers.size(); ++s) {
      if (c.servers[s].empty()) continue;
      std::vector<std::pair<uint64_t, std::vector<uint8_t>>> versions;
      for (const auto& [v, value] : c.servers[s]) versions.emplace_back(v, be(value, 8));
      for (const char* f : {"file_size", "mtime", "parent"}) maps[s][f] = state(versions);
      slots[s] = &maps[s];
    }
    Inode n = resolve_inode_fields("T", 42, slots);
    EXPECT_EQ(file_size_split("T", slots), c.split) << c.what;
    EXPECT_EQ(n.file_size, c.settled) << c.what;
    EXPECT_EQ(n.mtime, c.settled) << c.what;
    EXPECT_EQ(n.parent_inode_id, c.settled) << c.what;
  }
}

TEST(InodeFields, EntriesDecodingAndVote) {
  EXPECT_EQ(decode_entries({}), std::vector<uint64_t>{});
  std::vector<uint8_t> twelve = be(0x0102030405060708, 8);
  twelve.insert(twelve.end(), {1, 2, 3, 4});
  EXPECT_EQ(decode_entries(twelve), (std::vector<uint64_t>{0x0102030405060708, 0}));
  // Only two servers hold the field: one listing is enough.
  auto got = vote_entries({{1, {5}}, {1, {6}}}, {0, 1});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{5, 6}));
  // Three servers: two votes; a server listing an id twice counts twice.
  got = vote_entries({{1, {5, 5}}, {1, {6}}, {1, {7}}}, {0, 1, 2});
  EXPECT_EQ(got, (std::vector<uint64_t>{5}));
  EXPECT_FALSE(warns_when_missing("entries"));
  EXPECT_FALSE(warns_when_missing("name_mtime"));
  EXPECT_TRUE(warns_when_missing("perms"));
}

namespace {

// A server's prune of `field`: only its newest version stays.
void keep_newest(FieldStateMap& m, const std::string& field) {
  auto it = m.find(field);
  if (it == m.end() || it->second.versions.size() < 2) return;
  it->second.versions.erase(it->second.versions.begin(), it->second.versions.end() - 1);
  it->second.stored_version_count = 1;
}

// Random field states of four servers: each field held by some servers, in
// one to four versions numbered upwards with gaps, values from small sets so
// that servers agree, disagree and fall back to older versions.
std::vector<FieldStateMap> random_states(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const std::vector<std::pair<std::string, std::function<std::vector<uint8_t>()>>> fields = {
      {"name", [&] { return std::vector<uint8_t>{uint8_t('a' + pick(3))}; }},
      {"perms", [&] { return be(0600 + pick(3), 2); }},
      {"owner", [&] { return be((uint64_t(pick(3)) << 32) | uint64_t(pick(2)), 8); }},
      {"parent", [&] { return be(1 + pick(3), 8); }},
      {"inode_type", [&] { return std::vector<uint8_t>{uint8_t(pick(3))}; }},
      {"nlink", [&] { return be(1 + pick(3), 4); }},
      {"file_size", [&] { return be(pick(4) * 1000, 8); }},
      {"atime", [&] { return be(5000 + pick(4), 8); }},
      {"mtime", [&] { return be(5000 + pick(4), 8); }},
      {"ctime", [&] { return be(5000 + pick(4), 8); }},
      {"entries",
       [&] {
         std::vector<uint8_t> out;
         for (int id = 10; id < 15; ++id)
           if (pick(2)) {
             auto b = be(id, 8);
             out.insert(out.end(), b.begin(), b.end());
           }
         return out;
       }},
  };
  std::vector<FieldStateMap> maps(4);
  for (auto& m : maps) {
    for (const auto& [name, value] : fields) {
      if (pick(5) == 0) continue;
      std::vector<std::pair<uint64_t, std::vector<uint8_t>>> versions;
      uint64_t v = 0;
      for (int k = 1 + pick(4); k > 0; --k) versions.emplace_back(v += 1 + pick(3), value());
      m[name] = state(std::move(versions), 100 + pick(50));
    }
  }
  return maps;
}

}  // namespace

// The fields pruned as soon as a read sees their old versions settle the same
// inode before and after the prune; pruning a field that backs off to older
// versions would not.
TEST(InodeFields, PruningNewestOnlyFieldsNeverChangesTheInode) {
  std::mt19937 rng(36);
  LogCapture quiet;  // the no-quorum warnings of random states
  int changed_by_back_off_fields = 0;
  for (int round = 0; round < 600; ++round) {
    std::vector<FieldStateMap> maps = random_states(rng);
    Inode before = resolve_inode_fields("T", 42, slots_of(maps));
    std::vector<FieldStateMap> pruned = maps;
    for (auto& m : pruned)
      for (std::string_view f : NEWEST_ONLY_FIELDS) keep_newest(m, std::string(f));
    Inode after = resolve_inode_fields("T", 42, slots_of(pruned));
    // Fields nobody holds take the time of the read.
    auto held = [&](const char* f) {
      return std::any_of(maps.begin(), maps.end(), [&](auto& m) { return m.count(f) > 0; });
    };
    for (Inode* n : {&before, &after}) {
      if (!held("atime")) n->atime = 0;
      if (!held("mtime")) n->mtime = 0;
      if (!held("ctime")) n->ctime = 0;
    }
    std::sort(before.entries.begin(), before.entries.end());
    std::sort(after.entries.begin(), after.entries.end());
    ASSERT_EQ(before, after) << "round " << round;

    for (auto& m : pruned)
      for (const char* f : {"name", "perms", "owner", "inode_type"}) keep_newest(m, f);
    Inode wrong = resolve_inode_fields("T", 42, slots_of(pruned));
    changed_by_back_off_fields += wrong.name != before.name ||
                                  wrong.permissions != before.permissions ||
                                  wrong.owner != before.owner || wrong.group != before.group ||
                                  wrong.inode_type != before.inode_type;
  }
  quiet.restore();
  EXPECT_GT(changed_by_back_off_fields, 0);
}

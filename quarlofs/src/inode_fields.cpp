// Settling an inode field by field from the servers' version maps: values decoded,
// candidates handed to the resolvers, defaults and warnings for missing fields.

#include "quarlofs/inode_fields.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "quarlofs/conflict_resolution.hpp"
#include "quarlofs/logger.hpp"
#include "vavizeduzi/clock.hpp"

// Field resolution belongs to the RAID thread and logs as it.
#define RAID_LOG(level, ...) FS_LOG_FROM("quarlofs/src/raid_thread", level, __VA_ARGS__)

namespace quarlofs {

namespace {

// Reads big-endian, so bytes 01 02 give 258. There is no bounds check: the caller must ensure that
// off + width lies within b.
uint64_t be_at(const std::vector<uint8_t>& b, std::size_t off, std::size_t width) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[off + i];
  return v;
}

// Every version of `field` over the slots, converted by `conv`, which returns
// nothing for bytes too short (then the version is dropped with a warning).
template <class T, class Conv>
void collect(std::string_view thread, std::string_view field, const ServerSlots& slots,
             std::size_t need, std::string_view error, Conv conv, FieldCandidates<T>& out,
             std::vector<uint64_t>& servers) {
  // `out` and `servers` grow in step: out[k] came from server servers[k]. A server with several
  // versions appears once for each, and a null slot adds nothing.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    auto it = slots[i]->find(std::string(field));
    if (it == slots[i]->end()) continue;
    for (const auto& [version, bytes] : it->second.versions) {
      // Checked before conv runs, because the converters index the bytes without checks of their
      // own. Only this version is dropped; the server's others still count.
      if (bytes.size() < need) {
        RAID_LOG("warn", "{}: Failed to convert field {} data: {}", thread, field, error);
        continue;
      }
      out.emplace_back(version, conv(bytes));
      servers.push_back(i);
    }
  }
}

void missing(std::string_view thread, std::string_view field) {
  if (warns_when_missing(field))
    RAID_LOG("debug", "{}: missing field {}, using default", thread, field);
}

}  // namespace

bool warns_when_missing(std::string_view field) {
  // "mtime" must be listed because the suffix test below needs the underscore; "name_mtime" and
  // its like are caught there.
  static const std::set<std::string_view> quiet = {"rdev",  "atime",   "mtime",
                                                   "ctime", "entries", "hard_links"};
  if (quiet.count(field)) return false;
  return !(field.size() >= 6 && field.substr(field.size() - 6) == "_mtime");
}

// Of equal versions the later in the list wins. The result points into `state`, so it is valid
// only while the versions stay unchanged; null means there are none.
const std::vector<uint8_t>* newest_value(const InodeFieldState& state) {
  const std::pair<uint64_t, std::vector<uint8_t>>* best = nullptr;
  for (const auto& v : state.versions)
    if (!best || v.first >= best->first) best = &v;
  return best ? &best->second : nullptr;
}

// Each 8 bytes are one big-endian inode id. A partial tail still yields an entry, of value 0: 20
// bytes give three entries, the last being 0.
std::vector<uint64_t> decode_entries(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> out;
  out.reserve((bytes.size() + 7) / 8);
  for (std::size_t off = 0; off < bytes.size(); off += 8)
    out.push_back(off + 8 <= bytes.size() ? be_at(bytes, off, 8) : 0);
  return out;
}

// Keeps each server's newest list, then counts how many times each id is listed. Lists {5,7}, {5}
// and {5,9} from three servers give {5}; with only two servers one vote is enough, so the result
// is the union. Ids come out in ascending order, not in list order.
std::vector<uint64_t> vote_entries(
    const std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& candidates,
    const std::vector<uint64_t>& servers) {
  std::map<uint64_t, const std::pair<uint64_t, std::vector<uint64_t>>*> newest;
  // The two vectors are parallel; the shorter length bounds the loop, so an unmatched tail is
  // ignored.
  const std::size_t n = std::min(candidates.size(), servers.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto& slot = newest[servers[i]];
    // Strictly greater, so the first of equal versions stays. resolve_entries picks by the same
    // rule and the two must match.
    if (!slot || candidates[i].first > slot->first) slot = &candidates[i];
  }
  std::map<uint64_t, uint64_t> counts;
  for (const auto& [s, c] : newest)
    for (uint64_t id : c->second) ++counts[id];
  // Counts the servers that supplied a list, not all slots: with one or two of them, asking for
  // two votes could lose an entry only one server knows.
  const uint64_t required = newest.size() < 3 ? 1 : 2;
  std::vector<uint64_t> out;
  for (const auto& [id, count] : counts)
    if (count >= required) out.push_back(id);
  return out;
}

// The greatest mtime recorded for the field on any server, whichever value wins the resolution. 0
// means that no server has one.
uint64_t latest_field_mtime(std::string_view field, const ServerSlots& slots) {
  uint64_t best = 0;
  for (const FieldStateMap* m : slots) {
    if (!m) continue;
    auto it = m->find(std::string(field));
    if (it != m->end() && it->second.mtime) best = std::max(best, *it->second.mtime);
  }
  return best;
}

namespace {

void collect_u64(std::string_view thread, std::string_view field, const ServerSlots& slots,
                 FieldCandidates<uint64_t>& out, std::vector<uint64_t>& servers) {
  // The 8-byte minimum is what be_at reads. The error text is the same for sizes and parents as
  // for times.
  collect<uint64_t>(
      thread, field, slots, 8, "Invalid timestamp data",
      [](const auto& b) { return be_at(b, 0, 8); }, out, servers);
}

}  // namespace

uint64_t resolve_u64_field(std::string_view thread, std::string_view field, uint64_t inode_id,
                           const ServerSlots& slots) {
  (void)inode_id;
  // Collects every server's versions and lets newest_by_most_servers choose. The defaults below
  // apply only when no version could be converted.
  FieldCandidates<uint64_t> c;
  std::vector<uint64_t> servers;
  collect_u64(thread, field, slots, c, servers);
  if (!c.empty()) return newest_by_most_servers(c, servers);
  missing(thread, field);
  // An unknown size or parent is none, not the time of the read.
  if (field == "parent" || field == "file_size") return 0;
  return vavizeduzi::time_util::unix_now_secs();
}

// Gathers the same candidates as resolve_u64_field does for "file_size", so the answer concerns
// the values that the size is chosen from. A missing field is not logged here.
bool file_size_split(std::string_view thread, const ServerSlots& slots) {
  FieldCandidates<uint64_t> c;
  std::vector<uint64_t> servers;
  collect_u64(thread, "file_size", slots, c, servers);
  return newest_split(c, servers);
}

// Each server votes once, with its newest readable value. The value with most votes wins, and
// without a quorum the greatest is taken.
uint32_t resolve_nlink(std::string_view thread, uint64_t inode_id, const ServerSlots& slots) {
  std::vector<uint32_t> values;  // each server's newest
  for (const FieldStateMap* m : slots) {
    if (!m) continue;
    auto it = m->find("nlink");
    if (it == m->end()) continue;
    // The newest version that converts.
    const std::pair<uint64_t, std::vector<uint8_t>>* best = nullptr;
    for (const auto& v : it->second.versions) {
      // Skipping a short version lets an older readable one of the same server stand in, so the
      // server keeps its vote.
      if (v.second.size() < 4) {
        RAID_LOG("warn", "{}: Failed to convert field {} data: {}", thread, "nlink",
                 "Invalid nlink data");
        continue;
      }
      if (!best || v.first >= best->first) best = &v;
    }
    if (best) values.push_back(static_cast<uint32_t>(be_at(best->second, 0, 4)));
  }
  if (values.empty()) {
    missing(thread, "nlink");
    // No server had a readable count: the root gets 3, any other inode 1.
    return inode_id == ROOT_INODE_ID ? 3 : 1;
  }
  std::map<uint32_t, uint64_t> votes;
  for (uint32_t v : values) ++votes[v];
  // Two servers must agree once three or more have voted; with fewer, a single vote is enough.
  const uint64_t required = values.size() < 3 ? 1 : 2;
  uint32_t chosen = 0;
  uint64_t chosen_votes = 0;
  // Votes 1, 1, 2, 2 choose 2, since the later equal count replaces the earlier.
  for (const auto& [v, n] : votes)  // ascending: ties go to the greater value
    if (n >= chosen_votes) {
      chosen = v;
      chosen_votes = n;
    }
  // Reached with three or more voters who all differ: 1, 2 and 3 have one vote each, so 3 is used.
  if (chosen_votes < required) {
    chosen = votes.rbegin()->first;
    RAID_LOG("warn", "{}: nlink no quorum found for inode {}, using greatest {}", thread, inode_id,
             chosen);
  }
  return chosen;
}

std::vector<uint64_t> resolve_entries(std::string_view thread, uint64_t inode_id,
                                      const ServerSlots& slots, std::vector<uint64_t> fallback) {
  (void)inode_id;
  (void)thread;
  // Only each server's newest list takes part in the vote (the first of equal
  // versions, as vote_entries picks it): a directory keeps a whole list per
  // change, so decoding the older ones cost the square of its size.
  FieldCandidates<std::vector<uint64_t>> c;
  std::vector<uint64_t> servers;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    auto it = slots[i]->find("entries");
    if (it == slots[i]->end()) continue;
    const std::pair<uint64_t, std::vector<uint8_t>>* best = nullptr;
    for (const auto& v : it->second.versions)
      if (!best || v.first > best->first) best = &v;
    if (!best) continue;
    // One candidate per server, with its index pushed alongside, as vote_entries expects.
    c.emplace_back(best->first, decode_entries(best->second));
    servers.push_back(i);
  }
  // The fallback is only for when no server has any version. An empty newest list is still a
  // candidate, so a directory emptied everywhere settles as empty.
  if (c.empty()) return fallback;
  return vote_entries(c, servers);
}

// Settles each field on its own, so the result may combine values from different servers. Every
// field has a default, so an inode is returned even when all slots are null; the root gets "/",
// 0755 and the directory type.
Inode resolve_inode_fields(std::string_view thread, uint64_t inode_id, const ServerSlots& slots) {
  const bool root = inode_id == ROOT_INODE_ID;
  Inode n;
  n.inode_id = inode_id;

  {
    FieldCandidates<std::vector<uint8_t>> c;
    std::vector<uint64_t> s;
    // A minimum of 0 means no version is dropped as too short: the raw bytes go to resolve_name.
    collect<std::vector<uint8_t>>(
        thread, "name", slots, 0, "", [](const auto& b) { return b; }, c, s);
    if (!c.empty()) {
      n.name = resolve_name(c, s);
    } else {
      missing(thread, "name");
      n.name = root ? "/" : fmt::format("inode-{}", inode_id);
    }
  }
  {
    FieldCandidates<uint16_t> c;
    std::vector<uint64_t> s;
    collect<uint16_t>(
        thread, "perms", slots, 2, "Invalid permission data",
        [](const auto& b) { return static_cast<uint16_t>(be_at(b, 0, 2)); }, c, s);
    if (!c.empty()) {
      n.permissions = resolve_permissions(c, s);
    } else {
      missing(thread, "perms");
      n.permissions = root ? 0755 : 0600;
    }
  }
  {
    // Owner and group are stored as one 8-byte value, 4 bytes each, and are resolved together so
    // that the pair is not split between candidates.
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> c;
    std::vector<uint64_t> s;
    FieldCandidates<std::pair<uint32_t, uint32_t>> pairs;
    collect<std::pair<uint32_t, uint32_t>>(
        thread, "owner", slots, 8, "Invalid owner/group data",
        [](const auto& b) {
          return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(be_at(b, 0, 4)),
                                               static_cast<uint32_t>(be_at(b, 4, 4)));
        },
        pairs, s);
    for (const auto& [v, og] : pairs) c.emplace_back(v, og.first, og.second);
    if (!c.empty()) {
      std::tie(n.owner, n.group) = resolve_owner_group(c, s);
    } else {
      missing(thread, "owner");
    }
  }
  n.parent_inode_id = resolve_u64_field(thread, "parent", inode_id, slots);
  {
    FieldCandidates<uint8_t> c;
    std::vector<uint64_t> s;
    collect<uint8_t>(
        thread, "inode_type", slots, 1, "Invalid inode_type data",
        [](const auto& b) { return b[0]; }, c, s);
    if (!c.empty()) {
      n.inode_type = resolve_inode_type(c, s);
    } else {
      missing(thread, "inode_type");
      n.inode_type = root ? INODE_TYPE_DIRECTORY : INODE_TYPE_FILE;
    }
  }
  n.entries = resolve_entries(thread, inode_id, slots, {});
  n.file_size = resolve_u64_field(thread, "file_size", inode_id, slots);
  n.nlink = resolve_nlink(thread, inode_id, slots);
  n.atime = resolve_u64_field(thread, "atime", inode_id, slots);
  n.mtime = resolve_u64_field(thread, "mtime", inode_id, slots);
  n.ctime = resolve_u64_field(thread, "ctime", inode_id, slots);
  // These times come from the mtime kept beside each field's versions, not from the versions
  // themselves, and stay 0 when absent.
  n.name_mtime = latest_field_mtime("name", slots);
  n.perms_mtime = latest_field_mtime("perms", slots);
  n.owner_mtime = latest_field_mtime("owner", slots);
  n.parent_mtime = latest_field_mtime("parent", slots);
  n.entries_mtime = latest_field_mtime("entries", slots);
  n.rdev_mtime = latest_field_mtime("rdev", slots);
  n.nlink_mtime = latest_field_mtime("nlink", slots);
  n.rdev = 0;
  // Computed after all fields are settled, as it covers name, owner, size and link count among
  // others.
  n.sum = n.compute_sum();
  return n;
}

}  // namespace quarlofs

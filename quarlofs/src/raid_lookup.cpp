// Lookup and directory listing, settled by comparing the servers' answers.

#include <algorithm>
#include <map>
#include <set>

#include "raid_internal.hpp"
#include "raid_settle.hpp"

namespace quarlofs::raid {

RaidReply lookup(ServerLinks& links, const raid_op::Lookup& op) {
  const std::size_t n_servers = links.size();
  uint64_t n = 0;
  for (;;) {
    auto replies = links.send_and_collect(req::Lookup{op.parent_inode_id, op.name});
    ReplyTally tally = classify(links.thread(), "lookup", replies, [](const BlockReply& r) {
      return std::holds_alternative<rep::LookupOk>(r);
    });
    if (tally.ok < write_quorum(n_servers)) {
      // Too few answers say nothing about the name: a failure, not "no such name".
      std::string errors = tally.joined();
      log_quorum_failure(links.thread(), "lookup", tally, n_servers, n);
      if (retry_pause(links.thread(), n, "{}: lookup quorum not reached waiting {} for retry #{}"))
        return raid_reply::LookupErr{give_up_text("lookup", n, errors)};
      continue;
    }
    std::vector<std::optional<Inode>> results;
    for (auto& r : replies)
      if (auto* ok = std::get_if<rep::LookupOk>(&r)) results.push_back(std::move(ok->inode));
    if (auto answer = settle_lookup(results)) return raid_reply::LookupOk{std::move(*answer)};
    if (retry_pause(links.thread(), n, "{}: lookup unresolved waiting {} for retry #{}"))
      return raid_reply::LookupOk{};
  }
}

std::optional<std::optional<Inode>> settle_lookup(
    const std::vector<std::optional<Inode>>& results) {
  uint64_t found = 0;
  for (const auto& r : results) found += r.has_value();
  if (found < 2) return std::optional<Inode>{};
  if (results.size() - found > 1) return std::nullopt;
  std::map<Sum, uint64_t> counts;
  for (const auto& r : results)
    if (r) ++counts[r->sum];
  // The greatest count; of equal counts, the digest of the first holder in order.
  const Inode* best = nullptr;
  uint64_t best_count = 0;
  for (const auto& r : results) {
    if (r && counts[r->sum] > best_count) {
      best = &*r;
      best_count = counts[r->sum];
    }
  }
  if (best_count + 1 >= found) return std::optional<Inode>(*best);
  return std::nullopt;
}

namespace {

struct EntryKey {
  const PartialInode* e;
  bool operator<(const EntryKey& o) const {
    return std::tie(e->inode_id, e->name, e->inode_type) <
           std::tie(o.e->inode_id, o.e->name, o.e->inode_type);
  }
};

}  // namespace

std::vector<PartialInode> settle_listing(
    const std::vector<std::optional<std::vector<PartialInode>>>& lists, std::size_t servers) {
  // An entry counts once per server that lists it. It is kept when all but
  // two servers list it: with one server down, an entry created while
  // another was down is still listed by enough of the rest, and one that was
  // removed from all but one server is not.
  std::map<EntryKey, std::set<std::size_t>> listed_by;
  std::vector<const PartialInode*> order;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i]) continue;
    for (const PartialInode& e : *lists[i]) {
      auto& who = listed_by[EntryKey{&e}];
      if (who.empty()) order.push_back(&e);
      who.insert(i);
    }
  }
  const uint64_t needed = servers > 2 ? servers - 2 : 1;
  std::vector<PartialInode> out;
  for (const PartialInode* e : order)
    if (listed_by[EntryKey{e}].size() >= needed) out.push_back(*e);
  return out;
}

RaidReply read_dir(ServerLinks& links, const raid_op::ReadDir& op) {
  const std::size_t n_servers = links.size();
  uint64_t n = 0;
  for (;;) {
    auto replies = links.send_and_collect(req::ReadDir{op.inode_id});
    ReplyTally tally = classify(links.thread(), "read_dir", replies, [](const BlockReply& r) {
      return std::holds_alternative<rep::ReadDirOk>(r);
    });
    if (tally.ok < write_quorum(n_servers)) {
      std::string errors = tally.joined();
      log_quorum_failure(links.thread(), "read_dir", tally, n_servers, n);
      if (retry_pause(links.thread(), n,
                      "{}: read_dir quorum not reached waiting {} for retry #{}"))
        return raid_reply::ReadDirErr{give_up_text("read_dir", n, errors)};
      continue;
    }
    std::vector<std::optional<std::vector<PartialInode>>> lists;
    for (auto& r : replies) {
      if (auto* ok = std::get_if<rep::ReadDirOk>(&r))
        lists.emplace_back(std::move(ok->entries));
      else
        lists.emplace_back();
    }
    raid_reply::ReadDirOk out{settle_listing(lists, n_servers)};
    entries_maintenance(links, op.inode_id);
    return out;
  }
}

}  // namespace quarlofs::raid

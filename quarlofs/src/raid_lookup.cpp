// Lookup and directory listing, settled by comparing the servers' answers.

#include <algorithm>
#include <map>
#include <set>

#include "raid_internal.hpp"
#include "raid_settle.hpp"

namespace quarlofs::raid {

namespace {

bool lookup_ok(const BlockReply& r) {
  return std::holds_alternative<rep::LookupOk>(r);
}

// After an early answer: the rest of the round, its failures logged as a
// round that waited for them would have.
std::function<void()> log_rest(ServerLinks& links, std::string_view op,
                               bool (*is_ok)(const BlockReply&)) {
  return [&links, op, is_ok] {
    Partial rest = links.finish_round();
    (void)classify(links.thread(), op, rest, is_ok);
  };
}

bool lacks_name(const std::optional<BlockReply>& r) {
  const auto* ok = r ? std::get_if<rep::LookupOk>(&*r) : nullptr;
  return ok && !ok->inode;
}

// A name found that some answering server lacks.
struct Lacking {
  uint64_t inode_id;
  uint64_t named;  // when its name or folder was last set
  explicit Lacking(const Inode& n)
      : inode_id(n.inode_id), named(std::max(n.name_mtime, n.parent_mtime)) {}
};

// A name found that some answering server lacks (its store replaced, or down
// when the name was made): the inode is read whole, so that its repairs make
// it there again once quiet; the folder's list follows with its next listing.
// A name set within the quiet period is no repair's yet: the read waits for
// a later lookup.
void repair_lacking(ServerLinks& links, Lacking found) {
  if (found.named > quiet_cutoff()) return;
  InodeRead r = read_inode(links, found.inode_id);
  if (r.then) r.then();
}

uint64_t named_at(const Inode& n) {
  return std::max(n.name_mtime, n.parent_mtime);
}

// Whether every answering server that lacks the name dropped it after the
// servers that hold it got it (`results` from the servers `from`): the
// holders kept a name that was removed or renamed while they were away.
// A server dropped it when it holds the inode under the name it was renamed
// to since, or when it made the folder before the name was set and its list
// lacks the inode now: such a server either had the name and removed it, or
// missed its creation, which a created name leaves to one server at most.
// A store replaced since made the folder later, or lacks it: its lack says
// nothing, and the name may be held where the servers without an answer
// hold it.
bool dropped_where_lacking(ServerLinks& links, const req::Lookup& op,
                           const std::vector<std::optional<Inode>>& results,
                           const std::vector<std::size_t>& from) {
  std::vector<bool> leave_out(links.size(), true);
  std::vector<const Inode*> held;
  std::vector<uint64_t> ids{op.parent_inode_id};
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (!results[k]) {
      leave_out[from[k]] = false;
      continue;
    }
    held.push_back(&*results[k]);
    if (std::find(ids.begin(), ids.end(), results[k]->inode_id) == ids.end())
      ids.push_back(results[k]->inode_id);
  }
  if (held.empty() || held.size() >= std::max<uint64_t>(2, block_quorum(links.size())) ||
      std::find(leave_out.begin(), leave_out.end(), false) == leave_out.end())
    return false;
  const std::vector<BlockReply> answers = links.send_and_collect(req::ReadInode{ids}, leave_out);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (leave_out[i]) continue;
    const auto* ok = std::get_if<rep::ReadInodeOk>(&answers[i]);
    if (!ok || ok->inodes.size() != ids.size()) return false;
    auto stored = [&](uint64_t id) -> const Inode* {
      const auto at = std::find(ids.begin(), ids.end(), id) - ids.begin();
      const auto& n = ok->inodes[static_cast<std::size_t>(at)];
      return n ? &*n : nullptr;
    };
    const Inode* dir = stored(op.parent_inode_id);
    for (const Inode* h : held) {
      const Inode* mine = stored(h->inode_id);
      const bool renamed = mine &&
                           (mine->name != h->name || mine->parent_inode_id != h->parent_inode_id) &&
                           named_at(*mine) > named_at(*h);
      // The folder's device number is stored once, when a server makes it.
      const bool removed =
          dir && dir->rdev_mtime != 0 && dir->rdev_mtime < named_at(*h) &&
          std::find(dir->entries.begin(), dir->entries.end(), h->inode_id) == dir->entries.end();
      if (!renamed && !removed) return false;
    }
  }
  return true;
}

}  // namespace

Answered lookup(ServerLinks& links, const req::Lookup& op) {
  const std::size_t n_servers = links.size();
  uint64_t n = 0;
  for (;;) {
    const Enough enough = [](const std::vector<const BlockReply*>& seen) {
      return reads_agree<rep::LookupOk>(
          seen, [](const auto& a, const auto& b) { return alike(a.inode, b.inode); });
    };
    ServerLinks::Round round = links.send_until(op, {}, enough, quorum_reachable<rep::LookupOk>);
    std::vector<std::optional<Inode>> results;
    if (round.open) {
      for (auto& r : round.answers)
        if (auto* ok = r ? std::get_if<rep::LookupOk>(&*r) : nullptr)
          results.push_back(std::move(ok->inode));
      // All but one server hold the same answer: no last one can change it.
      if (auto answer = settle_lookup(results, n_servers)) {
        if (!*answer) return {rep::LookupOk{}, log_rest(links, "lookup", lookup_ok)};
        const Lacking found(**answer);
        return {rep::LookupOk{std::move(*answer)}, [&links, found] {
                  Partial rest = links.finish_round();
                  (void)classify(links.thread(), "lookup", rest, lookup_ok);
                  if (std::any_of(rest.begin(), rest.end(), lacks_name))
                    repair_lacking(links, found);
                }};
      }
      round.answers = links.finish_round();
      results.clear();
    }
    auto replies = whole(std::move(round.answers));
    ReplyTally tally = classify(links.thread(), "lookup", replies, lookup_ok);
    if (tally.ok < write_quorum(n_servers)) {
      // Too few answers say nothing about the name: a failure, not "no such name".
      std::string errors = tally.joined();
      log_quorum_failure(links.thread(), "lookup", tally, n_servers, n);
      if (retry_pause(links.thread(), n, "{}: lookup quorum not reached waiting {} for retry #{}"))
        return {raid_reply::LookupErr{give_up_text("lookup", n, errors)}, {}};
      continue;
    }
    std::vector<std::size_t> from;  // the server of each result
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (auto* ok = std::get_if<rep::LookupOk>(&replies[i])) {
        results.push_back(std::move(ok->inode));
        from.push_back(i);
      }
    }
    if (auto answer = settle_lookup(results, n_servers)) {
      std::function<void()> then;
      if (*answer && std::any_of(results.begin(), results.end(), [](const auto& r) { return !r; }))
        then = [&links, found = Lacking(**answer)] { repair_lacking(links, found); };
      return {rep::LookupOk{std::move(*answer)}, std::move(then)};
    }
    // Too few holders to settle it: a name the servers lacking it removed
    // while the holders were away is no name.
    if (dropped_where_lacking(links, op, results, from)) return {rep::LookupOk{}, {}};
    // Unsettled is no "no such name": the name may be held.
    if (retry_pause(links.thread(), n, "{}: lookup unresolved waiting {} for retry #{}"))
      return {
          raid_reply::LookupErr{give_up_text("lookup", n,
                                             fmt::format("servers disagree whether {} holds \"{}\"",
                                                         op.parent_inode_id, op.name))},
          {}};
  }
}

std::optional<std::optional<Inode>> settle_lookup(const std::vector<std::optional<Inode>>& results,
                                                  std::size_t servers) {
  uint64_t found = 0;
  for (const auto& r : results) found += r.has_value();
  const uint64_t unknown = servers > results.size() ? servers - results.size() : 0;
  // As a block's: a name created is on all servers but one, one of which may
  // have lost its store since, so it is held where a block's quorum holds it,
  // and may be where the servers without an answer would make one. A removal
  // leaves it on one server at most.
  const uint64_t quorum = std::max<uint64_t>(2, block_quorum(servers));
  if (found + unknown < quorum) return std::optional<Inode>{};
  if (found < quorum) return std::nullopt;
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

namespace {

bool listing_ok(const BlockReply& r) {
  return std::holds_alternative<rep::ReadDirOk>(r);
}

// A listing keeps the entries first met in server order: the agreeing lists
// settle it alone only when one of them comes before every server still
// awaited (an entry only the last server lists is kept by no quorum).
bool listing_settled(const std::vector<const BlockReply*>& seen) {
  if (!reads_agree<rep::ReadDirOk>(
          seen, [](const auto& a, const auto& b) { return a.entries == b.entries; }))
    return false;
  for (const BlockReply* r : seen) {
    if (!r) return false;
    if (std::holds_alternative<rep::ReadDirOk>(*r)) return true;
  }
  return false;
}

}  // namespace

Answered read_dir(ServerLinks& links, const req::ReadDir& op) {
  const std::size_t n_servers = links.size();
  uint64_t n = 0;
  for (;;) {
    ServerLinks::Round round =
        links.send_until(op, {}, listing_settled, quorum_reachable<rep::ReadDirOk>);
    const bool early = round.open;
    Partial replies = std::move(round.answers);
    if (!early) {
      ReplyTally tally = classify(links.thread(), "read_dir", replies, listing_ok);
      if (tally.ok < write_quorum(n_servers)) {
        std::string errors = tally.joined();
        log_quorum_failure(links.thread(), "read_dir", tally, n_servers, n);
        if (retry_pause(links.thread(), n,
                        "{}: read_dir quorum not reached waiting {} for retry #{}"))
          return {raid_reply::ReadDirErr{give_up_text("read_dir", n, errors)}, {}};
        continue;
      }
    }
    std::vector<std::optional<std::vector<PartialInode>>> lists;
    for (auto& r : replies) {
      if (auto* ok = r ? std::get_if<rep::ReadDirOk>(&*r) : nullptr)
        lists.emplace_back(std::move(ok->entries));
      else
        lists.emplace_back();
    }
    rep::ReadDirOk out{settle_listing(lists, n_servers)};
    // The list of children is kept after the answer, on a round of its own.
    auto rest = early ? log_rest(links, "read_dir", listing_ok) : std::function<void()>();
    return {std::move(out), [&links, id = op.inode_id, rest] {
              if (rest) rest();
              entries_maintenance(links, id);
            }};
  }
}

}  // namespace quarlofs::raid

// Reading a run of blocks by quorum, then healing servers that lack the agreed
// copies and, when a server asks for it, pruning old copies everywhere.

#include <algorithm>
#include <map>
#include <set>

#include "quarlofs/conflict_resolution.hpp"
#include "raid_internal.hpp"
#include "raid_settle.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlofs::raid {

namespace {

using CopyLists = std::vector<std::vector<BlockData>>;  // per block, a server's copies

// One attempt's answers: per server its copy lists (null when it did not
// answer with them, or is still awaited) and what the others said.
struct BlockAnswers {
  Partial replies;
  std::vector<const CopyLists*> lists;
  uint64_t ok = 0, retryable = 0, permanent = 0;
  bool prune = false;
  ReplyTally tally;
};

// `log`: the servers' failures are logged (once per attempt, on its final
// answers).
BlockAnswers sort_answers(const std::string& name, Partial replies, bool log) {
  BlockAnswers a;
  a.replies = std::move(replies);
  a.lists.assign(a.replies.size(), nullptr);
  for (std::size_t i = 0; i < a.replies.size(); ++i) {
    if (!a.replies[i]) continue;
    const BlockReply& r = *a.replies[i];
    if (const auto* rb = std::get_if<rep::ReadBlockOk>(&r)) {
      ++a.ok;
      a.lists[i] = &rb->copies;
      if (rb->prune_requested) {
        if (log) RAID_LOG("debug", "{}: read_block server {} requested prune", name, i);
        a.prune = true;
      }
    } else if (const auto* e = std::get_if<rep::RetryableError>(&r)) {
      if (log) RAID_LOG("warn", "{}: read_block server {} retryable error: {}", name, i, e->text);
      ++a.retryable;
      a.tally.errors.push_back(fmt::format("Server {}: retryable: {}", i, e->text));
    } else if (const auto* p = std::get_if<rep::PermanentError>(&r)) {
      if (log) RAID_LOG("warn", "{}: read_block server {} permanent error: {}", name, i, p->text);
      ++a.permanent;
      a.tally.errors.push_back(fmt::format("Server {}: permanent: {}", i, p->text));
    } else {
      if (log)
        RAID_LOG("warn", "{}: read_block server {} unexpected response: {}", name, i,
                 debug_string(r));
      a.tally.errors.push_back(
          fmt::format("Server {}: unexpected response: {}", i, debug_string(r)));
    }
  }
  return a;
}

req::ReadBlock command(const raid_op::ReadBlock& op) {
  return req::ReadBlock{op.inode_id, op.start_block, op.block_count, 255};
}

BlockAnswers ask_blocks(ServerLinks& links, const raid_op::ReadBlock& op) {
  return sort_answers(links.thread(), links.send_until(command(op), {}, {}).answers, true);
}

// All servers but one hold the same copies: the last one can no longer
// change what settles.
bool blocks_agree(const std::vector<const BlockReply*>& seen) {
  return reads_agree<rep::ReadBlockOk>(
      seen, [](const auto& a, const auto& b) { return alike(a.copies, b.copies); });
}

// A server that holds a file's size but no copy of a block below it answers
// zeros of no time: no copy, however many servers answer so. Counted as one,
// a store replaced would outvote the last holder of the data.
bool is_copy(const BlockData& c) {
  return c.data &&
         (c.mtime != 0 || std::any_of(c.data->begin(), c.data->end(), [](uint8_t b) { return b; }));
}

struct Settled {
  bool ok = false;
  std::vector<uint8_t> data;
  std::vector<BlockData> agreed;  // the blocks that some server holds, in order
};

// Server by server, its copies of block k of the run.
BlockCopies block_copies(const std::vector<const CopyLists*>& lists, uint64_t k) {
  BlockCopies out(lists.size(), nullptr);
  static const std::vector<BlockData> none;
  for (std::size_t s = 0; s < lists.size(); ++s)
    if (lists[s]) out[s] = lists[s]->size() > k ? &(*lists[s])[k] : &none;
  return out;
}

// While some block settles neither way on the answers in but may with those
// still awaited, a read waits for them, a trailing server's too (within the
// round's bound).
Enough blocks_reachable(const raid_op::ReadBlock& op) {
  return [&op](const std::vector<const BlockReply*>& seen) {
    if (!quorum_possible<rep::ReadBlockOk>(seen)) return false;
    if (quorum_reachable<rep::ReadBlockOk>(seen)) return true;
    std::vector<const CopyLists*> lists(seen.size(), nullptr);
    uint64_t awaited = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      awaited += !seen[i];
      if (const auto* ok = seen[i] ? std::get_if<rep::ReadBlockOk>(seen[i]) : nullptr)
        lists[i] = &ok->copies;
    }
    if (awaited == 0) return false;
    const uint64_t quorum = block_quorum(seen.size());
    for (uint64_t k = 0; k < op.block_count; ++k) {
      const BlockHolders h = count_holders(block_copies(lists, k));
      if (h.most < quorum && !reads_as_hole(h, seen.size()) && h.most + awaited >= quorum)
        return true;
    }
    return false;
  };
}

Settled settle_blocks(ServerLinks& links, const raid_op::ReadBlock& op, BlockAnswers& a) {
  const std::string& name = links.thread();
  const std::size_t n_servers = links.size();
  Settled s;
  // Blocks are settled only from attempts in which all servers but one
  // answered: an older copy must never win because newer ones were absent.
  if (a.ok < write_quorum(n_servers)) {
    RAID_LOG("warn", "{}: read_block quorum not reached ok={}/{} retryable={} permanent={}", name,
             a.ok, write_quorum(n_servers), a.retryable, a.permanent);
    return s;
  }
  s.data.reserve(std::size_t(op.block_count) * BLOCK_SIZE);
  s.agreed.reserve(op.block_count);
  for (uint64_t k = 0; k < op.block_count; ++k) {
    const uint64_t block_id = op.start_block + k;
    std::vector<BlockCandidate> cands;
    for (std::size_t srv = 0; srv < n_servers; ++srv) {
      if (!a.lists[srv] || a.lists[srv]->size() <= k) continue;
      for (const BlockData& c : (*a.lists[srv])[k])
        if (is_copy(c)) cands.push_back({srv, &c});
    }
    if (cands.empty()) {
      // No answering server holds the block: it was never written.
      s.data.resize(s.data.size() + BLOCK_SIZE, 0);
      continue;
    }
    auto got = resolve_block_quorum(name, cands, n_servers);
    if (!got && reads_as_hole(count_holders(block_copies(a.lists, k)), n_servers)) {
      s.data.resize(s.data.size() + BLOCK_SIZE, 0);
      continue;
    }
    if (!got) {
      RAID_LOG("warn", "{}: read_block failed to resolve block {}", name, block_id);
      a.tally.errors.push_back(fmt::format("block {}: no agreed copy", block_id));
      return s;
    }
    s.data.insert(s.data.end(), got->data.begin(), got->data.end());
    BlockData copy;
    copy.sum = got->sum;
    copy.inode_id = op.inode_id;
    copy.block_id = block_id;
    copy.mtime = vavizeduzi::time_util::unix_now_secs();
    copy.data = got->data;
    s.agreed.push_back(std::move(copy));
  }
  s.ok = true;
  return s;
}

// A repair write: the server and the agreed copies it is given.
using Writes = std::vector<std::pair<std::size_t, std::vector<BlockData>>>;

// Sends each target its copies and waits (bounded) for the answers. The
// servers that confirmed.
std::set<std::size_t> write_copies(ServerLinks& links, const Writes& targets,
                                   std::string_view what) {
  const std::string& name = links.thread();
  std::vector<ServerLinks::Ticket> tickets;
  for (const auto& [s, copies] : targets) {
    auto sent = links.send_repair(s, req::WriteBlock{copies, false});
    if (sent.ticket)
      tickets.push_back(*sent.ticket);
    else
      RAID_LOG("warn", "{}: read_block failed {} to server {}: {}", name, what, s, sent.refused);
  }
  std::set<std::size_t> confirmed;
  auto answers = links.collect(tickets);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const std::size_t s = tickets[k].first;
    if (!answers[k]) {
      RAID_LOG("warn", "{}: read_block {} failed waiting for response: server {}: {}", name, what,
               s, links.no_reply_text());
    } else if (std::holds_alternative<rep::WriteBlockOk>(*answers[k])) {
      confirmed.insert(s);
    } else {
      RAID_LOG("warn", "{}: read_block {} got unexpected response from server {}: {}", name, what,
               s, debug_string(*answers[k]));
    }
  }
  return confirmed;
}

// What a server holds of the run, as far as a repair depends on it.
using Fingerprint = std::vector<std::vector<std::pair<Sum, uint64_t>>>;

std::optional<Fingerprint> fingerprint(const CopyLists* lists) {
  if (!lists) return std::nullopt;
  Fingerprint f;
  for (const auto& per_block : *lists) {
    f.emplace_back();
    for (const BlockData& c : per_block)
      if (is_copy(c)) f.back().emplace_back(c.sum, c.mtime);
  }
  return f;
}

// Repairs write and prune on what the read saw. A write of another node that
// came since must not be buried under the agreed copy and pruned: read again
// and repair only when no server's copies changed.
bool unchanged_since(ServerLinks& links, const raid_op::ReadBlock& op, const BlockAnswers& seen) {
  BlockAnswers now = ask_blocks(links, op);
  for (std::size_t s = 0; s < links.size(); ++s)
    if (fingerprint(seen.lists[s]) != fingerprint(now.lists[s])) {
      RAID_LOG("debug", "{}: read_block copies of server {} changed since the read; no repair",
               links.thread(), s);
      return false;
    }
  return true;
}

// Whether every copy any server returned is older than the quiet period: only
// then may a repair write a copy on top of what a server holds, as no write of
// another node can be under way.
bool all_quiet(const BlockAnswers& a) {
  const uint64_t cutoff = quiet_cutoff();
  for (const CopyLists* lists : a.lists) {
    if (!lists) continue;
    for (const auto& per_block : *lists)
      for (const BlockData& c : per_block)
        if (c.mtime > cutoff) return false;
  }
  return true;
}

// What a server holds of one agreed block, by its copies in the read.
struct Holding {
  bool held = false;    // some copy with data is the agreed one
  bool newest = false;  // its newest copy is the agreed one
};

Holding holding(const raid_op::ReadBlock& op, const CopyLists& lists, const BlockData& agreed) {
  const std::size_t k = agreed.block_id - op.start_block;
  if (k >= lists.size() || lists[k].empty()) return {};
  Holding h;
  for (const BlockData& c : lists[k]) h.held = h.held || (is_copy(c) && c.sum == agreed.sum);
  h.newest = lists[k].back().sum == agreed.sum;
  return h;
}

// The repair writes of a quiet read, block by block: a server that answered
// gets the agreed copy of each block it holds none of (`heal`). With a prune
// to follow, a server is pruned only once the agreed copies are its newest:
// those it holds older ones of go along, and the servers lacking nothing
// but whose newest copies are others get theirs too (`stale`), unless fresh
// copies may be another node's write under way. Servers whose newest copies
// are all agreed go to `holders`. A server whose copies are unknown is
// neither written nor pruned: it may hold the agreed copies, and a write of
// another node after them.
struct RepairWrites {
  Writes heal, stale;
  std::set<std::size_t> holders;
};

RepairWrites plan_writes(const raid_op::ReadBlock& op, const BlockAnswers& a, const Settled& s,
                         bool quiet, bool prune) {
  RepairWrites w;
  if (s.agreed.empty()) return w;
  for (std::size_t srv = 0; srv < a.lists.size(); ++srv) {
    if (!a.lists[srv]) continue;
    std::vector<BlockData> lacking, older;
    for (const BlockData& b : s.agreed) {
      const Holding h = holding(op, *a.lists[srv], b);
      if (!h.held) lacking.push_back(b);
      if (!h.newest) older.push_back(b);
    }
    if (older.empty()) {
      if (prune) w.holders.insert(srv);
    } else if (quiet && !lacking.empty()) {
      w.heal.emplace_back(srv, prune ? std::move(older) : std::move(lacking));
    } else if (quiet && prune) {
      w.stale.emplace_back(srv, std::move(older));
    }
  }
  return w;
}

// The servers that confirmed.
std::set<std::size_t> heal_blocks(ServerLinks& links, const Writes& targets) {
  std::string list = "[";
  for (std::size_t k = 0; k < targets.size(); ++k)
    list += (k ? ", " : "") + std::to_string(targets[k].first);
  RAID_LOG("debug", "{}: read_block healing servers {}]", links.thread(), list);  // "[1, 3]"
  return write_copies(links, targets, "heal write");
}

// A server asked for its old copies to go: every server in `stored` holds the
// agreed copies as its newest and drops the copies older than them; a copy
// written since on a server stays.
void prune_blocks(ServerLinks& links, const raid_op::ReadBlock& op, const Settled& s,
                  const std::set<std::size_t>& stored) {
  const std::string& name = links.thread();
  uint32_t sent = 0, failed = 0;
  for (const BlockData& b : s.agreed) {
    for (std::size_t srv : stored) {
      if (auto why = links.send_prune(srv, req::PruneBlock{op.inode_id, b.block_id, b.sum})) {
        ++failed;
        RAID_LOG("warn", "{}: failed to send resolved block prune server={} inode={} block={}: {}",
                 name, srv, op.inode_id, b.block_id, *why);
      } else {
        ++sent;
      }
    }
  }
  if (sent || failed)
    RAID_LOG("debug",
             "{}: resolved block prune queued inode={} start_block={} blocks={} sent={} failed={}",
             name, op.inode_id, op.start_block, s.agreed.size(), sent, failed);
}

// The repairs a settled read decides on its answers.
void repair_blocks(ServerLinks& links, const raid_op::ReadBlock& op, const BlockAnswers& a,
                   const Settled& s) {
  // Writes only once quiet, and only when no server's copies changed since
  // the read; prunes keep whatever a server was given after the read.
  const bool prune = a.prune && !s.agreed.empty();
  RepairWrites w = plan_writes(op, a, s, all_quiet(a), prune);
  if (w.heal.empty() && w.stale.empty() && !prune) return;
  std::set<std::size_t>& stored = w.holders;  // servers whose newest copies are the agreed ones
  if (!w.heal.empty() || !w.stale.empty()) {
    if (!unchanged_since(links, op, a)) return;
    if (!w.heal.empty()) stored.merge(heal_blocks(links, w.heal));
    if (!w.stale.empty()) stored.merge(write_copies(links, w.stale, "prune fresh write"));
  }
  if (prune) prune_blocks(links, op, s, stored);
}

}  // namespace

BlockHolders count_holders(const BlockCopies& copies) {
  BlockHolders h;
  std::map<Sum, uint64_t> holders;
  for (const std::vector<BlockData>* list : copies) {
    if (!list) {
      ++h.unknown;
      continue;
    }
    std::map<Sum, bool> held;  // checksum, whether of zeros
    for (const BlockData& c : *list)
      if (is_copy(c))
        held.emplace(c.sum,
                     std::all_of(c.data->begin(), c.data->end(), [](uint8_t b) { return b == 0; }));
    h.without += held.empty();
    for (const auto& [sum, zeros] : held) {
      const uint64_t n = ++holders[sum];
      h.most = std::max(h.most, n);
      if (!zeros) h.most_data = std::max(h.most_data, n);
    }
  }
  return h;
}

uint64_t block_quorum(std::size_t servers) {
  return servers >= 2 ? servers - 2 : 1;
}

bool reads_as_hole(const BlockHolders& h, std::size_t servers) {
  const uint64_t quorum = block_quorum(servers);
  return h.without >= quorum && h.most_data + h.unknown < quorum;
}

void read_block(ServerLinks& links, const raid_op::ReadBlock& op, RaidReplySender& reply_to) {
  const std::string& name = links.thread();
  uint64_t n = 0;
  for (;;) {
    ServerLinks::Round round =
        links.send_until(command(op), {}, blocks_agree, blocks_reachable(op));
    if (round.open) {
      BlockAnswers early = sort_answers(name, std::move(round.answers), false);
      Settled s = settle_blocks(links, op, early);
      if (s.ok) {
        // The answer first: neither the last server nor repairs delay the read.
        (void)reply_to.send(raid_reply::ReadBlockOk{std::move(s.data)});
        // Repairs are decided on every answer the round gets within its bound.
        BlockAnswers a = sort_answers(name, links.finish_round(), true);
        Settled full = settle_blocks(links, op, a);
        if (full.ok) repair_blocks(links, op, a, full);
        return;
      }
      round.answers = links.finish_round();
    }
    BlockAnswers a = sort_answers(name, std::move(round.answers), true);
    Settled s = settle_blocks(links, op, a);
    if (!s.ok) {
      if (a.permanent > 0) {
        RAID_LOG(
            "warn",
            "{}: read_block failed to resolve and has permanent errors permanent={} retryable={}",
            name, a.permanent, a.retryable);
        (void)reply_to.send(raid_reply::ReadBlockErr{
            fmt::format("read_block failed with permanent errors: {}", a.tally.joined())});
        return;
      }
      const std::string errors = a.tally.joined();
      if (retry_pause(name, n, "{}: retrying read_block waiting {} for retry #{}")) {
        (void)reply_to.send(raid_reply::ReadBlockErr{give_up_text("read_block", n, errors)});
        return;
      }
      continue;
    }

    // The answer first: repairs never delay the read.
    (void)reply_to.send(raid_reply::ReadBlockOk{std::move(s.data)});
    repair_blocks(links, op, a, s);
    return;
  }
}

}  // namespace quarlofs::raid

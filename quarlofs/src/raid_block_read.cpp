// Reading a run of blocks by quorum, then healing servers that lack the agreed
// copies and, when a server asks for it, pruning old copies everywhere.

#include <set>

#include "quarlofs/conflict_resolution.hpp"
#include "raid_internal.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlofs::raid {

namespace {

// Sends `copies` to each target and waits (bounded) for the answers. The
// servers that confirmed.
std::set<std::size_t> write_copies(ServerLinks& links, const std::vector<std::size_t>& targets,
                                   const std::vector<BlockData>& copies, std::string_view what) {
  const std::string& name = links.thread();
  std::vector<ServerLinks::Ticket> tickets;
  for (std::size_t s : targets) {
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

}  // namespace

void read_block(ServerLinks& links, const raid_op::ReadBlock& op, RaidReplySender& reply_to) {
  const std::string& name = links.thread();
  const std::size_t n_servers = links.size();
  uint64_t n = 0;
  for (;;) {
    auto replies =
        links.send_and_collect(req::ReadBlock{op.inode_id, op.start_block, op.block_count, 255});
    std::vector<const std::vector<std::vector<BlockData>>*> lists(n_servers, nullptr);
    uint64_t ok = 0, retryable = 0, permanent = 0;
    bool prune = false;
    ReplyTally tally;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const BlockReply& r = replies[i];
      if (const auto* rb = std::get_if<rep::ReadBlockOk>(&r)) {
        ++ok;
        lists[i] = &rb->copies;
        if (rb->prune_requested) {
          RAID_LOG("debug", "{}: read_block server {} requested prune", name, i);
          prune = true;
        }
      } else if (const auto* e = std::get_if<rep::RetryableError>(&r)) {
        RAID_LOG("warn", "{}: read_block server {} retryable error: {}", name, i, e->text);
        ++retryable;
        tally.errors.push_back(fmt::format("Server {}: retryable: {}", i, e->text));
      } else if (const auto* p = std::get_if<rep::PermanentError>(&r)) {
        RAID_LOG("warn", "{}: read_block server {} permanent error: {}", name, i, p->text);
        ++permanent;
        tally.errors.push_back(fmt::format("Server {}: permanent: {}", i, p->text));
      } else {
        RAID_LOG("warn", "{}: read_block server {} unexpected response: {}", name, i,
                 debug_string(r));
        tally.errors.push_back(
            fmt::format("Server {}: unexpected response: {}", i, debug_string(r)));
      }
    }

    // Blocks are settled only from attempts in which all servers but one
    // answered: an older copy must never win because newer ones were absent.
    bool settled = ok >= write_quorum(n_servers);
    std::vector<uint8_t> data;
    std::vector<BlockData> agreed;
    std::set<std::size_t> matched;
    if (!settled) {
      RAID_LOG("warn", "{}: read_block quorum not reached ok={}/{} retryable={} permanent={}", name,
               ok, write_quorum(n_servers), retryable, permanent);
    } else {
      data.reserve(std::size_t(op.block_count) * BLOCK_SIZE);
      agreed.reserve(op.block_count);
      for (uint64_t k = 0; k < op.block_count; ++k) {
        const uint64_t block_id = op.start_block + k;
        std::vector<BlockCandidate> cands;
        for (std::size_t s = 0; s < n_servers; ++s) {
          if (!lists[s] || lists[s]->size() <= k) continue;
          for (const BlockData& c : (*lists[s])[k])
            if (c.data) cands.push_back({s, &c});
        }
        if (cands.empty()) {
          // No answering server holds the block: it was never written.
          data.resize(data.size() + BLOCK_SIZE, 0);
          continue;
        }
        auto got = resolve_block_quorum(name, cands, n_servers);
        if (!got) {
          RAID_LOG("warn", "{}: read_block failed to resolve block {}", name, block_id);
          tally.errors.push_back(fmt::format("block {}: no agreed copy", block_id));
          settled = false;
          break;
        }
        data.insert(data.end(), got->data.begin(), got->data.end());
        BlockData copy;
        copy.sum = got->sum;
        copy.inode_id = op.inode_id;
        copy.block_id = block_id;
        copy.mtime = vavizeduzi::time_util::unix_now_secs();
        copy.data = got->data;
        agreed.push_back(std::move(copy));
        for (const BlockCandidate& c : cands)
          if (c.copy->sum == got->sum) matched.insert(c.server);
      }
    }

    if (!settled) {
      if (permanent > 0) {
        RAID_LOG(
            "warn",
            "{}: read_block failed to resolve and has permanent errors permanent={} retryable={}",
            name, permanent, retryable);
        (void)reply_to.send(raid_reply::ReadBlockErr{
            fmt::format("read_block failed with permanent errors: {}", tally.joined())});
        return;
      }
      const std::string errors = tally.joined();
      if (retry_pause(name, n, "{}: retrying read_block waiting {} for retry #{}")) {
        (void)reply_to.send(raid_reply::ReadBlockErr{give_up_text("read_block", n, errors)});
        return;
      }
      continue;
    }

    // The answer first: repairs never delay the read.
    (void)reply_to.send(raid_reply::ReadBlockOk{std::move(data)});

    // Heal the servers that matched no agreed copy, once every copy any
    // server returned is older than the quiet period.
    const uint64_t cutoff = quiet_cutoff();
    bool all_quiet = true;
    for (std::size_t s = 0; s < n_servers && all_quiet; ++s) {
      if (!lists[s]) continue;
      for (const auto& per_block : *lists[s])
        for (const BlockData& c : per_block)
          if (c.mtime > cutoff) all_quiet = false;
    }
    if (all_quiet && !agreed.empty()) {
      std::vector<std::size_t> targets;
      for (std::size_t s = 0; s < n_servers; ++s)
        if (!matched.count(s)) targets.push_back(s);
      if (!targets.empty()) {
        std::string list = "[";
        for (std::size_t k = 0; k < targets.size(); ++k)
          list += (k ? ", " : "") + std::to_string(targets[k]);
        RAID_LOG("debug", "{}: read_block healing servers {}]", name, list);  // "[1, 3]"
        write_copies(links, targets, agreed, "heal write");
      }
    }

    // A server asked for its old copies to go: every server gets the agreed
    // copies again, then those that stored them keep only those.
    if (prune && !agreed.empty()) {
      std::vector<std::size_t> all;
      for (std::size_t s = 0; s < n_servers; ++s) all.push_back(s);
      std::set<std::size_t> stored = write_copies(links, all, agreed, "prune fresh write");
      uint32_t sent = 0, failed = 0;
      for (const BlockData& b : agreed) {
        for (std::size_t s = 0; s < n_servers; ++s) {
          if (!stored.count(s)) continue;
          if (auto why = links.send_prune(s, req::PruneBlock{op.inode_id, b.block_id, b.sum})) {
            ++failed;
            RAID_LOG("warn",
                     "{}: failed to send resolved block prune server={} inode={} block={}: {}",
                     name, s, op.inode_id, b.block_id, *why);
          } else {
            ++sent;
          }
        }
      }
      if (sent || failed)
        RAID_LOG(
            "debug",
            "{}: resolved block prune queued inode={} start_block={} blocks={} sent={} failed={}",
            name, op.inode_id, op.start_block, agreed.size(), sent, failed);
    }
    return;
  }
}

}  // namespace quarlofs::raid

#pragma once
// What the handlers of one RAID thread share: its block clients with the
// answers they still owe (server_links.hpp), the tally of one attempt, the
// retry policy and the common warnings. Every message logs as the RAID
// thread's module.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlofs/block_client_thread.hpp"
#include "quarlofs/inode_fields.hpp"
#include "quarlofs/logger.hpp"
#include "quarlofs/raid_op.hpp"
#include "quarlofs/raid_thread.hpp"
#include "server_links.hpp"

#define RAID_LOG(level, ...) FS_LOG_FROM("quarlofs/src/raid_thread", level, __VA_ARGS__)

namespace quarlofs::raid {

struct ReplyTally {
  uint64_t ok = 0;
  std::vector<std::string> errors;
  // errors joined by "; ", or "Unknown error"
  std::string joined() const;
};

// N - 1, saturating.
inline uint64_t write_quorum(std::size_t n) {
  return n == 0 ? 0 : n - 1;
}

void log_server_error(std::string_view thread, std::string_view op, uint64_t server,
                      std::string_view error);
void log_unexpected_response(std::string_view thread, std::string_view op, uint64_t server,
                             const BlockReply& reply);
void log_quorum_failure(std::string_view thread, std::string_view op, const ReplyTally& tally,
                        std::size_t n, uint64_t retry);

template <class IsOk>
void classify_one(ReplyTally& t, std::string_view thread, std::string_view op, std::size_t i,
                  const BlockReply& r, IsOk& is_ok, std::string_view unexpected_prefix) {
  if (is_ok(r)) {
    ++t.ok;
  } else if (const auto* e = std::get_if<rep::RetryableError>(&r)) {
    std::string text = "retryable: " + e->text;
    t.errors.push_back(fmt::format("Server {}: {}", i, text));
    log_server_error(thread, op, i, text);
  } else if (const auto* p = std::get_if<rep::PermanentError>(&r)) {
    std::string text = "permanent: " + p->text;
    t.errors.push_back(fmt::format("Server {}: {}", i, text));
    log_server_error(thread, op, i, text);
  } else {
    t.errors.push_back(fmt::format("Server {}: {}{}", i, unexpected_prefix, debug_string(r)));
    log_unexpected_response(thread, op, i, r);
  }
}

// The common classification: `is_ok` names the success answer.
// `unexpected_prefix` is "unexpected response: " for all but write_block.
template <class IsOk>
ReplyTally classify(std::string_view thread, std::string_view op,
                    const std::vector<BlockReply>& replies, IsOk is_ok,
                    std::string_view unexpected_prefix = "unexpected response: ") {
  ReplyTally t;
  for (std::size_t i = 0; i < replies.size(); ++i)
    classify_one(t, thread, op, i, replies[i], is_ok, unexpected_prefix);
  return t;
}
// The same over a round's answers; an answer still awaited counts as nothing.
template <class IsOk>
ReplyTally classify(std::string_view thread, std::string_view op, const Partial& replies,
                    IsOk is_ok, std::string_view unexpected_prefix = "unexpected response: ") {
  ReplyTally t;
  for (std::size_t i = 0; i < replies.size(); ++i)
    if (replies[i]) classify_one(t, thread, op, i, *replies[i], is_ok, unexpected_prefix);
  return t;
}

// Alike but for the store times, which each server stamps from its own clock
// in whole seconds: servers holding the same often straddle a second.
bool alike(const FieldStateMap& a, const FieldStateMap& b);
bool alike(const std::optional<Inode>& a, const std::optional<Inode>& b);
bool alike(const std::vector<std::vector<BlockData>>& a,
           const std::vector<std::vector<BlockData>>& b);

// A read answers early only when all servers but one answered `Ok` alike
// (`same`): the last answer can then no longer change what a read settles.
// With fewer than four servers every answer is waited for.
template <class Ok, class Same>
bool reads_agree(const std::vector<const BlockReply*>& seen, Same same) {
  if (seen.size() < 4) return false;
  const Ok* first = nullptr;
  uint64_t n = 0;
  for (const BlockReply* r : seen) {
    const Ok* ok = r ? std::get_if<Ok>(r) : nullptr;
    if (!ok) continue;
    if (first && !same(*first, *ok)) return false;
    if (!first) first = ok;
    ++n;
  }
  return n >= write_quorum(seen.size());
}

// The answers in that are `Ok`, and those still awaited (empty).
template <class Ok>
std::pair<uint64_t, uint64_t> ok_and_awaited(const std::vector<const BlockReply*>& seen) {
  uint64_t ok = 0, awaited = 0;
  for (const BlockReply* r : seen) {
    ok += r && std::holds_alternative<Ok>(*r);
    awaited += !r;
  }
  return {ok, awaited};
}

// Fewer than the quorum of answers in are `Ok`, but with those still awaited
// (empty) there may be enough.
template <class Ok>
bool quorum_reachable(const std::vector<const BlockReply*>& seen) {
  const auto [ok, awaited] = ok_and_awaited<Ok>(seen);
  return ok < write_quorum(seen.size()) && ok + awaited >= write_quorum(seen.size());
}

// A read settles only on all servers but one: past that, no answer still
// awaited can settle it, and a server held back must be asked.
template <class Ok>
bool quorum_possible(const std::vector<const BlockReply*>& seen) {
  const auto [ok, awaited] = ok_and_awaited<Ok>(seen);
  return ok + awaited >= write_quorum(seen.size());
}

// A handler's answer, and what follows it before the thread takes its next
// operation: the rest of the rounds it answered early, and the repairs
// decided on them.
struct Answered {
  RaidReply reply;
  std::function<void()> then;
};

// One failed attempt's pause: n + 1, the message `message` ("{}: ... waiting
// {} for retry #{}") when n is 1, 5 or a multiple of 10, then the sleep.
// True when n now exceeds RAID_RETRY_LIMIT: the caller gives up.
bool retry_pause(std::string_view thread, uint64_t& n, std::string_view message);

// The give-up text of the operations: "{op} failed after {n} retries. Last errors: {}".
std::string give_up_text(std::string_view op, uint64_t n, const std::string& errors);

// Seconds since the epoch minus the quiet period, or 0.
uint64_t quiet_cutoff();

// The fields (`only` that one) whose state changed on some server since
// `seen`, read again just before a repair writes: a change of another node
// that came since is newer than what the read settled and is not written
// over. Nothing when a server that answered then does not now: it may hold
// any such change.
std::optional<std::set<std::string>> changed_since(ServerLinks& links, uint64_t inode_id,
                                                   const ServerSlots& seen,
                                                   const std::optional<std::string>& only);
// ---- handlers ----
// Answers on `reply_to` itself, before its repairs.
void read_block(ServerLinks& links, const raid_op::ReadBlock& op, RaidReplySender& reply_to);
// The inode, nothing when it does not exist, or the failure text.
// `then`: its repairs, to run before the next round.
struct InodeRead {
  std::optional<Inode> inode;
  std::optional<std::string> error;
  std::function<void()> then;
};
InodeRead read_inode(ServerLinks& links, uint64_t inode_id);
// Held by two answering servers at least (as a lookup counts names).
bool inode_exists(const ServerSlots& slots);
// The repairs of an inode read on every field state of the inode (`slots`)
// and the inode they settled: a server lacking the inode, or holding only
// some fields of it, is given it whole; each field is written to the servers
// holding it differently; old versions are pruned, but for the fields in
// `pruned`, whose old versions the caller has pruned already.
void repair_inode(ServerLinks& links, uint64_t inode_id, const ServerSlots& slots,
                  const Inode& inode, const std::vector<std::string>& pruned = {});
// Takes the change's request into its command: every attempt sends that one.
Answered run_change(ServerLinks& links, RaidOpBody&& op);
Answered lookup(ServerLinks& links, const req::Lookup& op);
Answered read_dir(ServerLinks& links, const req::ReadDir& op);
void entries_maintenance(ServerLinks& links, uint64_t inode_id);
// Prunes, on each server that holds more than its newest version of a field
// of NEWEST_ONLY_FIELDS, the older ones (fields in `already` excepted): no
// answer is awaited.
void prune_superseded(ServerLinks& links, uint64_t inode_id, const ServerSlots& slots,
                      const std::vector<std::string>& already = {});

}  // namespace quarlofs::raid

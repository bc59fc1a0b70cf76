// The replicated changes: one command to every server, accepted when all but
// one confirm, retried with the common policy to the servers that have not
// confirmed yet, given up after the last retry with the errors of the last
// attempt.

#include "raid_internal.hpp"

namespace quarlofs::raid {

namespace {

// What one change sends and how it answers. Every attempt to every server
// sends this one command: a retry sends the same bytes, and a write's blocks
// are not copied again for it.
struct ChangePlan {
  ClientCmd cmd;
  bool (*confirms)(const BlockReply&);
  RaidReply success;
  RaidReply (*failure)(std::string);
};

template <class Ok>
bool is(const BlockReply& r) {
  return std::holds_alternative<Ok>(r);
}

template <class Err>
RaidReply fail(std::string text) {
  return Err{std::move(text)};
}

// Confirmed by `Ok` from a server; answered `Answer` or `Err`.
template <class Ok, class Err, class Answer = Ok, class Req>
ChangePlan change_plan(Req&& request) {
  ChangePlan plan{std::forward<Req>(request), is<Ok>, Answer{}, fail<Err>};
  plan.cmd.share();
  return plan;
}

// A change sends its request, confirmed by the request's `Ok` and answered
// with the operation's `Ok` or `Err`.
ChangePlan plan_of(RaidOpBody&& body) {
  return std::visit(
      [](auto&& o) -> ChangePlan {
        using T = std::decay_t<decltype(o)>;
        if constexpr (requires { o.request; }) {
          using Req = decltype(o.request);
          if constexpr (ordered_v<Req>)
            return change_plan<typename Req::Ok, typename T::Err, typename T::Ok>(
                std::move(o.request));
        }
        // SyncAll; reads and Quit never come here: answer something rather than nothing.
        return change_plan<rep::SyncOk, raid_reply::SyncErr>(req::Sync{});
      },
      std::move(body));
}

// Prunes the old copies of the written blocks on the servers that stored the
// new ones; nobody waits for prunes.
void prune_written(ServerLinks& links, const std::vector<BlockData>& blocks,
                   const Partial& replies) {
  uint32_t sent = 0, failed = 0;
  for (const BlockData& b : blocks) {
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!replies[i] || !std::holds_alternative<rep::WriteBlockOk>(*replies[i])) continue;
      if (auto why = links.send_prune(i, req::PruneBlock{b.inode_id, b.block_id, b.sum})) {
        ++failed;
        RAID_LOG("warn", "{}: failed to send block prune server={} inode={} block={}: {}",
                 links.thread(), i, b.inode_id, b.block_id, *why);
      } else {
        ++sent;
      }
    }
  }
  if (sent || failed)
    RAID_LOG("debug", "{}: block prune queued blocks={} sent={} failed={}", links.thread(),
             blocks.size(), sent, failed);
}

// What one change has seen so far: the servers that confirmed it, with their
// confirmations.
struct Confirmed {
  std::vector<bool> done;
  std::vector<std::optional<BlockReply>> replies;
};

// Takes in an attempt's answers: keeps the new confirmations, logs the
// failures and, once the quorum confirmed a block write that asked for it,
// prunes the old copies.
ReplyTally take_in(ServerLinks& links, std::string_view text, const req::WriteBlock* write,
                   bool (*confirms)(const BlockReply&), Partial& replies, Confirmed& seen) {
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (seen.done[i]) {
      replies[i] = seen.replies[i];
    } else if (replies[i] && confirms(*replies[i])) {
      seen.done[i] = true;
      seen.replies[i] = replies[i];
    }
  }
  ReplyTally tally = classify(links.thread(), text, replies, confirms,
                              write ? "unexpected_response=" : "unexpected response: ");
  if (tally.ok >= write_quorum(links.size()) && write && !write->blocks.empty()) {
    bool prune = false;
    for (const auto& r : replies)
      if (const auto* ok = r ? std::get_if<rep::WriteBlockOk>(&*r) : nullptr)
        prune = prune || ok->prune_requested;
    if (prune) prune_written(links, write->blocks, replies);
  }
  return tally;
}

}  // namespace

Answered run_change(ServerLinks& links, RaidOpBody&& body) {
  const std::string_view text = op_text(body);
  const std::string retry_message =
      fmt::format("{{}}: retrying {} waiting {{}} for retry #{{}}", text);
  // Shared with the rest of a round answered early, which prunes what it wrote.
  auto plan = std::make_shared<const ChangePlan>(plan_of(std::move(body)));
  const auto* write = std::get_if<req::WriteBlock>(&*plan->cmd);
  const uint64_t quorum = write_quorum(links.size());
  uint64_t n = 0;
  // A server that confirmed keeps its confirmation and is not asked again: a
  // second Unlink, Rmdir or HardLink on it would be refused, so resending to
  // everyone could never reach the quorum once a server is behind.
  auto seen = std::make_shared<Confirmed>();
  seen->done.assign(links.size(), false);
  seen->replies.resize(links.size());
  // The earlier attempts still unanswered: a server that is only slow
  // answers them, so the next attempt waits for those answers (within its
  // bound) rather than sending the change again or counting the server out.
  std::vector<ServerLinks::Ticket> owed;
  for (;;) {
    // Confirmations so far (earlier attempts' included), and answers awaited.
    auto count = [&](const std::vector<const BlockReply*>& got) {
      uint64_t ok = 0, awaited = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ok += seen->done[i] || (got[i] && plan->confirms(*got[i]));
        awaited += !seen->done[i] && !got[i];
      }
      return std::pair{ok, awaited};
    };
    const Enough enough = [&](const std::vector<const BlockReply*>& got) {
      return count(got).first >= quorum;
    };
    const Enough reachable = [&](const std::vector<const BlockReply*>& got) {
      const auto [ok, awaited] = count(got);
      return ok < quorum && ok + awaited >= quorum;
    };
    std::vector<bool> leave_out = seen->done;
    for (const auto& [i, t] : owed) leave_out[i] = true;
    ServerLinks::Round round = links.send_until(plan->cmd, leave_out, enough, reachable, &owed);
    if (round.open) {
      // Answered once the quorum confirmed; the rest of the round is taken
      // in, within the bound, before the next operation.
      return {plan->success, [&links, text, write, plan, seen] {
                Partial replies = links.finish_round();
                (void)take_in(links, text, write, plan->confirms, replies, *seen);
              }};
    }
    ReplyTally tally = take_in(links, text, write, plan->confirms, round.answers, *seen);
    if (tally.ok >= quorum) {
      links.forget(owed);
      return {plan->success, {}};
    }
    std::string last_errors = tally.joined();
    log_quorum_failure(links.thread(), text, tally, links.size(), n);
    if (retry_pause(links.thread(), n, retry_message)) {
      links.forget(owed);
      return {plan->failure(give_up_text(text, n, last_errors)), {}};
    }
  }
}

}  // namespace quarlofs::raid

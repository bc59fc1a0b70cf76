// The replicated changes: one command to every server, accepted when all but
// one confirm, retried with the common policy to the servers that have not
// confirmed yet, given up after the last retry with the errors of the last
// attempt.

#include "raid_internal.hpp"

namespace quarlofs::raid {

namespace {

// What one change sends and how it answers.
struct ChangePlan {
  BlockCmd cmd;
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

ChangePlan plan_of(const RaidOpBody& body) {
  using namespace raid_reply;
  return std::visit(
      [](const auto& o) -> ChangePlan {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, raid_op::WriteBlock>)
          return {req::WriteBlock{o.blocks, o.write_flag}, is<rep::WriteBlockOk>, WriteBlockOk{},
                  fail<WriteBlockErr>};
        else if constexpr (std::is_same_v<T, raid_op::MkInode>)
          return {req::MkInode{o.inode}, is<rep::MkInodeOk>, MkInodeOk{}, fail<MkInodeErr>};
        else if constexpr (std::is_same_v<T, raid_op::UpdateInode>)
          return {o.changes, is<rep::UpdateInodeOk>, UpdateInodeOk{}, fail<UpdateInodeErr>};
        else if constexpr (std::is_same_v<T, raid_op::Unlink>)
          return {req::Unlink{o.parent, o.name, o.defer_cleanup}, is<rep::UnlinkOk>, UnlinkOk{},
                  fail<UnlinkErr>};
        else if constexpr (std::is_same_v<T, raid_op::DeleteInode>)
          return {req::DeleteInode{o.inode_id}, is<rep::DeleteInodeOk>, DeleteInodeOk{},
                  fail<DeleteInodeErr>};
        else if constexpr (std::is_same_v<T, raid_op::Rmdir>)
          return {req::Rmdir{o.parent, o.name}, is<rep::RmdirOk>, RmdirOk{}, fail<RmdirErr>};
        else if constexpr (std::is_same_v<T, raid_op::MoveInode>)
          return {
              req::MoveInode{o.inode_id, o.old_parent_id, o.old_name, o.new_parent_id, o.new_name},
              is<rep::MoveInodeOk>, MoveInodeOk{}, fail<MoveInodeErr>};
        else if constexpr (std::is_same_v<T, raid_op::HardLink>)
          return {req::HardLink{o.target_inode_id, o.parent_inode_id, o.name}, is<rep::HardLinkOk>,
                  HardLinkOk{}, fail<HardLinkErr>};
        else if constexpr (std::is_same_v<T, raid_op::SyncAll>)
          return {req::Sync{}, is<rep::SyncOk>, SyncOk{}, fail<SyncErr>};
        else
          // Reads and Quit never come here; answer something rather than nothing.
          return {req::Sync{}, is<rep::SyncOk>, SyncOk{}, fail<SyncErr>};
      },
      body);
}

// Prunes the old copies of the written blocks on the servers that stored the
// new ones; nobody waits for prunes.
void prune_written(ServerLinks& links, const std::vector<BlockData>& blocks,
                   const std::vector<BlockReply>& replies) {
  uint32_t sent = 0, failed = 0;
  for (const BlockData& b : blocks) {
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!std::holds_alternative<rep::WriteBlockOk>(replies[i])) continue;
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

}  // namespace

RaidReply run_change(ServerLinks& links, const RaidOpBody& body) {
  const std::string_view text = op_text(body);
  const std::string retry_message =
      fmt::format("{{}}: retrying {} waiting {{}} for retry #{{}}", text);
  const auto* write = std::get_if<raid_op::WriteBlock>(&body);
  uint64_t n = 0;
  // A server that confirmed keeps its confirmation and is not asked again: a
  // second Unlink, Rmdir or HardLink on it would be refused, so resending to
  // everyone could never reach the quorum once a server is behind.
  std::vector<std::optional<BlockReply>> confirmed(links.size());
  std::vector<bool> done(links.size(), false);
  for (;;) {
    ChangePlan plan = plan_of(body);  // fresh copies for every attempt
    std::vector<BlockReply> replies = links.send_and_collect(plan.cmd, done);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (done[i]) {
        replies[i] = *confirmed[i];
      } else if (plan.confirms(replies[i])) {
        done[i] = true;
        confirmed[i] = replies[i];
      }
    }
    ReplyTally tally = classify(links.thread(), text, replies, plan.confirms,
                                write ? "unexpected_response=" : "unexpected response: ");
    if (tally.ok >= write_quorum(links.size())) {
      if (write && !write->blocks.empty()) {
        bool prune = false;
        for (const auto& r : replies)
          if (const auto* ok = std::get_if<rep::WriteBlockOk>(&r))
            prune = prune || ok->prune_requested;
        if (prune) prune_written(links, write->blocks, replies);
      }
      return plan.success;
    }
    std::string last_errors = tally.joined();
    log_quorum_failure(links.thread(), text, tally, links.size(), n);
    if (retry_pause(links.thread(), n, retry_message))
      return plan.failure(give_up_text(text, n, last_errors));
  }
}

}  // namespace quarlofs::raid

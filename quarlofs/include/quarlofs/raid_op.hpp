#pragma once
// The operations that the file-system API puts on the one operation queue of
// the RAID threads, and the one reply that the thread which took an operation
// sends back on the operation's own reply channel.
//
// Use:
//   auto [tx, rx] = vavizeduzi::channel<RaidOp>();   // the queue
//   start_raid_threads(..., rx) / spawn_raid_thread(..., shared receiver)
//   RaidReply r = raid_request(tx, raid_op::Lookup{1, "name"});   // blocks
//
// Every operation gets exactly one reply unless its RAID thread fails
// internally, in which case its reply channel closes without one. Reads that
// cannot be settled answer an `...Err` reply with the reason, never an empty
// success: `ReadBlockErr`, `ReadInodeErr`, `LookupErr`, `ReadDirErr`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarlofs/fs_error.hpp"
#include "quarlofs/inode.hpp"
#include "quarlofs/variant_list.hpp"
#include "quarlofs/wire_messages.hpp"
#include "vavizeduzi/channel.hpp"

namespace quarlofs {

namespace raid_reply {
#define QFS_RAID_EMPTY(N)                         \
  struct N {                                      \
    static constexpr std::string_view kName = #N; \
    QFS_UNIT                                      \
    bool operator==(const N&) const = default;    \
  };
#define QFS_RAID_TEXT(N)                          \
  struct N {                                      \
    static constexpr std::string_view kName = #N; \
    std::string error;                            \
    QFS_TUPLE(error)                              \
    bool operator==(const N&) const = default;    \
  };
struct QuitOk {
  static constexpr std::string_view kName = "QuitOk";
  std::string thread;
  uint8_t quit_done = 0;
  uint8_t others = 0;
  QFS_TUPLE(thread, quit_done, others)
  bool operator==(const QuitOk&) const = default;
};
// The data of the blocks read, settled between the servers' copies and
// concatenated, 4096 bytes per block (holes are zeros).
struct ReadBlockOk {
  static constexpr std::string_view kName = "ReadBlockOk";
  std::vector<uint8_t> data;
  QFS_TUPLE(data)
  bool operator==(const ReadBlockOk&) const = default;
};
// The quorum stored the blocks (pruning their old copies is the thread's own).
QFS_RAID_EMPTY(WriteBlockOk)
QFS_RAID_TEXT(ReadInodeErr)
QFS_RAID_TEXT(ReadBlockErr)
QFS_RAID_TEXT(WriteBlockErr)
QFS_RAID_TEXT(MkInodeErr)
QFS_RAID_TEXT(LookupErr)
QFS_RAID_TEXT(ReadDirErr)
QFS_RAID_TEXT(UpdateInodeErr)
QFS_RAID_TEXT(UnlinkErr)
QFS_RAID_TEXT(DeleteInodeErr)
QFS_RAID_TEXT(RmdirErr)
QFS_RAID_TEXT(MoveInodeErr)
QFS_RAID_TEXT(HardLinkErr)
QFS_RAID_TEXT(SyncErr)
#undef QFS_RAID_EMPTY
#undef QFS_RAID_TEXT
}  // namespace raid_reply

namespace raid_op {
// Each names its answer, `Ok`, and, when it can fail, its failure answer,
// `Err`: RaidReply holds them.
//
// The queue's own operations: Quit ends the thread, SpaceFree sums the
// servers' answers, ReadBlock asks for every copy and settles the data
// between them, and SyncAll sends the wire's Sync.
struct Quit {
  static constexpr std::string_view kText = "quit";
  using Ok = raid_reply::QuitOk;
};
struct SpaceFree {
  static constexpr std::string_view kText = "space_free";
  using Ok = rep::SpaceFreeOk;
};
struct ReadBlock {
  static constexpr std::string_view kText = "read_block";
  using Ok = raid_reply::ReadBlockOk;
  using Err = raid_reply::ReadBlockErr;
  uint64_t inode_id = 0;
  uint64_t start_block = 0;
  uint16_t block_count = 0;
};
struct SyncAll {
  static constexpr std::string_view kText = "sync_all";
  using Ok = rep::SyncOk;
  using Err = raid_reply::SyncErr;
};

// The others send the wire request they carry as it is; the queue adds only
// its name for it.
struct ReadInode {
  static constexpr std::string_view kText = "read_inode";
  using Ok = rep::ReadInodeOk;
  using Err = raid_reply::ReadInodeErr;
  req::ReadInode request;
};
struct WriteBlock {
  static constexpr std::string_view kText = "write_block";
  using Ok = raid_reply::WriteBlockOk;
  using Err = raid_reply::WriteBlockErr;
  req::WriteBlock request;
};
struct MkInode {
  static constexpr std::string_view kText = "mk_inode";
  using Ok = rep::MkInodeOk;
  using Err = raid_reply::MkInodeErr;
  req::MkInode request;
};
struct Lookup {
  static constexpr std::string_view kText = "lookup";
  using Ok = rep::LookupOk;
  using Err = raid_reply::LookupErr;
  req::Lookup request;
};
struct ReadDir {
  static constexpr std::string_view kText = "read_dir";
  using Ok = rep::ReadDirOk;
  using Err = raid_reply::ReadDirErr;
  req::ReadDir request;
};
// An absent value leaves the field unchanged.
struct UpdateInode {
  static constexpr std::string_view kText = "update_inode";
  using Ok = rep::UpdateInodeOk;
  using Err = raid_reply::UpdateInodeErr;
  req::UpdateInode request;
};
struct Unlink {
  static constexpr std::string_view kText = "unlink";
  using Ok = rep::UnlinkOk;
  using Err = raid_reply::UnlinkErr;
  req::Unlink request;
};
struct DeleteInode {
  static constexpr std::string_view kText = "delete_inode";
  using Ok = rep::DeleteInodeOk;
  using Err = raid_reply::DeleteInodeErr;
  req::DeleteInode request;
};
struct Rmdir {
  static constexpr std::string_view kText = "rmdir";
  using Ok = rep::RmdirOk;
  using Err = raid_reply::RmdirErr;
  req::Rmdir request;
};
struct MoveInode {
  static constexpr std::string_view kText = "move_inode";
  using Ok = rep::MoveInodeOk;
  using Err = raid_reply::MoveInodeErr;
  req::MoveInode request;
};
struct HardLink {
  static constexpr std::string_view kText = "hard_link";
  using Ok = rep::HardLinkOk;
  using Err = raid_reply::HardLinkErr;
  req::HardLink request;
};
}  // namespace raid_op

using RaidOpBody =
    std::variant<raid_op::Quit, raid_op::SpaceFree, raid_op::ReadInode, raid_op::ReadBlock,
                 raid_op::WriteBlock, raid_op::MkInode, raid_op::Lookup, raid_op::ReadDir,
                 raid_op::UpdateInode, raid_op::Unlink, raid_op::DeleteInode, raid_op::Rmdir,
                 raid_op::MoveInode, raid_op::HardLink, raid_op::SyncAll>;

namespace detail {
// One operation's answers, `Ok` first.
template <class Op>
struct Answers {
  using type = std::variant<typename Op::Ok, typename Op::Err>;
};
template <class Op>
requires(!requires { typename Op::Err; }) struct Answers<Op> {
  using type = std::variant<typename Op::Ok>;
};
template <class Body>
struct AnswersOfAll;
template <class... Ops>
struct AnswersOfAll<std::variant<Ops...>> {
  using type = variant_cat_t<typename Answers<Ops>::type...>;
};
}  // namespace detail

// Each operation's answers in turn, in RaidOpBody's order. A settled answer
// that is the servers' own comes as the wire carries it (rep::): ReadInodeOk
// has one entry per requested id, in request order, and LookupOk's inode is
// absent for a name that does not exist. raid_reply holds what only the queue
// answers.
using RaidReply = detail::AnswersOfAll<RaidOpBody>::type;

using RaidReplySender = vavizeduzi::Sender<RaidReply>;

struct RaidOp {
  RaidOpBody body;
  RaidReplySender reply;
};

// "read_block", "sync_all", ...
std::string_view op_text(const RaidOpBody& op);

// The diagnostic form: the variant name, then the payload in parentheses.
std::string debug_string(const RaidReply& r);

// Puts `op` on the queue with a fresh reply channel and waits for its reply.
// Throws FsError "sending on a closed channel" when no RAID thread can take
// it any more, and "receiving on a closed channel" when the reply channel
// closed without a reply.
RaidReply raid_request(const vavizeduzi::Sender<RaidOp>& queue, RaidOpBody op);

}  // namespace quarlofs

/*
 * Gives each message its fields, its printable name and, for requests other than Quit, the reply
 * type that counts as success, then gathers them into two closed variants, WireRequest and
 * WireReply. An alternative's position in its variant is its index on the wire, so inserting or
 * reordering one changes the protocol for both sides. The QFS_ macro in each struct lists its
 * fields, so a new field has to be declared and also added to that list. A sender fills a req
 * type, and block_loop matches the reply that comes back against that type's Ok.
 */
#pragma once
// The messages between quarlofuse and a block server: the requests and the
// replies, each variant in wire index order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarlofs/inode.hpp"

namespace quarlofs {

// Replies (and the answers of the block clients, which reuse them).
namespace rep {
// #N makes kName from the type's own name, so the printed name cannot drift from the type. Text is
// the only member, so a value is built as N{text}, as block_loop does with rep::RetryableError.
#define QFS_TEXT_REPLY(N)                         \
  struct N {                                      \
    static constexpr std::string_view kName = #N; \
    std::string text;                             \
    QFS_TUPLE(text)                               \
    bool operator==(const N&) const = default;    \
  };
// Carries nothing but its type: two values always compare equal, and the alternative held by the
// variant is the whole message.
#define QFS_EMPTY_REPLY(N)                        \
  struct N {                                      \
    static constexpr std::string_view kName = #N; \
    QFS_UNIT                                      \
    bool operator==(const N&) const = default;    \
  };
// The order of these lines has no effect on the wire; only the WireReply list further down does.
// There HelloOk has index 3 and SpaceFreeOk index 4. WriteBlockErr, ReadDirErr, Skipped and
// QuitDone are not in that list at all, so they cannot arrive as a decoded wire reply.
QFS_TEXT_REPLY(ConnectionError)
QFS_TEXT_REPLY(RetryableError)
QFS_TEXT_REPLY(PermanentError)
QFS_TEXT_REPLY(HelloOk)
QFS_TEXT_REPLY(WriteBlockErr)
QFS_TEXT_REPLY(ReadDirErr)
QFS_EMPTY_REPLY(Skipped)
QFS_EMPTY_REPLY(QuitDone)
QFS_EMPTY_REPLY(MkInodeOk)
QFS_EMPTY_REPLY(PruneBlockOk)
QFS_EMPTY_REPLY(UpdateInodeOk)
QFS_EMPTY_REPLY(PruneInodeVersionsOk)
QFS_EMPTY_REPLY(UnlinkOk)
QFS_EMPTY_REPLY(DeleteInodeOk)
QFS_EMPTY_REPLY(RmdirOk)
QFS_EMPTY_REPLY(MoveInodeOk)
QFS_EMPTY_REPLY(HardLinkOk)
QFS_EMPTY_REPLY(SyncOk)
#undef QFS_TEXT_REPLY
#undef QFS_EMPTY_REPLY

struct SpaceFreeOk {
  static constexpr std::string_view kName = "SpaceFreeOk";
  // Both figures are uint64_t, so exchanging them here or in the field list would still compile
  // and silently swap free and total on the wire.
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  QFS_TUPLE(free_bytes, total_bytes)
  bool operator==(const SpaceFreeOk&) const = default;
};
struct ReadInodeOk {
  static constexpr std::string_view kName = "ReadInodeOk";
  // Each element can be empty on its own, so one successful reply can mix inodes with gaps.
  std::vector<std::optional<Inode>> inodes;
  QFS_TUPLE(inodes)
  bool operator==(const ReadInodeOk&) const = default;
};
struct ReadDirOk {
  static constexpr std::string_view kName = "ReadDirOk";
  std::vector<PartialInode> entries;
  QFS_TUPLE(entries)
  bool operator==(const ReadDirOk&) const = default;
};
struct LookupOk {
  static constexpr std::string_view kName = "LookupOk";
  // An empty value still travels in a LookupOk, so block_loop passes it on as a success and not as
  // an error.
  std::optional<Inode> inode;
  QFS_TUPLE(inode)
  bool operator==(const LookupOk&) const = default;
};
struct WriteBlockOk {
  static constexpr std::string_view kName = "WriteBlockOk";
  // block_loop hands this flag on inside the answer without acting on it; that is left to whoever
  // receives the reply.
  bool prune_requested = false;
  QFS_TUPLE(prune_requested)
  bool operator==(const WriteBlockOk&) const = default;
};
struct ReadBlockOk {
  static constexpr std::string_view kName = "ReadBlockOk";
  // The outer list has one element per block and the inner list holds that block's copies. An
  // inner list may be empty: {{a, b}, {}} is two blocks with two copies in total, which is how
  // log_reply_text counts them.
  std::vector<std::vector<BlockData>> copies;
  bool prune_requested = false;
  QFS_TUPLE(copies, prune_requested)
  bool operator==(const ReadBlockOk&) const = default;
};
struct InodeFieldVersionsOk {
  static constexpr std::string_view kName = "InodeFieldVersionsOk";
  FieldStateMap fields;
  QFS_TUPLE(fields)
  bool operator==(const InodeFieldVersionsOk&) const = default;
};
struct HealEntriesOk {
  static constexpr std::string_view kName = "HealEntriesOk";
  uint64_t version = 0;
  QFS_NAMED(version)
  bool operator==(const HealEntriesOk&) const = default;
};
// block_loop writes these two values to the debug log and sends no answer for the request, so they
// do not reach the reply channel from there.
struct PruneEntriesOk {
  static constexpr std::string_view kName = "PruneEntriesOk";
  bool pruned = false;
  uint64_t deleted_versions = 0;
  QFS_NAMED(pruned, deleted_versions)
  bool operator==(const PruneEntriesOk&) const = default;
};
}  // namespace rep

// Requests, in wire index order. `Ok` is the reply of one that was carried out.
namespace req {
// The first message on every new connection. connect_loop fills it from the client's name, uuid
// and fs_id and sends no command until the server has replied HelloOk; any other reply closes the
// socket.
struct Hello {
  static constexpr std::string_view kName = "Hello";
  using Ok = rep::HelloOk;
  std::string remote_id;
  std::string uuid;
  uint64_t fs_id = 0;
  QFS_NAMED(remote_id, uuid, fs_id)
  bool operator==(const Hello&) const = default;
};
// The one request without an Ok type: block_loop sends it without reading a reply and answers
// QuitDone by itself. success_answer tests for the missing alias at compile time.
struct Quit {
  static constexpr std::string_view kName = "Quit";
  QFS_UNIT
  bool operator==(const Quit&) const = default;
};
struct SpaceFree {
  static constexpr std::string_view kName = "SpaceFree";
  using Ok = rep::SpaceFreeOk;
  QFS_UNIT
  bool operator==(const SpaceFree&) const = default;
};
struct MkInode {
  static constexpr std::string_view kName = "MkInode";
  using Ok = rep::MkInodeOk;
  Inode inode;
  QFS_TUPLE(inode)
  bool operator==(const MkInode&) const = default;
};
struct ReadInode {
  static constexpr std::string_view kName = "ReadInode";
  using Ok = rep::ReadInodeOk;
  std::vector<uint64_t> inode_ids;
  QFS_NAMED(inode_ids)
  bool operator==(const ReadInode&) const = default;
};
struct ReadDir {
  static constexpr std::string_view kName = "ReadDir";
  using Ok = rep::ReadDirOk;
  uint64_t inode_id = 0;
  QFS_NAMED(inode_id)
  bool operator==(const ReadDir&) const = default;
};
struct Lookup {
  static constexpr std::string_view kName = "Lookup";
  using Ok = rep::LookupOk;
  uint64_t parent_inode_id = 0;
  std::string name;
  QFS_NAMED(parent_inode_id, name)
  bool operator==(const Lookup&) const = default;
};
// Ok ties a request to the single reply type accepted as its success. If the alias named another
// type, a correct reply from the server would count as invalid and make block_loop renew the
// connection.
struct WriteBlock {
  static constexpr std::string_view kName = "WriteBlock";
  using Ok = rep::WriteBlockOk;
  std::vector<BlockData> blocks;
  bool write_flag = false;
  QFS_NAMED(blocks, write_flag)
  bool operator==(const WriteBlock&) const = default;
};
struct ReadBlock {
  static constexpr std::string_view kName = "ReadBlock";
  using Ok = rep::ReadBlockOk;
  uint64_t inode_id = 0;
  uint64_t start_block = 0;
  // Sixteen bits cap one request at 65535 blocks, the figure MAX_FRAME_BODY in wire_io.hpp is
  // reckoned from. Widening this field means revisiting that limit as well.
  uint16_t block_count = 0;
  uint8_t copy_selector = 255;
  QFS_NAMED(inode_id, start_block, block_count, copy_selector)
  bool operator==(const ReadBlock&) const = default;
};
// One of the three prune requests, with PruneInodeVersions and PruneEntries. block_loop only logs
// their outcome, so a sender must not wait for an answer to them.
struct PruneBlock {
  static constexpr std::string_view kName = "PruneBlock";
  using Ok = rep::PruneBlockOk;
  uint64_t inode_id = 0;
  uint64_t block_id = 0;
  std::optional<Sum> keep_sum;
  QFS_NAMED(inode_id, block_id, keep_sum)
  bool operator==(const PruneBlock&) const = default;
};
struct InodeFieldVersions {
  static constexpr std::string_view kName = "InodeFieldVersions";
  using Ok = rep::InodeFieldVersionsOk;
  uint64_t inode_id = 0;
  // Left out and present but empty are two different values, and they also compare as different.
  std::optional<std::string> field;
  QFS_NAMED(inode_id, field)
  bool operator==(const InodeFieldVersions&) const = default;
};
// Apart from the inode id, each field can be left out, and leaving it out is not the same as zero:
// file_size holding 0 sends a size of zero, while an empty file_size sends no size.
struct UpdateInode {
  static constexpr std::string_view kName = "UpdateInode";
  using Ok = rep::UpdateInodeOk;
  uint64_t inode_id = 0;
  std::optional<std::string> name;
  std::optional<uint16_t> permissions;
  std::optional<uint32_t> owner;
  std::optional<uint32_t> group;
  std::optional<uint64_t> file_size;
  std::optional<uint64_t> parent_inode_id;
  std::optional<uint32_t> nlink;
  std::optional<uint64_t> atime;
  std::optional<uint64_t> mtime;
  std::optional<uint64_t> spare;
  QFS_NAMED(inode_id, name, permissions, owner, group, file_size, parent_inode_id, nlink, atime,
            mtime, spare)
  bool operator==(const UpdateInode&) const = default;
};
struct PruneInodeVersions {
  static constexpr std::string_view kName = "PruneInodeVersions";
  using Ok = rep::PruneInodeVersionsOk;
  uint64_t inode_id = 0;
  std::optional<std::string> field;
  std::optional<uint64_t> spare;
  QFS_NAMED(inode_id, field, spare)
  bool operator==(const PruneInodeVersions&) const = default;
};
struct HealEntries {
  static constexpr std::string_view kName = "HealEntries";
  using Ok = rep::HealEntriesOk;
  uint64_t inode_id = 0;
  std::vector<uint64_t> entries;
  QFS_NAMED(inode_id, entries)
  bool operator==(const HealEntries&) const = default;
};
struct PruneEntries {
  static constexpr std::string_view kName = "PruneEntries";
  using Ok = rep::PruneEntriesOk;
  uint64_t inode_id = 0;
  uint64_t expected_latest_version = 0;
  QFS_NAMED(inode_id, expected_latest_version)
  bool operator==(const PruneEntries&) const = default;
};
// Finds its target by parent and name, not by inode id, so the same message sent twice can meet a
// different directory the second time.
struct Unlink {
  static constexpr std::string_view kName = "Unlink";
  using Ok = rep::UnlinkOk;
  uint64_t parent = 0;
  std::string name;
  bool defer_cleanup = false;
  QFS_NAMED(parent, name, defer_cleanup)
  bool operator==(const Unlink&) const = default;
};
struct DeleteInode {
  static constexpr std::string_view kName = "DeleteInode";
  using Ok = rep::DeleteInodeOk;
  uint64_t inode_id = 0;
  QFS_NAMED(inode_id)
  bool operator==(const DeleteInode&) const = default;
};
struct Rmdir {
  static constexpr std::string_view kName = "Rmdir";
  using Ok = rep::RmdirOk;
  uint64_t parent = 0;
  std::string name;
  QFS_NAMED(parent, name)
  bool operator==(const Rmdir&) const = default;
};
// Both ends of the move travel in one message, so the sender gets a single answer for the whole
// change and not one for each directory.
struct MoveInode {
  static constexpr std::string_view kName = "MoveInode";
  using Ok = rep::MoveInodeOk;
  uint64_t inode_id = 0;
  uint64_t old_parent_id = 0;
  std::string old_name;
  uint64_t new_parent_id = 0;
  std::string new_name;
  QFS_NAMED(inode_id, old_parent_id, old_name, new_parent_id, new_name)
  bool operator==(const MoveInode&) const = default;
};
// The two ids have the same type and stand side by side; in an aggregate initializer the target
// comes first and the parent second.
struct HardLink {
  static constexpr std::string_view kName = "HardLink";
  using Ok = rep::HardLinkOk;
  uint64_t target_inode_id = 0;
  uint64_t parent_inode_id = 0;
  std::string name;
  QFS_NAMED(target_inode_id, parent_inode_id, name)
  bool operator==(const HardLink&) const = default;
};
struct Sync {
  static constexpr std::string_view kName = "Sync";
  using Ok = rep::SyncOk;
  QFS_UNIT
  bool operator==(const Sync&) const = default;
};
}  // namespace req

using WireRequest =
    std::variant<req::Hello, req::Quit, req::SpaceFree, req::MkInode, req::ReadInode, req::ReadDir,
                 req::Lookup, req::WriteBlock, req::ReadBlock, req::PruneBlock,
                 req::InodeFieldVersions, req::UpdateInode, req::PruneInodeVersions,
                 req::HealEntries, req::PruneEntries, req::Unlink, req::DeleteInode, req::Rmdir,
                 req::MoveInode, req::HardLink, req::Sync>;

using WireReply =
    std::variant<rep::ConnectionError, rep::RetryableError, rep::PermanentError, rep::HelloOk,
                 rep::SpaceFreeOk, rep::MkInodeOk, rep::ReadInodeOk, rep::ReadDirOk, rep::LookupOk,
                 rep::WriteBlockOk, rep::ReadBlockOk, rep::PruneBlockOk, rep::InodeFieldVersionsOk,
                 rep::UpdateInodeOk, rep::PruneInodeVersionsOk, rep::HealEntriesOk,
                 rep::PruneEntriesOk, rep::UnlinkOk, rep::DeleteInodeOk, rep::RmdirOk,
                 rep::MoveInodeOk, rep::HardLinkOk, rep::SyncOk>;

}  // namespace quarlofs

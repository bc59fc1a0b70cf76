#pragma once
// What the test block server's files share: the store's records and journal
// entries, and the server's state (the store, its journal, the knobs and the
// connections).

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quarlofs/wire_codec.hpp"
#include "testkit/test_block_server.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace testkit::block_store {

using namespace quarlofs;
namespace fs = std::filesystem;

// ---- the persistent image ----

struct FieldRec {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> versions;  // oldest first
  uint64_t latest_version = 0;
  uint64_t mtime = 0;
  QFS_NAMED(versions, latest_version, mtime)
};

struct InodeRec {
  uint64_t inode_id = 0;
  std::map<std::string, FieldRec> fields;
  QFS_NAMED(inode_id, fields)
};

struct BlockRec {
  uint64_t inode_id = 0;
  uint64_t block_id = 0;
  std::vector<BlockData> copies;  // oldest first
  QFS_NAMED(inode_id, block_id, copies)
};

struct LinkRec {
  uint64_t parent = 0;
  std::string name;
  uint64_t target = 0;
  QFS_NAMED(parent, name, target)
};

struct StoreImage {
  uint64_t seq = 0;  // the last journal frame the image holds
  std::vector<InodeRec> inodes;
  std::vector<BlockRec> blocks;
  std::vector<LinkRec> links;
  QFS_NAMED(seq, inodes, blocks, links)
};

// Journal entries carry resulting state, never requests: replaying a request
// would take other times and other knobs than it had when it ran.
struct FieldPut {  // one version appended
  uint64_t inode_id = 0;
  std::string field;
  uint64_t version = 0;
  std::vector<uint8_t> value;
  uint64_t mtime = 0;
  QFS_NAMED(inode_id, field, version, value, mtime)
};
struct FieldSet {  // a field's versions after pruning
  uint64_t inode_id = 0;
  std::string field;
  FieldRec rec;
  QFS_NAMED(inode_id, field, rec)
};
struct InodeDel {  // the inode, its blocks and the links to it
  uint64_t inode_id = 0;
  QFS_NAMED(inode_id)
};
struct BlockPut {  // one copy appended
  BlockData copy;
  QFS_NAMED(copy)
};
struct BlockKeep {  // a prune: copies older than the newest one with this sum go
  uint64_t inode_id = 0;
  uint64_t block_id = 0;
  Sum sum{};
  QFS_NAMED(inode_id, block_id, sum)
};
struct LinkSet {  // absent target: removed
  uint64_t parent = 0;
  std::string name;
  std::optional<uint64_t> target;
  QFS_NAMED(parent, name, target)
};
struct EntriesEdit {  // a directory's next list: its newest with one child added or removed
  uint64_t inode_id = 0;
  uint64_t version = 0;
  uint64_t child = 0;
  bool added = false;
  uint64_t mtime = 0;
  QFS_NAMED(inode_id, version, child, added, mtime)
};
struct FieldTrim {  // every version of the field but its newest goes
  uint64_t inode_id = 0;
  std::string field;
  QFS_NAMED(inode_id, field)
};
using JournalOp = std::variant<FieldPut, FieldSet, InodeDel, BlockPut, BlockKeep, LinkSet,
                               EntriesEdit, FieldTrim>;

template <class T, class V>
struct index_in;
template <class T, class... A>
struct index_in<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
      if (same[i]) return i;
    return sizeof...(A);
  }();
};

struct JournalFrame {
  uint64_t seq = 0;
  std::vector<JournalOp> ops;
  QFS_NAMED(seq, ops)
};

std::vector<uint8_t> be(uint64_t v, int width);
uint64_t from_be(const std::vector<uint8_t>& b, std::size_t off, int width);

struct Store {
  BlockServerOptions opts;

  mutable std::mutex mu;  // the store, the knobs and the trace
  std::map<uint64_t, std::map<std::string, FieldRec>> inodes;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<BlockData>> blocks;
  std::map<std::pair<uint64_t, std::string>, uint64_t> links;
  // Lookup's index of own names: for each directory and name, the stored
  // inodes of that name its newest entries list holds (its own children and
  // those it holds by a link: find_child tells them apart); and for each
  // inode, the directories whose newest list holds it. Kept in step with every
  // change of a `name` or `entries` field and every inode made or deleted.
  std::map<std::pair<uint64_t, std::string>, std::set<uint64_t>> named;
  std::unordered_map<uint64_t, std::set<uint64_t>> listed_in;
  std::map<std::string, Fault> faults;
  std::map<std::string, std::vector<uint8_t>> diverged_fields;
  bool diverged_blocks = false;
  bool unwritten_without_copy = false;
  uint64_t age_secs = 0;
  bool tracing = true;
  std::vector<std::string> trace;
  // The control file is looked at on a request at most every 100 ms.
  // `control_seen` is when the last completed look began (steady clock, ns):
  // a request after that plus the interval looks again, waiting for a look
  // in progress, so a change made 100 ms before a request always applies to it.
  std::mutex control_mu;
  std::atomic<int64_t> control_seen{INT64_MIN / 2};
  struct stat control_stat {};
  bool control_present = false;

  // network
  std::vector<vavizeduzi::UniqueFd> listeners;
  std::vector<SocketAddr> bound;
  vavizeduzi::UniqueFd wake_rd, wake_wr;  // a byte written wakes the acceptor to stop
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::set<int> conns;
  // Connection threads stay joinable: a detached thread can still be running
  // its thread-exit cleanup when the process exits.
  std::list<std::thread> workers;
  std::vector<std::thread::id> finished;

  void join_finished();

  uint64_t now() const {
    uint64_t t = vavizeduzi::time_util::unix_now_secs();
    return t > age_secs ? t - age_secs : 0;
  }

  // ---- persistence ----
  // A snapshot (store.bin) and a journal (journal.bin) of frames appended as
  // requests change the store: a request costs what it changes, a SIGKILL at
  // any point loses at most a torn last frame (whose request was never
  // answered), and Sync makes everything answered so far durable.
  fs::path store_file() const { return fs::path(opts.path) / "store.bin"; }
  fs::path journal_file() const { return fs::path(opts.path) / "journal.bin"; }

  // Shared: a Sync's fdatasync may still run on the journal a fold replaced.
  std::shared_ptr<vavizeduzi::UniqueFd> journal_fd;
  uint64_t journal_bytes = 0;
  uint64_t snapshot_bytes = 0;
  uint64_t seq = 0;
  // Group commit: Syncs wait for one fdatasync that began after the frames
  // they cover were written, without holding `mu`; one fdatasync answers
  // every Sync waiting for it.
  std::atomic<uint64_t> written_seq{0};  // the last frame written to the journal
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  bool syncing = false;
  uint64_t durable_seq = 0;  // the last frame an fdatasync finished with
  uint64_t fdatasyncs = 0;
  std::function<void(uint64_t)> sync_hook;
  // A running server folds its journal on `fold_thread`, one fold at a time;
  // `mu` is held only to read where the fold ends and to swap the journal.
  bool folding = false;
  uint64_t fold_after = 0;          // journal bytes before another fold after a failed one
  std::condition_variable fold_cv;  // with `mu`: a fold ended
  std::atomic<bool> fold_cancel{false};
  std::thread fold_thread;
  // Called on the fold thread with "snapshot" before it writes the snapshot
  // and "journal" before it swaps the journal.
  std::function<void(const std::string&)> fold_hook;
  // The changes of the request running now, each encoded as a JournalOp as
  // it is made (a buffer kept between requests; only growth allocates).
  std::vector<uint8_t> pending;
  std::size_t pending_len = 0;
  uint64_t pending_count = 0;

  // Appends one journal entry of kind Op whose fields, in Op's order, are `f`.
  template <class Op, class... F>
  void log_op(const F&... f) {
    constexpr std::size_t index = index_in<Op, JournalOp>::value;
    static_assert(index < std::variant_size_v<JournalOp>);
    static_assert(std::tuple_size_v<decltype(std::declval<const Op&>().tie())> == sizeof...(F));
    codec::Sizer sz;
    sz.varint(index);
    (codec::put(sz, f), ...);
    std::size_t need = pending_len + sz.size();
    if (pending.size() < need) pending.resize(std::max(need, pending.size() * 2));
    codec::Writer w(pending.data() + pending_len);
    w.varint(index);
    (codec::put(w, f), ...);
    pending_len = need;
    ++pending_count;
  }

  Store() = default;
  Store(const Store&) = delete;
  ~Store();
  void apply(JournalOp& op);
  void load();
  void read_snapshot();
  std::size_t replay(std::span<const uint8_t> j);
  static uint64_t from_le(std::span<const uint8_t> b, std::size_t off, int width);
  void commit();
  void sync();
  void compact();
  std::vector<uint8_t> image_bytes(bool consume);
  void write_snapshot(const std::vector<uint8_t>& bytes) const;
  void start_fold();
  void fold(uint64_t upto_seq, uint64_t upto_bytes,
            const std::function<void(const std::string&)>& hook);
  void wait_fold(std::unique_lock<std::mutex>& lk);
  void put_block(BlockData copy);
  bool keep_block(std::pair<uint64_t, uint64_t> key, const Sum& sum);
  void set_link(uint64_t parent, const std::string& name, std::optional<uint64_t> target);
  void trim_field(uint64_t id, const std::string& field);

  // ---- fields ----
  uint64_t next_version(const FieldRec& f) const;
  void put_field(uint64_t id, const std::string& field, std::vector<uint8_t> value);

  // ---- Lookup's index ----
  template <class F>
  void indexed_change(uint64_t id, const std::string& field, F&& change);

  void index_child(uint64_t id) { name_in_dirs(id, true); }
  void unindex_child(uint64_t id) { name_in_dirs(id, false); }
  void name_in_dirs(uint64_t id, bool add);
  void name_in_dir(uint64_t dir, const std::string& name, uint64_t id, bool add);
  void reindex_dir(uint64_t dir, std::vector<uint64_t> before, std::vector<uint64_t> after);
  const std::vector<uint8_t>* newest(uint64_t id, const std::string& field) const;
  uint64_t field_u64(uint64_t id, const std::string& field, int width) const;
  std::vector<uint64_t> children(uint64_t dir) const;
  void set_children(uint64_t dir, const std::vector<uint64_t>& ids);
  void add_child(uint64_t dir, uint64_t child);
  void remove_child(uint64_t dir, uint64_t child);
  void edit_children(uint64_t dir, std::vector<uint64_t> c, uint64_t child, bool add);
  std::string name_of(uint64_t id) const;
  Inode assemble(uint64_t id) const;
  void store_inode(const Inode& n);
  void delete_inode(uint64_t id);
  void erase_inode(uint64_t id);
  std::optional<std::pair<uint64_t, std::string>> link_to(
      uint64_t id, std::optional<uint64_t> dir = std::nullopt) const;
  struct Child {
    uint64_t id = 0;
    bool link = false;  // found by a link name, not by its own name
  };
  std::optional<Child> find_child(uint64_t dir, const std::string& name) const;
  void ensure_root();

  // ---- requests ----
  WireReply run(const WireRequest& r, bool& changed);
  // One handler per request kind; `changed` is cleared by those that leave
  // the store as it was.
  WireReply answer(const req::Hello& q, bool& changed);
  WireReply answer(const req::Quit& q, bool& changed);
  WireReply answer(const req::SpaceFree& q, bool& changed);
  WireReply answer(const req::MkInode& q, bool& changed);
  WireReply answer(const req::ReadInode& q, bool& changed);
  WireReply answer(const req::ReadDir& q, bool& changed);
  WireReply answer(const req::Lookup& q, bool& changed);
  WireReply answer(const req::WriteBlock& q, bool& changed);
  WireReply answer(const req::ReadBlock& q, bool& changed);
  WireReply answer(const req::PruneBlock& q, bool& changed);
  WireReply answer(const req::InodeFieldVersions& q, bool& changed);
  WireReply answer(const req::UpdateInode& q, bool& changed);
  WireReply answer(const req::PruneInodeVersions& q, bool& changed);
  WireReply answer(const req::HealEntries& q, bool& changed);
  WireReply answer(const req::PruneEntries& q, bool& changed);
  WireReply answer(const req::Unlink& q, bool& changed);
  WireReply answer(const req::DeleteInode& q, bool& changed);
  WireReply answer(const req::Rmdir& q, bool& changed);
  WireReply answer(const req::MoveInode& q, bool& changed);
  WireReply answer(const req::HardLink& q, bool& changed);
  WireReply answer(const req::Sync& q, bool& changed);

  template <class Out>
  void put_field_versions(Out& o, const req::InodeFieldVersions& q) const;
};

}  // namespace testkit::block_store

namespace testkit {

struct TestBlockServer::Impl : block_store::Store {};

}  // namespace testkit

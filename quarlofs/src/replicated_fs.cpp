// The file-system object's operations on the RAID threads' queue, including the
// composite ones, the open handles and the new inode numbers.

#include "quarlofs/replicated_fs.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "quarlofs/logger.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlofs {

namespace {

constexpr const char* kModule = "quarlofs/src/quarlofs";
// Held as a 64-bit value so that products such as `count * kBlock` and `idx * kBlock` are worked
// out in 64 bits, even where the other factor began as a `uint16_t`.
constexpr uint64_t kBlock = BLOCK_SIZE;
// Blocks read per request when a shrink looks for data beyond the new end.
constexpr uint64_t kScanBatch = 1024;

uint64_t now_secs() {
  return vavizeduzi::time_util::unix_now_secs();
}

// If getrandom fails or gives fewer than eight bytes, the value is made from the monotonic clock
// mixed with the process id in the upper half, so two processes starting at the same tick still
// differ.
uint64_t random_u64() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  return v;
}

// For a request whose error reply is reported like any other reply.
struct NoErr {};

// A reply's Ok, taken out of it. An `Err` reply's text fills `failed`; any
// other reply, in its debug form, fills `unexpected`, which is also logged at
// trace when `trace` is set.
template <class Ok, class Err = NoErr>
Ok expect_reply(RaidReply r, std::string_view failed, std::string_view unexpected,
                bool trace = false) {
  // The reply is this function's own copy, so its payload (block data, inode lists) is moved out
  // and not copied.
  if (auto* ok = std::get_if<Ok>(&r)) return std::move(*ok);
  // With `NoErr` this branch is not compiled and `failed` is never looked at, which is why such
  // callers pass an empty string. Both texts are runtime format strings: a caller that puts
  // `name_` in front relies on the name holding no braces.
  if constexpr (!std::is_same_v<Err, NoErr>) {
    if (const auto* e = std::get_if<Err>(&r))
      throw FsError(fmt::format(fmt::runtime(failed), e->error));
  }
  std::string text = fmt::format(fmt::runtime(unexpected), debug_string(r));
  if (trace) FS_LOG_FROM(kModule, "trace", "{}", text);
  throw FsError(text);
}

}  // namespace

// Turns raw bytes into the figure shown to users by dividing by SPACE_DIVISOR, clamped at both
// ends. Converting a double outside the target's range to an integer is undefined in C++, so the
// limits are tested before the cast. The upper literal rounds to 2^64 as a double, hence `>=`.
uint64_t usable_bytes(uint64_t raw) {
  double v = static_cast<double>(raw) / SPACE_DIVISOR;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  if (v <= 0) return 0;
  return static_cast<uint64_t>(v);
}

// Starts `thread_count` RAID threads that share one receiving end, while this object keeps the
// sending end. File system 7 on node 2 is named "FS7@2", and its first thread "FS7@2-r0". With the
// collector enabled the constructor also blocks for 100 ms before starting it.
ReplicatedFs::ReplicatedFs(uint8_t node_index, uint64_t fs_id, std::vector<BlockServerAddr> servers,
                           uint64_t thread_count, ReplicatedFsOptions options)
    : name_(fmt::format("FS{}@{}", fs_id, node_index)),
      node_index_(node_index),
      thread_count_(thread_count),
      id_base_(random_u64()),
      space_(std::make_shared<SpaceCache>()) {
  auto [tx, rx] = vavizeduzi::channel<RaidOp>();
  op_tx_ = std::move(tx);
  auto queue = std::make_shared<RaidOpQueue>();
  queue->rx = std::move(rx);
  for (uint64_t i = 0; i < thread_count_; ++i)
    spawn_raid_thread(fmt::format("{}-r{}", name_, i), node_index, fs_id, i, servers, queue,
                      options.raid);
  // Only the RAID threads keep the queue open: with none, every send fails
  // from the start, not only once this constructor has returned.
  queue.reset();
  if (options.start_space_collector) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The thread is detached, so it gets its own sender and name and a shared hold on the cache,
    // and never touches `this`. Anything added to its arguments must likewise be able to outlive
    // the object.
    std::thread(space_collector, op_tx_, name_, space_, options).detach();
  }
}

uint64_t ReplicatedFs::new_inode_id() {
  // The low 56 bits count up from a random start, so two mounts (or two runs
  // of one) never hand out the same id in practice; the node index stays on top.
  constexpr uint64_t kLow = (uint64_t{1} << 56) - 1;
  while (true) {
    // The atomic increment gives concurrent callers different sequence values without a lock.
    uint64_t seq = inode_seq_.fetch_add(1) + 1;
    uint64_t id = (uint64_t{node_index_} << 56) | ((id_base_ + seq) & kLow);
    // The low part wraps within 56 bits, so on node 0 it can land on the root's id or below. Such
    // a value is dropped and the next turn draws a new sequence number.
    if (id > ROOT_INODE_ID) return id;
  }
}

// The way nearly all operations here reach the RAID threads: it queues the op, waits for the reply
// and keeps `changes_` up to date for `sync_changes`. An op counts as a change when it has a
// `request` member whose type is marked `ordered_v`; this is settled at compile time for each kind
// of op, so a new kind without that mark is treated as a read.
RaidReply ReplicatedFs::request(RaidOpBody op) {
  const bool change = std::visit(
      [](const auto& o) {
        if constexpr (requires { o.request; })
          return ordered_v<std::decay_t<decltype(o.request)>>;
        else
          return false;
      },
      op);
  if (!change) return raid_request(op_tx_, std::move(op));
  // Counted once answered, failed or not (some servers may hold it): a sync
  // begun after that covers it, one begun before may not.
  struct Count {
    std::atomic<uint64_t>& changes;
    ~Count() { changes.fetch_add(1, std::memory_order_acq_rel); }
  } count{changes_};
  return raid_request(op_tx_, std::move(op));
}

std::vector<std::optional<Inode>> ReplicatedFs::read_inodes(std::vector<uint64_t> ids) {
  return expect_reply<rep::ReadInodeOk>(request(raid_op::ReadInode{std::move(ids)}), "",
                                        name_ + ": Error: {}")
      .inodes;
}

// Empty both when the reply lists nothing and when its first entry is itself empty, so callers
// have one test for a missing inode.
std::optional<Inode> ReplicatedFs::read_inode(uint64_t id) {
  auto list = read_inodes({id});
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

std::optional<Inode> ReplicatedFs::lookup(uint64_t parent, const std::string& name) {
  return expect_reply<rep::LookupOk>(request(raid_op::Lookup{parent, name}), "",
                                     name_ + ": Error in lookup: {}")
      .inode;
}

std::vector<PartialInode> ReplicatedFs::read_dir(uint64_t dir) {
  return expect_reply<rep::ReadDirOk>(request(raid_op::ReadDir{dir}), "", name_ + ": Error: {}")
      .entries;
}

// Returns at least `block_count` whole blocks or throws. `read`, `block_prefix` and `zero_from`
// index into the result without checking its length again, so the size test here must stay.
std::vector<uint8_t> ReplicatedFs::read_block(uint64_t inode_id, uint64_t first_block,
                                              uint16_t block_count) {
  auto ok = expect_reply<raid_reply::ReadBlockOk>(
      request(raid_op::ReadBlock{inode_id, first_block, block_count}), "",
      name_ + ": Error Reading Block: {}", true);
  // Short data would be taken for the file's content; it is a failure.
  if (ok.data.size() < uint64_t{block_count} * kBlock)
    throw FsError(fmt::format("{}: Error Reading Block: short read of {} bytes for {} blocks",
                              name_, ok.data.size(), block_count));
  return std::move(ok.data);
}

void ReplicatedFs::write_blocks(std::vector<BlockData> blocks, bool flag) {
  expect_reply<raid_reply::WriteBlockOk, raid_reply::WriteBlockErr>(
      request(raid_op::WriteBlock{std::move(blocks), flag}), name_ + ": Error writing blocks: {}",
      name_ + ": Unexpected response: {}");
}

void ReplicatedFs::update_inode(req::UpdateInode changes) {
  expect_reply<rep::UpdateInodeOk, raid_reply::UpdateInodeErr>(
      request(raid_op::UpdateInode{std::move(changes)}), name_ + ": Error updating inode: {}",
      name_ + ": Unexpected response: {}");
}

void ReplicatedFs::mk_inode(uint64_t id, uint64_t parent, uint8_t type, std::string name,
                            uint16_t permissions, Caller caller) {
  Inode n = Inode::make(id, parent, type, std::move(name), permissions);
  n.owner = caller.uid;
  n.group = caller.gid;
  // The sum is computed last, once owner and group have been filled in, so that it is taken over
  // the inode as it is sent.
  n.sum = n.compute_sum();
  // Its error reply shows in the reply's debug form, text included.
  expect_reply<rep::MkInodeOk>(request(raid_op::MkInode{std::move(n)}), "",
                               name_ + ": Error creating inode: {}");
}

void ReplicatedFs::delete_inode(uint64_t id) {
  expect_reply<rep::DeleteInodeOk, raid_reply::DeleteInodeErr>(
      request(raid_op::DeleteInode{id}), "Failed to delete inode: {}", "Unexpected response: {}");
}

void ReplicatedFs::move_inode(uint64_t id, uint64_t old_parent, std::string old_name,
                              uint64_t new_parent, std::string new_name) {
  expect_reply<rep::MoveInodeOk, raid_reply::MoveInodeErr>(
      request(
          raid_op::MoveInode{id, old_parent, std::move(old_name), new_parent, std::move(new_name)}),
      "Failed to move inode: {}", "Unexpected response: {}");
}

// Asks for a sync and then records how many changes it covers. A failed sync throws before
// `synced_` is touched, so the next `sync_changes` tries again.
void ReplicatedFs::sync_all() {
  // Read before the request goes out: a change counted while the sync is running may have missed
  // it and must not be marked as covered.
  const uint64_t covers = changes_.load(std::memory_order_acquire);
  expect_reply<rep::SyncOk, raid_reply::SyncErr>(request(raid_op::SyncAll{}), "Sync all failed: {}",
                                                 "Unexpected response: {}");
  uint64_t was = synced_.load(std::memory_order_relaxed);
  // Raises `synced_` to `covers` but never lowers it. If a sync covering 12 changes finishes
  // before an older one covering 10, the older finds 12 and leaves it. A failed exchange reloads
  // `was`, so the test is made against the current value.
  while (was < covers && !synced_.compare_exchange_weak(was, covers, std::memory_order_acq_rel)) {
  }
}

// Skips the request when no change has been counted since the last recorded sync, so calling it
// repeatedly on an idle file system costs two atomic loads.
void ReplicatedFs::sync_changes() {
  if (synced_.load(std::memory_order_acquire) != changes_.load(std::memory_order_acquire))
    sync_all();
}

std::vector<uint8_t> ReplicatedFs::read(uint64_t inode_id, uint64_t offset, uint32_t size) {
  auto inode = read_inode(inode_id);
  if (!inode) throw FsError(fmt::format("Inode {} not found", inode_id));
  return read(*inode, offset, size);
}

// Reads with an inode the caller already has, whose `file_size` decides where the data ends. The
// range is cut at that size, widened to whole blocks, read, and trimmed again. An offset at or
// past the end gives an empty result, not an error.
std::vector<uint8_t> ReplicatedFs::read(const Inode& inode, uint64_t offset, uint32_t size) {
  const uint64_t inode_id = inode.inode_id;
  if (inode.inode_type != INODE_TYPE_FILE && inode.inode_type != INODE_TYPE_SYMLINK)
    throw FsError("Not a regular file or symlink");
  if (offset >= inode.file_size || size == 0) return {};
  uint64_t n = std::min<uint64_t>(inode.file_size - offset, size);
  uint64_t first = offset / kBlock;
  // Rounds the end up to a block boundary. With 4096-byte blocks, 4000 bytes at offset 5000 of a
  // larger file end at 9000: `first` is 1, the end rounds up to block 3, so `count` is 2 and
  // `skip` becomes 904.
  uint64_t count = (offset + n + kBlock - 1) / kBlock - first;
  if (count == 0) return {};
  // The request carries the count in 16 bits; without this test a larger count would be cut down
  // silently by the cast.
  if (count > std::numeric_limits<uint16_t>::max())
    throw FsError(fmt::format("read of {} bytes spans too many blocks", n));
  std::vector<uint8_t> data = read_block(inode_id, first, static_cast<uint16_t>(count));
  uint64_t skip = offset % kBlock;
  // read_block guarantees whole blocks, so the range is always there.
  return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(skip),
                              data.begin() + static_cast<std::ptrdiff_t>(skip + n));
}

// Fetches inode and data together: both requests are queued before either reply is awaited, so the
// read need not wait for the inode first. The price is that the block range is chosen before type
// and size are known, and both are checked afterwards. Returns nothing if the inode does not
// exist; a directory comes back with empty data.
std::optional<std::pair<Inode, std::vector<uint8_t>>> ReplicatedFs::read_with_inode(
    uint64_t inode_id, uint64_t offset, uint32_t size) {
  const uint64_t first = offset / kBlock;
  const uint64_t count = size == 0 ? 0 : (offset + size + kBlock - 1) / kBlock - first;
  // Here `count` comes from the size asked for, not the file's size, so a huge request on a small
  // file also lands here. `read` cuts the range at the end of the file before counting: 1 GiB
  // asked of a 10000-byte file is then 3 blocks of 4096 bytes.
  if (count == 0 || count > std::numeric_limits<uint16_t>::max()) {
    auto inode = read_inode(inode_id);
    if (!inode) return std::nullopt;
    bool data = inode->inode_type == INODE_TYPE_FILE || inode->inode_type == INODE_TYPE_SYMLINK;
    auto bytes = data ? read(*inode, offset, size) : std::vector<uint8_t>{};
    return std::pair{std::move(*inode), std::move(bytes)};
  }
  auto [inode_tx, inode_rx] = vavizeduzi::channel<RaidReply>();
  auto [block_tx, block_rx] = vavizeduzi::channel<RaidReply>();
  // Sent straight to the queue because `request` waits for its reply, which would put the two
  // reads one after the other. Neither is a change, so `changes_` has nothing to count.
  if (!op_tx_.send(RaidOp{raid_op::ReadInode{{{inode_id}}}, std::move(inode_tx)}) ||
      !op_tx_.send(RaidOp{raid_op::ReadBlock{inode_id, first, static_cast<uint16_t>(count)},
                          std::move(block_tx)}))
    throw FsError::send_closed();
  std::optional<RaidReply> inode_reply = inode_rx.recv();
  if (!inode_reply) throw FsError::recv_closed();
  auto inodes =
      expect_reply<rep::ReadInodeOk>(std::move(*inode_reply), "", name_ + ": Error: {}").inodes;
  // Returns without waiting for the block reply, which has no meaning without an inode.
  if (inodes.empty() || !inodes.front()) return std::nullopt;
  Inode inode = std::move(*inodes.front());
  std::optional<RaidReply> block_reply = block_rx.recv();
  if (!block_reply) throw FsError::recv_closed();
  // The block reply is not examined for other types, nor for an offset past the end, so an error
  // reading blocks there does not fail the call.
  if (inode.inode_type != INODE_TYPE_FILE && inode.inode_type != INODE_TYPE_SYMLINK)
    return std::pair{std::move(inode), std::vector<uint8_t>{}};
  if (offset >= inode.file_size) return std::pair{std::move(inode), std::vector<uint8_t>{}};
  auto blocks = expect_reply<raid_reply::ReadBlockOk>(std::move(*block_reply), "",
                                                      name_ + ": Error Reading Block: {}");
  if (blocks.data.size() < count * kBlock)
    throw FsError(fmt::format("{}: Error Reading Block: short read of {} bytes for {} blocks",
                              name_, blocks.data.size(), count));
  // Only now is the range cut at the end of the file. The blocks read may reach past it, and those
  // bytes must not be returned.
  const uint64_t n = std::min<uint64_t>(inode.file_size - offset, size);
  const auto from = blocks.data.begin() + static_cast<std::ptrdiff_t>(offset % kBlock);
  std::vector<uint8_t> bytes(from, from + static_cast<std::ptrdiff_t>(n));
  return std::pair{std::move(inode), std::move(bytes)};
}

// Builds a block ready to be written. The sum is taken over the whole block, padding included, so
// the bytes must be final before this is called.
BlockData ReplicatedFs::make_block(uint64_t inode_id, uint64_t index, const BlockBytes& bytes,
                                   uint64_t now) {
  BlockData b;
  b.inode_id = inode_id;
  b.block_id = index;
  b.sum = block_sum(bytes);
  b.copy = 0;
  b.data = bytes;
  b.mtime = now;
  return b;
}

// Gives a block holding the first `keep` bytes of the stored one and zeros after them. This is how
// stale bytes beyond a file's end are wiped. `keep` may exceed a block and is then capped; zero
// skips the read. `what` names the operation in the error text.
BlockBytes ReplicatedFs::block_prefix(uint64_t inode_id, uint64_t index, uint64_t keep,
                                      const char* what) {
  BlockBytes buf{};
  if (keep == 0) return buf;
  std::vector<uint8_t> old;
  try {
    old = read_block(inode_id, index, 1);
  } catch (const FsError& e) {
    throw FsError(fmt::format("failed to read existing block for {} (inode={}, block={}): {}", what,
                              inode_id, index, e.message()));
  }
  std::memcpy(buf.data(), old.data(), std::min<uint64_t>(keep, kBlock));
  return buf;
}

void ReplicatedFs::write(uint64_t inode_id, uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  auto inode = read_inode(inode_id);
  if (!inode) throw FsError(fmt::format("Inode {} not found", inode_id));
  write(*inode, offset, data);
}

// Writes through an inode the caller already has. Its `file_size` must be current: it decides
// which stored bytes are kept, which are zeroed and whether the file grows. The order is blocks,
// then inode, then sync, so a new size is not sent until the data under it has been written.
void ReplicatedFs::write(const Inode& inode, uint64_t offset, std::span<const uint8_t> data,
                         const std::function<void()>& copied) {
  if (data.empty()) return;
  const uint64_t inode_id = inode.inode_id;
  uint64_t old_size = inode.file_size;
  uint64_t end = offset + data.size();
  uint64_t now = now_secs();
  std::vector<BlockData> blocks;
  // Writing beyond the end: the old last block's tail must read as zeros
  // even if an earlier shrink left bytes there (blocks between are holes).
  uint64_t first = offset / kBlock;
  // With 4096-byte blocks, a write at 10000 to a 5000-byte file starts in block 2, so block 1 is
  // rewritten with its first 904 bytes and zeros after them. When the old end lies in the first
  // block written, the loop below does this instead.
  if (offset > old_size && old_size % kBlock != 0 && old_size / kBlock < first) {
    uint64_t idx = old_size / kBlock;
    blocks.push_back(make_block(
        inode_id, idx, block_prefix(inode_id, idx, old_size % kBlock, "partial write"), now));
  }
  // Room for the blocks of the loop below on top of the one above: 4000 bytes at offset 5000 need
  // (9000 - 4096 + 4095) / 4096 = 2.
  blocks.reserve(blocks.size() + (end - first * kBlock + kBlock - 1) / kBlock);
  for (uint64_t idx = first; idx * kBlock < end; ++idx) {
    uint64_t bstart = idx * kBlock;
    uint64_t from = std::max(offset, bstart);
    uint64_t to = std::min(end, bstart + kBlock);
    // Built in place: a write of whole blocks is one copy of the data.
    BlockData b;
    b.inode_id = inode_id;
    b.block_id = idx;
    b.copy = 0;
    b.mtime = now;
    // The buffer starts without defined contents, so each path must fill all of it before the sum
    // is taken: a whole block by the memcpy alone, a partial one by the prefix or the zero fill
    // first.
    BlockBytes& buf = b.data.emplace_for_overwrite();
    bool whole = from == bstart && to == bstart + kBlock;
    if (!whole && bstart < old_size) {
      // Only the bytes below the old end are data; the rest stays zero.
      buf = block_prefix(inode_id, idx, old_size - bstart, "partial write");
    } else if (!whole) {
      buf.fill(0);
    }
    // Must follow the prefix, so that the new bytes replace the old ones where they overlap.
    std::memcpy(buf.data() + (from - bstart), data.data() + (from - offset), to - from);
    b.sum = block_sum(buf);
    blocks.push_back(std::move(b));
  }
  // From here on `data` is no longer read, so the caller may reuse its buffer while the slower
  // requests run. The callback is not made for empty data, nor if reading an old block threw.
  if (copied) copied();
  write_blocks(std::move(blocks), false);
  // Times are whole seconds: a second write within the same second would
  // store the same time again as one more version.
  req::UpdateInode ch;
  ch.inode_id = inode_id;
  if (inode.mtime != now) ch.mtime = now;
  // A write inside the file leaves the size out of the update, so it cannot shrink the file.
  if (end > old_size) ch.file_size = end;
  if (ch.mtime || ch.file_size) update_inode(std::move(ch));
  sync_all();
}

// `from` is a block index, while `old_size` is in bytes. With 4096-byte blocks, clearing from
// block 0 of a 10000000-byte file covers 2442 blocks, in batches of 1024, 1024 and 394. If `from`
// is already at the end, nothing is read or written.
void ReplicatedFs::zero_from(uint64_t inode_id, uint64_t from, uint64_t old_size, uint64_t now) {
  // Blocks from `from` up to the old end that hold data are cleared, so that
  // a later growth shows zeros there and not the data that was cut off. Holes
  // read as zeros and are left alone, so a sparse file shrinks cheaply.
  uint64_t end = (old_size + kBlock - 1) / kBlock;
  BlockBytes zeros{};
  for (uint64_t start = from; start < end; start += kScanBatch) {
    uint64_t count = std::min(kScanBatch, end - start);
    // Blocks that do not read (copies of data too few servers hold to
    // settle) are cleared all the same: what is cut off is never read again.
    std::optional<std::vector<uint8_t>> data;
    try {
      data = read_block(inode_id, start, static_cast<uint16_t>(count));
    } catch (const FsError&) {
    }
    std::vector<BlockData> batch;
    for (uint64_t k = 0; k < count; ++k) {
      // A null pointer stands for a batch that could not be read; all its blocks are then written
      // as zeros.
      const uint8_t* b = data ? data->data() + k * kBlock : nullptr;
      if (!b || std::any_of(b, b + kBlock, [](uint8_t c) { return c != 0; }))
        batch.push_back(make_block(inode_id, start + k, zeros, now));
    }
    if (!batch.empty()) write_blocks(std::move(batch), false);
  }
}

// Changes the size of a regular file in either direction, making sure that bytes outside the kept
// range read as zeros if the file grows later. Blocks are put in order before the inode gets its
// new size; an unchanged size does nothing, not even to the modification time.
void ReplicatedFs::truncate(uint64_t inode_id, uint64_t new_size) {
  auto inode = read_inode(inode_id);
  if (!inode) throw FsError(fmt::format("Inode {} not found", inode_id));
  if (inode->inode_type != INODE_TYPE_FILE) throw FsError("Not a regular file");
  uint64_t old_size = inode->file_size;
  if (old_size == new_size) return;
  uint64_t now = now_secs();
  if (new_size > old_size) {
    // Only the old last block can hold bytes past the old end; the rest are holes.
    if (old_size % kBlock != 0) {
      uint64_t idx = old_size / kBlock;
      write_blocks({make_block(inode_id, idx,
                               block_prefix(inode_id, idx, old_size % kBlock, "truncate"), now)},
                   false);
    }
  } else {
    // Shrinking 10000 bytes to 5000 with 4096-byte blocks keeps 904 bytes of block 1 and zeros its
    // tail, then moves `next` to 2, and `zero_from` clears block 2. A new size on a block boundary
    // has no partial block, so `next` itself is the first to clear.
    uint64_t next = new_size / kBlock;
    if (new_size % kBlock != 0) {
      write_blocks({make_block(inode_id, next,
                               block_prefix(inode_id, next, new_size % kBlock, "truncate"), now)},
                   false);
      ++next;
    }
    zero_from(inode_id, next, old_size, now);
  }
  req::UpdateInode ch;
  ch.inode_id = inode_id;
  ch.file_size = new_size;
  ch.mtime = now;
  update_inode(std::move(ch));
  sync_all();
}

void ReplicatedFs::adjust_nlink(uint64_t inode_id, int32_t change) {
  auto inode = read_inode(inode_id);
  if (!inode) throw FsError("Inode not found");
  // Worked out in signed 64 bits and then clamped, so taking one from a count of 0 stays at 0 and
  // does not wrap to the largest value.
  int64_t n = static_cast<int64_t>(inode->nlink) + change;
  req::UpdateInode ch;
  ch.inode_id = inode_id;
  ch.nlink = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
  update_inode(std::move(ch));
}

// Replaces an existing destination as POSIX asks: a directory only by a directory, and only if
// `rmdir` finds it empty; a file only by something that is not a directory. The type tests come
// before anything is removed, so a refused rename leaves both names in place.
void ReplicatedFs::rename(uint64_t old_parent, const std::string& old_name, uint64_t new_parent,
                          const std::string& new_name) {
  auto src = lookup(old_parent, old_name);
  if (!src) throw FsPosixError(ENOENT, "Source inode not found");
  auto dst = lookup(new_parent, new_name);
  // Both names already lead to the same inode, through hard links or because they are equal. POSIX
  // has rename do nothing then; going on would unlink the very name being moved to.
  if (dst && dst->inode_id == src->inode_id) return;
  bool src_dir = src->inode_type == INODE_TYPE_DIRECTORY;
  if (dst) {
    bool dst_dir = dst->inode_type == INODE_TYPE_DIRECTORY;
    if (dst_dir && !src_dir)
      throw FsPosixError(EISDIR, fmt::format("Cannot overwrite directory '{}'", new_name));
    if (!dst_dir && src_dir)
      throw FsPosixError(ENOTDIR, fmt::format("Cannot overwrite '{}' with a directory", new_name));
    if (dst_dir) {
      rmdir(new_parent, new_name);
      adjust_nlink(new_parent, -1);
    } else {
      unlink(new_parent, new_name);
    }
  }
  move_inode(src->inode_id, old_parent, old_name, new_parent, new_name);
}

void ReplicatedFs::unlink(uint64_t parent, const std::string& name) {
  auto n = lookup(parent, name);
  if (!n) throw FsPosixError(ENOENT, "File not found");
  if (n->inode_type == INODE_TYPE_DIRECTORY)
    throw FsPosixError(EISDIR, "Not a regular file - use rmdir for directories");
  // Read once, so that the request and the mark below agree on whether cleanup waits for the last
  // close.
  bool defer = is_open(n->inode_id);
  expect_reply<rep::UnlinkOk, raid_reply::UnlinkErr>(request(raid_op::Unlink{parent, name, defer}),
                                                     "Failed to unlink: {}",
                                                     "Unexpected response: {}");
  if (defer) {
    mark_deferred(n->inode_id);
    FS_LOG_FROM(kModule, "debug", "{}: deferred cleanup for open unlinked inode={}", name_,
                n->inode_id);
  }
}

void ReplicatedFs::rmdir(uint64_t parent, const std::string& name) {
  auto n = lookup(parent, name);
  if (!n) throw FsPosixError(ENOENT, "Directory not found");
  if (n->inode_type != INODE_TYPE_DIRECTORY)
    throw FsPosixError(ENOTDIR, "Not a directory - use unlink for files");
  // The listing may contain the directory's own "." and ".." entries, which do not make it
  // non-empty.
  for (const PartialInode& e : read_dir(n->inode_id))
    if (e.name != "." && e.name != "..") throw FsPosixError(ENOTEMPTY, "Directory not empty");
  expect_reply<rep::RmdirOk, raid_reply::RmdirErr>(request(raid_op::Rmdir{parent, name}),
                                                   "Failed to remove directory: {}",
                                                   "Unexpected response: {}");
}

void ReplicatedFs::hard_link(uint64_t target, uint64_t parent, const std::string& name) {
  auto p = read_inode(parent);
  if (!p) throw FsPosixError(ENOENT, "Parent directory not found");
  if (p->inode_type != INODE_TYPE_DIRECTORY)
    throw FsPosixError(ENOTDIR, "Parent is not a directory");
  auto t = read_inode(target);
  if (!t) throw FsPosixError(ENOENT, "Target inode not found");
  if (t->inode_type != INODE_TYPE_FILE)
    throw FsPosixError(EPERM, "Can only hard link regular files");
  if (lookup(parent, name))
    throw FsPosixError(EEXIST, fmt::format("File '{}' already exists", name));
  // The fallback text has no placeholder, so an unexpected reply is reported without its debug
  // form.
  expect_reply<rep::HardLinkOk, raid_reply::HardLinkErr>(
      request(raid_op::HardLink{target, parent, name}), "Hard link failed: {}",
      "Unexpected response from RAID");
}

// Each call needs a matching `open_release`. A first open creates the entry at zero and raises it
// to 1.
void ReplicatedFs::open_inc(uint64_t id) {
  std::lock_guard lk(open_mu_);
  ++open_counts_[id];
}

// True when no handle is left, including for an id that was never counted. The entry is erased at
// the last release and not kept at zero, so the map holds open inodes only.
bool ReplicatedFs::open_release(uint64_t id) {
  std::lock_guard lk(open_mu_);
  auto it = open_counts_.find(id);
  if (it == open_counts_.end()) return true;
  if (it->second > 1) {
    --it->second;
    return false;
  }
  open_counts_.erase(it);
  return true;
}

bool ReplicatedFs::is_open(uint64_t id) {
  std::lock_guard lk(open_mu_);
  auto it = open_counts_.find(id);
  return it != open_counts_.end() && it->second != 0;
}

void ReplicatedFs::mark_deferred(uint64_t id) {
  std::lock_guard lk(deferred_mu_);
  deferred_unlinks_.insert(id);
}

// Tests and clears the mark in one step under the lock, so of several callers only one gets true
// and does the deferred cleanup.
bool ReplicatedFs::take_deferred(uint64_t id) {
  std::lock_guard lk(deferred_mu_);
  return deferred_unlinks_.erase(id) > 0;
}

void ReplicatedFs::store_space(uint64_t raw_free, uint64_t raw_total) {
  std::lock_guard lk(space_->mu);
  space_->updated_at = std::chrono::steady_clock::now();
  space_->usable_free = usable_bytes(raw_free);
  space_->usable_total = usable_bytes(raw_total);
  space_->valid = true;
}

// Answers from the cache alone, without asking the RAID threads. It throws both before the first
// figures arrive and once they are older than SPACE_MAX_AGE, so callers never get figures past
// that age. The age uses the steady clock, so setting the system time does not affect it.
SpaceFigures ReplicatedFs::statfs() {
  std::lock_guard lk(space_->mu);
  if (!space_->valid) throw FsError(fmt::format("{}: no valid space cache yet", name_));
  if (std::chrono::steady_clock::now() - space_->updated_at > SPACE_MAX_AGE)
    throw FsError(fmt::format("{}: stale space cache", name_));
  return {space_->usable_free, space_->usable_total};
}

// Refreshes the cache for `statfs` in an endless loop. A failed round leaves the old figures and
// their time untouched, so they grow old and `statfs` starts to refuse them if failures go on.
void space_collector(vavizeduzi::Sender<RaidOp> op_tx, std::string name,
                     std::shared_ptr<SpaceCache> cache, ReplicatedFsOptions options) {
  FS_LOG_FROM(kModule, "info", "{}: FS-level space collector started", name);
  while (true) {
    // A new reply channel for each round: an answer that comes after the timeout goes to the
    // abandoned one and cannot be taken for the next round's reply.
    auto [tx, rx] = vavizeduzi::channel<RaidReply>();
    if (!op_tx.send(RaidOp{raid_op::SpaceFree{}, std::move(tx)})) {
      FS_LOG_FROM(kModule, "warn", "{}: failed to request space info: {}", name,
                  vavizeduzi::kSendClosedText);
      std::this_thread::sleep_for(options.space_retry);
      continue;
    }
    auto got = rx.recv_timeout(options.space_wait);
    if (!got.ok()) {
      FS_LOG_FROM(kModule, "warn", "{}: timeout getting space info: {}", name,
                  got.status == vavizeduzi::RecvStatus::Timeout
                      ? "timed out waiting on channel"
                      : "channel is empty and sending half is closed");
    } else if (auto* ok = std::get_if<rep::SpaceFreeOk>(&*got.value)) {
      // The lock ends with this branch, before the sleep below, so `statfs` is held up only for
      // these few assignments.
      std::lock_guard lk(cache->mu);
      cache->updated_at = std::chrono::steady_clock::now();
      cache->usable_free = usable_bytes(ok->free_bytes);
      cache->usable_total = usable_bytes(ok->total_bytes);
      cache->valid = true;
    } else {
      FS_LOG_FROM(kModule, "warn", "{}: unexpected space response: {}", name,
                  debug_string(*got.value));
    }
    std::this_thread::sleep_for(options.space_period);
  }
}

}  // namespace quarlofs

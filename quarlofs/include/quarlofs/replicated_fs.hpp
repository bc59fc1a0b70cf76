#pragma once
// The file-system object: every operation becomes one request on the RAID
// threads' queue and waits for its one reply; the composite operations (file
// read and write, truncation, rename, unlink, rmdir, hard links) are built
// here from those requests. Also keeps the open handles per inode and the
// free-space figures that the collector thread refreshes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/fs_error.hpp"
#include "quarlofs/inode.hpp"
#include "quarlofs/raid_op.hpp"
#include "quarlofs/raid_thread.hpp"

namespace quarlofs {

// A failure that has a POSIX meaning of its own (the front end answers it
// with `err` instead of EIO).
class FsPosixError : public FsError {
 public:
  FsPosixError(int err, std::string message) : FsError(std::move(message)), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

struct SpaceCache {
  std::mutex mu;
  std::chrono::steady_clock::time_point updated_at = std::chrono::steady_clock::now();
  uint64_t usable_free = 0;
  uint64_t usable_total = 0;
  bool valid = false;
};

inline constexpr double SPACE_DIVISOR = 2.25;
inline constexpr std::chrono::seconds SPACE_MAX_AGE{90};

struct SpaceFigures {
  uint64_t usable_free = 0;
  uint64_t usable_total = 0;
};

// Raw bytes over the servers to usable bytes (clamped to the u64 range).
uint64_t usable_bytes(uint64_t raw);

struct ReplicatedFsOptions {
  RaidThreadOptions raid;
  std::chrono::milliseconds space_wait{5000};
  std::chrono::milliseconds space_period{30000};
  std::chrono::milliseconds space_retry{5000};
  bool start_space_collector = true;
};

// Who asks: new objects belong to the caller.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class ReplicatedFs {
 public:
  ReplicatedFs(uint8_t node_index, uint64_t fs_id, std::vector<BlockServerAddr> servers,
               uint64_t thread_count, ReplicatedFsOptions options = {});
  ReplicatedFs(const ReplicatedFs&) = delete;
  ReplicatedFs& operator=(const ReplicatedFs&) = delete;

  const std::string& name() const { return name_; }

  // Unique across mounts and restarts (a random base per process), never 0 or 1.
  uint64_t new_inode_id();

  std::vector<std::optional<Inode>> read_inodes(std::vector<uint64_t> ids);
  // The one inode, or nothing when it does not exist.
  std::optional<Inode> read_inode(uint64_t id);
  std::optional<Inode> lookup(uint64_t parent, const std::string& name);
  std::vector<PartialInode> read_dir(uint64_t dir);
  // Exactly block_count * 4096 bytes, or FsError.
  std::vector<uint8_t> read_block(uint64_t inode_id, uint64_t first_block, uint16_t block_count);
  void write_blocks(std::vector<BlockData> blocks, bool flag);
  void update_inode(req::UpdateInode changes);
  void mk_inode(uint64_t id, uint64_t parent, uint8_t type, std::string name, uint16_t permissions,
                Caller caller = {});
  void delete_inode(uint64_t id);
  void move_inode(uint64_t id, uint64_t old_parent, std::string old_name, uint64_t new_parent,
                  std::string new_name);
  void sync_all();
  // sync_all when this object made a change (answered, successfully or not)
  // that no sync it began since covers: a close of a file only read syncs
  // nothing.
  void sync_changes();

  std::vector<uint8_t> read(uint64_t inode_id, uint64_t offset, uint32_t size);
  void write(uint64_t inode_id, uint64_t offset, std::span<const uint8_t> data);
  // The inode and the bytes of a regular file or symbolic link from `offset`
  // (at most `size`, none at or past its end), the blocks asked for on
  // another RAID thread at the same time as the inode: one round, not two.
  // Nothing when the inode does not exist; the type is the caller's to check
  // (no bytes for other types).
  std::optional<std::pair<Inode, std::vector<uint8_t>>> read_with_inode(uint64_t inode_id,
                                                                        uint64_t offset,
                                                                        uint32_t size);
  // The same on an inode the caller has just read, without reading it again.
  std::vector<uint8_t> read(const Inode& inode, uint64_t offset, uint32_t size);
  // `copied`, if given, is called once `data` is copied and will not be read
  // again, before the servers are waited for.
  void write(const Inode& inode, uint64_t offset, std::span<const uint8_t> data,
             const std::function<void()>& copied = {});
  void truncate(uint64_t inode_id, uint64_t new_size);
  void adjust_nlink(uint64_t inode_id, int32_t change);
  void rename(uint64_t old_parent, const std::string& old_name, uint64_t new_parent,
              const std::string& new_name);
  void unlink(uint64_t parent, const std::string& name);
  void rmdir(uint64_t parent, const std::string& name);
  void hard_link(uint64_t target, uint64_t parent, const std::string& name);

  void open_inc(uint64_t id);
  bool open_release(uint64_t id);
  bool is_open(uint64_t id);
  void mark_deferred(uint64_t id);
  bool take_deferred(uint64_t id);

  SpaceFigures statfs();
  // Stores figures as the collector does (also used by tests).
  void store_space(uint64_t raw_free, uint64_t raw_total);
  std::shared_ptr<SpaceCache> space_cache() const { return space_; }

 private:
  RaidReply request(RaidOpBody op);
  BlockData make_block(uint64_t inode_id, uint64_t index, const BlockBytes& bytes, uint64_t now);
  // The block's bytes with everything from `keep` on zeroed (reads it first).
  BlockBytes block_prefix(uint64_t inode_id, uint64_t index, uint64_t keep, const char* what);
  void zero_from(uint64_t inode_id, uint64_t from, uint64_t old_size, uint64_t now);

  std::string name_;
  uint8_t node_index_;
  uint64_t thread_count_;
  vavizeduzi::Sender<RaidOp> op_tx_;
  std::atomic<uint64_t> inode_seq_{0};
  // Changes answered so far, and how many of them the latest finished sync
  // covers (those answered before it began).
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint64_t> synced_{0};
  uint64_t id_base_ = 0;
  std::shared_ptr<SpaceCache> space_;
  std::mutex open_mu_;
  std::map<uint64_t, uint64_t> open_counts_;
  std::mutex deferred_mu_;
  std::set<uint64_t> deferred_unlinks_;
};

// The collector loop: asks for the space figures, stores them, pauses; never
// returns while the queue takes requests.
void space_collector(vavizeduzi::Sender<RaidOp> op_tx, std::string name,
                     std::shared_ptr<SpaceCache> cache, ReplicatedFsOptions options);

}  // namespace quarlofs

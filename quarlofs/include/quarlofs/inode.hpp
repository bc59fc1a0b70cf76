#pragma once
// The records a block server stores per file-system object: the inode, its
// 4096-byte blocks, the per-field version state and directory-listing entries.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarlofs/fields.hpp"

namespace quarlofs {

inline constexpr std::size_t BLOCK_SIZE = 4096;
inline constexpr uint8_t INODE_TYPE_DIRECTORY = 0;
inline constexpr uint8_t INODE_TYPE_FILE = 1;
inline constexpr uint8_t INODE_TYPE_SYMLINK = 2;
inline constexpr uint64_t ROOT_INODE_ID = 1;

using Sum = std::array<uint8_t, 32>;
using BlockBytes = std::array<uint8_t, BLOCK_SIZE>;

// Storage of a boxed value. Block buffers come from a per-thread cache of
// recycled buffers, so moving blocks through a connection costs neither a
// fresh allocation (and the page faults behind it) nor zero-filling.
namespace box_storage {
void* take_block_buffer();                 // uninitialised
void give_block_buffer(void* p) noexcept;  // from any thread
// Frees the buffers the shared pool keeps (not the threads' own caches), for
// a quiet moment.
void release_pooled_block_buffers() noexcept;
// Frees the calling thread's own cached buffers.
void release_thread_block_buffers() noexcept;

template <class T>
struct Deleter {
  void operator()(T* p) const noexcept {
    if constexpr (std::is_same_v<T, BlockBytes>) {
      give_block_buffer(p);
    } else {
      delete p;
    }
  }
};

// A T whose bytes are left as they are (for trivial types) or value-initialised.
template <class T>
T* make(bool zero) {
  if constexpr (std::is_same_v<T, BlockBytes>) {
    auto* p = ::new (take_block_buffer()) T;
    if (zero) p->fill(0);
    return p;
  } else {
    return zero ? new T() : new T;
  }
}
}  // namespace box_storage

// An optional value kept on the heap, copied deeply. Block data lives here so
// that a list of records without data costs little memory.
template <class T>
class Boxed {
 public:
  using value_type = T;
  Boxed() = default;
  Boxed(const T& v) : p_(copy_of(&v)) {}  // NOLINT: implicit like optional
  Boxed(const Boxed& o) : p_(o.p_ ? copy_of(o.p_.get()) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_.reset(o.p_ ? copy_of(o.p_.get()) : nullptr);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  // A value-initialised (for blocks: zero-filled) value.
  T& emplace() {
    p_.reset(box_storage::make<T>(true));
    return *p_;
  }
  // For a caller that overwrites every byte next: trivial types are left
  // uninitialised.
  T& emplace_for_overwrite() {
    p_.reset(box_storage::make<T>(false));
    return *p_;
  }
  void reset() { p_.reset(); }
  bool operator==(const Boxed& o) const {
    if (has_value() != o.has_value()) return false;
    return !has_value() || *p_ == *o.p_;
  }

 private:
  static T* copy_of(const T* v) {
    if constexpr (std::is_same_v<T, BlockBytes>) {
      T* p = box_storage::make<T>(false);
      *p = *v;
      return p;
    } else {
      return new T(*v);
    }
  }
  std::unique_ptr<T, box_storage::Deleter<T>> p_;
};

struct Inode {
  static constexpr std::string_view kName = "Inode";
  uint64_t inode_id = 0;
  uint8_t inode_type = 0;
  uint64_t parent_inode_id = 0;
  std::string name;
  uint16_t permissions = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t file_size = 0;
  uint64_t atime = 0;
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint64_t name_mtime = 0;
  uint64_t perms_mtime = 0;
  uint64_t owner_mtime = 0;
  uint64_t parent_mtime = 0;
  uint64_t entries_mtime = 0;
  std::vector<uint64_t> entries;
  Sum sum{};
  uint32_t rdev = 0;
  uint32_t nlink = 0;
  uint64_t rdev_mtime = 0;
  uint64_t nlink_mtime = 0;
  QFS_NAMED(inode_id, inode_type, parent_inode_id, name, permissions, owner, group, file_size,
            atime, mtime, ctime, name_mtime, perms_mtime, owner_mtime, parent_mtime, entries_mtime,
            entries, sum, rdev, nlink, rdev_mtime, nlink_mtime)
  bool operator==(const Inode&) const = default;

  // A new object as the file-system API creates it: every time is now, the
  // link count 2 for a directory and 1 otherwise, the sum computed.
  static Inode make(uint64_t inode_id, uint64_t parent_inode_id, uint8_t inode_type,
                    std::string name, uint16_t permissions);
  // The same with a given time, for callers that already read the clock.
  static Inode make_at(uint64_t now, uint64_t inode_id, uint64_t parent_inode_id,
                       uint8_t inode_type, std::string name, uint16_t permissions);

  // SHA-256 over the decimal forms of inode_id, inode_type, parent_inode_id,
  // then name, then permissions, owner, group, file_size and nlink.
  Sum compute_sum() const;
};

struct PartialInode {
  static constexpr std::string_view kName = "PartialInode";
  uint64_t inode_id = 0;
  std::string name;
  uint8_t inode_type = 0;
  QFS_NAMED(inode_id, name, inode_type)
  bool operator==(const PartialInode&) const = default;
};

struct BlockData {
  static constexpr std::string_view kName = "BlockData";
  uint64_t inode_id = 0;
  uint64_t block_id = 0;
  Sum sum{};
  std::optional<uint8_t> copy;
  Boxed<BlockBytes> data;
  uint64_t mtime = 0;
  QFS_NAMED(inode_id, block_id, sum, copy, data, mtime)
  bool operator==(const BlockData&) const = default;
};

struct InodeFieldState {
  static constexpr std::string_view kName = "InodeFieldState";
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> versions;
  std::optional<uint64_t> latest_version;
  uint64_t stored_version_count = 0;
  std::optional<uint64_t> mtime;
  QFS_NAMED(versions, latest_version, stored_version_count, mtime)
  bool operator==(const InodeFieldState&) const = default;
};

using FieldStateMap = std::map<std::string, InodeFieldState>;

// SHA-256 of one block: its bytes, zero-padded to 4096 when shorter (longer
// input is cut at 4096).
Sum block_sum(std::span<const uint8_t> bytes);

}  // namespace quarlofs

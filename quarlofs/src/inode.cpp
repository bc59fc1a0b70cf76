// New inodes with their type's link count and one time, the inode's checksum, and
// a block's checksum over the whole padded block.

#include "quarlofs/inode.hpp"

#include "vavizeduzi/clock.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace quarlofs {

// Stamps the current time in whole seconds and leaves the rest to make_at, which callers can use
// directly when they need a known time.
Inode Inode::make(uint64_t inode_id, uint64_t parent_inode_id, uint8_t inode_type, std::string name,
                  uint16_t permissions) {
  return make_at(vavizeduzi::time_util::unix_now_secs(), inode_id, parent_inode_id, inode_type,
                 std::move(name), permissions);
}

Inode Inode::make_at(uint64_t now, uint64_t inode_id, uint64_t parent_inode_id, uint8_t inode_type,
                     std::string name, uint16_t permissions) {
  Inode n;
  n.inode_id = inode_id;
  n.parent_inode_id = parent_inode_id;
  n.inode_type = inode_type;
  n.name = std::move(name);
  n.permissions = permissions;
  // A directory starts at 2, for its entry in the parent and its own ".".
  n.nlink = inode_type == INODE_TYPE_DIRECTORY ? 2 : 1;
  n.atime = n.mtime = n.ctime = now;
  n.name_mtime = n.perms_mtime = n.owner_mtime = n.parent_mtime = now;
  n.entries_mtime = n.rdev_mtime = n.nlink_mtime = now;
  // Must come last: the sum covers the name, permissions and link count set above.
  n.sum = n.compute_sum();
  return n;
}

// Hashes the fields as decimal text in this fixed order. Times, entries and rdev are left out, so
// changing only those keeps the sum valid.
Sum Inode::compute_sum() const {
  std::string text;
  text += std::to_string(inode_id);
  text += std::to_string(inode_type);
  text += std::to_string(parent_inode_id);
  text += name;
  text += std::to_string(permissions);
  text += std::to_string(owner);
  text += std::to_string(group);
  text += std::to_string(file_size);
  text += std::to_string(nlink);
  Sum s;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), s.data());
  return s;
}

// Short input is padded with zeros and input beyond BLOCK_SIZE is ignored, so a block hashes the
// same with or without its trailing zeros.
Sum block_sum(std::span<const uint8_t> bytes) {
  BlockBytes block{};
  std::size_t n = std::min(bytes.size(), BLOCK_SIZE);
  if (n) std::copy_n(bytes.data(), n, block.data());
  Sum s;
  SHA256(block.data(), block.size(), s.data());
  return s;
}

}  // namespace quarlofs

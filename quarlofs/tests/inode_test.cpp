// New inodes, the inode checksum's fields and a block's checksum.

#include "quarlofs/inode.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

using namespace quarlofs;

namespace {
Sum sha(std::string_view s) {
  Sum out;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}
}  // namespace

TEST(Inode, NewObjectsHaveTypeDependentLinksAndOneTime) {
  // The time comes first here, so each timestamp can be compared with a fixed value instead of the
  // clock.
  Inode dir = Inode::make_at(1700000000, 5, 1, INODE_TYPE_DIRECTORY, "d", 0755);
  Inode file = Inode::make_at(1700000000, 6, 5, INODE_TYPE_FILE, "f", 0644);
  EXPECT_EQ(dir.nlink, 2u);
  EXPECT_EQ(file.nlink, 1u);
  for (const Inode& n : {dir, file}) {
    EXPECT_EQ(n.owner, 0u);
    EXPECT_EQ(n.group, 0u);
    EXPECT_EQ(n.rdev, 0u);
    EXPECT_EQ(n.file_size, 0u);
    EXPECT_TRUE(n.entries.empty());
    for (uint64_t t : {n.atime, n.mtime, n.ctime, n.name_mtime, n.perms_mtime, n.owner_mtime,
                       n.parent_mtime, n.entries_mtime, n.rdev_mtime, n.nlink_mtime})
      EXPECT_EQ(t, 1700000000u);
    // The stored sum already matches, so a fresh inode needs no separate step before it can be
    // checked.
    EXPECT_EQ(n.sum, n.compute_sum());
  }
}

TEST(Inode, SumCoversNineFieldsWithoutSeparators) {
  Inode n = Inode::make_at(10, 1, 1, INODE_TYPE_DIRECTORY, "a", 493);
  // Numbers enter the text in decimal: 0755 is 7*64 + 5*8 + 5 = 493, seen after the name.
  EXPECT_EQ(n.compute_sum(), sha("101a4930002"));

  Inode changed = n;
  // These three fields lie outside the sum, so changing them leaves it equal, while the owner
  // below is part of it.
  changed.mtime = 99;
  changed.entries = {4};
  changed.rdev = 7;
  EXPECT_EQ(changed.compute_sum(), n.compute_sum());
  changed.owner = 1;
  EXPECT_NE(changed.compute_sum(), n.compute_sum());

  // Parent and name stand next to each other: "1" + "2x" and "12" + "x" both give "12x", hence one
  // sum for two different inodes.
  Inode a = n, b = n;
  a.parent_inode_id = 1;
  a.name = "2x";
  b.parent_inode_id = 12;
  b.name = "x";
  EXPECT_EQ(a.compute_sum(), b.compute_sum());
}

TEST(Inode, BlockSumPadsToFullBlock) {
  std::vector<uint8_t> zeros(BLOCK_SIZE, 0);
  Sum expected;
  SHA256(zeros.data(), zeros.size(), expected.data());
  EXPECT_EQ(block_sum(zeros), expected);
  // Empty input is padded as well and sums like a block of zeros.
  EXPECT_EQ(block_sum({}), expected);
  std::vector<uint8_t> partial = {1, 2, 3};
  std::vector<uint8_t> padded(BLOCK_SIZE, 0);
  padded[0] = 1, padded[1] = 2, padded[2] = 3;
  EXPECT_EQ(block_sum(partial), block_sum(padded));
}

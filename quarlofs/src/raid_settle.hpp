#pragma once
// The decisions of the RAID thread that need no servers: what a lookup, a
// listing and a directory's entries maintenance conclude from the answers.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quarlofs/inode.hpp"
#include "quarlofs/inode_fields.hpp"

namespace quarlofs::raid {

// From the LookupOk results of an attempt (the servers that answered so, of
// `servers`): the answer, or nothing while the name may be held but does not
// settle. None only where the holders and the servers that gave no result
// together are fewer than a block's quorum (block_quorum, two at least); an
// inode where that many servers hold it and a digest is held by all holders
// but one.
std::optional<std::optional<Inode>> settle_lookup(const std::vector<std::optional<Inode>>& results,
                                                  std::size_t servers);

// The entries of a listing from the lists of the servers that answered (one
// list per server; an absent list for a server that did not): those listed by
// all but two of the `servers`, in the order first met.
std::vector<PartialInode> settle_listing(
    const std::vector<std::optional<std::vector<PartialInode>>>& lists, std::size_t servers);

// One block of a read: per server its copies of the block, or null for a
// server that gave no list (it failed, or is still awaited).
using BlockCopies = std::vector<const std::vector<BlockData>*>;

struct BlockHolders {
  uint64_t most = 0;       // servers holding one checksum, the most of any
  uint64_t most_data = 0;  // the same but for copies of zeros
  uint64_t without = 0;    // servers that listed no copy with data
  uint64_t unknown = 0;    // servers without a list
};
BlockHolders count_holders(const BlockCopies& copies);

// Servers - 2 (at least 1) must hold one checksum for a block to settle.
uint64_t block_quorum(std::size_t servers);

// Whether a block that no checksum settles is a hole. A completed write is
// on all servers but one, and one of those may have lost its store since: it
// still reaches the quorum, with the servers that gave no list. So the block
// reads as a hole only where no checksum but that of zeros (which reads as a
// hole reads) could reach the quorum even were all of them to hold it, and as
// many listing servers as the quorum hold no copy (a copy held by fewer is a
// write that failed, or a server's view of an old size); else the read tries
// again.
bool reads_as_hole(const BlockHolders& h, std::size_t servers);

struct EntriesPlan {
  std::vector<std::size_t> heal;                    // ascending
  std::map<std::size_t, uint64_t> expected_latest;  // version each server keeps when pruning
  bool maintenance_allowed = false;
  bool has_old_versions = false;
};

// `reference`: the settled list, sorted, without repeats.
EntriesPlan plan_entries(const ServerSlots& slots, const std::vector<uint64_t>& reference,
                         uint64_t cutoff);

}  // namespace quarlofs::raid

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

// From the LookupOk results of an attempt that reached its quorum: the
// answer (an inode, or none: fewer than two servers hold the name), or
// nothing while the servers disagree (more than one lacks the name, or no
// digest is held by all holders but one).
std::optional<std::optional<Inode>> settle_lookup(const std::vector<std::optional<Inode>>& results);

// The entries of a listing from the lists of the servers that answered (one
// list per server; an absent list for a server that did not): those listed by
// all but two of the `servers`, in the order first met.
std::vector<PartialInode> settle_listing(
    const std::vector<std::optional<std::vector<PartialInode>>>& lists, std::size_t servers);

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

#pragma once
// Settling one inode from the per-field version maps of the servers that
// answered: each field's stored versions become candidates for the resolvers
// of conflict_resolution; fields nobody holds take defaults.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlofs/inode.hpp"

namespace quarlofs {

// One slot per server position: its field map, or null when it did not answer
// with one.
using ServerSlots = std::vector<const FieldStateMap*>;

// The fields whose resolution reads only each server's newest version (the
// value or the list): a server's older
// versions of them are dead weight and go as soon as a read sees them. The
// other fields settle by back-off over older versions and keep them for the
// quiet period. "entries" is pruned with its expected latest version.
inline constexpr std::array<std::string_view, 5> NEWEST_ONLY_FIELDS = {"entries", "file_size",
                                                                       "atime", "mtime", "ctime"};

// Never fails; the caller decides beforehand whether the inode exists.
Inode resolve_inode_fields(std::string_view thread, uint64_t inode_id, const ServerSlots& slots);

// A 64-bit field: the value most servers hold as their newest (see
// newest_by_most_servers). Without candidates: 0 for "parent"
// and "file_size", the current time for the times.
uint64_t resolve_u64_field(std::string_view thread, std::string_view field, uint64_t inode_id,
                           const ServerSlots& slots);

// Whether the servers' newest sizes split with no two alike (see
// newest_split): a size settled so may be one a server missed changes after,
// and a write computed from it shrinks the file.
bool file_size_split(std::string_view thread, const ServerSlots& slots);

// The link count from every server's newest version: the value most servers
// hold, ties to the greater; the greater of disagreeing values when no value
// has the votes needed, so a link count is never settled below what a server
// still holds without a majority against it.
uint32_t resolve_nlink(std::string_view thread, uint64_t inode_id, const ServerSlots& slots);

std::vector<uint64_t> resolve_entries(std::string_view thread, uint64_t inode_id,
                                      const ServerSlots& slots, std::vector<uint64_t> fallback);

// 8 bytes per id, big-endian; a short last piece is id 0.
std::vector<uint64_t> decode_entries(const std::vector<uint8_t>& bytes);

// Per server its newest list; ids listed `required_votes` times, each once.
std::vector<uint64_t> vote_entries(
    const std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& candidates,
    const std::vector<uint64_t>& servers);

// The greatest present mtime of `field` over the slots; 0 when none.
uint64_t latest_field_mtime(std::string_view field, const ServerSlots& slots);

bool warns_when_missing(std::string_view field);

// The value of the newest version of a field state (greatest number, the
// last stored of equal ones); null without versions.
const std::vector<uint8_t>* newest_value(const InodeFieldState& state);

}  // namespace quarlofs

#pragma once
// Turning the disagreeing answers of several block servers into one value:
// block copies by checksum, inode fields by votes over their versions. No I/O,
// no state; a value that cannot be settled becomes a safe default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quarlofs/inode.hpp"

namespace quarlofs {

// One stored copy of a block on one server (the copy has data).
struct BlockCandidate {
  uint64_t server = 0;
  const BlockData* copy = nullptr;
};

// The agreed checksum and the data of the first candidate carrying it.
struct AgreedBlock {
  Sum sum{};
  BlockBytes data{};
};

// Servers - 2 (at least 1) servers must hold one checksum. When several
// checksums could reach that, the one that every server's newest copies
// favour wins: servers are taken in index order, each keeping its newest copy
// unless that makes agreement impossible. Logs an error and returns nothing
// when no checksum has enough servers.
std::optional<AgreedBlock> resolve_block_quorum(std::string_view label,
                                                const std::vector<BlockCandidate>& candidates,
                                                uint64_t servers);

// Votes a field value needs: 1 when fewer than 3 distinct servers appear, else 2.
uint64_t required_votes(const std::vector<uint64_t>& servers);

// Candidates of one field: (version, value), and beside them the server of
// each. A server contributes one candidate per stored version.
template <class T>
using FieldCandidates = std::vector<std::pair<uint64_t, T>>;

// Owner and group, each settled on its own; 0 without a quorum.
std::pair<uint32_t, uint32_t> resolve_owner_group(
    const std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>& candidates,
    const std::vector<uint64_t>& servers);

// A small integer field; `fallback` when there are no candidates or no value
// has enough votes (then with the warning "{label} no quorum found, ...").
uint8_t resolve_inode_type(const FieldCandidates<uint8_t>& candidates,
                           const std::vector<uint64_t>& servers);
uint16_t resolve_permissions(const FieldCandidates<uint16_t>& candidates,
                             const std::vector<uint64_t>& servers);

// The name; without a quorum the newest valid name of any server, without any
// valid name "inode-0".
std::string resolve_name(const FieldCandidates<std::vector<uint8_t>>& candidates,
                         const std::vector<uint64_t>& servers);

// The value of the greatest version (the last given of equal ones); the
// current time without candidates.
uint64_t latest_value(const FieldCandidates<uint64_t>& candidates);

// A 64-bit field from each server's newest version by that server's own
// numbers, which no other server shares (one counts per field, another by its
// clock, and a server that was away has missed changes): the value most
// servers hold as their newest. Version numbers of different servers are
// compared only to break an exact tie. A change confirmed by all servers but
// one is the newest on all servers that answer but at most one. The current
// time without candidates.
uint64_t newest_by_most_servers(const FieldCandidates<uint64_t>& candidates,
                                const std::vector<uint64_t>& servers);

// Whether more than one server holds the field and no value is the newest of
// two of them: newest_by_most_servers would then settle it by comparing
// version numbers across servers, and a server that missed a completed change
// (its value older than all) could win. Another server's answer, or the
// change under way completing, breaks such a split.
bool newest_split(const FieldCandidates<uint64_t>& candidates,
                  const std::vector<uint64_t>& servers);

// The search shared by the field resolvers: a value held by `required`
// servers. The servers' newest versions are tried first; failing that, the
// value whose supporters need to fall back the fewest versions wins.
template <class T>
std::optional<T> search_field_quorum(const FieldCandidates<T>& candidates,
                                     const std::vector<uint64_t>& servers, uint64_t required);

}  // namespace quarlofs

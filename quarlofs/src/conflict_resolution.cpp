// The resolvers: block copies settled by checksum quorum, inode fields by votes
// over their versions, and the defaults for what cannot be settled.

#include "quarlofs/conflict_resolution.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quarlofs/logger.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlofs {

namespace {

// Settles the values on which servers disagree. The field resolvers take parallel lists,
// candidates[i] coming from servers[i], group them by server in version order and vote with
// search_field_quorum, first on the newest versions and then on older ones. Without a quorum they
// fall back to a default or, for names, to the highest version. The 64-bit values go through
// latest_value and newest_by_most_servers instead, which always give a value. Blocks are settled
// apart from these, by how many servers hold the same checksum.
bool valid_utf8(const std::vector<uint8_t>& b) {
  std::size_t i = 0, n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is invalid; testing it here also keeps the loop
    // below within bounds.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses values written in more bytes than they need, surrogates, and anything above
    // 0x10FFFF. C0 80, for example, has the right bit pattern but decodes to 0 in two bytes, below
    // the 0x80 minimum.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Per server (ascending index), its (version, value) entries sorted by version,
// equal versions in the order given.
template <class T>
std::map<uint64_t, std::vector<std::pair<uint64_t, T>>> group_by_server(
    const FieldCandidates<T>& candidates, const std::vector<uint64_t>& servers) {
  std::map<uint64_t, std::vector<std::pair<uint64_t, T>>> grouped;
  // Entries without a partner in the other list are ignored. A server gets a key only together
  // with an entry, so callers may use back() on every list.
  const std::size_t n = std::min(candidates.size(), servers.size());
  for (std::size_t i = 0; i < n; ++i) grouped[servers[i]].push_back(candidates[i]);
  for (auto& [s, list] : grouped)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  return grouped;
}

}  // namespace

uint64_t required_votes(const std::vector<uint64_t>& servers) {
  // Repeated indexes count once: {1,1,2} is two servers and needs 1 vote, {1,2,3} needs 2.
  std::set<uint64_t> distinct(servers.begin(), servers.end());
  return distinct.size() < 3 ? 1 : 2;
}

// Gives nullopt when there are no candidates or no value reaches `required` in either pass. A
// server counts at most once per value, however many of its versions hold it.
template <class T>
std::optional<T> search_field_quorum(const FieldCandidates<T>& candidates,
                                     const std::vector<uint64_t>& servers, uint64_t required) {
  auto grouped = group_by_server(candidates, servers);
  if (grouped.empty()) return std::nullopt;
  if (required == 0) required = 1;

  // Every server's newest version first: the value most of them hold.
  std::vector<std::pair<T, uint64_t>> newest;  // value, votes; in first-met order
  for (const auto& [s, list] : grouped) {
    const T& v = list.back().second;
    auto it =
        std::find_if(newest.begin(), newest.end(), [&](const auto& e) { return e.first == v; });
    if (it == newest.end())
      newest.emplace_back(v, 1);
    else
      ++it->second;
  }
  // The strict comparison keeps the value met first on a tie: with two servers for A and two for
  // B, the one held by the lowest server index wins.
  const std::pair<T, uint64_t>* best = nullptr;
  for (const auto& e : newest)
    if (e.second >= required && (!best || e.second > best->second)) best = &e;
  // With `required` at 1 the first pass always succeeds, so the fallback below matters only from 2
  // votes up.
  if (best) return best->first;

  // Fall back: each value held by enough servers costs the versions its
  // `required` closest supporters must go back; the cheapest wins, ties to
  // the value met first (servers in order, newest versions first).
  struct Option {
    T value;
    std::vector<uint64_t> depths;  // one per supporting server
  };
  std::vector<Option> options;
  for (const auto& [s, list] : grouped) {
    std::vector<const T*> seen;
    for (std::size_t k = list.size(); k-- > 0;) {
      const T& v = list[k].second;
      // The walk goes from newest to oldest, so a repeated value counts once, at its smallest
      // depth; otherwise one server could fill the quorum alone.
      if (std::any_of(seen.begin(), seen.end(), [&](const T* p) { return *p == v; })) continue;
      seen.push_back(&v);
      // Versions to go back: in a list of three the newest (k = 2) has depth 0 and the oldest
      // depth 2.
      uint64_t depth = list.size() - 1 - k;
      auto it = std::find_if(options.begin(), options.end(),
                             [&](const Option& o) { return o.value == v; });
      if (it == options.end())
        options.push_back({v, {depth}});
      else
        it->depths.push_back(depth);
    }
  }
  const Option* chosen = nullptr;
  uint64_t chosen_cost = 0;
  for (Option& o : options) {
    if (o.depths.size() < required) continue;
    // Sorting puts the closest supporters first: depths {0,3,1} with `required` 2 become {0,1,3}
    // and cost 1.
    std::sort(o.depths.begin(), o.depths.end());
    uint64_t cost = 0;
    for (uint64_t k = 0; k < required; ++k) cost += o.depths[k];
    if (!chosen || cost < chosen_cost) {
      chosen = &o;
      chosen_cost = cost;
    }
  }
  if (!chosen) return std::nullopt;
  return chosen->value;
}

// The template's body is in this file, so other files can use only the types instantiated here; a
// field of a new type needs its own line.
template std::optional<uint8_t> search_field_quorum(const FieldCandidates<uint8_t>&,
                                                    const std::vector<uint64_t>&, uint64_t);
template std::optional<uint16_t> search_field_quorum(const FieldCandidates<uint16_t>&,
                                                     const std::vector<uint64_t>&, uint64_t);
template std::optional<uint32_t> search_field_quorum(const FieldCandidates<uint32_t>&,
                                                     const std::vector<uint64_t>&, uint64_t);
template std::optional<std::string> search_field_quorum(const FieldCandidates<std::string>&,
                                                        const std::vector<uint64_t>&, uint64_t);

// Owner and group are voted on separately, so the resulting pair may be one that no single version
// held. Each falls back to 0 on its own.
std::pair<uint32_t, uint32_t> resolve_owner_group(
    const std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>& candidates,
    const std::vector<uint64_t>& servers) {
  if (candidates.empty()) return {0, 0};
  uint64_t required = required_votes(servers);
  FieldCandidates<uint32_t> owners, groups;
  for (const auto& [version, owner, group] : candidates) {
    owners.emplace_back(version, owner);
    groups.emplace_back(version, group);
  }
  auto owner = search_field_quorum(owners, servers, required);
  if (!owner) FS_LOG("warn", "Owner no quorum found, using safe default");
  auto group = search_field_quorum(groups, servers, required);
  if (!group) FS_LOG("warn", "Group no quorum found, using safe default");
  return {owner.value_or(0), group.value_or(0)};
}

namespace {

template <class T>
T resolve_field_quorum(std::string_view label, T fallback, const FieldCandidates<T>& candidates,
                       const std::vector<uint64_t>& servers) {
  // No candidates at all gives the fallback without a warning; the warning is for values that were
  // present but did not agree.
  if (candidates.empty()) return fallback;
  if (auto v = search_field_quorum(candidates, servers, required_votes(servers))) return *v;
  FS_LOG("warn", "{} no quorum found, using safe default", label);
  return fallback;
}

}  // namespace

uint8_t resolve_inode_type(const FieldCandidates<uint8_t>& candidates,
                           const std::vector<uint64_t>& servers) {
  return resolve_field_quorum<uint8_t>("inode_type", INODE_TYPE_FILE, candidates, servers);
}

uint16_t resolve_permissions(const FieldCandidates<uint16_t>& candidates,
                             const std::vector<uint64_t>& servers) {
  return resolve_field_quorum<uint16_t>("Permissions", 0600, candidates, servers);
}

std::string resolve_name(const FieldCandidates<std::vector<uint8_t>>& candidates,
                         const std::vector<uint64_t>& servers) {
  if (candidates.empty()) return "inode-0";
  // Counted over all the servers, before names that are not UTF-8 are dropped. With three servers
  // and one bad name, 2 votes are still needed, where counting the remaining two servers would ask
  // for 1.
  const uint64_t required = required_votes(servers);
  FieldCandidates<std::string> valid;
  std::vector<uint64_t> valid_servers;
  const std::size_t n = std::min(candidates.size(), servers.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid_utf8(candidates[i].second)) continue;
    valid.emplace_back(candidates[i].first,
                       std::string(candidates[i].second.begin(), candidates[i].second.end()));
    valid_servers.push_back(servers[i]);
  }
  if (auto v = search_field_quorum(valid, valid_servers, required)) return *v;
  auto grouped = group_by_server(valid, valid_servers);
  const std::pair<uint64_t, std::string>* newest = nullptr;
  uint64_t from = 0;
  for (const auto& [s, list] : grouped) {
    // Lists are sorted, so back() is a server's highest version; on equal versions the lowest
    // server index stays.
    if (!newest || list.back().first > newest->first) {
      newest = &list.back();
      from = s;
    }
  }
  if (!newest) {
    FS_LOG("warn", "Name no valid data found, using safe default");
    return "inode-0";
  }
  FS_LOG("warn", "Name no quorum found, using latest version from server {} -> '{}'", from,
         newest->second);
  return newest->second;
}

// The value with the highest version, not the largest value. On equal versions the later candidate
// wins, and an empty list gives the current time.
uint64_t latest_value(const FieldCandidates<uint64_t>& candidates) {
  if (candidates.empty()) return vavizeduzi::time_util::unix_now_secs();
  const std::pair<uint64_t, uint64_t>* best = &candidates.front();
  for (const auto& c : candidates)
    if (c.first >= best->first) best = &c;
  return best->second;
}

namespace {

// Per value, the servers holding it as their newest.
std::map<uint64_t, uint64_t> newest_votes(
    const std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>& grouped) {
  std::map<uint64_t, uint64_t> votes;
  for (const auto& [s, list] : grouped) ++votes[list.back().second];
  return votes;
}

}  // namespace

// Votes count before versions: with (version, value) entries (5,100), (7,200) and (6,100) on three
// servers, 100 wins by two votes although 200 has the higher version.
uint64_t newest_by_most_servers(const FieldCandidates<uint64_t>& candidates,
                                const std::vector<uint64_t>& servers) {
  auto grouped = group_by_server(candidates, servers);
  if (grouped.empty()) return latest_value(candidates);
  std::map<uint64_t, uint64_t> votes = newest_votes(grouped);
  uint64_t most = 0;
  for (const auto& [v, n] : votes) most = std::max(most, n);
  FieldCandidates<uint64_t> tied;
  // Versions decide only between values with equally many votes. Servers come in ascending order,
  // so on equal versions latest_value takes the highest index.
  for (const auto& [s, list] : grouped)
    if (votes[list.back().second] == most) tied.push_back(list.back());
  return latest_value(tied);
}

// True when at least two servers answered and no two share a newest value: 10, 20, 30 is a split,
// 10, 10, 30 is not. A single server is never split.
bool newest_split(const FieldCandidates<uint64_t>& candidates,
                  const std::vector<uint64_t>& servers) {
  auto grouped = group_by_server(candidates, servers);
  if (grouped.size() < 2) return false;
  for (const auto& [v, n] : newest_votes(grouped))
    if (n >= 2) return false;
  return true;
}

std::optional<AgreedBlock> resolve_block_quorum(std::string_view label,
                                                const std::vector<BlockCandidate>& candidates,
                                                uint64_t servers) {
  // Five servers need 3 holders of the same checksum, four need 2. The count is of the servers
  // passed in, not of those that gave a copy.
  const uint64_t required = servers >= 2 ? servers - 2 : 1;
  // Per server, its copies' checksums, newest (last given) first.
  std::map<uint64_t, std::vector<const Sum*>> grouped;
  for (const BlockCandidate& c : candidates) grouped[c.server].push_back(&c.copy->sum);
  for (auto& [s, sums] : grouped) std::reverse(sums.begin(), sums.end());

  // The servers holding each checksum.
  std::map<Sum, std::set<uint64_t>> holders;
  // A set, so a server that holds the same checksum in several copies counts once.
  for (const auto& [s, sums] : grouped)
    for (const Sum* sum : sums) holders[*sum].insert(s);
  uint64_t best_match = 0;
  // Points at keys of `holders`, which must outlive it. The maps below are keyed by these
  // addresses, so a checksum from a copy has to be compared by value.
  std::vector<const Sum*> possible;
  for (const auto& [sum, who] : holders) {
    best_match = std::max<uint64_t>(best_match, who.size());
    if (who.size() >= required) possible.push_back(&sum);
  }
  if (possible.empty()) {
    FS_LOG("error", "{}: No quorum found (best match: {} of {} required)", label, best_match,
           required);
    return std::nullopt;
  }

  // Choose one copy per server, servers in order, each its newest copy that
  // still leaves some checksum able to reach the required count. This is the
  // first agreeing choice a search over every combination (newest copies
  // first) would meet, found without visiting the combinations.
  std::map<const Sum*, uint64_t> chosen_count;   // servers already fixed on it
  std::map<const Sum*, uint64_t> still_holding;  // servers not yet fixed holding it
  for (const Sum* p : possible) still_holding[p] = holders[*p].size();
  for (const auto& [s, sums] : grouped) {
    // This server leaves the count before its pick is tried; its own vote comes back through the
    // +1 below, and would otherwise count twice.
    for (const Sum* p : possible)
      if (holders[*p].count(s)) --still_holding[p];
    const Sum* pick = nullptr;
    for (const Sum* sum : sums) {
      for (const Sum* p : possible) {
        // Say 2 are required, this server holds X and then the older Y, and one later server holds
        // Y. Picking X leaves Y at 0+1+0, too few; picking Y gives 0+1+1, so Y is taken. A newest
        // copy that agrees with nobody is still kept when later servers can reach the count
        // without this one.
        uint64_t votes = chosen_count[p] + still_holding[p] + (*p == *sum ? 1 : 0);
        if (votes >= required) {
          pick = sum;
          break;
        }
      }
      if (pick) break;
    }
    if (!pick) pick = sums.front();  // cannot happen: some checksum stays reachable
    for (const Sum* p : possible)
      if (*p == *pick) ++chosen_count[p];
  }
  // Most servers fixed on it wins; on a tie the first in checksum order, as `possible` follows the
  // map's order.
  const Sum* agreed = nullptr;
  for (const Sum* p : possible)
    if (chosen_count[p] >= required && (!agreed || chosen_count[p] > chosen_count[agreed]))
      agreed = p;
  if (!agreed) agreed = possible.front();
  // A matching copy without data is passed over for another with the same checksum. If none
  // carries data the result is nullopt, even though the checksum was agreed.
  for (const BlockCandidate& c : candidates) {
    if (c.copy->sum == *agreed && c.copy->data) {
      AgreedBlock out;
      out.sum = *agreed;
      out.data = *c.copy->data;
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace quarlofs

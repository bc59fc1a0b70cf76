// Keeping a directory's list of children the same on every server and
// trimming its old versions, once the list has been quiet for the quiet
// period, and repairing the directory's own fields as an inode read does.
// Runs after every settled listing, once the listing is answered.

#include <algorithm>
#include <map>

#include "quarlofs/inode_fields.hpp"
#include "raid_internal.hpp"
#include "raid_settle.hpp"

namespace quarlofs::raid {

EntriesPlan plan_entries(const ServerSlots& slots, const std::vector<uint64_t>& reference,
                         uint64_t cutoff) {
  EntriesPlan plan;
  bool complete = true, old_enough = true, any_state = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A server without the directory (its store replaced, or down when the
    // directory was made) gets it back whole from the inode's repair; a list
    // healed onto it alone would stand for an inode of no other field.
    if (!slots[i] || slots[i]->empty()) continue;
    auto it = slots[i]->find("entries");
    if (it == slots[i]->end()) {
      // It holds the directory but no list: nothing of it can be under way,
      // and it keeps the others' repairs waiting no longer.
      plan.heal.push_back(i);
      continue;
    }
    const InodeFieldState& s = it->second;
    any_state = true;
    if (s.stored_version_count >= 2) plan.has_old_versions = true;
    if (s.latest_version)
      plan.expected_latest[i] = *s.latest_version;
    else
      plan.heal.push_back(i);
    if (!s.mtime)
      complete = false;
    else if (*s.mtime > cutoff)
      old_enough = false;
    const std::vector<uint8_t>* v = newest_value(s);
    if (!v || v->size() % 8 != 0) {
      plan.heal.push_back(i);
      continue;
    }
    std::vector<uint64_t> ids = decode_entries(*v);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids != reference) plan.heal.push_back(i);
  }
  plan.maintenance_allowed = complete && any_state && old_enough;
  std::sort(plan.heal.begin(), plan.heal.end());
  plan.heal.erase(std::unique(plan.heal.begin(), plan.heal.end()), plan.heal.end());
  return plan;
}

namespace {

void prune_entries(ServerLinks& links, uint64_t inode_id,
                   const std::map<std::size_t, uint64_t>& expected) {
  for (const auto& [s, v] : expected) {
    if (s >= links.size()) {
      RAID_LOG("warn", "{}: op=prune_entries inode={} server={} missing_sender", links.thread(),
               inode_id, s);
      continue;
    }
    if (auto why = links.send_prune(s, req::PruneEntries{inode_id, v}))
      log_server_error(links.thread(), "prune_entries", s,
                       fmt::format("inode={} expected_version={}: {}", inode_id, v, *why));
  }
}

// Heals and prunes the folder's list on the field states `slots`. Whether it
// pruned the old lists.
bool maintain_list(ServerLinks& links, uint64_t inode_id, const ServerSlots& slots) {
  const std::string& name = links.thread();
  const std::size_t n = links.size();
  const std::vector<uint64_t> settled = resolve_entries(name, inode_id, slots, {});
  const uint64_t cutoff = quiet_cutoff();
  if (std::find(settled.begin(), settled.end(), inode_id) != settled.end()) {
    RAID_LOG("error", "{}: entries maintenance aborted inode={} entries contain self", name,
             inode_id);
    return false;
  }
  if (std::find(settled.begin(), settled.end(), 0) != settled.end()) {
    RAID_LOG("error", "{}: entries maintenance aborted inode={} entries contain inode 0", name,
             inode_id);
    return false;
  }
  std::vector<uint64_t> reference = settled;
  std::sort(reference.begin(), reference.end());
  reference.erase(std::unique(reference.begin(), reference.end()), reference.end());
  if (reference.size() != settled.size()) {
    RAID_LOG("error", "{}: entries maintenance aborted inode={} duplicate entries", name, inode_id);
    return false;
  }

  EntriesPlan plan = plan_entries(slots, reference, cutoff);
  // Too recent to heal: the old lists, never read again, go with the other
  // fields' old versions.
  if (!plan.maintenance_allowed) return false;
  if (plan.heal.empty()) {
    if (!plan.has_old_versions) return false;
    prune_entries(links, inode_id, plan.expected_latest);
    return true;
  }

  // A heal sets a whole list: one stored since must not be replaced.
  if (const auto changed = changed_since(links, inode_id, slots, "entries");
      !changed || !changed->empty()) {
    RAID_LOG("debug", "{}: op=heal_entries inode={} lists changed since the read; no heal", name,
             inode_id);
    return false;
  }
  std::vector<ServerLinks::Ticket> tickets;
  for (std::size_t s : plan.heal) {
    if (s >= n) {
      RAID_LOG("warn", "{}: op=heal_entries inode={} server={} missing_sender", name, inode_id, s);
      continue;
    }
    auto sent = links.send_repair(s, req::HealEntries{inode_id, settled});
    if (sent.ticket)
      tickets.push_back(*sent.ticket);
    else
      log_server_error(name, "heal_entries", s,
                       fmt::format("inode={}: {}", inode_id, sent.refused));
  }
  if (tickets.size() < plan.heal.size()) {
    RAID_LOG("warn", "{}: op=heal_entries inode={} incomplete_queue sent={}/{}", name, inode_id,
             tickets.size(), plan.heal.size());
    links.collect(tickets);  // answers to what was sent are not taken for later ones
    return false;
  }
  auto answers = links.collect(tickets);
  std::size_t successful = 0;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const std::size_t s = tickets[k].first;
    if (!answers[k]) {
      log_server_error(name, "heal_entries", s,
                       fmt::format("inode={} {}", inode_id, links.no_reply_text()));
    } else if (const auto* ok = std::get_if<rep::HealEntriesOk>(&*answers[k])) {
      plan.expected_latest[s] = ok->version;
      ++successful;
    } else if (const auto* e = std::get_if<rep::RetryableError>(&*answers[k])) {
      log_server_error(name, "heal_entries", s,
                       fmt::format("inode={} retryable: {}", inode_id, e->text));
    } else if (const auto* p = std::get_if<rep::PermanentError>(&*answers[k])) {
      log_server_error(name, "heal_entries", s,
                       fmt::format("inode={} permanent: {}", inode_id, p->text));
    } else {
      log_unexpected_response(name, "heal_entries", s, *answers[k]);
    }
  }
  if (successful == tickets.size()) {
    prune_entries(links, inode_id, plan.expected_latest);
    return true;
  }
  RAID_LOG("warn", "{}: op=heal_entries inode={} failed successful={}/{}", name, inode_id,
           successful, tickets.size());
  return false;
}

}  // namespace

// The folder is read whole: a listing is the one read every walk makes of a
// folder, and its own fields are repaired with its list.
void entries_maintenance(ServerLinks& links, uint64_t inode_id) {
  const std::string& name = links.thread();
  const std::size_t n = links.size();
  auto replies = links.send_and_collect(req::InodeFieldVersions{inode_id, std::nullopt});
  ServerSlots slots(n, nullptr);
  uint64_t answered = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const BlockReply& r = replies[i];
    if (const auto* ok = std::get_if<rep::InodeFieldVersionsOk>(&r)) {
      if (i < n) {
        slots[i] = &ok->fields;
        ++answered;
      } else {
        RAID_LOG("error", "{}: op=entries_maintenance inode={} invalid_server={}", name, inode_id,
                 i);
      }
    } else if (std::holds_alternative<rep::Skipped>(r)) {
    } else if (const auto* e = std::get_if<rep::RetryableError>(&r)) {
      log_server_error(name, "entries_maintenance", i,
                       fmt::format("inode={} retryable: {}", inode_id, e->text));
    } else if (const auto* p = std::get_if<rep::PermanentError>(&r)) {
      log_server_error(name, "entries_maintenance", i,
                       fmt::format("inode={} permanent: {}", inode_id, p->text));
    } else {
      log_unexpected_response(name, "entries_maintenance", i, r);
    }
  }
  if (answered < write_quorum(n)) return;

  const bool pruned = maintain_list(links, inode_id, slots);
  if (!inode_exists(slots) || file_size_split(name, slots)) return;
  const Inode settled = resolve_inode_fields(name, inode_id, slots);
  repair_inode(links, inode_id, slots, settled,
               pruned ? std::vector<std::string>{"entries"} : std::vector<std::string>{});
}

}  // namespace quarlofs::raid

// Keeping a directory's list of children the same on every server and
// trimming its old versions, once the list has been quiet for the quiet
// period. Runs after every settled listing, once the listing is answered.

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
    // directory was made) gets it back whole from the inode read; a list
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

// Points the empty slots of servers that hold the directory (without a
// list) at their whole inode; the answers it points into.
std::vector<std::optional<BlockReply>> ask_whole(ServerLinks& links, uint64_t inode_id,
                                                 ServerSlots& slots) {
  std::vector<ServerLinks::Ticket> tickets;
  for (std::size_t i = 0; i < slots.size() && i < links.size(); ++i) {
    if (!slots[i] || !slots[i]->empty()) continue;
    auto sent = links.send_repair(i, req::InodeFieldVersions{inode_id, std::nullopt});
    if (sent.ticket) tickets.push_back(*sent.ticket);
  }
  std::vector<std::optional<BlockReply>> answers = links.collect(tickets);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const auto* ok = answers[k] ? std::get_if<rep::InodeFieldVersionsOk>(&*answers[k]) : nullptr;
    if (ok && !ok->fields.empty()) slots[tickets[k].first] = &ok->fields;
  }
  return answers;
}

}  // namespace

void entries_maintenance(ServerLinks& links, uint64_t inode_id) {
  const std::string& name = links.thread();
  const std::size_t n = links.size();
  auto replies = links.send_and_collect(req::InodeFieldVersions{inode_id, std::string("entries")});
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

  const std::vector<uint64_t> settled = resolve_entries(name, inode_id, slots, {});
  const uint64_t cutoff = quiet_cutoff();
  if (std::find(settled.begin(), settled.end(), inode_id) != settled.end()) {
    RAID_LOG("error", "{}: entries maintenance aborted inode={} entries contain self", name,
             inode_id);
    return;
  }
  if (std::find(settled.begin(), settled.end(), 0) != settled.end()) {
    RAID_LOG("error", "{}: entries maintenance aborted inode={} entries contain inode 0", name,
             inode_id);
    return;
  }
  std::vector<uint64_t> reference = settled;
  std::sort(reference.begin(), reference.end());
  reference.erase(std::unique(reference.begin(), reference.end()), reference.end());
  if (reference.size() != settled.size()) {
    RAID_LOG("error", "{}: entries maintenance aborted inode={} duplicate entries", name, inode_id);
    return;
  }

  // The list's query answers a server without the directory and one holding
  // it without a list alike, with nothing: those are asked for the whole
  // inode. Kept for the plan, which points into them.
  std::vector<std::optional<BlockReply>> whole = ask_whole(links, inode_id, slots);
  EntriesPlan plan = plan_entries(slots, reference, cutoff);
  if (!plan.maintenance_allowed) {
    // Too recent to heal, but old versions of the list are never read again.
    prune_superseded(links, inode_id, slots);
    return;
  }
  if (plan.heal.empty()) {
    if (plan.has_old_versions) prune_entries(links, inode_id, plan.expected_latest);
    return;
  }

  // A heal sets a whole list: one stored since must not be replaced.
  if (const auto changed = changed_since(links, inode_id, slots, "entries");
      !changed || !changed->empty()) {
    RAID_LOG("debug", "{}: op=heal_entries inode={} lists changed since the read; no heal", name,
             inode_id);
    return;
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
    return;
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
  } else {
    RAID_LOG("warn", "{}: op=heal_entries inode={} failed successful={}/{}", name, inode_id,
             successful, tickets.size());
  }
}

}  // namespace quarlofs::raid

// Reading one inode by per-field quorum, then healing the fields some server
// holds differently and pruning field versions, once every server's state of
// the field has been quiet for the quiet period.

#include <algorithm>
#include <array>
#include <set>

#include "quarlofs/inode_fields.hpp"
#include "raid_internal.hpp"

namespace quarlofs::raid {

namespace {

std::vector<uint8_t> be(uint64_t v, int width) {
  std::vector<uint8_t> out(width);
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return out;
}

// A healed field: its stored bytes in the settled inode and the update that
// writes it. The others (ctime, inode_type, rdev, hard_links) no update can
// carry: a server holding the inode never gets them again, only one that
// lacks it, with the whole inode.
struct HealedField {
  const char* name;
  std::vector<uint8_t> bytes;
  req::UpdateInode update;
};

std::vector<HealedField> healed_fields(const Inode& n) {
  std::vector<HealedField> out;
  auto add = [&](const char* name, std::vector<uint8_t> bytes, auto set) {
    req::UpdateInode u;
    u.inode_id = n.inode_id;
    set(u);
    out.push_back({name, std::move(bytes), std::move(u)});
  };
  add("name", std::vector<uint8_t>(n.name.begin(), n.name.end()),
      [&](req::UpdateInode& u) { u.name = n.name; });
  add("perms", be(n.permissions, 2), [&](req::UpdateInode& u) { u.permissions = n.permissions; });
  auto owner = be(n.owner, 4), group = be(n.group, 4);
  owner.insert(owner.end(), group.begin(), group.end());
  add("owner", owner, [&](req::UpdateInode& u) {
    u.owner = n.owner;
    u.group = n.group;
  });
  add("parent", be(n.parent_inode_id, 8),
      [&](req::UpdateInode& u) { u.parent_inode_id = n.parent_inode_id; });
  add("file_size", be(n.file_size, 8), [&](req::UpdateInode& u) { u.file_size = n.file_size; });
  add("nlink", be(n.nlink, 4), [&](req::UpdateInode& u) { u.nlink = n.nlink; });
  add("atime", be(n.atime, 8), [&](req::UpdateInode& u) { u.atime = n.atime; });
  add("mtime", be(n.mtime, 8), [&](req::UpdateInode& u) { u.mtime = n.mtime; });
  return out;
}

// Whether a server holds some of the inode: some field but its list of
// children, which the creation of a child may leave on a server that lacks
// the inode.
bool holds_some(const FieldStateMap* m) {
  if (!m) return false;
  return std::any_of(m->begin(), m->end(), [](const auto& f) { return f.first != "entries"; });
}

// Whether a server holds the inode whole: its type, which only a creation
// writes (with the change time and the device number). A server given only
// updates of an inode it lacked (its store replaced since) keeps the fields
// they carry and lacks it until it is made again.
bool holds_whole(const FieldStateMap* m) {
  return m && m->count("inode_type");
}

// Whether every server holding `field` has a time for it at or before the
// cutoff.
bool quiet(const ServerSlots& slots, const std::string& field, uint64_t cutoff) {
  for (const FieldStateMap* m : slots) {
    if (!m) continue;
    auto it = m->find(field);
    if (it == m->end()) continue;
    if (!it->second.mtime || *it->second.mtime > cutoff) return false;
  }
  return true;
}

// Whether every field of every server holding some of the inode is that old.
bool all_quiet(const ServerSlots& slots, uint64_t cutoff) {
  for (const FieldStateMap* m : slots) {
    if (!holds_some(m)) continue;
    for (const auto& [field, s] : *m)
      if (!s.mtime || *s.mtime > cutoff) return false;
  }
  return true;
}

// The servers holding the inode whole that keep another newest value of
// `field`, or none, while another holds it: only those are written. A server
// that already holds the value is never written again: a change of another
// node that reached it after the read would be undone.
std::vector<std::size_t> stale_holders(const ServerSlots& slots, const std::string& field,
                                       const std::vector<uint8_t>& value) {
  bool held = false;
  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!holds_whole(slots[i])) continue;
    auto it = slots[i]->find(field);
    if (it == slots[i]->end()) {
      stale.push_back(i);
      continue;
    }
    held = true;
    const auto* v = newest_value(it->second);
    if (!v || *v != value) stale.push_back(i);
  }
  if (!held) stale.clear();
  return stale;
}

// One repair: the server and the command that writes it.
using InodeRepair = std::pair<std::size_t, BlockCmd>;

void send_inode_heals(ServerLinks& links, uint64_t inode_id, std::vector<InodeRepair> heals) {
  const std::string& name = links.thread();
  RAID_LOG("debug", "{}: Scheduling {} healing operations for inode {}", name, heals.size(),
           inode_id);
  uint32_t sent = 0, failed = 0;
  std::vector<ServerLinks::Ticket> tickets;
  for (auto& [server, cmd] : heals) {
    auto s = links.send_repair(server, std::move(cmd));
    if (s.ticket) {
      ++sent;
      tickets.push_back(*s.ticket);
    } else {
      ++failed;
      RAID_LOG("warn", "{}: Failed to send heal to server {}: {}", name, server, s.refused);
    }
  }
  auto answers = links.collect(tickets);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    if (!answers[k]) {
      RAID_LOG("warn", "{}: failed waiting for inode healing response: server {}: {}", name,
               tickets[k].first, links.no_reply_text());
    } else if (!std::holds_alternative<rep::UpdateInodeOk>(*answers[k]) &&
               !std::holds_alternative<rep::MkInodeOk>(*answers[k])) {
      RAID_LOG("warn", "{}: inode healing got unexpected response from server {}: {}", name,
               tickets[k].first, debug_string(*answers[k]));
    }
  }
  if (sent || failed) RAID_LOG("debug", "{}: healing queued sent={} failed={}", name, sent, failed);
}

// The quiet fields pruned on every server; their names.
std::vector<std::string> prune_field_versions(ServerLinks& links, uint64_t inode_id,
                                              const ServerSlots& slots, uint64_t cutoff) {
  if (inode_id == ROOT_INODE_ID) return {};
  static const std::array<const char*, 8> pruned = {
      "name", "perms", "owner", "parent", "file_size", "inode_type", "nlink", "hard_links"};
  std::vector<std::string> fields;
  for (const char* f : pruned) {
    bool several = false;
    for (const FieldStateMap* m : slots) {
      if (!m) continue;
      auto it = m->find(f);
      if (it != m->end() && it->second.stored_version_count >= 2) several = true;
    }
    if (several && quiet(slots, f, cutoff)) fields.emplace_back(f);
  }
  if (fields.empty()) return fields;
  uint32_t sent = 0, failed = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    for (const std::string& f : fields) {
      if (auto why = links.send_prune(i, req::PruneInodeVersions{inode_id, f, std::nullopt})) {
        ++failed;
        RAID_LOG("warn", "{}: failed to send prune command inode={} field={} server={}: {}",
                 links.thread(), inode_id, f, i, *why);
      } else {
        ++sent;
      }
    }
  }
  std::string list = "[";
  for (std::size_t k = 0; k < fields.size(); ++k) list += (k ? ", \"" : "\"") + fields[k] + "\"";
  list += "]";
  RAID_LOG("debug", "{}: prune queued inode={} fields={} sent={} failed={} servers={}",
           links.thread(), inode_id, list, sent, failed, links.size());
  return fields;
}

}  // namespace

void prune_superseded(ServerLinks& links, uint64_t inode_id, const ServerSlots& slots,
                      const std::vector<std::string>& already) {
  uint32_t sent = 0, failed = 0;
  for (std::size_t i = 0; i < slots.size() && i < links.size(); ++i) {
    if (!slots[i]) continue;
    for (std::string_view f : NEWEST_ONLY_FIELDS) {
      const std::string field(f);
      auto it = slots[i]->find(field);
      if (it == slots[i]->end() || it->second.stored_version_count < 2) continue;
      if (std::find(already.begin(), already.end(), field) != already.end()) continue;
      std::optional<std::string> why;
      if (field == "entries") {
        // Only the list this read saw goes first: a list another node stored
        // since is newer and stays, old versions and all.
        if (!it->second.latest_version) continue;
        why = links.send_prune(i, req::PruneEntries{inode_id, *it->second.latest_version});
      } else {
        why = links.send_prune(i, req::PruneInodeVersions{inode_id, field, std::nullopt});
      }
      if (why) {
        ++failed;
        RAID_LOG("warn", "{}: failed to send prune command inode={} field={} server={}: {}",
                 links.thread(), inode_id, field, i, *why);
      } else {
        ++sent;
      }
    }
  }
  if (sent || failed)
    RAID_LOG("debug", "{}: superseded versions prune queued inode={} sent={} failed={}",
             links.thread(), inode_id, sent, failed);
}

namespace {

// One attempt's answers: the servers' field states (null for a server that
// gave none) and what the others said, logged once.
struct InodeTally {
  ReplyTally tally;
  uint64_t permanent = 0;
  ServerSlots slots;
};

InodeTally tally_inode(const std::string& name, const Partial& replies) {
  InodeTally t;
  t.slots.assign(replies.size(), nullptr);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i]) continue;
    const BlockReply& r = *replies[i];
    if (const auto* ok = std::get_if<rep::InodeFieldVersionsOk>(&r)) {
      ++t.tally.ok;
      t.slots[i] = &ok->fields;
    } else if (const auto* e = std::get_if<rep::RetryableError>(&r)) {
      t.tally.errors.push_back(fmt::format("Server {}: retryable: {}", i, e->text));
      log_server_error(name, "read_inode", i, e->text);
    } else if (const auto* p = std::get_if<rep::PermanentError>(&r)) {
      ++t.permanent;
      t.tally.errors.push_back(fmt::format("Server {}: permanent: {}", i, p->text));
      log_server_error(name, "read_inode", i, p->text);
    } else {
      t.tally.errors.push_back(
          fmt::format("Server {}: unexpected response: {}", i, debug_string(r)));
      log_unexpected_response(name, "read_inode", i, r);
    }
  }
  return t;
}

// Held by fewer than two answering servers (as a lookup counts names): the
// inode does not exist, whatever one stale server still keeps.
}  // namespace

bool inode_exists(const ServerSlots& slots) {
  uint64_t holders = 0;
  for (const FieldStateMap* m : slots) holders += m && !m->empty();
  return holders >= 2;
}

std::optional<std::set<std::string>> changed_since(ServerLinks& links, uint64_t inode_id,
                                                   const ServerSlots& seen,
                                                   const std::optional<std::string>& only) {
  Partial replies;
  for (BlockReply& r : links.send_and_collect(req::InodeFieldVersions{inode_id, only}))
    replies.emplace_back(std::move(r));
  InodeTally now = tally_inode(links.thread(), replies);
  std::set<std::string> changed;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) continue;
    if (i >= now.slots.size() || !now.slots[i]) {
      RAID_LOG("debug", "{}: inode={} server {} not read again; no repair", links.thread(),
               inode_id, i);
      return std::nullopt;
    }
    for (const auto& [from, to] :
         {std::pair{seen[i], now.slots[i]}, std::pair{now.slots[i], seen[i]}})
      for (const auto& [field, state] : *from) {
        if (only && field != *only) continue;
        auto it = to->find(field);
        if (it == to->end() || it->second != state) changed.insert(field);
      }
  }
  return changed;
}

namespace {

// Whether the settled list of the inode's folder holds it: a server's
// creation also lists the inode there, and a repair adds no name that the
// folder's list does not hold (a file removed while open keeps its inode).
bool listed_in_folder(ServerLinks& links, const Inode& inode) {
  if (inode.inode_id == ROOT_INODE_ID) return true;
  const auto replies =
      links.send_and_collect(req::InodeFieldVersions{inode.parent_inode_id, "entries"});
  ServerSlots slots(replies.size(), nullptr);
  uint64_t answered = 0;
  for (std::size_t i = 0; i < replies.size(); ++i)
    if (const auto* ok = std::get_if<rep::InodeFieldVersionsOk>(&replies[i])) {
      slots[i] = &ok->fields;
      ++answered;
    }
  if (answered < write_quorum(links.size())) return false;
  const auto listed = resolve_entries(links.thread(), inode.parent_inode_id, slots, {});
  return std::find(listed.begin(), listed.end(), inode.inode_id) != listed.end();
}

}  // namespace

// Repairs what every server that answered holds, once quiet: a server
// lacking the inode (or holding only some fields of it) while two others hold
// it whole gets it whole, unless it has no name left; a field some holder
// keeps differently, or not at all, is written to those holders alone; old
// versions are pruned.
void repair_inode(ServerLinks& links, uint64_t inode_id, const ServerSlots& slots,
                  const Inode& inode, const std::vector<std::string>& pruned) {
  const uint64_t cutoff = quiet_cutoff();
  const std::size_t holders = std::count_if(slots.begin(), slots.end(), holds_whole);
  std::vector<std::size_t> lacking;
  // A file with no link left is one removed while open. A folder's count is
  // no such sign: two mounts adjusting it at once can leave it low, even 0,
  // and its listing still holds what lives below it.
  const bool removed = inode.nlink == 0 && inode.inode_type != INODE_TYPE_DIRECTORY;
  if (holders >= 2 && !removed && all_quiet(slots, cutoff))
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i] && !holds_whole(slots[i])) lacking.push_back(i);
  std::vector<HealedField> fields = healed_fields(inode);
  std::vector<std::vector<std::size_t>> stale(fields.size());
  bool any = !lacking.empty();
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (quiet(slots, fields[f].name, cutoff))
      stale[f] = stale_holders(slots, fields[f].name, fields[f].bytes);
    any = any || !stale[f].empty();
  }
  if (!lacking.empty() && !listed_in_folder(links, inode)) {
    RAID_LOG("debug", "{}: read_inode inode={} not listed in folder {}; not made again",
             links.thread(), inode_id, inode.parent_inode_id);
    lacking.clear();
  }
  if (any) {
    const auto changed = changed_since(links, inode_id, slots, std::nullopt);
    if (!changed) {
      lacking.clear();
      for (auto& s : stale) s.clear();
    } else {
      // The whole inode goes out as settled: only while no field changed.
      // A folder's list is no part of it (a recreation keeps the list a
      // server holds): the children made again meanwhile change it alone.
      if (std::any_of(changed->begin(), changed->end(),
                      [](const std::string& f) { return f != "entries"; }))
        lacking.clear();
      for (std::size_t f = 0; f < fields.size(); ++f)
        if (!stale[f].empty() && changed->count(fields[f].name)) {
          RAID_LOG("debug", "{}: read_inode inode={} field {} changed since the read; not healed",
                   links.thread(), inode_id, fields[f].name);
          stale[f].clear();
        }
    }
  }
  std::vector<InodeRepair> repairs;
  for (std::size_t i : lacking) repairs.emplace_back(i, req::MkInode{inode});
  for (std::size_t i = 0; i < slots.size(); ++i)
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (std::find(stale[f].begin(), stale[f].end(), i) != stale[f].end())
        repairs.emplace_back(i, fields[f].update);
  if (!repairs.empty()) send_inode_heals(links, inode_id, std::move(repairs));
  std::vector<std::string> already = prune_field_versions(links, inode_id, slots, cutoff);
  already.insert(already.end(), pruned.begin(), pruned.end());
  prune_superseded(links, inode_id, slots, already);
}

InodeRead read_inode(ServerLinks& links, uint64_t inode_id) {
  const std::string& name = links.thread();
  const std::size_t n_servers = links.size();
  const uint64_t required = write_quorum(n_servers);
  uint64_t n = 0;
  for (;;) {
    const Enough enough = [](const std::vector<const BlockReply*>& seen) {
      return reads_agree<rep::InodeFieldVersionsOk>(
          seen, [](const auto& a, const auto& b) { return alike(a.fields, b.fields); });
    };
    // A size split among the answers in (each server its own) may be broken
    // by an answer still awaited, a trailing server's too.
    const Enough reachable = [&name](const std::vector<const BlockReply*>& seen) {
      if (!quorum_possible<rep::InodeFieldVersionsOk>(seen)) return false;
      if (quorum_reachable<rep::InodeFieldVersionsOk>(seen)) return true;
      ServerSlots slots(seen.size(), nullptr);
      bool awaited = false;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        awaited = awaited || !seen[i];
        if (const auto* ok = seen[i] ? std::get_if<rep::InodeFieldVersionsOk>(seen[i]) : nullptr)
          slots[i] = &ok->fields;
      }
      return awaited && file_size_split(name, slots);
    };
    ServerLinks::Round round =
        links.send_until(req::InodeFieldVersions{inode_id, std::nullopt}, {}, enough, reachable);
    if (round.open) {
      // Answered on the agreeing servers; repairs wait for the others.
      auto early = std::make_shared<Partial>(std::move(round.answers));
      ServerSlots slots(early->size(), nullptr);
      const FieldStateMap* agreed = nullptr;
      for (std::size_t i = 0; i < early->size(); ++i)
        if (const auto* ok =
                (*early)[i] ? std::get_if<rep::InodeFieldVersionsOk>(&*(*early)[i]) : nullptr)
          slots[i] = agreed = &ok->fields;
      std::optional<Inode> inode;
      if (inode_exists(slots)) inode = resolve_inode_fields(name, inode_id, slots);
      auto then = [&links, inode_id, early, agreed, inode] {
        // Repairs are decided on every answer the round gets within its bound.
        Partial replies = links.finish_round();
        InodeTally t = tally_inode(links.thread(), replies);
        if (!inode_exists(t.slots)) return;
        // The inode settles anew only when a late answer differs.
        bool same = true;
        for (const FieldStateMap* m : t.slots) same = same && (!m || *m == *agreed);
        const Inode settled =
            same && inode ? *inode : resolve_inode_fields(links.thread(), inode_id, t.slots);
        repair_inode(links, inode_id, t.slots, settled);
      };
      return {std::move(inode), std::nullopt, std::move(then)};
    }
    InodeTally t = tally_inode(name, round.answers);
    if (t.permanent >= required) {
      RAID_LOG("debug", "{}: read_inode inode={} permanent error by quorum {}/{}", name, inode_id,
               t.permanent, required);
      // The servers refuse the read: a failure, not an inode that does not exist.
      return {std::nullopt,
              fmt::format("read_inode inode={} permanent error by quorum {}/{}: {}", inode_id,
                          t.permanent, required, t.tally.joined()),
              {}};
    }
    const bool quorum = t.tally.ok >= required;
    if (quorum) {
      if (!inode_exists(t.slots)) return {};
      // Settled only where no version numbers of different servers decide.
      if (!file_size_split(name, t.slots)) {
        Inode inode = resolve_inode_fields(name, inode_id, t.slots);
        auto replies = std::make_shared<Partial>(std::move(round.answers));
        // The slots point into the answers, which the repairs keep.
        return {inode, std::nullopt, [&links, inode_id, replies, slots = t.slots, inode] {
                  repair_inode(links, inode_id, slots, inode);
                }};
      }
      RAID_LOG("warn", "{}: read_inode inode={} sizes split, no two servers alike", name, inode_id);
      t.tally.errors.push_back("sizes split, no two servers alike");
    }
    const std::string errors = t.tally.joined();
    if (!quorum) log_quorum_failure(name, "read_inode", t.tally, n_servers, n);
    if (retry_pause(name, n, "{}: read_inode quorum not reached waiting {} for retry #{}")) {
      RAID_LOG(
          "warn",
          "{}: read_inode inode={} failed after {} retries. ok={}/{} permanent={}/{} errors={}",
          name, inode_id, n, t.tally.ok, required, t.permanent, required, errors);
      return {std::nullopt, give_up_text("read_inode", n, errors), {}};
    }
  }
}

}  // namespace quarlofs::raid

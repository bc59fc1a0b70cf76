// The RAID thread's loop: each operation sent to every server's block client, the
// answers settled by quorum, retries with growing pauses and repairs.

#include "quarlofs/raid_thread.hpp"

#include <algorithm>
#include <thread>
#include <tuple>

#include "raid_internal.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlofs {

std::chrono::milliseconds retry_delay(uint64_t n) {
  return std::chrono::milliseconds(n * n + 9);
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  std::string s = fmt::format("{}.{:03}", d.count() / 1000, d.count() % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

bool RaidThreadConfig::wait_exited(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return exited_cv.wait_for(lk, limit, [&] { return exited; });
}

void SharedServers::mark_lagging(std::size_t server) {
  std::lock_guard lk(mu_);
  lagging_.insert_or_assign(server, Mark{stamp_.load(), std::chrono::nanoseconds::zero()});
  trailing_.erase(server);
}

void SharedServers::trailed(std::size_t server, std::chrono::nanoseconds keep_up) {
  std::lock_guard lk(mu_);
  if (lagging_.count(server)) return;
  if (++trailing_[server] < SLOW_ROUNDS) return;
  trailing_.erase(server);
  lagging_.emplace(server, Mark{stamp_.load(), keep_up});
  RAID_LOG("warn",
           "server {} trails the others round after round: not waited for until it keeps up",
           server);
}

void SharedServers::kept_up(std::size_t server) {
  std::lock_guard lk(mu_);
  trailing_.erase(server);
}

void SharedServers::answered(std::size_t server, uint64_t stamp, std::chrono::nanoseconds took) {
  std::lock_guard lk(mu_);
  // An answer to a request older than the mark says nothing of the backlog
  // other threads' requests wait behind; one of a server that trails must
  // also come as fast as the others' would.
  auto it = lagging_.find(server);
  if (it == lagging_.end() || stamp <= it->second.stamp) return;
  if (it->second.keep_up > std::chrono::nanoseconds::zero()) {
    if (took > it->second.keep_up) return;
    RAID_LOG("info", "server {} keeps up again", server);
  }
  lagging_.erase(it);
}

bool SharedServers::lagging(std::size_t server) const {
  std::lock_guard lk(mu_);
  return lagging_.count(server) > 0;
}

std::shared_ptr<ChangeOrder> SharedServers::order(std::size_t server) {
  std::lock_guard lk(mu_);
  auto& o = orders_[server];
  if (!o) o = std::make_shared<ChangeOrder>();
  return o;
}

struct SharedServers::Backlog {
  mutable std::mutex mu;
  std::map<std::size_t, Queued> now, peak;
};

namespace {

// One change in a server's queue.
struct QueuedChange {
  QueuedChange(std::shared_ptr<SharedServers::Backlog> b, std::size_t s, uint64_t n)
      : backlog(std::move(b)), server(s), bytes(n) {}
  QueuedChange(const QueuedChange&) = delete;
  QueuedChange& operator=(const QueuedChange&) = delete;
  ~QueuedChange() {
    std::lock_guard lk(backlog->mu);
    SharedServers::Queued& q = backlog->now[server];
    --q.changes;
    q.bytes -= bytes;
  }
  std::shared_ptr<SharedServers::Backlog> backlog;
  std::size_t server;
  uint64_t bytes;
};

}  // namespace

SharedServers::SharedServers() : backlog_(std::make_shared<Backlog>()) {}

SharedServers::Queued SharedServers::queued(std::size_t server) const {
  std::lock_guard lk(backlog_->mu);
  auto it = backlog_->now.find(server);
  return it == backlog_->now.end() ? Queued{} : it->second;
}

SharedServers::Queued SharedServers::peak_queued(std::size_t server) const {
  std::lock_guard lk(backlog_->mu);
  auto it = backlog_->peak.find(server);
  return it == backlog_->peak.end() ? Queued{} : it->second;
}

bool SharedServers::full(std::size_t server) const {
  const Queued q = queued(server);
  return q.changes >= QUEUED_CHANGES_LIMIT || q.bytes >= QUEUED_BYTES_LIMIT;
}

std::shared_ptr<const void> SharedServers::queue_change(std::size_t server, uint64_t bytes) {
  {
    std::lock_guard lk(backlog_->mu);
    Queued& q = backlog_->now[server];
    ++q.changes;
    q.bytes += bytes;
    Queued& peak = backlog_->peak[server];
    peak.changes = std::max(peak.changes, q.changes);
    peak.bytes = std::max(peak.bytes, q.bytes);
  }
  return std::make_shared<QueuedChange>(backlog_, server, bytes);
}

namespace raid {

// ---- ServerLinks ----

namespace {
// The round stopped waiting for the server, far behind the others.
constexpr const char* TRAILS_TEXT = "no answer yet, far behind the others";
// A lagging server that holds as many changes as it may: it misses this one.
constexpr const char* FULL_TEXT = "too far behind: left out of this change";
}  // namespace

ServerLinks::ServerLinks(std::string thread, std::vector<BlockClientHandle> clients,
                         vavizeduzi::Receiver<BlockReplyItem> replies,
                         std::chrono::milliseconds timeout, std::shared_ptr<SharedServers> shared)
    : thread_(std::move(thread)),
      clients_(std::move(clients)),
      replies_(std::move(replies)),
      owed_(clients_.size()),
      behind_(clients_.size(), false),
      shared_(std::move(shared)),
      timeout_(timeout) {}

ServerLinks::~ServerLinks() {
  for (auto& c : clients_) c.commands = {};
  // A reconnecting client sees its closed channel between two connection
  // attempts; do not leave threads running behind a thread that ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& c : clients_) c.client->ended().wait_until(deadline);
}

std::string ServerLinks::no_reply_text() const {
  return fmt::format("no reply within {}", duration_text(timeout_));
}

uint64_t ServerLinks::route(BlockReplyItem&& item,
                            std::map<uint64_t, std::optional<BlockReply>>& wanted,
                            std::size_t& filled) {
  const std::size_t server = item.server;
  if (server >= owed_.size() || owed_[server].empty()) {
    RAID_LOG("warn", "{}: dropped an answer nobody waits for from server {}: {}", thread_, server,
             debug_string(item.reply));
    return 0;
  }
  const auto [ticket, stamp, sent] = owed_[server].front();
  owed_[server].pop_front();
  if (owed_[server].empty()) behind_[server] = false;
  shared_->answered(server, stamp, item.at - sent);
  auto it = wanted.find(ticket);
  if (it == wanted.end()) {
    // A repair sent in the same round answered before the next one went out:
    // kept for the collect that asks for it.
    if (pending_.count(ticket)) {
      early_.insert_or_assign(ticket, std::move(item.reply));
      return 0;
    }
    RAID_LOG("warn", "{}: dropped a late answer of server {}: {}", thread_, server,
             debug_string(item.reply));
    return 0;
  }
  it->second = std::move(item.reply);
  ++filled;
  return ticket;
}

void ServerLinks::drain() {
  std::map<uint64_t, std::optional<BlockReply>> none;
  std::size_t filled = 0;
  for (;;) {
    auto r = replies_.try_recv();
    if (!r.ok()) return;
    route(std::move(*r.value), none, filled);
  }
}

std::vector<std::optional<BlockReply>> ServerLinks::collect(const std::vector<Ticket>& tickets) {
  std::map<uint64_t, std::optional<BlockReply>> wanted;
  for (const Ticket& t : tickets) wanted.emplace(t.second, std::nullopt);
  std::size_t filled = 0;
  for (auto& [ticket, answer] : wanted) {
    auto e = early_.find(ticket);
    if (e == early_.end()) continue;
    answer = std::move(e->second);
    early_.erase(e);
    ++filled;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (filled < wanted.size()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto r = replies_.recv_timeout(left);
    if (!r.ok()) break;
    route(std::move(*r.value), wanted, filled);
  }
  // From here on an answer to these tickets is late.
  std::vector<std::optional<BlockReply>> out;
  out.reserve(tickets.size());
  for (const Ticket& t : tickets) {
    pending_.erase(t.second);
    out.push_back(std::move(wanted[t.second]));
    if (!out.back()) shared_->mark_lagging(t.first);
  }
  return out;
}

uint64_t ServerLinks::send_ticket(std::size_t server) {
  const uint64_t t = next_ticket_++;
  owed_[server].push_back({t, shared_->stamp(), std::chrono::steady_clock::now()});
  pending_.insert(t);
  return t;
}

std::vector<BlockReply> ServerLinks::send_and_collect(ClientCmd cmd,
                                                      const std::vector<bool>& leave_out) {
  return whole(send_until(std::move(cmd), leave_out, {}).answers);
}

void ServerLinks::send_one(OpenRound& r, std::size_t i, const ClientCmd& cmd, bool change,
                           bool behind, bool owing) {
  // A change held in a server's queue is counted against its bound there.
  uint64_t bytes = 0;
  if (const auto* w = std::get_if<req::WriteBlock>(&*cmd)) bytes = w->blocks.size() * BLOCK_SIZE;
  if (!clients_[i].commands.send(change ? cmd.held_by(shared_->queue_change(i, bytes)) : cmd)) {
    r.answers[i] = rep::RetryableError{vavizeduzi::kSendClosedText};
    return;
  }
  r.answers[i].reset();
  if (clients_[i].order && change)
    r.ordered.emplace_back(i, clients_[i].order->sent(clients_[i].client.get()));
  const uint64_t t = send_ticket(i);
  r.wanted.emplace(t, std::nullopt);
  (behind ? r.unawaited : r.awaited).emplace_back(i, t);
  if (owing) r.owing.insert(i);
}

ServerLinks::Round ServerLinks::send_until(ClientCmd cmd, const std::vector<bool>& leave_out,
                                           const Enough& enough, const Enough& reachable,
                                           std::vector<Ticket>* carry) {
  (void)finish_round();
  drain();
  cmd.share();  // one command for every server
  const std::size_t n = clients_.size();
  const bool change = ordered_command(*cmd);
  OpenRound r;
  r.read = enough && !change;
  r.answers.resize(n);
  r.sent = std::chrono::steady_clock::now();
  // Lagging servers not asked: the round may need them after all.
  std::vector<std::size_t> held_back;
  auto behind = [&](std::size_t i) { return behind_[i] || shared_->lagging(i); };
  for (std::size_t i = 0; i < n; ++i) {
    if (i < leave_out.size() && leave_out[i]) {
      r.answers[i] = rep::Skipped{};
      continue;
    }
    switch (clients_[i].client->status()) {
      case BlockClientStatus::Connecting:
        r.answers[i] = rep::Skipped{};
        continue;
      case BlockClientStatus::AwaitingResponse:
        RAID_LOG("error", "Internal Error: Awaiting Response status when trying to send");
        r.answers[i] = rep::Skipped{};
        continue;
      case BlockClientStatus::Starting:
      case BlockClientStatus::Connected:
        break;
    }
    const bool owing = !owed_[i].empty();
    // From a lagging server, a read is of no use behind earlier answers; a
    // change is, so the server misses none, as long as what is queued to it
    // stays within its bound. One that is not lagging answers what it owes
    // first, within this round's bound.
    if (behind(i) && owing && !change) {
      r.answers[i] = rep::RetryableError{OWES_TEXT};
      held_back.push_back(i);
      continue;
    }
    if (behind(i) && change && shared_->full(i)) {
      r.answers[i] = rep::RetryableError{FULL_TEXT};
      held_back.push_back(i);
      continue;
    }
    send_one(r, i, cmd, change, behind(i), owing);
  }
  // The answers still owed to the same change's earlier attempts count as
  // this attempt's: the server was not asked again.
  if (carry) {
    for (const Ticket& t : *carry) {
      r.answers[t.first].reset();
      auto& got = r.wanted[t.second];
      if (auto e = early_.find(t.second); e != early_.end()) {
        got = std::move(e->second);
        early_.erase(e);
      }
      (behind(t.first) ? r.unawaited : r.awaited).push_back(t);
      r.owing.insert(t.first);
    }
    carry->clear();
  }
  // A round that cannot settle without the servers held back asks them too:
  // they answer after what they owe, within the bound.
  if (!held_back.empty() && reachable && !(enough && enough(seen(r))) && !reachable(seen(r)))
    for (std::size_t i : held_back) send_one(r, i, cmd, change, true, !owed_[i].empty());
  r.deadline = std::chrono::steady_clock::now() + timeout_;
  const bool early =
      gather(r, enough ? &enough : nullptr, reachable ? &reachable : nullptr) == Gathered::Enough;
  // The caller is answered now: its next change must not overtake this one.
  release(r);
  if (!early) {
    return {close(r, carry)};
  }
  Round out{r.answers, true};
  for (const auto* list : {&r.awaited, &r.unawaited})
    for (const auto& [i, t] : *list)
      if (const auto& a = r.wanted[t]) out.answers[i] = *a;
  open_ = std::move(r);
  return out;
}

void ServerLinks::forget(const std::vector<Ticket>& tickets) {
  for (const Ticket& t : tickets) {
    pending_.erase(t.second);
    early_.erase(t.second);
  }
}

std::vector<const BlockReply*> ServerLinks::seen(const OpenRound& r) {
  std::vector<const BlockReply*> out(r.answers.size(), nullptr);
  for (std::size_t i = 0; i < r.answers.size(); ++i)
    if (r.answers[i]) out[i] = &*r.answers[i];
  for (const auto* list : {&r.awaited, &r.unawaited})
    for (const auto& [i, t] : *list)
      if (const auto& a = r.wanted.at(t)) out[i] = &*a;
  return out;
}

ServerLinks::Gathered ServerLinks::gather(OpenRound& r, const Enough* enough,
                                          const Enough* reachable, bool settled) {
  auto in = [&](const Ticket& t) { return r.wanted[t.second].has_value(); };
  // A lagging server is waited for, within the bound, when the round cannot
  // settle without it: one that is only slow must not fail a round. (One
  // that is silent costs each attempt its bound.)
  auto hopeful = [&](const Ticket& t) { return !in(t); };
  // A server another thread found lagging meanwhile is not waited for, nor
  // one that trails the others far behind once they settled the round, or
  // all answered a read (which settles on theirs, as when a bound passes):
  // it would hold every round by its whole delay until enough rounds mark
  // it. A read the others cannot settle still waits for the trailing server.
  auto done = [&](const Ticket& t) {
    return in(t) || shared_->lagging(t.first) ||
           ((settled || r.read) && r.trails == t.first && !(reachable && (*reachable)(seen(r))));
  };
  for (;;) {
    judge(r, std::chrono::steady_clock::now());
    if (std::all_of(r.awaited.begin(), r.awaited.end(), done) &&
        !(reachable && std::any_of(r.unawaited.begin(), r.unawaited.end(), hopeful) &&
          (*reachable)(seen(r))))
      return Gathered::All;
    if (enough && (*enough)(seen(r))) return Gathered::Enough;
    const auto now = std::chrono::steady_clock::now();
    if (now >= r.deadline) return Gathered::Bound;
    // Woken now and then to see marks other threads set.
    const auto wait =
        std::min<std::chrono::nanoseconds>(r.deadline - now, std::chrono::milliseconds(20));
    auto got = replies_.recv_timeout(wait);
    if (got.status == vavizeduzi::RecvStatus::Disconnected) return Gathered::Bound;
    if (!got.ok()) continue;
    std::size_t filled = 0;
    const auto at = got.value->at;
    if (const uint64_t t = route(std::move(*got.value), r.wanted, filled)) r.arrived[t] = at;
  }
}

void ServerLinks::judge(OpenRound& r, std::chrono::steady_clock::time_point now) {
  // Only a round every server was asked and waited for in: marking the last
  // one must leave the others a quorum.
  if (r.judged || r.awaited.size() != clients_.size() || r.awaited.size() < 2) return;
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, std::size_t>> times;  // still awaited: last
  for (const auto& [i, t] : r.awaited) {
    auto a = r.arrived.find(t);
    times.emplace_back(a == r.arrived.end() ? Clock::time_point::max() : a->second, i);
  }
  std::sort(times.begin(), times.end());
  const auto quorum = times[times.size() - 2].first;
  if (quorum == Clock::time_point::max()) return;  // two or more still awaited
  const bool in = times.back().first != Clock::time_point::max();
  const auto last = in ? times.back().first : now;
  const auto others = std::max(quorum - r.sent, Clock::duration::zero());
  const std::chrono::nanoseconds keep_up =
      std::max<std::chrono::nanoseconds>(SLOW_FLOOR, SLOW_FACTOR * others);
  if (last - quorum > keep_up) {
    r.judged = true;
    if (!in) r.trails = times.back().second;
    shared_->trailed(times.back().second, others + keep_up);
  } else if (in) {
    r.judged = true;
    for (const auto& [at, i] : times) shared_->kept_up(i);
  }
}

Partial ServerLinks::close(OpenRound& r, std::vector<Ticket>* carry) {
  Partial out = std::move(r.answers);
  const bool bound_passed = std::chrono::steady_clock::now() >= r.deadline;
  // From here on an answer to these tickets is late, unless it is carried to
  // the next attempt.
  auto unanswered_at = [&](std::size_t i, uint64_t t) {
    if (carry)
      carry->emplace_back(i, t);
    else
      pending_.erase(t);
  };
  for (const auto& [i, t] : r.awaited) {
    if (auto& a = r.wanted[t]) {
      pending_.erase(t);
      out[i] = std::move(*a);
      continue;
    }
    unanswered_at(i, t);
    if (bound_passed) {
      out[i] = rep::RetryableError{no_reply_text()};
      shared_->mark_lagging(i);
    } else if (r.trails == i) {
      // Its answer stays owed and is dropped when it comes.
      out[i] = rep::RetryableError{TRAILS_TEXT};
      behind_[i] = true;
    } else {
      out[i] = rep::RetryableError{no_reply_text()};
    }
  }
  for (const auto& [i, t] : r.unawaited) {
    if (auto& a = r.wanted[t]) {
      pending_.erase(t);
      out[i] = std::move(*a);
      continue;
    }
    out[i] = rep::RetryableError{r.owing.count(i) ? OWES_TEXT : no_reply_text()};
    unanswered_at(i, t);
  }
  return out;
}

void ServerLinks::release(const OpenRound& r) {
  for (const auto& [i, number] : r.ordered) clients_[i].order->release(number);
}

Partial ServerLinks::finish_round() {
  if (!open_) return {};
  OpenRound r = std::move(*open_);
  open_.reset();
  (void)gather(r, nullptr, nullptr, true);
  return close(r);
}

std::optional<std::string> ServerLinks::usable_for_repair(std::size_t server) const {
  if (server >= clients_.size()) return "missing_sender";
  if (clients_[server].client->status() != BlockClientStatus::Connected) return "not connected";
  if (!owed_[server].empty() && (behind_[server] || shared_->lagging(server))) return OWES_TEXT;
  return std::nullopt;
}

ServerLinks::Sent ServerLinks::send_repair(std::size_t server, ClientCmd cmd) {
  (void)finish_round();
  drain();
  if (auto why = usable_for_repair(server)) return {std::nullopt, *why};
  const bool ordered = ordered_command(*cmd);
  if (!clients_[server].commands.send(std::move(cmd)))
    return {std::nullopt, vavizeduzi::kSendClosedText};
  // A repair writes only quiet values, which no change under way touches:
  // it is never released, so nothing waits for it.
  if (clients_[server].order && ordered)
    (void)clients_[server].order->sent(clients_[server].client.get());
  return {Ticket{server, send_ticket(server)}, {}};
}

std::optional<std::string> ServerLinks::send_prune(std::size_t server, ClientCmd cmd) {
  (void)finish_round();
  drain();
  if (auto why = usable_for_repair(server)) return why;
  if (!clients_[server].commands.send(std::move(cmd)))
    return std::string(vavizeduzi::kSendClosedText);
  return std::nullopt;
}

void ServerLinks::wait_clients_ended(const std::vector<BlockReply>& quit_answers) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (std::size_t i = 0; i < clients_.size() && i < quit_answers.size(); ++i) {
    if (!std::holds_alternative<rep::QuitDone>(quit_answers[i])) continue;
    clients_[i].client->ended().wait_until(deadline);
  }
}

// ---- shared rules ----

namespace {

// What a record holds but its store times. Each lists every other field of
// its record: the sizes below catch a field added and not listed.
template <class T>
constexpr std::size_t fields_of = std::tuple_size_v<decltype(std::declval<const T&>().tie())>;

auto held(const InodeFieldState& f) {
  static_assert(fields_of<InodeFieldState> == 4);
  return std::tie(f.versions, f.latest_version, f.stored_version_count);
}

auto held(const Inode& n) {
  static_assert(fields_of<Inode> == 22);
  return std::tie(n.inode_id, n.inode_type, n.parent_inode_id, n.name, n.permissions, n.owner,
                  n.group, n.file_size, n.atime, n.mtime, n.ctime, n.entries, n.sum, n.rdev,
                  n.nlink);
}

auto held(const BlockData& c) {
  static_assert(fields_of<BlockData> == 6);
  return std::tie(c.inode_id, c.block_id, c.sum, c.copy, c.data);
}

}  // namespace

bool alike(const FieldStateMap& a, const FieldStateMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && held(x.second) == held(y.second);
  });
}

bool alike(const std::optional<Inode>& a, const std::optional<Inode>& b) {
  if (!a || !b) return !a && !b;
  return held(*a) == held(*b);
}

bool alike(const std::vector<std::vector<BlockData>>& a,
           const std::vector<std::vector<BlockData>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const auto& c, const auto& d) { return held(c) == held(d); });
  });
}

std::vector<BlockReply> whole(Partial answers) {
  std::vector<BlockReply> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(a ? std::move(*a) : BlockReply(rep::Skipped{}));
  return out;
}

std::string ReplyTally::joined() const {
  if (errors.empty()) return "Unknown error";
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i];
  }
  return out;
}

void log_server_error(std::string_view thread, std::string_view op, uint64_t server,
                      std::string_view error) {
  RAID_LOG("warn", "{}: op={} server={} error={}", thread, op, server, error);
}

void log_unexpected_response(std::string_view thread, std::string_view op, uint64_t server,
                             const BlockReply& reply) {
  RAID_LOG("warn", "{}: op={} server={} unexpected_response={}", thread, op, server,
           debug_string(reply));
}

void log_quorum_failure(std::string_view thread, std::string_view op, const ReplyTally& tally,
                        std::size_t n, uint64_t retry) {
  RAID_LOG("warn", "{}: op={} quorum_failed ok={}/{} retry={} errors={}", thread, op, tally.ok,
           write_quorum(n), retry, tally.joined());
}

bool retry_pause(std::string_view thread, uint64_t& n, std::string_view message) {
  n += 1;
  const auto pause = retry_delay(n);
  if (n == 1 || n == 5 || n % 10 == 0)
    RAID_LOG("warn", "{}", fmt::format(fmt::runtime(message), thread, duration_text(pause), n));
  std::this_thread::sleep_for(pause);
  return n > RAID_RETRY_LIMIT;
}

std::string give_up_text(std::string_view op, uint64_t n, const std::string& errors) {
  return fmt::format("{} failed after {} retries. Last errors: {}", op, n, errors);
}

uint64_t quiet_cutoff() {
  uint64_t now = vavizeduzi::time_util::unix_now_secs();
  return now > QUIET_SECS ? now - QUIET_SECS : 0;
}

namespace {

RaidReply quit(ServerLinks& links) {
  RAID_LOG("info", "{}: Quitting...", links.thread());
  auto answers = links.send_and_collect(req::Quit{});
  uint8_t done = 0, others = 0;
  for (const auto& a : answers) {
    if (std::holds_alternative<rep::QuitDone>(a))
      ++done;
    else
      ++others;
  }
  links.wait_clients_ended(answers);
  return raid_reply::QuitOk{links.thread(), done, others};
}

RaidReply space_free(ServerLinks& links) {
  auto answers = links.send_and_collect(req::SpaceFree{});
  uint64_t free_sum = 0, total_sum = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const BlockReply& a = answers[i];
    if (const auto* ok = std::get_if<rep::SpaceFreeOk>(&a)) {
      free_sum += ok->free_bytes;
      total_sum += ok->total_bytes;
    } else if (std::holds_alternative<rep::Skipped>(a)) {
      RAID_LOG("debug", "{}: space_free skipped server={}", links.thread(), i);
    } else if (const auto* e = std::get_if<rep::RetryableError>(&a)) {
      log_server_error(links.thread(), "space_free", i, "retryable: " + e->text);
    } else if (const auto* p = std::get_if<rep::PermanentError>(&a)) {
      log_server_error(links.thread(), "space_free", i, "permanent: " + p->text);
    } else {
      log_unexpected_response(links.thread(), "space_free", i, a);
    }
  }
  return rep::SpaceFreeOk{free_sum, total_sum};
}

Answered read_inodes(ServerLinks& links, const req::ReadInode& op) {
  rep::ReadInodeOk out;
  std::function<void()> then;
  for (uint64_t id : op.inode_ids) {
    if (then) std::exchange(then, nullptr)();  // an inode's repairs before the next one's round
    InodeRead r = read_inode(links, id);
    if (r.error) return {raid_reply::ReadInodeErr{*r.error}, {}};
    out.inodes.push_back(std::move(r.inode));
    then = std::move(r.then);
  }
  return {std::move(out), std::move(then)};
}

void main_loop(const std::shared_ptr<RaidThreadConfig>& cfg) {
  std::shared_ptr<RaidOpQueue> queue;
  std::vector<BlockServerAddr> servers;
  std::string name;
  uint64_t fs_id;
  RaidThreadOptions options;
  {
    std::lock_guard lk(cfg->mu);
    queue = cfg->queue;
    servers = cfg->servers;
    name = cfg->name;
    fs_id = cfg->fs_id;
    options = cfg->options;
  }
  auto [reply_tx, reply_rx] = vavizeduzi::channel<BlockReplyItem>();
  std::vector<BlockClientHandle> handles;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [cmd_tx, cmd_rx] = vavizeduzi::channel<ClientCmd>();
    auto order = queue->servers->order(i);
    auto client =
        BlockClientThread::spawn(fmt::format("{}-main-{}", name, i), static_cast<uint8_t>(i),
                                 servers[i], fs_id, std::move(cmd_rx), reply_tx, order);
    handles.push_back({std::move(client), std::move(cmd_tx), std::move(order)});
  }
  { auto dropped = std::move(reply_tx); }  // only the clients hold senders
  ServerLinks links(name, std::move(handles), std::move(reply_rx), options.reply_timeout,
                    queue->servers);

  for (;;) {
    std::optional<RaidOp> op;
    {
      std::lock_guard lk(queue->mu);
      op = queue->rx.recv();
    }
    if (!op) return;  // every sender of the queue is gone
    RAID_LOG("trace", "{}: received op={}", name, op_text(op->body));
    const bool quitting = std::holds_alternative<raid_op::Quit>(op->body);
    if (const auto* rb = std::get_if<raid_op::ReadBlock>(&op->body)) {
      read_block(links, *rb, op->reply);
      (void)links.finish_round();
      continue;
    }
    Answered answered = std::visit(
        [&](const auto& o) -> Answered {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, raid_op::Quit>)
            return {quit(links), {}};
          else if constexpr (std::is_same_v<T, raid_op::SpaceFree>)
            return {space_free(links), {}};
          else if constexpr (std::is_same_v<T, raid_op::ReadInode>)
            return read_inodes(links, o.request);
          else if constexpr (std::is_same_v<T, raid_op::Lookup>)
            return lookup(links, o.request);
          else if constexpr (std::is_same_v<T, raid_op::ReadDir>)
            return read_dir(links, o.request);
          else
            // The change's request goes into its command as it is: no copy.
            return run_change(links, std::move(op->body));
        },
        op->body);
    // A requester that left loses its answer.
    (void)op->reply.send(std::move(answered.reply));
    if (answered.then) answered.then();
    (void)links.finish_round();
    if (quitting) return;
  }
}

}  // namespace
}  // namespace raid

std::shared_ptr<RaidThreadConfig> spawn_raid_thread(std::string name, uint8_t node_index,
                                                    uint64_t fs_id, uint64_t thread_number,
                                                    std::vector<BlockServerAddr> servers,
                                                    std::shared_ptr<RaidOpQueue> queue,
                                                    RaidThreadOptions options) {
  auto cfg = std::make_shared<RaidThreadConfig>();
  cfg->name = name;
  cfg->servers = std::move(servers);
  cfg->queue = std::move(queue);
  cfg->fs_id = fs_id;
  cfg->thread_number = thread_number;
  cfg->node_index = node_index;
  cfg->options = options;
  // An unstartable thread throws std::system_error, which ends the program.
  std::thread([cfg, name = std::move(name)] {
    raid::main_loop(cfg);
    RAID_LOG("info", "{}: Exited...", name);
    {
      std::lock_guard lk(cfg->mu);
      cfg->exited = true;
    }
    cfg->exited_cv.notify_all();
  }).detach();
  return cfg;
}

}  // namespace quarlofs

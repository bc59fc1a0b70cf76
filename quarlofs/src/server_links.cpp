// The block clients of one RAID thread: each round sent to every server, the
// answers routed to their commands by ticket, the bounds on the waits and the
// servers marked lagging.

#include "server_links.hpp"

#include <algorithm>

#include "raid_internal.hpp"

namespace quarlofs::raid {

namespace {
// The round stopped waiting for the server, far behind the others.
constexpr const char* TRAILS_TEXT = "no answer yet, far behind the others";
// A lagging server that holds as many changes as it may: it misses this one.
constexpr const char* FULL_TEXT = "too far behind: left out of this change";
constexpr const char* LOST_TEXT = "connection lost before the answer";
}  // namespace

std::string ServerLinks::silent_text() const {
  return fmt::format("no answer for {} to earlier requests", duration_text(2 * timeout_));
}

bool ServerLinks::silent(std::size_t server) const {
  // A request gets its bound, and a retry waits one more for its answer.
  return shared_->silent(server, 2 * timeout_);
}

ServerLinks::ServerLinks(std::string thread, std::vector<BlockClientHandle> clients,
                         vavizeduzi::Receiver<BlockReplyItem> replies,
                         std::chrono::milliseconds timeout, std::shared_ptr<SharedServers> shared)
    : thread_(std::move(thread)),
      clients_(std::move(clients)),
      replies_(std::move(replies)),
      owed_(clients_.size()),
      connected_(clients_.size(), false),
      behind_(clients_.size(), false),
      shared_(std::move(shared)),
      timeout_(timeout) {}

ServerLinks::~ServerLinks() {
  for (std::size_t i = 0; i < owed_.size(); ++i)
    for (const Owed& o : owed_[i]) shared_->dropped(i, o.stamp);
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
             log_reply_text(item.reply));
    return 0;
  }
  const auto [ticket, stamp, sent, gone] = owed_[server].front();
  owed_[server].pop_front();
  if (!owes(server)) behind_[server] = false;
  shared_->answered(server, stamp, item.at - sent, item.from_server);
  auto it = gone ? wanted.end() : wanted.find(ticket);
  if (gone) pending_.erase(ticket);
  if (it == wanted.end()) {
    // A repair sent in the same round answered before the next one went out:
    // kept for the collect that asks for it.
    if (pending_.count(ticket)) {
      early_.insert_or_assign(ticket, std::move(item.reply));
      return 0;
    }
    RAID_LOG("warn", "{}: dropped a late answer of server {}: {}", thread_, server,
             log_reply_text(item.reply));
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
  const uint64_t stamp = shared_->stamp();
  const auto now = std::chrono::steady_clock::now();
  owed_[server].push_back({t, stamp, now, false});
  shared_->sent(server, stamp, now);
  pending_.insert(t);
  return t;
}

std::vector<BlockReply> ServerLinks::send_and_collect(ClientCmd cmd,
                                                      const std::vector<bool>& leave_out) {
  return whole(send_until(std::move(cmd), leave_out, {}).answers);
}

void ServerLinks::send_one(OpenRound& r, std::size_t i, const ClientCmd& cmd, bool change,
                           bool behind, bool owing, uint64_t connection) {
  // A change held in a server's queue is counted against its bound there.
  uint64_t bytes = 0;
  if (const auto* w = std::get_if<req::WriteBlock>(&*cmd)) bytes = w->blocks.size() * BLOCK_SIZE;
  const ClientCmd on = cmd.on_connection(connection);
  if (!clients_[i].commands.send(change ? on.held_by(shared_->queue_change(i, bytes)) : on)) {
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
  r.cmd = cmd;
  r.change = change;
  r.read = enough && !change;
  r.answers.resize(n);
  r.sent = std::chrono::steady_clock::now();
  auto behind = [&](std::size_t i) { return behind_[i] || shared_->lagging(i); };
  for (std::size_t i = 0; i < n; ++i) {
    if (i < leave_out.size() && leave_out[i]) {
      r.answers[i] = rep::Skipped{};
      continue;
    }
    const BlockClientThread::State state = clients_[i].client->state();
    switch (state.status) {
      case BlockClientStatus::Connecting:
        if (connected_[i] && owes(i)) {
          drain();  // a client answers what failed with its connection before it says so
          lost(i, nullptr);
        }
        r.answers[i] = rep::Skipped{};
        continue;
      case BlockClientStatus::AwaitingResponse:
        RAID_LOG("error", "Internal Error: Awaiting Response status when trying to send");
        r.answers[i] = rep::Skipped{};
        continue;
      case BlockClientStatus::Connected:
        connected_[i] = true;
        break;
      case BlockClientStatus::Starting:
        break;
    }
    const bool owing = owes(i);
    // One that owes answers and has answered nothing for long is not asked
    // again (nor waited for) until it answers.
    if (silent(i)) {
      r.answers[i] = rep::RetryableError{silent_text()};
      continue;
    }
    // From a lagging server, a read is of no use behind earlier answers; a
    // change is, so the server misses none, as long as what is queued to it
    // stays within its bound. One that is not lagging answers what it owes
    // first, within this round's bound.
    if (behind(i) && owing && !change) {
      r.answers[i] = rep::RetryableError{OWES_TEXT};
      r.held_back.push_back(i);
      continue;
    }
    if (behind(i) && change && shared_->full(i)) {
      r.answers[i] = rep::RetryableError{FULL_TEXT};
      if (!shared_->capped(i)) r.held_back.push_back(i);
      continue;
    }
    send_one(r, i, cmd, change, behind(i), owing, state.connection);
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

void ServerLinks::ask_held_back(OpenRound& r, const Enough* enough, const Enough* reachable) {
  if (r.held_back.empty() || !reachable) return;
  std::vector<const BlockReply*> now = seen(r);
  if ((enough && (*enough)(now)) || (*reachable)(now)) return;
  // Only when their answers may settle it: asking them in vain would fill
  // their queues with changes that fail anyway.
  std::vector<std::pair<std::size_t, uint64_t>> asked;  // server, connection
  for (std::size_t i : r.held_back) {
    const BlockClientThread::State state = clients_[i].client->state();
    if (state.status != BlockClientStatus::Connecting && !silent(i) &&
        !(r.change && shared_->capped(i))) {
      asked.emplace_back(i, state.connection);
      now[i] = nullptr;
    }
  }
  if (asked.empty() || !(*reachable)(now)) return;
  r.held_back.clear();
  // They answer after what they owe, within the bound.
  for (const auto& [i, connection] : asked)
    send_one(r, i, *r.cmd, r.change, true, owes(i), connection);
}

void ServerLinks::lost(std::size_t server, OpenRound* r) {
  for (Owed& o : owed_[server]) {
    if (o.gone) continue;
    o.gone = true;
    shared_->dropped(server, o.stamp);
    BlockReply failed = rep::RetryableError{LOST_TEXT};
    if (r) {
      if (auto w = r->wanted.find(o.ticket); w != r->wanted.end()) {
        if (!w->second) w->second = std::move(failed);
        continue;
      }
    }
    // A repair's, or an earlier attempt's carried to the next.
    if (pending_.count(o.ticket)) early_.insert_or_assign(o.ticket, std::move(failed));
  }
  behind_[server] = false;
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
  // settle without it: one that is only slow must not fail a round. One that
  // has been silent for two bounds is not: its answers may never come.
  auto hopeful = [&](const Ticket& t) { return !in(t) && !silent(t.first); };
  // A server another thread found lagging meanwhile is not waited for, nor
  // one that trails the others far behind once they settled the round, or
  // all answered a read (which settles on theirs, as when a bound passes):
  // it would hold every round by its whole delay until enough rounds mark
  // it. A read the others cannot settle still waits for the trailing server.
  auto done = [&](const Ticket& t) {
    return in(t) || shared_->lagging(t.first) || silent(t.first) ||
           ((settled || r.read) && r.trails == t.first && !(reachable && (*reachable)(seen(r))));
  };
  for (;;) {
    // An answer owed over a connection that is gone will not come in time.
    std::set<std::size_t> gone;
    for (const auto* list : {&r.awaited, &r.unawaited})
      for (const Ticket& t : *list)
        if (!in(t) && connected_[t.first] &&
            clients_[t.first].client->status() == BlockClientStatus::Connecting)
          gone.insert(t.first);
    if (!gone.empty()) {
      // A client answers what failed with its connection before it says so.
      for (auto got = replies_.try_recv(); got.ok(); got = replies_.try_recv()) {
        std::size_t filled = 0;
        const auto at = got.value->at;
        if (const uint64_t t = route(std::move(*got.value), r.wanted, filled)) r.arrived[t] = at;
      }
      for (std::size_t i : gone) lost(i, &r);
    }
    judge(r, std::chrono::steady_clock::now());
    // Decided again on every answer: one that errs may leave the round
    // needing a server held back.
    ask_held_back(r, enough, reachable);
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

std::optional<std::string> ServerLinks::usable_for_repair(std::size_t server,
                                                          uint64_t& connection) const {
  if (server >= clients_.size()) return "missing_sender";
  const BlockClientThread::State state = clients_[server].client->state();
  if (state.status != BlockClientStatus::Connected) return "not connected";
  if (owes(server) && (behind_[server] || shared_->lagging(server))) return OWES_TEXT;
  connection = state.connection;
  return std::nullopt;
}

ServerLinks::Sent ServerLinks::send_repair(std::size_t server, ClientCmd cmd) {
  (void)finish_round();
  drain();
  uint64_t connection = 0;
  if (auto why = usable_for_repair(server, connection)) return {std::nullopt, *why};
  const bool ordered = ordered_command(*cmd);
  if (!clients_[server].commands.send(cmd.on_connection(connection)))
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
  uint64_t connection = 0;
  if (auto why = usable_for_repair(server, connection)) return why;
  if (!clients_[server].commands.send(cmd.on_connection(connection)))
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

std::vector<BlockReply> whole(Partial answers) {
  std::vector<BlockReply> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(a ? std::move(*a) : BlockReply(rep::Skipped{}));
  return out;
}

}  // namespace quarlofs::raid

#pragma once
// The block clients of one RAID thread and the rounds it sends through them:
// which answer belongs to which command, the bound on every wait, and the
// servers that lag.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarlofs/block_client_thread.hpp"
#include "quarlofs/raid_thread.hpp"
#include "vavizeduzi/channel.hpp"

namespace quarlofs::raid {

struct BlockClientHandle {
  std::shared_ptr<BlockClientThread> client;
  vavizeduzi::Sender<ClientCmd> commands;
  std::shared_ptr<ChangeOrder> order;  // the client's, when it keeps one
};

// The answers of a round: one per server, empty while the server's answer is
// still awaited.
using Partial = std::vector<std::optional<BlockReply>>;
// A finished round's answers (none empty).
std::vector<BlockReply> whole(Partial answers);
// Whether the answers in so far (null: still awaited) settle a round,
// whatever the others say.
using Enough = std::function<bool(const std::vector<const BlockReply*>&)>;

// The block clients of one RAID thread. Each client answers its commands in
// order, one answer per command except prunes; the queue of tickets per
// server says which command the next answer of that server belongs to, so an
// answer that comes after its wait ended is recognised and dropped.
//
// A round may answer its caller once the answers in so far settle it; it
// stays open until finish_round, which the RAID thread calls before it
// sends anything else. A server marked lagging is not waited for unless the
// round cannot settle without it, but still gets every change while what is
// queued to it stays within its bound (see QUEUED_CHANGES_LIMIT); a server
// that only owes this thread an earlier answer is asked as the others, its
// owed answers taken in first within the bound.
// A server that answers far behind the others round after round is marked
// lagging too (see SharedServers). One silent for two bounds while it owes
// answers is asked nothing until it answers.
class ServerLinks {
 public:
  using Ticket = std::pair<std::size_t, uint64_t>;  // server, ticket number

  ServerLinks(std::string thread, std::vector<BlockClientHandle> clients,
              vavizeduzi::Receiver<BlockReplyItem> replies, std::chrono::milliseconds timeout,
              std::shared_ptr<SharedServers> shared = std::make_shared<SharedServers>());
  // Closes the command channels and waits a little for the clients to end.
  ~ServerLinks();
  ServerLinks(const ServerLinks&) = delete;
  ServerLinks& operator=(const ServerLinks&) = delete;

  std::size_t size() const { return clients_.size(); }
  const std::string& thread() const { return thread_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // One answer per server, in server order: the server's own, Skipped for a
  // reconnecting client, or a RetryableError for a lagging server that owed
  // an earlier answer, or a server that gave none within the bound. Servers marked in `leave_out`
  // are not asked and answer Skipped.
  std::vector<BlockReply> send_and_collect(ClientCmd cmd, const std::vector<bool>& leave_out = {});

  // The same, but returns as soon as `enough` holds for the answers in so
  // far; then `open` is set, the awaited answers are empty and the round
  // stays open. A change also goes to the lagging servers that owe earlier
  // answers (it counts when it comes within the round); a read does not.
  // While `reachable` holds for the answers in, the answers of lagging servers
  // and of a read's trailing server are awaited too: the round cannot settle
  // without them but still may.
  // A lagging server left out (it owes earlier answers, or holds as many
  // changes as it may) is asked all the same when the round cannot settle
  // without it but may with it, decided again on every answer; never one
  // past its cap (QUEUED_CHANGES_CAP, QUEUED_BYTES_CAP). A server that owes
  // answers and has answered nothing for two bounds is neither asked nor
  // waited for (see SharedServers::silent). With `carry`, the tickets of
  // an earlier attempt of the same command are awaited as this round's
  // (their servers are left out), and a round that does not stay open
  // leaves there the tickets still unanswered: their answers are kept for
  // the next attempt until `forget`.
  struct Round {
    Partial answers;
    bool open = false;
  };
  Round send_until(ClientCmd cmd, const std::vector<bool>& leave_out, const Enough& enough,
                   const Enough& reachable = {}, std::vector<Ticket>* carry = nullptr);
  // Answers to these tickets are late from now on.
  void forget(const std::vector<Ticket>& tickets);
  // Waits for the rest of the open round, as send_and_collect would have,
  // but not for a server that trails the others far behind (see SLOW_FACTOR;
  // nor does a read round the others settle): its answer stays owed, and the
  // thread waits for it no more until it owes nothing. Without an open
  // round, nothing.
  Partial finish_round();

  // Repairs go only to a connected client, not to a lagging one that owes
  // an answer. The ticket of
  // the command, or the reason it was not sent.
  struct Sent {
    std::optional<Ticket> ticket;
    std::string refused;
  };
  Sent send_repair(std::size_t server, ClientCmd cmd);
  // A command without answer (a prune), under the same rule. The reason it
  // was not sent, or nothing.
  std::optional<std::string> send_prune(std::size_t server, ClientCmd cmd);

  // The answers of `tickets`, in the same order; nothing where the bound
  // passed first (the server is then lagging). Every ticket sent must be
  // collected once.
  std::vector<std::optional<BlockReply>> collect(const std::vector<Ticket>& tickets);

  // After Quit: waits (bounded) until the clients that answered QuitDone
  // have ended their threads.
  void wait_clients_ended(const std::vector<BlockReply>& quit_answers);

  std::string no_reply_text() const;

 private:
  struct OpenRound {
    std::optional<ClientCmd> cmd;
    bool change = false;
    // Lagging servers not asked: the round may need them after all.
    std::vector<std::size_t> held_back;
    Partial answers;                                        // of the servers not asked
    std::vector<Ticket> awaited, unawaited;                 // unawaited: sent to lagging servers
    std::set<std::size_t> owing;                            // servers that owed an earlier answer
    std::vector<std::pair<std::size_t, uint64_t>> ordered;  // server, place in its order
    std::map<uint64_t, std::optional<BlockReply>> wanted;
    std::chrono::steady_clock::time_point sent, deadline;
    std::map<uint64_t, std::chrono::steady_clock::time_point> arrived;  // of awaited tickets
    bool judged = false;  // whether a server trailed it was told
    // The last server, judged trailing while its answer was still awaited.
    std::optional<std::size_t> trails;
    bool read = false;  // that may settle early: settles on all servers but one
  };
  enum class Gathered { All, Enough, Bound };
  // `settled`: the round was answered on the others. A server trailing them
  // far behind is then not waited for (see `behind_`), nor in a read once
  // all the others answered.
  Gathered gather(OpenRound& r, const Enough* enough, const Enough* reachable = nullptr,
                  bool settled = false);
  static std::vector<const BlockReply*> seen(const OpenRound& r);
  // Asks the servers held back when the round cannot settle without them
  // but may with them.
  void ask_held_back(OpenRound& r, const Enough* enough, const Enough* reachable);
  bool silent(std::size_t server) const;
  std::string silent_text() const;
  Partial close(OpenRound& r, std::vector<Ticket>* carry = nullptr);
  // Sends for the client's connection numbered `connection` (see
  // BlockClientThread::state): lost, it answers the command unsent.
  void send_one(OpenRound& r, std::size_t server, const ClientCmd& cmd, bool change, bool behind,
                bool owing, uint64_t connection);
  void release(const OpenRound& r);
  // Nothing and the connection to send for, or why not.
  std::optional<std::string> usable_for_repair(std::size_t server, uint64_t& connection) const;
  // The ticket of `wanted` it filled, or 0.
  uint64_t route(BlockReplyItem&& item, std::map<uint64_t, std::optional<BlockReply>>& wanted,
                 std::size_t& filled);
  // Whether the last awaited server trails the others far behind their
  // quorum, round after round: then it is lagging.
  void judge(OpenRound& r, std::chrono::steady_clock::time_point now);
  void drain();

  std::string thread_;
  std::vector<BlockClientHandle> clients_;
  vavizeduzi::Receiver<BlockReplyItem> replies_;
  struct Owed {
    uint64_t ticket;
    uint64_t stamp;  // the queue's sending order
    std::chrono::steady_clock::time_point sent;
    // Sent before the client lost its connection: the client answers it as
    // failed (the one under way at once, those queued behind it unsent after
    // the next handshake), and nothing waits for it. Such ones lead the queue.
    bool gone = false;
  };
  std::vector<std::deque<Owed>> owed_;
  // Whether the server owes an answer that is still waited for.
  bool owes(std::size_t server) const {
    return !owed_[server].empty() && !owed_[server].back().gone;
  }
  // The client of `server` lost its connection: what it owes is answered as
  // failed (in `r` where the round waits for it).
  void lost(std::size_t server, OpenRound* r);
  // Its clients connected once: a connecting one has lost its connection.
  std::vector<bool> connected_;
  uint64_t send_ticket(std::size_t server);
  // Tickets sent and not yet collected, and the answers among them that came
  // while later commands of the same round were being sent.
  std::set<uint64_t> pending_;
  std::map<uint64_t, BlockReply> early_;
  std::optional<OpenRound> open_;
  // Servers a round stopped waiting for, far behind the others: this
  // thread treats them as lagging until they owe it no answer.
  std::vector<bool> behind_;
  std::shared_ptr<SharedServers> shared_;
  uint64_t next_ticket_ = 1;
  std::chrono::milliseconds timeout_;
};

// A server not asked as it has not answered an earlier request yet.
inline constexpr const char* OWES_TEXT = "no answer yet to an earlier request";

}  // namespace quarlofs::raid

#pragma once
// The RAID threads: each takes one operation at a time from the shared
// operation queue, sends the matching command to every block server through
// its own block clients, settles the answers by quorum, retries, repairs the
// servers that disagree and answers on the operation's reply channel.
//
// Every wait for a server's answer is bounded (`reply_timeout`): a server
// that does not answer in time counts as failed for that attempt, and the
// answer it still owes is recognised and dropped when it comes, so it is never
// taken for the answer to a later command. An operation is answered once the
// answers in settle it (a change confirmed by its quorum, a read on which all
// servers but one agree); the thread takes the rest of the round in, within
// the bound, before its next operation, and decides repairs on it. A server
// that let a bound pass is lagging for every thread of the queue: no round
// waits for it unless it cannot settle without it; it gets every change while
// what is queued to it stays within QUEUED_CHANGES_LIMIT and
// QUEUED_BYTES_LIMIT, and misses the others as a server that is down would
// (no read goes to it while it owes the thread an earlier answer), until it
// answers a request sent after it was marked. A server that answers
// every round but trails the others by far more than they trail each other
// is lagging the same way, until it answers a request sent after the mark
// about as fast as they do. Before that, a round already answered on the
// others, or a read they all answered and settle, stops waiting for it once
// it trails them that far, and its thread treats it as lagging until it owes
// that thread nothing: no round waits its whole delay. An answer owed by any
// other server is taken in before its next answer, never a reason to leave
// it out. A retried change waits for the answers its earlier attempts are
// still owed, each attempt within its bound: servers that are only slow fail
// no change. A server that owes answers and has answered nothing for two
// bounds (stopped, cut off) is neither asked nor waited for until it answers
// something, so a round that cannot settle without it fails within about two
// bounds. Nothing waits for the answers a server owes once its client lost
// the connection, and the commands still queued for that connection never
// run: a retry sends them again, and they must not run twice.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarlofs/block_client_thread.hpp"
#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/raid_op.hpp"
#include "vavizeduzi/channel.hpp"

namespace quarlofs {

// Attempts an operation makes at most: the first and 10 retries.
inline constexpr uint64_t RAID_RETRY_LIMIT = 10;
// How long one exchange waits for a server's answer.
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{5000};
// A repair touches only values that every server last changed this long ago.
inline constexpr uint64_t QUIET_SECS = 3600;
// A server trails a round when its answer comes more than this many times
// the others' quorum time, and at least SLOW_FLOOR, after theirs; SLOW_ROUNDS
// such rounds running mark it lagging.
inline constexpr unsigned SLOW_FACTOR = 4;
inline constexpr std::chrono::milliseconds SLOW_FLOOR{200};
inline constexpr unsigned SLOW_ROUNDS = 3;
// What may be queued to one server that no round waits for (a lagging one):
// past either figure it misses the changes, as a server that is down would,
// unless a change cannot settle without it.
inline constexpr uint64_t QUEUED_CHANGES_LIMIT = 64;
inline constexpr uint64_t QUEUED_BYTES_LIMIT = uint64_t{4} << 20;
// Past these no change goes to it at all.
inline constexpr uint64_t QUEUED_CHANGES_CAP = QUEUED_CHANGES_LIMIT + 16;
inline constexpr uint64_t QUEUED_BYTES_CAP = 2 * QUEUED_BYTES_LIMIT;

// The pause before retry n (from 1): n * n + 9 ms.
std::chrono::milliseconds retry_delay(uint64_t n);
// 10ms, 1.033s: the form the retry messages print.
std::string duration_text(std::chrono::milliseconds d);

// What the RAID threads of one queue share about the block servers (by
// index): those lagging (silent for a whole bound, or trailing round after
// round), which no thread waits for again until they answered a request sent
// after the mark; and the order of the changes sent to each. Requests are
// stamped in sending order across the threads.
class SharedServers {
 public:
  SharedServers();
  uint64_t stamp() { return ++stamp_; }
  // Let a bound pass: lagging until any answer to a later request.
  void mark_lagging(std::size_t server);
  // Trailed a round's others far behind their quorum (see SLOW_FACTOR); the
  // SLOW_ROUNDS-th time running marks it lagging until it answers a later
  // request within `keep_up` of its sending.
  void trailed(std::size_t server, std::chrono::nanoseconds keep_up);
  // Answered a round in step with the others.
  void kept_up(std::size_t server);
  // The request stamped `stamp` went to the server at `at`.
  void sent(std::size_t server, uint64_t stamp, std::chrono::steady_clock::time_point at);
  // An answer to the request stamped `stamp` came, `took` after it was sent;
  // `from_server` false when its client answered for it (the exchange failed).
  void answered(std::size_t server, uint64_t stamp, std::chrono::nanoseconds took,
                bool from_server = true);
  // The request stamped `stamp` will never be answered to anyone.
  void dropped(std::size_t server, uint64_t stamp);
  bool lagging(std::size_t server) const;
  // Owes some thread an answer and has answered nothing for `quiet`: it is
  // neither asked nor waited for until it answers something.
  bool silent(std::size_t server, std::chrono::nanoseconds quiet) const;
  std::shared_ptr<ChangeOrder> order(std::size_t server);

  // The changes queued to a server by every thread and not yet done with by
  // its client, and the bytes of block data they hold.
  struct Queued {
    uint64_t changes = 0;
    uint64_t bytes = 0;
  };
  Queued queued(std::size_t server) const;
  // The most that was ever queued to it at once.
  Queued peak_queued(std::size_t server) const;
  // Whether what is queued to it has reached a limit above.
  bool full(std::size_t server) const;
  // Whether it has reached a cap above.
  bool capped(std::size_t server) const;
  // Counts one change of `bytes` as queued to the server for as long as the
  // token lives.
  std::shared_ptr<const void> queue_change(std::size_t server, uint64_t bytes);
  struct Backlog;  // outlives the threads: the clients' queues hold its tokens

 private:
  struct Mark {
    uint64_t stamp;                    // the last stamp before the mark
    std::chrono::nanoseconds keep_up;  // zero: any answer clears it
  };
  std::atomic<uint64_t> stamp_{0};
  mutable std::mutex mu_;
  std::map<std::size_t, Mark> lagging_;
  std::map<std::size_t, unsigned> trailing_;  // rounds running
  // Requests not answered yet, by stamp, with their sending times.
  std::map<std::size_t, std::map<uint64_t, std::chrono::steady_clock::time_point>> unanswered_;
  std::map<std::size_t, std::chrono::steady_clock::time_point> last_answer_;
  std::map<std::size_t, std::shared_ptr<ChangeOrder>> orders_;
  std::shared_ptr<Backlog> backlog_;
};

// The receiving end of the operation queue, shared by all RAID threads.
struct RaidOpQueue {
  std::mutex mu;
  vavizeduzi::Receiver<RaidOp> rx;
  std::shared_ptr<SharedServers> servers = std::make_shared<SharedServers>();
};

struct RaidThreadOptions {
  std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT;
};

struct RaidThreadConfig {
  std::mutex mu;
  std::string name;
  std::vector<BlockServerAddr> servers;
  std::shared_ptr<RaidOpQueue> queue;
  uint64_t fs_id = 0;
  uint64_t thread_number = 0;
  uint8_t node_index = 0;
  RaidThreadOptions options;

  // Set once the thread has left its loop (after Quit or a closed queue).
  bool exited = false;
  std::condition_variable exited_cv;
  bool wait_exited(std::chrono::milliseconds limit);
};

// Starts one detached RAID thread on `queue` with one block client per server.
std::shared_ptr<RaidThreadConfig> spawn_raid_thread(std::string name, uint8_t node_index,
                                                    uint64_t fs_id, uint64_t thread_number,
                                                    std::vector<BlockServerAddr> servers,
                                                    std::shared_ptr<RaidOpQueue> queue,
                                                    RaidThreadOptions options = {});

}  // namespace quarlofs

// The RAID thread's loop: each operation sent to every server's block client, the
// answers settled by quorum, retries with growing pauses and repairs.

#include "quarlofs/raid_thread.hpp"

#include <algorithm>
#include <thread>
#include <tuple>

#include "raid_internal.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlofs {

// The pause grows with the square of the retry number: 10 ms for n = 1, 34 ms for n = 5, 409 ms
// for n = 20.
std::chrono::milliseconds retry_delay(uint64_t n) {
  return std::chrono::milliseconds(n * n + 9);
}

// Below one second the text is whole milliseconds, above it seconds without trailing zeros: 409
// gives "409ms", 1500 gives "1.5s", 10009 gives "10.009s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  std::string s = fmt::format("{}.{:03}", d.count() / 1000, d.count() % 1000);
  while (s.back() == '0') s.pop_back();
  // The zeros stripped above stop at the point, so whole seconds keep their own zeros: 10000
  // becomes "10.000", then "10.", then "10s".
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

// False means the limit passed first. The flag is tested before waiting, so a thread that has
// already exited is reported at once.
bool RaidThreadConfig::wait_exited(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return exited_cv.wait_for(lk, limit, [&] { return exited; });
}

// A keep_up of zero means that speed does not matter: an answer from the server to any request
// stamped after this mark lifts it. An existing mark is replaced, so its stamp moves forward and a
// speed demand set by `trailed` is dropped.
void SharedServers::mark_lagging(std::size_t server) {
  std::lock_guard lk(mu_);
  lagging_.insert_or_assign(server, Mark{stamp_.load(), std::chrono::nanoseconds::zero()});
  trailing_.erase(server);
}

// Counts trailing rounds until SLOW_ROUNDS turns them into a mark. That mark keeps `keep_up`, the
// time within which a later answer must come to lift it. A server already marked is not counted,
// so its mark keeps its first stamp.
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

// Ends a run of trailing rounds, so that slow rounds spread among good ones do not add up to a
// mark. It does not lift a mark already set; only `answered` does that.
void SharedServers::kept_up(std::size_t server) {
  std::lock_guard lk(mu_);
  trailing_.erase(server);
}

void SharedServers::sent(std::size_t server, uint64_t stamp,
                         std::chrono::steady_clock::time_point at) {
  std::lock_guard lk(mu_);
  unanswered_[server].emplace(stamp, at);
}

// Forgets a request without counting it as a sign of life: unlike `answered`, it leaves the last
// answer time and the marks alone.
void SharedServers::dropped(std::size_t server, uint64_t stamp) {
  std::lock_guard lk(mu_);
  unanswered_[server].erase(stamp);
}

// Silence is measured from the oldest unanswered request or the last answer, whichever is later.
// With a request sent at 0 s, an answer to another at 4 s and a `quiet` of 3 s, the server is
// silent from 7 s on. A server that owes nothing is not silent, however long it has been idle.
bool SharedServers::silent(std::size_t server, std::chrono::nanoseconds quiet) const {
  std::lock_guard lk(mu_);
  auto u = unanswered_.find(server);
  if (u == unanswered_.end() || u->second.empty()) return false;
  // Stamps grow in sending order: the first is the oldest request.
  auto since = u->second.begin()->second;
  if (auto a = last_answer_.find(server); a != last_answer_.end())
    since = std::max(since, a->second);
  return std::chrono::steady_clock::now() - since >= quiet;
}

void SharedServers::answered(std::size_t server, uint64_t stamp, std::chrono::nanoseconds took,
                             bool from_server) {
  std::lock_guard lk(mu_);
  // Must come before the return below: a failed exchange is finished too, and an entry left behind
  // would make `silent` count from a request nobody awaits.
  unanswered_[server].erase(stamp);
  // A failed exchange shows nothing of the server.
  if (!from_server) return;
  last_answer_.insert_or_assign(server, std::chrono::steady_clock::now());
  // An answer to a request older than the mark says nothing of the backlog
  // other threads' requests wait behind; one of a server that trails must
  // also come as fast as the others' would.
  auto it = lagging_.find(server);
  if (it == lagging_.end() || stamp <= it->second.stamp) return;
  // Only marks made by `trailed` carry a time to beat; a slower answer leaves the mark in place
  // for a later one to lift.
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

// Created on first use and then handed out again, so all callers asking for one server index share
// a single ChangeOrder.
std::shared_ptr<ChangeOrder> SharedServers::order(std::size_t server) {
  std::lock_guard lk(mu_);
  auto& o = orders_[server];
  if (!o) o = std::make_shared<ChangeOrder>();
  return o;
}

// Kept behind a shared pointer with a mutex of its own, because each queued change holds on to it
// and may outlive the SharedServers that counted it.
struct SharedServers::Backlog {
  mutable std::mutex mu;
  std::map<std::size_t, Queued> now, peak;
};

namespace {

// One change in a server's queue.
struct QueuedChange {
  QueuedChange(std::shared_ptr<SharedServers::Backlog> b, std::size_t s, uint64_t n)
      : backlog(std::move(b)), server(s), bytes(n) {}
  // A copy would subtract the same change a second time when destroyed.
  QueuedChange(const QueuedChange&) = delete;
  QueuedChange& operator=(const QueuedChange&) = delete;
  // Takes back exactly what `queue_change` added. The peak stays as it was.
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

// Either measure alone fills the queue: one huge change can do it as well as many small ones. The
// counts are a snapshot, and other threads may queue more right after it.
bool SharedServers::full(std::size_t server) const {
  const Queued q = queued(server);
  return q.changes >= QUEUED_CHANGES_LIMIT || q.bytes >= QUEUED_BYTES_LIMIT;
}

bool SharedServers::capped(std::size_t server) const {
  const Queued q = queued(server);
  return q.changes >= QUEUED_CHANGES_CAP || q.bytes >= QUEUED_BYTES_CAP;
}

// Counts the change at once and returns a token that holds the count: the change leaves the
// backlog when the last copy of the pointer is released, so whoever carries the change must keep
// it until then.
std::shared_ptr<const void> SharedServers::queue_change(std::size_t server, uint64_t bytes) {
  {
    std::lock_guard lk(backlog_->mu);
    Queued& q = backlog_->now[server];
    ++q.changes;
    q.bytes += bytes;
    Queued& peak = backlog_->peak[server];
    // The two peaks are kept apart and may stem from different moments.
    peak.changes = std::max(peak.changes, q.changes);
    peak.bytes = std::max(peak.bytes, q.bytes);
  }
  // The pointer hides the type but still runs ~QueuedChange at its end.
  return std::make_shared<QueuedChange>(backlog_, server, bytes);
}

namespace raid {

// ---- shared rules ----

namespace {

// What a record holds but its store times. Each lists every other field of
// its record: the sizes below catch a field added and not listed.
template <class T>
constexpr std::size_t fields_of = std::tuple_size_v<decltype(std::declval<const T&>().tie())>;

// Returns references, not copies, so the result is good only while the record lives.
auto held(const InodeFieldState& f) {
  static_assert(fields_of<InodeFieldState> == 4);
  return std::tie(f.versions, f.latest_version, f.stored_version_count);
}

// Fifteen of the 22 fields are compared. The inode's own atime, mtime and ctime are among them, as
// they are content and not store times.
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

// Both ends are given, so maps of different size are unlike and neither is read past its end.
bool alike(const FieldStateMap& a, const FieldStateMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && held(x.second) == held(y.second);
  });
}

// Two absent inodes are alike: servers that all lack a name agree just as servers that hold it do.
bool alike(const std::optional<Inode>& a, const std::optional<Inode>& b) {
  if (!a || !b) return !a && !b;
  return held(*a) == held(*b);
}

// Order counts at both levels: the same copies listed in another order are not alike.
bool alike(const std::vector<std::vector<BlockData>>& a,
           const std::vector<std::vector<BlockData>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const auto& c, const auto& d) { return held(c) == held(d); });
  });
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
  // The second figure is the quorum, not the number of servers: two good answers of four servers
  // log as ok=2/3. Lookup and read_dir log before `retry_pause` raises the count, so their first
  // failure shows retry=0.
  RAID_LOG("warn", "{}: op={} quorum_failed ok={}/{} retry={} errors={}", thread, op, tally.ok,
           write_quorum(n), retry, tally.joined());
}

// `n` belongs to the caller and must live across its attempts, since both the pause and the limit
// depend on it. `message` is a format string read at run time, filled with thread, pause and count
// in that order.
bool retry_pause(std::string_view thread, uint64_t& n, std::string_view message) {
  n += 1;
  const auto pause = retry_delay(n);
  if (n == 1 || n == 5 || n % 10 == 0)
    RAID_LOG("warn", "{}", fmt::format(fmt::runtime(message), thread, duration_text(pause), n));
  // The sleep comes before the limit is tested, so the attempt that gives up waits as well.
  std::this_thread::sleep_for(pause);
  return n > RAID_RETRY_LIMIT;
}

std::string give_up_text(std::string_view op, uint64_t n, const std::string& errors) {
  return fmt::format("{} failed after {} retries. Last errors: {}", op, n, errors);
}

uint64_t quiet_cutoff() {
  uint64_t now = vavizeduzi::time_util::unix_now_secs();
  // Without the test a clock below QUIET_SECS would wrap to a huge cutoff, and every change would
  // pass as old enough to repair.
  return now > QUIET_SECS ? now - QUIET_SECS : 0;
}

namespace {

// Any answer but QuitDone, errors included, counts among the others; nothing is retried.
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
  // Waited for before returning, so the requester gets QuitOk only after this.
  links.wait_clients_ended(answers);
  return raid_reply::QuitOk{links.thread(), done, others};
}

// Needs no quorum and does not retry: a server that fails is logged and adds nothing. With three
// servers of 100 bytes, 10 free on each, and one failing, the answer is 20 free of 200; with all
// failing it is 0 of 0.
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

// Inodes are read one by one and answered in the order asked, a missing one as an empty entry.
// Only the last one's repairs are left for the main loop to run after the reply.
Answered read_inodes(ServerLinks& links, const req::ReadInode& op) {
  rep::ReadInodeOk out;
  std::function<void()> then;
  for (uint64_t id : op.inode_ids) {
    // The exchange empties `then` as it runs, so no repair is run twice.
    if (then) std::exchange(then, nullptr)();  // an inode's repairs before the next one's round
    InodeRead r = read_inode(links, id);
    // One failure fails the whole request and discards the inodes already read, though their
    // repairs have run by now.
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
    // Copied out so that the lock is not held while the loop runs; `wait_exited` needs the same
    // mutex.
    std::lock_guard lk(cfg->mu);
    queue = cfg->queue;
    servers = cfg->servers;
    name = cfg->name;
    fs_id = cfg->fs_id;
    options = cfg->options;
  }
  // All clients answer on this one channel, while each gets a command channel of its own below.
  auto [reply_tx, reply_rx] = vavizeduzi::channel<BlockReplyItem>();
  std::vector<BlockClientHandle> handles;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [cmd_tx, cmd_rx] = vavizeduzi::channel<ClientCmd>();
    // The shared state is keyed by position, so threads on one queue must be given the same
    // servers in the same order.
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
      // The lock is held while waiting for an operation: one idle thread waits on the channel, the
      // others on the mutex. It is released before the operation runs, so another thread can take
      // the next one meanwhile.
      std::lock_guard lk(queue->mu);
      op = queue->rx.recv();
    }
    if (!op) return;  // every sender of the queue is gone
    RAID_LOG("trace", "{}: received op={}", name, op_text(op->body));
    // Noted before the dispatch, which may move the body away.
    const bool quitting = std::holds_alternative<raid_op::Quit>(op->body);
    if (const auto* rb = std::get_if<raid_op::ReadBlock>(&op->body)) {
      // Sends its own reply; the call after it collects what the servers still owe, so the next
      // operation starts with no round open.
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
    // Runs after the reply, so the requester does not wait for repairs, but this thread takes no
    // new operation until they are done.
    if (answered.then) answered.then();
    (void)links.finish_round();
    // One Quit ends one thread; each other thread on the queue needs its own.
    if (quitting) return;
  }
}

}  // namespace
}  // namespace raid

// Returns without waiting for the thread to start its work. Thread and caller share the config, so
// either may let go of it first; as the thread is detached, `wait_exited` is how to learn of its
// end.
std::shared_ptr<RaidThreadConfig> spawn_raid_thread(std::string name, uint8_t node_index,
                                                    uint64_t fs_id, uint64_t thread_number,
                                                    std::vector<BlockServerAddr> servers,
                                                    std::shared_ptr<RaidOpQueue> queue,
                                                    RaidThreadOptions options) {
  auto cfg = std::make_shared<RaidThreadConfig>();
  // Copied, because `name` itself is moved into the thread further down.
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
      // Set under the mutex, so a waiter between its test of the flag and its sleep cannot miss
      // the notification.
      std::lock_guard lk(cfg->mu);
      cfg->exited = true;
    }
    cfg->exited_cv.notify_all();
  }).detach();
  return cfg;
}

}  // namespace quarlofs

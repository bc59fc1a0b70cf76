// The block-client thread: its connection (time-limited connect, no delay, keep
// alive), the greeting, one request and reply per command, and reconnecting.

#include "quarlofs/block_client_thread.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "quarlofs/logger.hpp"
#include "quarlofs/wire_buffers.hpp"
#include "quarlofs/wire_codec.hpp"
#include "quarlofs/wire_io.hpp"
#include "quarlofs/wire_message_codec.hpp"
#include "quarlofs/wire_request_view.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarlofs {

std::string debug_string(const BlockReply& r) {
  return codec::debug_string(r);
}

// Bounds what a reply adds to the log. Block reads are summed up and not printed: two blocks of
// inode 7 with two copies each give "ReadBlockOk(2 blocks [7/0, 7/1], 4 copies, prune_requested:
// false)".
std::string log_reply_text(const BlockReply& r) {
  if (const auto* b = std::get_if<rep::ReadBlockOk>(&r)) {
    std::size_t copies = 0;
    std::string ids;
    for (const auto& list : b->copies) {
      copies += list.size();
      // The length is tested before appending, so the id list can pass half the limit by one entry
      // and then stops growing. A block without copies has no front element to name and is left
      // out of the list, but the block count still includes it.
      if (!list.empty() && ids.size() < LOG_REPLY_CHARS / 2)
        ids += fmt::format("{}{}/{}", ids.empty() ? "" : ", ", list.front().inode_id,
                           list.front().block_id);
    }
    return fmt::format("ReadBlockOk({} blocks [{}], {} copies, prune_requested: {})",
                       b->copies.size(), ids, copies, b->prune_requested);
  }
  std::string text = debug_string(r);
  if (text.size() > LOG_REPLY_CHARS) {
    // The full size is taken before the cut so that the suffix can report it. The suffix comes on
    // top, so the result is somewhat longer than LOG_REPLY_CHARS.
    const std::size_t whole = text.size();
    text.resize(LOG_REPLY_CHARS);
    text += fmt::format(" ...[{} chars]", whole);
  }
  return text;
}

ClientCmd::ClientCmd(const ClientCmd& other) = default;
ClientCmd& ClientCmd::operator=(const ClientCmd& other) = default;

std::string_view command_name(const BlockCmd& c) {
  // kName views a string literal, so the result stays valid after the command is gone.
  return std::visit([](const auto& v) -> std::string_view { return v.kName; }, c);
}

namespace {

std::string os_text(int err) {
  return vavizeduzi::os_error_text(err);
}

}  // namespace

// Connects within the time limit and hands the caller a blocking socket it then owns, or -1 with
// the error text. The socket starts non-blocking because a blocking connect would wait as long as
// the kernel likes; every early return closes it through UniqueFd.
ConnectResult open_block_connection(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  vavizeduzi::UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {-1, os_text(errno)};
  int rc = ::connect(fd.get(), addr.raw(), addr.raw_len());
  if (rc < 0 && errno != EINPROGRESS) return {-1, os_text(errno)};
  // A connect can also succeed at once, and then there is nothing to wait for. A negative rc here
  // means it is in progress.
  if (rc < 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    // Fixed once before the loop, so signals that interrupt poll do not extend the total wait.
    // With a timeout of zero, a connect still in progress fails with ETIMEDOUT before any poll.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return {-1, os_text(ETIMEDOUT)};
      // Rounded up: poll counts whole milliseconds, and the limit is a least wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {-1, os_text(errno)};
      if (n == 0) continue;  // the deadline decides
      break;
    }
    // poll also reports the socket as ready when the connect has failed. SO_ERROR holds the real
    // outcome, for example ECONNREFUSED, while getsockopt itself succeeds.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return {-1, os_text(errno)};
    if (err != 0) return {-1, os_text(err)};
  }
  // Back to blocking: the loops block in reads and writes.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return {-1, os_text(errno)};
  return {fd.release(), {}};
}

std::optional<std::string> set_nodelay(int fd) {
  // Requests are small and each one waits for its reply, so the kernel must not hold back a short
  // write in the hope of more data.
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
    return "Err(" + os_text(errno) + ")";
  return std::nullopt;
}

// The loops block in reads without a limit, so a peer that vanishes silently would hold the
// thread. With these options the kernel gives up after about the idle time plus the interval times
// the number of probes. The chain stops at the first call that fails, so errno belongs to that
// call.
std::optional<std::string> set_keepalive(int fd) {
  int one = 1, idle = KEEPALIVE_IDLE_SECS, intvl = KEEPALIVE_INTERVAL_SECS, cnt = KEEPALIVE_PROBES;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) < 0)
    return os_text(errno);
  return std::nullopt;
}

namespace {

// The label of a labelled command, else nothing.
std::optional<std::string> label_of(const BlockCmd& c) {
  // The label opens log lines and error texts. Commands without one use the client's name in
  // block_loop, but the three prune commands must have one, since block_loop dereferences their
  // label unchecked.
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, req::UpdateInode>)
          return fmt::format("UpdateInode(inode_id={})", v.inode_id);
        else if constexpr (std::is_same_v<T, req::HealEntries>)
          return fmt::format("HealEntries(inode_id={})", v.inode_id);
        else if constexpr (std::is_same_v<T, req::Unlink>)
          return fmt::format("Unlink(parent={}, name='{}', defer_cleanup={})", v.parent, v.name,
                             v.defer_cleanup);
        else if constexpr (std::is_same_v<T, req::DeleteInode>)
          return fmt::format("DeleteInode(inode_id={})", v.inode_id);
        else if constexpr (std::is_same_v<T, req::Rmdir>)
          return fmt::format("Rmdir(parent={}, name='{}')", v.parent, v.name);
        else if constexpr (std::is_same_v<T, req::MoveInode>)
          return fmt::format("MoveInode(inode_id={})", v.inode_id);
        else if constexpr (std::is_same_v<T, req::HardLink>)
          return fmt::format("HardLink(target_inode_id={}, parent_inode_id={}, name={})",
                             v.target_inode_id, v.parent_inode_id, v.name);
        else if constexpr (std::is_same_v<T, req::PruneBlock>)
          return fmt::format("PruneBlock(inode_id={}, block_id={})", v.inode_id, v.block_id);
        else if constexpr (std::is_same_v<T, req::PruneInodeVersions>)
          return fmt::format("PruneInodeVersions(inode_id={})", v.inode_id);
        else if constexpr (std::is_same_v<T, req::PruneEntries>)
          return fmt::format("PruneEntries(inode_id={}, expected_latest_version={})", v.inode_id,
                             v.expected_latest_version);
        else
          return std::nullopt;
      },
      c);
}

// Commands whose outcome is logged and never answered. A type added here needs a branch in
// label_of too.
bool is_prune(const BlockCmd& c) {
  return std::holds_alternative<req::PruneBlock>(c) ||
         std::holds_alternative<req::PruneInodeVersions>(c) ||
         std::holds_alternative<req::PruneEntries>(c);
}

}  // namespace

bool ordered_command(const BlockCmd& c) {
  // The sender must register exactly the commands for which this is true: block_loop waits in
  // wait_turn for each of them, and one that is never registered would hold its client there.
  return std::visit([](const auto& v) { return ordered_v<std::decay_t<decltype(v)>>; }, c);
}

// Adds the command at the end of the list shared by the clients. The number identifies the entry
// for a later release.
uint64_t ChangeOrder::sent(const void* client) {
  uint64_t number;
  {
    std::lock_guard lk(mu_);
    // Number and position are taken under one lock, so the list stays in ascending number order.
    number = next_++;
    order_.push_back({client, number, false});
  }
  cv_.notify_all();  // the client may have taken the command already
  return number;
}

// Turns the entry into a barrier: until it is answered, other clients' commands registered after
// it have to wait. If it has been answered already, no entry matches and nothing changes.
void ChangeOrder::release(uint64_t number) {
  {
    std::lock_guard lk(mu_);
    for (Entry& e : order_)
      if (e.number == number) e.released = true;
  }
  cv_.notify_all();
}

void ChangeOrder::wait_turn(const void* client) {
  // Walks from the oldest entry and lets the client go when its own entry comes before any
  // released one of another client. With A's entry 1 and B's entry 2, B may run beside A while 1
  // is not released; once it is released, B waits until A's answer removes it.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    for (const Entry& e : order_) {
      if (e.client == client) return true;
      if (e.released) return false;
    }
    return false;  // not registered yet
  });
}

void ChangeOrder::answered(const void* client) {
  {
    std::lock_guard lk(mu_);
    // Removes the client's oldest entry, which belongs to the command just finished because a
    // client works through its queue in order. After forget there may be none, and the call then
    // does nothing.
    auto it = std::find_if(order_.begin(), order_.end(),
                           [&](const Entry& e) { return e.client == client; });
    if (it != order_.end()) order_.erase(it);
  }
  cv_.notify_all();
}

// Gives up the place of a command that was taken from the queue but will not be sent. Left in the
// list, its entry would be mistaken for that of the client's next command, and a released one
// would block the other clients.
void ChangeOrder::dropped(const void* client) {
  {
    std::unique_lock lk(mu_);
    auto mine = [&] {
      return std::find_if(order_.begin(), order_.end(),
                          [&](const Entry& e) { return e.client == client; });
    };
    // Its sender registers it right after queueing it.
    cv_.wait(lk, [&] { return mine() != order_.end(); });
    // Searched again under the same lock that the wait returned with, so the entry found is still
    // there.
    order_.erase(mine());
  }
  cv_.notify_all();
}

void ChangeOrder::forget(const void* client) {
  {
    std::lock_guard lk(mu_);
    // Removes every entry of the client, since a thread that has ended will answer none of them
    // and a released one would block the others for good.
    std::erase_if(order_, [&](const Entry& e) { return e.client == client; });
  }
  cv_.notify_all();
}

namespace {

// The wire request of a command, by reference (every command is a request).
WireRequestView request_of(const BlockCmd& c) {
  // The view points into the command, so the command has to stay alive until the request has been
  // sent; block_loop keeps it for the whole iteration.
  return std::visit([](const auto& v) { return WireRequestView(v); }, c);
}

// The reply as the client's answer when it is the request's success reply
// (its `Ok`, prunes included); nothing otherwise.
std::optional<BlockReply> success_answer(const BlockCmd& cmd, WireReply& reply) {
  // Visiting the command gives its type, and only that type's Ok is accepted: an UnlinkOk in reply
  // to Rmdir yields nothing. The reply is moved from only on a match, so after an empty result the
  // caller can still inspect it.
  return std::visit(
      [&](const auto& c) -> std::optional<BlockReply> {
        using Req = std::decay_t<decltype(c)>;
        if constexpr (requires { typename Req::Ok; })
          if (auto* ok = std::get_if<typename Req::Ok>(&reply)) return BlockReply(std::move(*ok));
        return std::nullopt;
      },
      cmd);
}

}  // namespace

BlockClientThread::BlockClientThread(std::string name, BlockServerAddr server, uint64_t fs_id,
                                     uint8_t server_index, ReplySender replies)
    : replies_(std::move(replies)),
      name_(std::move(name)),
      uuid_(std::move(server.uuid)),
      addrs_(std::move(server.addrs)),
      fs_id_(fs_id),
      server_index_(server_index) {}

std::shared_ptr<BlockClientThread> BlockClientThread::spawn(std::string name, uint8_t server_index,
                                                            BlockServerAddr server, uint64_t fs_id,
                                                            CmdReceiver commands,
                                                            ReplySender replies,
                                                            std::shared_ptr<ChangeOrder> order) {
  FS_LOG("trace", "{}: Starting Thread", server_index);
  std::shared_ptr<BlockClientThread> self(
      new BlockClientThread(std::move(name), std::move(server), fs_id, server_index, replies));
  std::promise<void> ended;
  // Both members are set before the thread starts, so the thread reads them without a lock.
  self->ended_ = ended.get_future().share();
  self->order_ = std::move(order);
  // An unstartable thread throws std::system_error, which ends the program.
  std::thread([self, commands = std::move(commands), replies = std::move(replies), server_index,
               ended = std::move(ended)]() mutable {
    // The lambda holds its own shared_ptr, which keeps the object alive for the detached thread
    // even when the caller drops the returned one.
    connect_loop(self, commands, replies, server_index);
    // Comes before the end is signalled, so whoever waits on ended_ finds no entries of this
    // client left behind by the loop.
    if (self->order_) self->order_->forget(self.get());
    ended.set_value();
  }).detach();
  return self;
}

BlockClientStatus BlockClientThread::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void BlockClientThread::set_status(const std::shared_ptr<BlockClientThread>& self,
                                   BlockClientStatus s) {
  std::lock_guard lk(self->mu_);
  self->status_ = s;
}

BlockClientThread::State BlockClientThread::state() const {
  // Both values are read under one lock. Read separately, a reconnect in between could pair the
  // old Connected status with the new connection number.
  std::lock_guard lk(mu_);
  return {status_, connection_};
}

std::string BlockClientThread::name() const {
  std::lock_guard lk(mu_);
  return name_;
}

void BlockClientThread::connect_loop(const std::shared_ptr<BlockClientThread>& self,
                                     CmdReceiver& commands, ReplySender& replies,
                                     uint8_t server_index) {
  // Copied once and given to block_loop on every round, whereas the values below are read again
  // for each connection, so changed addresses take effect at the next reconnect.
  std::string loop_name, loop_uuid;
  std::vector<SocketAddr> loop_addrs;
  {
    std::lock_guard lk(self->mu_);
    loop_name = self->name_;
    loop_uuid = self->uuid_;
    loop_addrs = self->addrs_;
  }
  for (;;) {
    set_status(self, BlockClientStatus::Connecting);
    std::string name, uuid;
    std::vector<SocketAddr> addrs;
    uint64_t fs_id;
    {
      // Copied out so that the mutex is not held during connects and socket traffic, which can
      // take long and would block status().
      std::lock_guard lk(self->mu_);
      addrs = self->addrs_;
      uuid = self->uuid_;
      name = self->name_;
      fs_id = self->fs_id_;
    }
    const std::string description =
        fmt::format("remote_id={} uuid={} addrs={}", name, uuid, addrs_debug(addrs));

    int fd = -1;
    std::string hello_text;
    // One pass tries the addresses in order and keeps the first whose server accepts the greeting.
    // Failures, a PermanentError included, lead to another pass; only a closed command channel
    // ends the attempts.
    while (fd < 0) {
      // Nobody can send commands any more: stop instead of reconnecting for ever.
      if (commands.closed()) {
        FS_LOG("trace", "{}: command channel closed, exiting", name);
        return;
      }
      for (const SocketAddr& addr : addrs) {
        ConnectResult c = open_block_connection(addr);
        if (c.fd < 0) {
          FS_LOG("trace", "{}: Connection to {} failed: {}, retrying...", name, addr.to_string(),
                 c.error);
          continue;
        }
        // Owns the socket from here, so every continue and every refused greeting closes it. Only
        // the success path releases it to fd.
        vavizeduzi::UniqueFd sock(c.fd);
        if (auto e = set_nodelay(sock.get())) {
          FS_LOG("trace", "{}: Unable to set nodelay??? {}", name, *e);
          continue;
        }
        if (auto e = set_keepalive(sock.get())) {
          FS_LOG("trace", "{}: Unable to set keepalive: {}", name, *e);
          continue;
        }
        WireReply reply = wire_round_trip(sock.get(), description, req::Hello{name, uuid, fs_id});
        if (auto* ok = std::get_if<rep::HelloOk>(&reply)) {
          hello_text = ok->text;
          fd = sock.release();
          break;
        }
        if (auto* e = std::get_if<rep::RetryableError>(&reply)) {
          FS_LOG("trace", "{}: Connection error: {} - retrying", name, e->text);
        } else if (auto* e2 = std::get_if<rep::PermanentError>(&reply)) {
          FS_LOG("trace", "{}: Connection error: {} - retrying", name, e2->text);
        } else {
          FS_LOG("trace", "{}: Invalid reply to Hello: {} - retrying", name, debug_string(reply));
        }
      }
      // The pause follows a full pass without success, not each failed address. With an empty
      // address list the loop just sleeps and checks the channel again.
      if (fd < 0) std::this_thread::sleep_for(RECONNECT_PAUSE);
    }
    // Takes ownership back for the rest of this round; the socket is closed at its end, before the
    // next connect.
    vavizeduzi::UniqueFd sock(fd);
    FS_LOG("trace", "{}: Connected to Blockserver: {}", name, hello_text);
    set_status(self, BlockClientStatus::Connected);

    std::optional<FsError> error;
    // Raised only after block_loop has returned, so this number holds for the whole call.
    const uint64_t connection = self->state().connection;
    LoopEnd end = block_loop(loop_name, loop_uuid, loop_addrs, sock.get(), commands, replies,
                             server_index, error, self->order_.get(), self.get(), connection);
    switch (end) {
      case LoopEnd::Quit:
        FS_LOG("trace", "{}: Exited OK", name);
        return;
      case LoopEnd::CommandsClosed:
        FS_LOG("trace", "{}: Exiting: {}", name, error ? error->debug() : std::string());
        return;
      case LoopEnd::Failed: {
        FS_LOG("trace", "{}: Reconnecting due to Err({})", name,
               error ? error->debug() : std::string());
        // One step: a sender that still sees this connection as connected
        // sends for it, never for the next.
        std::lock_guard lk(self->mu_);
        ++self->connection_;
        self->status_ = BlockClientStatus::Connecting;
        break;
      }
    }
  }
}

LoopEnd BlockClientThread::block_loop(const std::string& name, const std::string& uuid,
                                      const std::vector<SocketAddr>& addrs, int fd,
                                      CmdReceiver& commands, ReplySender& replies,
                                      uint8_t server_index, std::optional<FsError>& error,
                                      ChangeOrder* order, const void* client, uint64_t connection) {
  // Handles one command at a time until it has to stop. Every command except a prune gets exactly
  // one answer as long as the reply channel is open. On CommandsClosed and Failed, error holds the
  // reason; on Quit it is left as it was.
  const std::string description = fmt::format("remote_id={} node_index={} uuid={} addrs={}", name,
                                              server_index, uuid, addrs_debug(addrs));
  // from_server is false for answers made up here because of a lost connection or an unusable
  // reply. A false result means nobody receives replies any more, and error is then already set.
  auto answer = [&](BlockReply r, bool from_server = true) -> bool {
    BlockReplyItem item{server_index, std::move(r)};
    item.from_server = from_server;
    if (replies.send(std::move(item))) return true;
    error = FsError::send_closed();
    return false;
  };
  for (;;) {
    // The first wait is limited so that an idle thread gives back its buffers once. After that it
    // waits without a limit, and the memory is not released again until another command has come
    // and gone.
    auto waited = commands.recv_timeout(CLIENT_IDLE_RELEASE);
    std::optional<ClientCmd> next = std::move(waited.value);
    if (waited.status == vavizeduzi::RecvStatus::Timeout) {
      release_kept_buffers();
      box_storage::release_thread_block_buffers();
      next = commands.recv();
    }
    if (!next) {
      FS_LOG("trace", "{}: BlockClientThread::block_loop can't read from req. quitting.", name);
      error = FsError("Cmd returned is err: RecvError");
      return LoopEnd::CommandsClosed;
    }
    const BlockCmd& cmd = **next;
    // The reply is not awaited: QuitDone is answered whether or not the request could be sent.
    if (std::holds_alternative<req::Quit>(cmd)) {
      (void)wire_send_request(fd, req::Quit{});  // the server may already be gone
      if (!answer(rep::QuitDone{})) return LoopEnd::Failed;
      return LoopEnd::Quit;
    }
    const std::optional<std::string> label = label_of(cmd);
    const bool prune = is_prune(cmd);
    const bool ordered = order && ordered_command(cmd);
    // A command without a connection number runs on any connection. One numbered 4 is dropped when
    // the current connection is 5.
    if (next->connection() && *next->connection() < connection) {
      // Sent for a connection lost since: its sender took it as failed then
      // and may have sent it again, so it must not run now (a second Unlink
      // would be refused, and a change could overtake a later one).
      if (ordered) order->dropped(client);
      // A dropped prune gets no answer either, just like one that ran.
      if (!prune && !answer(rep::RetryableError{LOST_UNSENT_TEXT}, false)) return LoopEnd::Failed;
      continue;
    }
    // Waiting before the send and reporting right after the reply keeps later changes of other
    // clients behind this one while it runs. The report is made after a failed round trip as well,
    // or they would wait for ever.
    if (ordered) order->wait_turn(client);
    WireReply reply = wire_round_trip(fd, description, request_of(cmd));
    if (ordered) order->answered(client);

    if (prune) {
      // Set here, because label_of has a branch for each of the three prune commands.
      const std::string& l = *label;
      if (auto ok = success_answer(cmd, reply)) {
        if (auto* p = std::get_if<rep::PruneEntriesOk>(&*ok))
          FS_LOG("debug", "{}: {} pruned={} deleted_versions={}", name, l, p->pruned,
                 p->deleted_versions);
      } else if (auto* e = std::get_if<rep::RetryableError>(&reply)) {
        FS_LOG("warn", "{}: {} retryable error: {}", name, l, e->text);
      } else if (auto* e2 = std::get_if<rep::PermanentError>(&reply)) {
        FS_LOG("warn", "{}: {} permanent error: {}", name, l, e2->text);
      } else if (auto* e3 = std::get_if<rep::ConnectionError>(&reply)) {
        FS_LOG("warn", "{}: {} connection error: {}", name, l, e3->text);
        error = FsError(fmt::format("{}: ConnectionError: {}", l, vavizeduzi::debug_str(e3->text)));
        // Only a lost connection ends the loop for a prune. The other failures are logged, and the
        // next command uses the same connection.
        return LoopEnd::Failed;
      } else {
        FS_LOG("warn", "{}: {} unexpected reply: {}", name, l, debug_string(reply));
      }
      continue;
    }

    const std::string& prefix = label ? *label : name;
    if (auto ok = success_answer(cmd, reply)) {
      if (!answer(std::move(*ok))) return LoopEnd::Failed;
    } else if (auto* e = std::get_if<rep::RetryableError>(&reply)) {
      // An error the server itself reported leaves the connection in step, so it is passed on and
      // the loop continues.
      if (!answer(rep::RetryableError{std::move(e->text)})) return LoopEnd::Failed;
    } else if (auto* e2 = std::get_if<rep::PermanentError>(&reply)) {
      if (!answer(rep::PermanentError{std::move(e2->text)})) return LoopEnd::Failed;
    } else if (auto* e3 = std::get_if<rep::ConnectionError>(&reply)) {
      // Copied first, because the next line moves the original into the answer and the text is
      // still needed for error. The caller sees a RetryableError and not a ConnectionError.
      std::string text = e3->text;
      if (!answer(rep::RetryableError{std::move(e3->text)}, false)) return LoopEnd::Failed;
      error = FsError(fmt::format("{}: ConnectionError: {}", prefix, vavizeduzi::debug_str(text)));
      return LoopEnd::Failed;
    } else {
      // The caller waits for exactly one answer: give it one, then renew the
      // connection, which may be out of step with the server.
      std::string text = fmt::format("{}: Invalid Reply: {}", prefix, debug_string(reply));
      // The answer gets a copy because error takes the text itself afterwards.
      if (!answer(rep::RetryableError{text}, false)) return LoopEnd::Failed;
      error = FsError(std::move(text));
      return LoopEnd::Failed;
    }
  }
}

}  // namespace quarlofs

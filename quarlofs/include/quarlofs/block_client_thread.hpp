#pragma once
// One block-client thread per RAID thread and block server: it owns the TCP
// connection, greets the server, turns each command of its RAID thread into
// one request and answers with one reply, and reconnects after failures.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/fs_error.hpp"
#include "quarlofs/variant_list.hpp"
#include "quarlofs/wire_messages.hpp"
#include "vavizeduzi/channel.hpp"

namespace quarlofs {

enum class BlockClientStatus : uint8_t {
  Starting = 0,
  Connecting = 1,
  Connected = 2,
  AwaitingResponse = 3,
};

// Every request but the greeting, which the client sends on its own.
using BlockCmd = variant_without_t<WireRequest, req::Hello>;

// A command as a block client gets it: held in place on its way to one
// server; shared read-only once it goes to several, so a write's blocks are
// not copied per server. The client encodes it where it stands.
class ClientCmd {
 public:
  template <class C>
  requires(!std::is_same_v<std::remove_cvref_t<C>, ClientCmd> &&
           std::is_constructible_v<BlockCmd, C&&>) ClientCmd(C&& cmd)
      : cmd_(std::in_place_type<BlockCmd>, std::forward<C>(cmd)) {}
  // Copies are made out of line: inlined into a caller, g++ 12 takes the
  // nested variants' index for one that may be unset and warns.
  ClientCmd(const ClientCmd& other);
  ClientCmd& operator=(const ClientCmd& other);
  ClientCmd(ClientCmd&&) noexcept = default;
  ClientCmd& operator=(ClientCmd&&) noexcept = default;
  ~ClientCmd() = default;
  const BlockCmd& operator*() const {
    const auto* held = std::get_if<BlockCmd>(&cmd_);
    return held ? *held : *std::get<Shared>(cmd_);
  }
  const BlockCmd* operator->() const { return &**this; }
  // From now on its copies refer to this one command.
  void share() {
    if (auto* held = std::get_if<BlockCmd>(&cmd_))
      cmd_ = std::make_shared<const BlockCmd>(std::move(*held));
  }
  // A copy for one server's queue that keeps `token` until the client is
  // done with it (or the queue is dropped): what is queued to a server is
  // counted by such tokens.
  ClientCmd held_by(std::shared_ptr<const void> token) const {
    ClientCmd out = *this;
    out.token_ = std::move(token);
    return out;
  }
  // A copy meant for the client's connection numbered `n` only (see
  // BlockClientThread::state): the client answers it as failed, unsent, once
  // that connection is lost. Its sender gave up on its answer then.
  ClientCmd on_connection(uint64_t n) const {
    ClientCmd out = *this;
    out.connection_ = n;
    return out;
  }
  const std::optional<uint64_t>& connection() const { return connection_; }

 private:
  using Shared = std::shared_ptr<const BlockCmd>;
  std::variant<BlockCmd, Shared> cmd_;
  std::shared_ptr<const void> token_;
  std::optional<uint64_t> connection_;
};

// The client's own answers, then the servers' replies but the greeting's and
// a failed connection (which the client answers as a RetryableError).
using BlockReply =
    variant_cat_t<std::variant<rep::Skipped, rep::QuitDone, rep::WriteBlockErr, rep::ReadDirErr>,
                  variant_without_t<WireReply, rep::ConnectionError, rep::HelloOk>>;

struct BlockReplyItem {
  uint8_t server;
  BlockReply reply;
  // When the answer came: it may wait a while in the channel.
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  // False for the client's own answer to an exchange that failed: the server
  // said nothing.
  bool from_server = true;
};

std::string debug_string(const BlockReply& r);
// The same for a log line about an answer nobody uses: a read's answer names
// its blocks and leaves out their data (a MiB of it reads as several MB of
// numbers), and any other form is cut at LOG_REPLY_CHARS.
inline constexpr std::size_t LOG_REPLY_CHARS = 1000;
std::string log_reply_text(const BlockReply& r);
std::string_view command_name(const BlockCmd& c);

// Whether a command changes what a server holds (a change, a repair write or
// a sync): those of one file system reach a server in the order they were
// sent, whichever client sends them.
template <class C>
inline constexpr bool ordered_v =
    one_of_v<C, req::WriteBlock, req::MkInode, req::UpdateInode, req::Unlink, req::DeleteInode,
             req::Rmdir, req::MoveInode, req::HardLink, req::HealEntries, req::Sync>;
bool ordered_command(const BlockCmd& c);

// The ordered commands the RAID threads of one file system sent to one block
// server and it has not answered yet, oldest first, by the client each went
// to. A change is answered once all servers but one have it, so the last
// server may not have it yet when the caller's next change goes out over
// another connection: a client writes an ordered command only once every
// earlier one whose caller was answered (released) has been answered too.
// Commands still in flight together wait for nothing: their callers wait
// for both.
class ChangeOrder {
 public:
  // After the command went into the client's channel: its number.
  uint64_t sent(const void* client);
  // Its caller is answered (or given up) before the server answered it.
  void release(uint64_t number);
  // Before the client writes its oldest ordered command.
  void wait_turn(const void* client);
  // After its reply, or the failure that ends it.
  void answered(const void* client);
  // The client answers its oldest command as failed without writing it.
  void dropped(const void* client);
  // The client ended: its commands are never answered.
  void forget(const void* client);

 private:
  struct Entry {
    const void* client;
    uint64_t number;
    bool released;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> order_;
  uint64_t next_ = 1;
};

// The answer to a command whose connection was lost before it was sent.
inline constexpr const char* LOST_UNSENT_TEXT = "connection lost before it was sent";

// Connection settings.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{751};
inline constexpr std::chrono::milliseconds RECONNECT_PAUSE{500};
inline constexpr int KEEPALIVE_IDLE_SECS = 1;
inline constexpr int KEEPALIVE_INTERVAL_SECS = 1;
inline constexpr int KEEPALIVE_PROBES = 3;
// A client given no command for this long frees its message buffers and
// cached blocks: after a burst, each of the many clients would keep them.
inline constexpr std::chrono::milliseconds CLIENT_IDLE_RELEASE{1000};

// Connects within `timeout` and sets no-delay and keep-alive. Returns the
// socket, or the failure with what was logged for it.
struct ConnectResult {
  int fd = -1;
  std::string error;  // empty on success
};
ConnectResult open_block_connection(const SocketAddr& addr,
                                    std::chrono::milliseconds timeout = CONNECT_TIMEOUT);

// TCP_NODELAY on; the failed result in debug form otherwise.
std::optional<std::string> set_nodelay(int fd);
// SO_KEEPALIVE with the idle, interval and probe settings above; the error
// text otherwise.
std::optional<std::string> set_keepalive(int fd);

// How the request loop ended.
enum class LoopEnd {
  Quit,            // Quit answered: the thread ends
  Failed,          // reconnect
  CommandsClosed,  // the RAID thread is gone: the thread ends
};

class BlockClientThread {
 public:
  using CmdReceiver = vavizeduzi::Receiver<ClientCmd>;
  using ReplySender = vavizeduzi::Sender<BlockReplyItem>;

  // With `order`, the ordered commands wait their turn in it.
  static std::shared_ptr<BlockClientThread> spawn(std::string name, uint8_t server_index,
                                                  BlockServerAddr server, uint64_t fs_id,
                                                  CmdReceiver commands, ReplySender replies,
                                                  std::shared_ptr<ChangeOrder> order = nullptr);

  BlockClientStatus status() const;
  static void set_status(const std::shared_ptr<BlockClientThread>& self, BlockClientStatus s);
  // The status with the number of the connection it is about: one more for
  // every connection lost, so a command sent on one that is gone since
  // (ClientCmd::on_connection) is told apart.
  struct State {
    BlockClientStatus status;
    uint64_t connection;
  };
  State state() const;

  // The connection loop; returns after Quit or once the command channel is
  // closed.
  static void connect_loop(const std::shared_ptr<BlockClientThread>& self, CmdReceiver& commands,
                           ReplySender& replies, uint8_t server_index);

  // The request loop on a greeted connection, number `connection`. `error`
  // receives the reason of an end other than Quit.
  static LoopEnd block_loop(const std::string& name, const std::string& uuid,
                            const std::vector<SocketAddr>& addrs, int fd, CmdReceiver& commands,
                            ReplySender& replies, uint8_t server_index,
                            std::optional<FsError>& error, ChangeOrder* order = nullptr,
                            const void* client = nullptr, uint64_t connection = 0);

  std::string name() const;
  uint8_t server_index() const { return server_index_; }
  // Ready once the thread's connection loop has returned.
  const std::shared_future<void>& ended() const { return ended_; }

 private:
  BlockClientThread(std::string name, BlockServerAddr server, uint64_t fs_id, uint8_t server_index,
                    ReplySender replies);

  mutable std::mutex mu_;
  ReplySender replies_;  // keeps the reply channel open as long as the record lives
  std::string name_;
  std::string uuid_;
  std::vector<SocketAddr> addrs_;
  uint64_t fs_id_;
  BlockClientStatus status_ = BlockClientStatus::Starting;
  uint64_t connection_ = 0;
  uint8_t server_index_;
  std::shared_future<void> ended_;
  std::shared_ptr<ChangeOrder> order_;
};

}  // namespace quarlofs

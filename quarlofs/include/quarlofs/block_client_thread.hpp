#pragma once
// One block-client thread per RAID thread and block server: it owns the TCP
// connection, greets the server, turns each command of its RAID thread into
// one request and answers with one reply, and reconnects after failures.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/fs_error.hpp"
#include "quarlofs/wire_messages.hpp"
#include "vavizeduzi/channel.hpp"

namespace quarlofs {

enum class BlockClientStatus : uint8_t {
  Starting = 0,
  Connecting = 1,
  Connected = 2,
  AwaitingResponse = 3,
};

using BlockCmd =
    std::variant<req::ReadBlock, req::WriteBlock, req::Quit, req::SpaceFree, req::ReadInode,
                 req::ReadDir, req::Lookup, req::MkInode, req::PruneBlock,
                 req::InodeFieldVersions, req::UpdateInode, req::PruneInodeVersions,
                 req::HealEntries, req::PruneEntries, req::Unlink, req::DeleteInode, req::Rmdir,
                 req::MoveInode, req::HardLink, req::Sync>;

using BlockReply =
    std::variant<rep::Skipped, rep::ReadBlockOk, rep::WriteBlockOk, rep::WriteBlockErr,
                 rep::QuitDone, rep::RetryableError, rep::PermanentError, rep::SpaceFreeOk,
                 rep::ReadInodeOk, rep::ReadDirErr, rep::ReadDirOk, rep::LookupOk,
                 rep::MkInodeOk, rep::PruneBlockOk, rep::InodeFieldVersionsOk,
                 rep::UpdateInodeOk, rep::PruneInodeVersionsOk, rep::HealEntriesOk,
                 rep::UnlinkOk, rep::DeleteInodeOk, rep::RmdirOk, rep::MoveInodeOk,
                 rep::HardLinkOk, rep::SyncOk>;

// (server index, answer)
using BlockReplyItem = std::pair<uint8_t, BlockReply>;

std::string debug_string(const BlockReply& r);
std::string_view command_name(const BlockCmd& c);

// Connection settings.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{751};
inline constexpr std::chrono::milliseconds RECONNECT_PAUSE{500};
inline constexpr int KEEPALIVE_IDLE_SECS = 1;
inline constexpr int KEEPALIVE_INTERVAL_SECS = 1;
inline constexpr int KEEPALIVE_PROBES = 3;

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
  using CmdReceiver = vavizeduzi::Receiver<BlockCmd>;
  using ReplySender = vavizeduzi::Sender<BlockReplyItem>;

  static std::shared_ptr<BlockClientThread> spawn(std::string name, uint8_t server_index,
                                                  BlockServerAddr server, uint64_t fs_id,
                                                  CmdReceiver commands, ReplySender replies);

  BlockClientStatus status() const;
  static void set_status(const std::shared_ptr<BlockClientThread>& self, BlockClientStatus s);

  // The connection loop; returns after Quit or once the command channel is
  // closed.
  static void connect_loop(const std::shared_ptr<BlockClientThread>& self, CmdReceiver& commands,
                           ReplySender& replies, uint8_t server_index);

  // The request loop on a greeted connection. `error` receives the reason of
  // an end other than Quit.
  static LoopEnd block_loop(const std::string& name, const std::string& uuid,
                            const std::vector<SocketAddr>& addrs, int fd, CmdReceiver& commands,
                            ReplySender& replies, uint8_t server_index,
                            std::optional<FsError>& error);

  std::string name() const;
  uint8_t server_index() const { return server_index_; }
  // Ready once the thread's connection loop has returned.
  const std::shared_future<void>& ended() const { return ended_; }

 private:
  BlockClientThread(std::string name, BlockServerAddr server, uint64_t fs_id,
                    uint8_t server_index, ReplySender replies);

  mutable std::mutex mu_;
  ReplySender replies_;  // keeps the reply channel open as long as the record lives
  std::string name_;
  std::string uuid_;
  std::vector<SocketAddr> addrs_;
  uint64_t fs_id_;
  BlockClientStatus status_ = BlockClientStatus::Starting;
  uint8_t server_index_;
  std::shared_future<void> ended_;
};

}  // namespace quarlofs

// Keeps the node's block server running: makes its folders, starts it with one
// --listen per configured address and restarts it two seconds after it ends.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "quarlod/storage/blockserver_task.hpp"
#include "quarlod/tasks/leftovers.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/dir_util.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

void log_blockserver_skipped() {
  QLOG("BlockserverTask skipped: blockserver is not configured.");
}

std::vector<std::string> blockserver_args(const quarloshared::BlockserverCfg& bs,
                                          const std::string& node_uuid) {
  std::vector<std::string> args{"--engine", bs.engine, "--path", bs.path};
  for (const auto& a : bs.listen_addrs) {
    args.push_back("--listen");
    args.push_back(quarloshared::sockaddr_text(a));
  }
  args.push_back("--uuid");
  args.push_back(node_uuid);
  if (bs.meta_path) {
    args.push_back("--meta-path");
    args.push_back(*bs.meta_path);
  }
  return args;
}

namespace {

// How long the task waits at most between looks at a port another program holds.
constexpr std::chrono::seconds kHeldPortPauseMax{60};

// Whether something listens at `a` now. Only a listener counts: an address
// this host lacks is for the block server itself to report.
bool listener_at(const quarloshared::SockAddr& a) {
  const int fd = ::socket(a.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const bool held =
      ::bind(fd, a.data(), static_cast<socklen_t>(a.size())) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

std::optional<quarloshared::SockAddr> held_listen_addr(const quarloshared::BlockserverCfg& bs) {
  for (const auto& a : bs.listen_addrs) {
    if (listener_at(a)) return a;
  }
  return std::nullopt;
}

}  // namespace

Task blockserver_task(quarloshared::BlockserverCfg bs, CfgRef cfg) {
  std::vector<std::string> listen;
  for (const auto& a : bs.listen_addrs) listen.push_back(quarloshared::sockaddr_text(a));
  QLOG("BlockserverTask starting: engine={}, path={}, listen={}", bs.engine, bs.path,
       vavizeduzi::debug_list(listen));
  try {
    quarloshared::create_dir_with_mode(bs.path);
  } catch (const vavizeduzi::Error& e) {
    QLOG("Failed to create blockserver path {}: {}", bs.path, e.text());
    co_return;
  }
  if (bs.meta_path) {
    try {
      quarloshared::create_dir_with_mode(*bs.meta_path);
    } catch (const vavizeduzi::Error& e) {
      QLOG("Failed to create blockserver meta path {}: {}", *bs.meta_path, e.text());
      co_return;
    }
  }
  quarloshared::Command cmd("vuvizezedaduvaved", blockserver_args(bs, cfg->local_node.node_uuid));
  cmd.record = child_record(cfg->instance, "block server");
  const std::string args_text = vavizeduzi::debug_str_list(cmd.args);
  auto ex = co_await boost::asio::this_coro::executor;
  auto held_pause = std::chrono::seconds(2);
  for (;;) {
    // Started into a port another program holds, it would only fail, again
    // every 2 s: the task waits, longer each time, until the port is free.
    if (auto held = held_listen_addr(bs)) {
      QLOG("Not starting the block server: another program listens at {}; looking again in {} s",
           quarloshared::sockaddr_text(*held), held_pause.count());
      co_await quarloshared::daemon_wait(held_pause);
      held_pause = std::min(held_pause * 2, std::chrono::seconds(kHeldPortPauseMax));
      continue;
    }
    held_pause = std::chrono::seconds(2);
    int errnum = 0;
    auto child = quarloshared::Child::try_spawn(ex, cmd, errnum);
    if (!child) {
      QLOG("Failed to start quarloblockserver '{}': {}", args_text,
           vavizeduzi::os_error_text(errnum));
    } else {
      auto status = co_await child->wait();
      QLOG("vuvizezedaduvaved '{}' exited; restarting in 2s... : {}", args_text, status.text());
    }
    co_await quarloshared::daemon_wait(std::chrono::seconds(2));
  }
}

}  // namespace quarlod

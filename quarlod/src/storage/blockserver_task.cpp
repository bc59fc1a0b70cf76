// Keeps the node's block server running: makes its folders, starts it with one
// --listen per configured address and restarts it two seconds after it ends.

#include <boost/asio/this_coro.hpp>

#include "quarlod/storage/blockserver_task.hpp"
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
  const quarloshared::Command cmd("vuvizezedaduvaved",
                                  blockserver_args(bs, cfg->local_node.node_uuid));
  const std::string args_text = vavizeduzi::debug_str_list(cmd.args);
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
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

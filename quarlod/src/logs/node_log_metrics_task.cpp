// The metrics log task: the record of each snapshot, the private folder and file,
// a line every 15 seconds and a restart after a failure.

#include "quarlod/logs/node_log_metrics_task.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "quarlod/logs/append_file.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The start time in the name gives each run its own file. The suffix also fits the clean-up's
// grouping: "metrics.log.1700000000" falls into group "metrics.log" with number 1700000000.
std::string metrics_log_path(const quarloshared::ClusterCfg& cfg) {
  return fmt::format("{}/metrics.log.{}", cfg.log_dir, cfg.start_tstamp);
}

nlohmann::json metrics_record(const quarloshared::ClusterCfg& cfg,
                              const quarloshared::SystemInfo& info, uint64_t timestamp) {
  // Made an array explicitly, so a node without disks is recorded as [] and not as null.
  nlohmann::json disks = nlohmann::json::array();
  for (const auto& d : info.disks) disks.push_back(d.serialize());
  return {{"timestamp", timestamp},
          {"cluster_uuid", cfg.cluster_uuid},
          {"node_uuid", cfg.local_node.node_uuid},
          {"node_hostname", cfg.hostname},
          {"uptime", info.uptime},
          {"load", info.load},
          {"cpu_load", info.cpu_load},
          {"memory", info.memory.serialize()},
          {"disks", std::move(disks)},
          {"cpu_model", info.cpu_model},
          {"kernel", info.kernel},
          {"hostname", info.hostname}};
}

boost::asio::awaitable<nlohmann::json> metrics_record(
    std::shared_ptr<const quarloshared::ClusterCfg> cfg) {
  // The shared pointer is taken by value, so the configuration outlives this suspension whatever
  // the caller does with its own copy.
  auto info = co_await quarloshared::gather_system_info();
  co_return metrics_record(*cfg, info, vavizeduzi::time_util::unix_now_secs());
}

namespace {

// The log directory when it is missing: created private, since the metrics
// carry the node's and the cluster's identity. An existing one is left alone.
void ensure_log_dir(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  // If the existence check itself fails, the code goes on to create the directory, and a real
  // problem shows up there.
  if (fs::exists(parent, ec) && !ec) return;
  ec.clear();
  fs::create_directories(parent, ec);
  // create_directories leaves the mode to the umask, so the private mode is set afterwards. It
  // applies to the log directory alone, not to parents created on the way.
  if (ec || ::chmod(parent.c_str(), 0700) != 0)
    throw vavizeduzi::Error("Failed to create log directory");
}

// Set-up and the endless cycle; returns (by throwing) only when set-up fails.
Task metrics_run(CfgRef cfg) {
  const std::string path = metrics_log_path(*cfg);
  auto open = [&path] {
    ensure_log_dir(path);
    try {
      return std::make_unique<AppendFile>(path, 0600);
    } catch (const vavizeduzi::Error&) {
      throw vavizeduzi::Error("Failed to open metrics log file - task will abort");
    }
  };
  // Opened once and reused by every cycle below. A failure here leaves the coroutine, and
  // node_log_metrics_task then starts it again from the beginning.
  std::unique_ptr<AppendFile> file = co_await quarloshared::run_blocking(open);
  QLOG("Metrics task upload started.");
  for (;;) {
    std::optional<std::string> failure;
    try {
      auto record = co_await metrics_record(cfg);
      std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      line.push_back('\n');
      AppendFile* f = file.get();
      // f and line are borrowed from this frame, which waits for the write to finish.
      auto write = [f, &line]() -> std::optional<std::string> {
        try {
          f->append(line);
        } catch (const vavizeduzi::Error&) {
          return "Failed to write metrics to log file";
        }
        // Flushed for each record so that it reaches the file now and not when the buffer fills.
        // After a failed flush the unwritten bytes stay in the AppendFile, and the next cycle
        // sends them ahead of its own line.
        try {
          f->flush();
        } catch (const vavizeduzi::Error&) {
          return "Failed to flush metrics log file";
        }
        return std::nullopt;
      };
      failure = co_await quarloshared::run_blocking(write);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed cycle is only logged; the file stays open and the next attempt follows after the
    // usual wait.
    if (failure) QLOG("Metrics collection failed: {}", *failure);
    co_await quarloshared::daemon_wait(15s);
  }
}

}  // namespace

Task node_log_metrics_task(CfgRef cfg) {
  for (;;) {
    // The text is carried out of the handler because co_await is not allowed inside a catch block,
    // and the wait below needs it.
    std::string failure;
    try {
      co_await metrics_run(cfg);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    QLOG("Metrics task failed, restarting: {}", failure);
    // The pause keeps a lasting set-up failure, such as a directory that cannot be created, from
    // turning into a busy loop.
    co_await quarloshared::daemon_wait(1s);
  }
}

}  // namespace quarlod

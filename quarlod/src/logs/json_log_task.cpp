// The mesh JSON log writer: the file's path, the flush of the drained queue, and
// the task that flushes every 15 seconds.

#include "quarlod/logs/json_log_task.hpp"

#include "quarlod/logs/append_file.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/blocking_in_task.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/dir_util.hpp"
#include "quarloshared/json_log_queue.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

using namespace std::chrono_literals;

std::string mesh_json_log_path(const quarloshared::ClusterCfg& cfg) {
  return fmt::format("{}/mesh/mesh-json.log.{}", cfg.log_dir, cfg.start_tstamp);
}

void flush_json_log(const std::vector<nlohmann::json>& objects,
                    const quarloshared::ClusterCfg& cfg) {
  if (objects.empty()) return;
  // Every object of a flush goes to the one file of this run.
  quarloshared::create_dir_with_mode(cfg.log_dir + "/mesh");
  // Opened anew for each flush in append mode, so later flushes of the same run extend the file.
  AppendFile file(mesh_json_log_path(cfg), 0600);
  std::string line;
  for (const auto& o : objects) {
    // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing, so one bad string
    // does not lose the batch. Indent -1 keeps each object on a single line.
    line = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    file.append(line);
  }
  // Flushed here because the destructor hides write errors, while this call lets them reach the
  // caller.
  file.flush();
}

Task json_log_task(CfgRef cfg) {
  constexpr int kIntervalSecs = 15;
  QLOG("Json log task started, flushing every {} seconds", kIntervalSecs);
  for (;;) {
    co_await quarloshared::daemon_wait(std::chrono::seconds(kIntervalSecs));
    auto drained = co_await quarloshared::json_log_queue().drain();
    if (drained.dropped > 0) {
      QLOG("Json log queue was full: {} records dropped since the last flush", drained.dropped);
    }
    if (drained.objects.empty()) continue;
    // The references stay valid because this coroutine's frame waits for the blocking call to
    // finish. Exceptions become text, so a failed flush is logged and the endless loop goes on.
    auto flush = [&drained, &cfg]() -> std::optional<std::string> {
      try {
        flush_json_log(drained.objects, *cfg);
        return std::nullopt;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    };
    auto failure = co_await quarloshared::run_blocking_in_task(flush);
    if (failure) QLOG("Json log task flush to disk failed due to: {}", *failure);
  }
}

}  // namespace quarlod

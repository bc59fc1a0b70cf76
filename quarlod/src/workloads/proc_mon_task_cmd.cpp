// Command units: a plain program started from the unit's command line.

#include <boost/asio/this_coro.hpp>

#include "quarlod/workloads/proc_mon_task_cmd.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;

asio::awaitable<void> run_cmd_unit(std::vector<std::string> args, EnvList env, std::string cwd,
                                   std::string cmd_text, std::string name,
                                   std::optional<quarloshared::ChildRecordSpec> record) {
  auto& table = WorkloadTable::instance();
  // A removal asked for before the start is not overtaken by it.
  UnitStatus before = co_await table.get_status(name);
  if (before == UnitStatus::RemoveRequested) {
    bool done = co_await table.complete_removal(name);
    if (done) QLOG("Exit Requested: complete {}", name);
    co_return;
  }

  quarloshared::Command cmd(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  cmd.env = std::move(env);
  cmd.cwd = std::move(cwd);
  // Its own process group: a removal reaches whatever the program started too.
  cmd.new_process_group = true;
  // A later start of the daemon ends it if this run cannot.
  cmd.record = std::move(record);
  auto ex = co_await asio::this_coro::executor;
  int errnum = 0;
  std::optional<quarloshared::Child> child = quarloshared::Child::try_spawn(ex, cmd, errnum);
  if (!child) {
    QLOG("Failed to start cmd '{}': {}", cmd_text,
         vavizeduzi::err(vavizeduzi::os_error_debug(errnum)));
    co_return;
  }
  StopAction stop = [](quarloshared::Child& c) -> asio::awaitable<int> {
    co_return co_await stop_child_process(c, quarloshared::scaled_duration(kStopGrace));
  };
  co_await watch_workload(name, std::move(*child), UnitStatus::Running, std::move(stop));
}

}  // namespace quarlod

// The process monitor: the pass that starts and restarts workloads, the unit
// process environment and the watch loop of the runners.

#include <cerrno>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "proc_mon_internal.hpp"
#include "quarlod/tasks/leftovers.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarlod/workloads/container_forwards.hpp"
#include "quarlod/workloads/proc_mon_task.hpp"
#include "quarlod/workloads/proc_mon_task_cmd.hpp"
#include "quarlod/workloads/proc_mon_task_container.hpp"
#include "quarlod/workloads/proc_mon_task_vm.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/split_command_line.hpp"
#include "quarloshared/task.hpp"
#include "quarloshared/unique_fn.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vm/qmp.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::Child;
using quarloshared::ClusterCfg;
using quarloshared::RuntimeUnit;
using quarloshared::unit_status_name;
using quarloshared::UnitType;
using vavizeduzi::Error;

// ---------------------------------------------------------------------------
// Unit process environment

UnitEnv unit_process_env(const ClusterCfg& cfg, const RuntimeUnit& unit,
                         const std::vector<uint16_t>& ports) {
  UnitEnv out;
  out.env.emplace_back("QUARLO_ID", quarloshared::workload_instance_name(unit));
  out.env.emplace_back("QUARLO_NODENAME", cfg.hostname);
  out.env.emplace_back("QUARLO_NODEIDX", std::to_string(cfg.local_node.index));
  quarloshared::UnitDirs dirs =
      quarloshared::unit_file_path(cfg, unit.unit.unit_uuid, unit.instance);
  out.env.emplace_back("QUARLO_EPHEMERAL", dirs.ephemeral);
  out.env.emplace_back("QUARLO_PERSISTENT", dirs.persistent);
  out.env.emplace_back("QUARLO_SHARED", dirs.shared);
  if (ports.size() != 1) throw Error(fmt::format("Expected 1 port, got {}", ports.size()));
  out.env.emplace_back("QUARLO_PORT_0", std::to_string(ports[0]));
  if (unit.unit.unit_env_vars) {
    for (const auto& [k, v] : *unit.unit.unit_env_vars) out.env.emplace_back(k, v);
  }
  out.ephemeral_dir = std::move(dirs.ephemeral);
  return out;
}

// ---------------------------------------------------------------------------
// The pass

namespace {

std::string ports_text(const std::vector<uint16_t>& ports) {
  std::vector<std::string> items;
  for (auto p : ports) items.push_back(std::to_string(p));
  return vavizeduzi::debug_list(items);
}

// Owns the entry for the runner's life.
struct Ownership {
  std::string name;
  explicit Ownership(std::string n) : name(std::move(n)) {}
  Ownership(const Ownership&) = delete;
  Ownership& operator=(const Ownership&) = delete;
  ~Ownership() { WorkloadTable::instance().disown(name); }
};

asio::awaitable<void> owned_cmd_runner(std::vector<std::string> args, EnvList env, std::string cwd,
                                       std::string cmd_text, std::string name,
                                       std::optional<quarloshared::ChildRecordSpec> record) {
  Ownership own(name);
  co_await run_cmd_unit(std::move(args), std::move(env), std::move(cwd), std::move(cmd_text), name,
                        std::move(record));
}

asio::awaitable<void> owned_container_runner(CfgRef cfg, RuntimeUnit unit,
                                             quarloshared::HubUnitContainer details,
                                             std::string name, std::vector<uint16_t> ports,
                                             EnvList env) {
  Ownership own(name);
  co_await container_unit_task(std::move(cfg), std::move(unit), std::move(details), name,
                               std::move(ports), std::move(env));
}

asio::awaitable<void> start_cmd(const WorkloadEntry& e, const std::string& name,
                                const std::vector<uint16_t>& ports, const ClusterCfg& cfg) {
  std::string cmd_text;
  try {
    cmd_text = quarloshared::HubUnitCmd::from_json(e.unit.unit.details).cmd;
  } catch (const std::exception& ex) {
    QLOG("Failed to parse hub unit cmd json: {}",
         vavizeduzi::some(vavizeduzi::debug_str(ex.what())));
    co_return;
  }
  QLOG("Starting CMD unit {} with ports = {}", name, ports_text(ports));
  std::vector<std::string> args;
  UnitEnv env;
  try {
    args = quarloshared::split_command_line(cmd_text, e.unit.unit.run_as);
    env = unit_process_env(cfg, e.unit, ports);
  } catch (const std::exception& ex) {
    QLOG("Could not start new cmd {}", vavizeduzi::some(vavizeduzi::debug_str(ex.what())));
    co_return;
  }
  WorkloadTable::instance().claim(name);
  auto h = quarloshared::spawn_scoped(
      "cmd", owned_cmd_runner(std::move(args), std::move(env.env), std::move(env.ephemeral_dir),
                              cmd_text, name, child_record(cfg.instance, "command unit " + name)));
  (void)h;
}

asio::awaitable<void> start_container(const WorkloadEntry& e, const std::string& name,
                                      const std::vector<uint16_t>& ports, const CfgRef& cfg) {
  auto& table = WorkloadTable::instance();
  quarloshared::HubUnitContainer details;
  try {
    details = quarloshared::HubUnitContainer::from_json(e.unit.unit.details);
  } catch (const std::exception& ex) {
    QLOG("Failed to parse hub unit container json: {}",
         vavizeduzi::some(vavizeduzi::debug_str(ex.what())));
    co_return;
  }
  QLOG("Starting container unit {} with ports = {}", name, ports_text(ports));
  UnitEnv env;
  std::string failure;
  try {
    env = unit_process_env(*cfg, e.unit, ports);
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  if (!failure.empty()) {
    log_container_env_failure(failure);
    co_await table.advance_status(name, UnitStatus::ExitFailure);
    co_return;
  }
  // A removal asked for meanwhile wins: no runner is started for it.
  UnitStatus found = co_await table.advance_status(name, UnitStatus::Installing);
  if (found == UnitStatus::RemoveRequested || found == UnitStatus::Unknown) co_return;
  table.claim(name);
  auto h = quarloshared::spawn_scoped(
      "container",
      owned_container_runner(cfg, e.unit, std::move(details), name, ports, std::move(env.env)));
  (void)h;
}

}  // namespace

asio::awaitable<void> proc_mon_pass(CfgRef cfg) {
  auto& table = WorkloadTable::instance();
  std::vector<WorkloadEntry> all = co_await table.entries();
  std::vector<WorkloadEntry> work;
  std::vector<std::string> removals;
  for (auto& e : all) {
    std::string name = e.name();
    // A runner that still owns its entry is starting it or just ending: one
    // runner per workload at a time.
    if (e.status != UnitStatus::RemoveRequested && table.owned(name)) continue;
    switch (e.status) {
      case UnitStatus::Unknown:
      case UnitStatus::Scheduled:
        work.push_back(std::move(e));
        break;
      case UnitStatus::ExitOk:
        QLOG("Workload {} ENDED, restarting...", name);
        work.push_back(std::move(e));
        break;
      case UnitStatus::ExitFailure:
        QLOG("Workload {} FAILED, restarting...", name);
        work.push_back(std::move(e));
        break;
      case UnitStatus::RemoveComplete:
        QLOG("Workload {} exit completed... ignoring", name);
        break;
      case UnitStatus::RemoveRequested:
        // Runners act on their own entries; a request nobody watches (not
        // started yet, ended, or its start failed) is ended here.
        if (!table.owned(name)) removals.push_back(std::move(name));
        break;
      default:
        break;
    }
  }

  for (auto& name : removals) {
    bool done = co_await table.complete_unowned_removal(name);
    if (done) QLOG("Exit Requested: complete {}", name);
  }

  for (const auto& e : work) {
    std::string name = e.name();
    std::vector<uint16_t> ports = co_await table.get_ports(name);
    switch (e.unit.unit.unit_type) {
      case UnitType::None:
        QLOG("Could not start unit {} with type None", name);
        break;
      case UnitType::Cmd:
        co_await start_cmd(e, name, ports, *cfg);
        break;
      case UnitType::Container:
        co_await start_container(e, name, ports, cfg);
        break;
      case UnitType::VirtualMachine: {
        std::optional<quarloshared::HubUnitVirualMachine> details;
        try {
          details = quarloshared::HubUnitVirualMachine::from_json(e.unit.unit.details);
        } catch (const std::exception& ex) {
          QLOG("Failed to parse hub unit virtual machine json: {}",
               vavizeduzi::some(vavizeduzi::debug_str(ex.what())));
          break;
        }
        QLOG("Starting virtual machine unit {} with ports = {}", name, ports_text(ports));
        co_await start_vm(e.unit, std::move(*details), e.migrate_opt, name, ports, cfg);
        break;
      }
    }
  }
}

Task proc_mon_task(CfgRef cfg) {
  // Before the first pass: a container the last run left would run beside the
  // copy the leader starts (here or on another node).
  co_await end_left_containers(*cfg);
  // Containers the last run left gone, whose port forwards podman could not remove.
  co_await drop_forwards_of_gone_containers(*cfg);
  for (;;) {
    co_await quarloshared::daemon_wait(kProcMonInterval);
    co_await proc_mon_pass(cfg);
  }
}

// ---------------------------------------------------------------------------
// Watch loop

namespace {

// What a watch loop waits for: its ticks and the end of its process, in the
// order they come.
class WatchBox {
 public:
  enum class Event { Tick, Exit };

  void push(Event ev) {
    quarloshared::UniqueFn wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      q_.push_back(ev);
      wake = std::move(waiter_);
    }
    if (wake) wake();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  asio::awaitable<Event> next() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          Event ev = q_.front();
          q_.pop_front();
          co_return ev;
        }
      }
      auto reg = [this](quarloshared::UniqueFn wake) {
        std::unique_lock lk(mu_);
        if (!q_.empty()) {
          lk.unlock();
          wake();
        } else {
          waiter_ = std::move(wake);
        }
      };
      co_await quarloshared::detail::park(reg);
    }
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::deque<Event> q_;
  quarloshared::UniqueFn waiter_;
};

asio::awaitable<void> ticker(std::shared_ptr<WatchBox> box) {
  auto next = vavizeduzi::clock().mono_now();
  const auto period = quarloshared::scaled_duration(kWatchTick);
  while (!box->closed()) {
    co_await quarloshared::sleep_until(next);
    box->push(WatchBox::Event::Tick);
    next += period;
  }
}

asio::awaitable<void> exit_watcher(std::shared_ptr<WatchBox> box, std::shared_ptr<Child> child) {
  co_await child->exited();
  box->push(WatchBox::Event::Exit);
}

// Closes the box when the loop ends, so its helpers stop.
struct BoxCloser {
  std::shared_ptr<WatchBox> box;
  ~BoxCloser() { box->close(); }
};

// Whether the child's group ended within `limit`.
asio::awaitable<bool> group_gone_within(Child& child, std::chrono::nanoseconds limit) {
  const auto deadline = vavizeduzi::clock().mono_now() + limit;
  bool gone = !child.group_running();
  while (!gone && vavizeduzi::clock().mono_now() < deadline) {
    co_await quarloshared::sleep_for(std::chrono::milliseconds(20));
    gone = !child.group_running();
  }
  co_return gone;
}

// SIGKILL to the group until none of it runs: a process stuck in the kernel
// may take its time, and until it goes it may hold the unit's port. Bounded,
// so that one such process cannot hold the workload's end for ever.
asio::awaitable<void> kill_group_until_gone(Child& child) {
  for (int tries = 0; tries < 30; ++tries) {
    child.kill_group(SIGKILL);
    if (co_await group_gone_within(child, std::chrono::seconds(1))) co_return;
  }
  QLOG("Processes of group {} still run 30 s after SIGKILL; going on without them", child.pid());
}

// A unit whose leader ended by itself may leave members of its group running
// (holding its port): they are stopped before the leader is reaped, as the
// unreaped leader keeps the group id from being handed to other processes.
asio::awaitable<void> end_leftover_group(Child& child, const std::string& name) {
  const bool left = child.group_running();
  if (left) {
    QLOG("Unit {} left processes in its group: stopping them", name);
    child.kill_group(SIGTERM);
    const bool gone = co_await group_gone_within(child, quarloshared::scaled_duration(kStopGrace));
    if (!gone) co_await kill_group_until_gone(child);
  }
}

}  // namespace

asio::awaitable<void> watch_workload(std::string name, Child child, UnitStatus start_status,
                                     StopAction stop, WatchHooks hooks) {
  auto& table = WorkloadTable::instance();
  auto ex = co_await asio::this_coro::executor;
  // The child lives on the heap so the exit watcher can outlive this frame.
  auto owned = std::make_shared<Child>(std::move(child));
  auto box = std::make_shared<WatchBox>();
  BoxCloser closer{box};
  auto tick_task = quarloshared::spawn(quarloshared::base_executor(ex), ticker(box));
  auto exit_task = quarloshared::spawn(quarloshared::base_executor(ex), exit_watcher(box, owned));
  (void)tick_task;
  (void)exit_task;

  bool remove_now = false;
  UnitStatus found = co_await table.advance_status(name, start_status);
  // A removal requested before the process could be watched is acted on at once.
  if (found == UnitStatus::RemoveRequested) remove_now = true;

  for (;;) {
    UnitStatus seen = UnitStatus::RemoveRequested;
    if (!remove_now) {
      seen = co_await table.get_status(name);
      if (seen == UnitStatus::Running) co_await table.clear_migrate(name);
      if (seen == UnitStatus::Unknown) {
        QLOG("Unknown status for unit {} - quitting", name);
        int rc = owned->kill_group(SIGKILL);
        if (rc == 0) {
          // Reaped by the child's end; a taken-over process is not ours to reap.
          co_await owned->exited();
        } else {
          QLOG("Failed to kill unit {}: {}", name, vavizeduzi::err(vavizeduzi::os_error_debug(rc)));
        }
        try {
          co_await table.set_status(name, UnitStatus::ExitFailure);
        } catch (const std::exception&) {
        }
        co_return;
      }
      if (hooks.on_tick) co_await hooks.on_tick(seen);
      WatchBox::Event ev = co_await box->next();
      if (ev == WatchBox::Event::Exit) break;
      if (seen != UnitStatus::RemoveRequested) continue;
    }
    QLOG("Exit Requested: quitting {}", name);
    StopAction action = std::move(stop);
    int rc = co_await action(*owned);
    // The entry stays RemoveRequested; with this runner gone the process
    // monitor ends the request.
    if (rc != 0) co_return;
    co_await table.complete_removal(name);
    QLOG("Exit Requested: complete {}", name);
    co_return;
  }

  // The process has ended on its own.
  co_await end_leftover_group(*owned, name);
  if (hooks.on_exit) co_await hooks.on_exit();
  std::optional<quarloshared::ExitStatus> st = owned->try_wait();
  UnitStatus end;
  if (!st) {
    QLOG("Unit {} FAILED with status: {}", name, vavizeduzi::os_error_text(ECHILD));
    end = UnitStatus::ExitFailure;
  } else if (st->success()) {
    QLOG("Unit {} exited OK with status: {}", name, st->text());
    end = UnitStatus::ExitOk;
  } else {
    QLOG("Unit {} exited Unexpected with status: {} output={}", name, st->text(),
         vavizeduzi::debug_str(""));
    end = UnitStatus::ExitFailure;
  }
  found = co_await table.advance_status(name, end);
  if (found == UnitStatus::RemoveRequested) {
    // Its removal was asked for while it ended: finish that instead of a restart.
    co_await table.complete_removal(name);
    QLOG("Exit Requested: complete {}", name);
  }
  // Otherwise the entry keeps its port reserved for the restart.
}

asio::awaitable<int> stop_child_process(Child& child, std::chrono::nanoseconds grace) {
  int rc = child.kill_group(SIGTERM);
  if (rc != 0) co_return rc;
  co_await quarloshared::sleep_for(grace);
  rc = child.kill_group(SIGKILL);
  if (rc != 0) co_return rc;
  // The port is released after this: only once nothing of the group runs.
  co_await kill_group_until_gone(child);
  co_return 0;
}

}  // namespace quarlod

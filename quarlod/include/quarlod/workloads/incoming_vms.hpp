#pragma once
// The QEMUs that wait for an incoming migration, as the daemon's folder
// records them. Like every workload such a QEMU outlives the daemon, but a
// waiting one is a root process that makes a running guest of whatever
// stream reaches its port first, and the next start does not know it. So each
// waiting QEMU is recorded, with its listener's rules, from before its rules
// go in until they are gone, and a start ends what the previous run left: the
// leader then sees no incoming machine and the migration begins again. A QEMU
// whose guest has arrived meanwhile runs that guest, the only copy there is:
// it is taken over as the unit's instance here instead.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/migration_order.hpp"

namespace quarlod {

struct IncomingRecord {
  std::string uri;      // QEMU's "-incoming" argument
  ListenerGuard guard;  // its owner is the instance name
  // What names this run's QEMU alone, where another daemon of the host may
  // run one of the same unit at the same URI: its log file (known before it
  // starts), then its pid and start time (/proc/PID/stat, field 22).
  std::string log;
  int pid = 0;
  uint64_t start_time = 0;
  // What a start needs to take a QEMU over whose guest has arrived.
  std::optional<quarloshared::RuntimeUnit> unit;
  std::optional<quarloshared::MigrateVirtualMachine> order;

  std::string to_text() const;
  // Throws vavizeduzi::Error for a text this daemon did not write.
  static IncomingRecord from_text(std::string_view text);
};

// "/var/lib/{instance}/incoming": one file per waiting QEMU, named after it.
std::string incoming_record_dir(std::string_view instance);

// Written whole or not at all. Throws vavizeduzi::Error.
void write_incoming_record(const IncomingRecord& r);
// Never throws: a record that cannot go is logged.
void remove_incoming_record(const IncomingRecord& r);

// A process's start in clock ticks after boot; 0 when it is gone.
uint64_t process_start_time(int pid);

// The recorded QEMU when it still runs. A record from before its QEMU's pid
// was written: the QEMUs in this network namespace that wait with the
// record's listener, control socket and log file.
std::vector<int> incoming_qemu_pids(const IncomingRecord& r);

// Asks each QEMU the previous run recorded as waiting how far its migration
// came. One still waiting (or failed) is ended; one whose guest has arrived
// is taken over: its unit is added to the workload table with its order, and
// its runner starts at once, watching that QEMU (take_left_vm) instead of
// starting one. Its listener's rules go in every case, and its record too
// unless it is taken over; a record that cannot be read goes with the rules
// of its name. Each step is
// logged; never throws. Returns the pids of the QEMUs taken over: whatever
// else a start ends of the previous run must leave them running.
boost::asio::awaitable<std::set<pid_t>> end_left_waiting_vms(CfgRef cfg);

// A QEMU taken over at the start, by the unit instance it runs.
struct LeftVm {
  pid_t pid = 0;
  uint64_t start_time = 0;
  // Its record stays until the guest continues here (or its QEMU ends): a
  // start before then takes the QEMU over again.
  IncomingRecord record;
};
void hand_over_left_vm(const std::string& name, LeftVm vm);
// Once only: the QEMU left for this unit instance, if any.
std::optional<LeftVm> take_left_vm(const std::string& name);

}  // namespace quarlod

#pragma once
// The QEMUs that wait for an incoming migration, as the daemon's folder
// records them. Like every workload such a QEMU outlives the daemon, but a
// waiting one is a root process that makes a running guest of whatever
// stream reaches its port first, and the next start does not know it. So each
// waiting QEMU is recorded, with its listener's rules, from before its rules
// go in until they are gone, and a start ends what the previous run left: the
// leader then sees no incoming machine and the migration begins again.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

struct IncomingRecord {
  std::string uri;      // QEMU's "-incoming" argument
  ListenerGuard guard;  // its owner is the instance name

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

// The process ids of the QEMUs in this network namespace that wait with the
// record's listener and control socket.
std::vector<int> incoming_qemu_pids(const IncomingRecord& r);

// Ends each QEMU the previous run recorded as waiting, takes its listener's
// rules away and drops the record, each with a log line. Never throws.
boost::asio::awaitable<void> end_left_waiting_vms(std::string instance);

}  // namespace quarlod

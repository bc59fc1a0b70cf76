#pragma once
// What a run of the daemon leaves when it is stopped without a word (SIGTERM,
// SIGKILL, a crash): its children run on. Each long-lived child (a command
// unit's process, a virtual machine's QEMU, the block server, quarlofuse)
// has a record under the instance's state folder while it runs; the next
// start of the same instance ends what those records still name.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarloshared/child_record.hpp"

namespace quarlod {

// /var/lib/{instance}/children
std::string child_record_dir(std::string_view instance);
// The record of one child of this instance; nothing without an instance.
std::optional<quarloshared::ChildRecordSpec> child_record(std::string_view instance,
                                                          std::string label);

// Ends every process that a record of the previous run names and that is
// still that same process (same boot, pid and start time): SIGTERM to it, or
// to its whole process group when it leads one, then SIGKILL to what is left.
// Records of processes that are gone or no longer theirs are removed. Pids in
// `keep` are left running and keep their records.
boost::asio::awaitable<void> end_leftovers(std::string instance, std::set<pid_t> keep = {});

}  // namespace quarlod

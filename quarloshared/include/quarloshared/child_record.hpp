#pragma once
// The record a daemon keeps of each long-lived child while it runs: one small
// file per child, written when it is started and removed when it is reaped.
// A record that outlives its writer (a SIGKILL, a crash) lets the next start
// find that child and prove it is the same process: same boot, same pid and
// the same start time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarloshared {

// Where to record a child and what to call it in log lines.
struct ChildRecordSpec {
  std::string dir;
  std::string label;
};

struct ChildRecord {
  pid_t pid = 0;
  uint64_t start_time = 0;  // field 22 of /proc/{pid}/stat: clock ticks after boot
  pid_t pgid = 0;
  std::string boot_id;
  std::string label;

  std::string to_text() const;
  // Throws vavizeduzi::Error for text that is not a record.
  static ChildRecord from_text(std::string_view text);
};

// The start time of a live process (zombies count as ended), or nothing.
std::optional<uint64_t> proc_start_time(pid_t pid);
// The process group of a live process, or nothing.
std::optional<pid_t> proc_group(pid_t pid);
// This boot's id (/proc/sys/kernel/random/boot_id), or "" when unreadable.
std::string boot_id();

// Writes the record of a child just started and returns its path
// ("{dir}/{pid}-{start time}"); "" with `errnum` set when it cannot.
std::string write_child_record(const ChildRecordSpec& spec, pid_t pid, pid_t pgid, int& errnum);

}  // namespace quarloshared

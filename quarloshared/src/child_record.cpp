// Records of running children: the file format, and what /proc says of a pid.

#include "quarloshared/child_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarloshared {

namespace {

using vavizeduzi::Error;

// An unopenable file reads as empty text, which callers treat as a process that is gone. Reads
// until nothing more comes, because /proc files do not report a usable size beforehand.
std::string read_proc(const std::string& path) {
  vavizeduzi::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

struct ProcStat {
  char state = 0;
  pid_t pgid = 0;
  uint64_t start_time = 0;
};

// The fields of /proc/{pid}/stat this module needs; nothing for a process
// that is gone or has ended (a zombie).
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_proc(fmt::format("/proc/{}/stat", pid));
  // The name may hold blanks and parentheses: the fields follow its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (3), ppid (4), pgrp (5), ... starttime (22).
  ProcStat st;
  size_t at = close + 1;
  // Walks the blank-separated fields by their number in the stat line. For "7 (a b) S 1 7 ..."
  // field 3 is "S", field 4 is "1" and field 5, the group, is "7".
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find(' ', at);
    const std::string f = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (f.empty()) return std::nullopt;
    try {
      if (field == 3) st.state = f[0];
      if (field == 5) st.pgid = static_cast<pid_t>(std::stol(f));
      if (field == 22) st.start_time = std::stoull(f);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Only field 22 may end the text; running out earlier means a truncated line, and continuing
    // would search from npos.
    if (end == std::string::npos && field < 22) return std::nullopt;
    at = end;
  }
  // An ended process keeps its stat entry until it is reaped, so the state has to be checked as
  // well as the file's presence.
  if (st.state == 'Z' || st.state == 'X' || st.state == 'x') return std::nullopt;
  return st;
}

}  // namespace

std::string ChildRecord::to_text() const {
  // The key names are the file format: from_text() requires all five, so a renamed key makes
  // existing records unreadable.
  return nlohmann::json{{"pid", pid},
                        {"start_time", start_time},
                        {"pgid", pgid},
                        {"boot_id", boot_id},
                        {"label", label}}
      .dump();
}

ChildRecord ChildRecord::from_text(std::string_view text) {
  try {
    const auto v = nlohmann::json::parse(text);
    ChildRecord r;
    r.pid = v.at("pid").get<pid_t>();
    r.start_time = v.at("start_time").get<uint64_t>();
    r.pgid = v.at("pgid").get<pid_t>();
    r.boot_id = v.at("boot_id").get<std::string>();
    r.label = v.at("label").get<std::string>();
    // To kill(), zero and negative ids stand for groups or many processes, so such a record is
    // refused. The throw lands in the handler below and gets the same prefix as a parse error.
    if (r.pid <= 0 || r.pgid <= 0) throw Error("pid and process group must be positive");
    return r;
  } catch (const std::exception& e) {
    throw Error(fmt::format("not a child's record: {}", e.what()));
  }
}

// Pids are reused, so a pid alone does not identify a process; together with its start time,
// counted from boot, it does within one boot.
std::optional<uint64_t> proc_start_time(pid_t pid) {
  auto st = proc_stat(pid);
  if (!st) return std::nullopt;
  return st->start_time;
}

std::optional<pid_t> proc_group(pid_t pid) {
  auto st = proc_stat(pid);
  if (!st) return std::nullopt;
  return st->pgid;
}

std::string boot_id() {
  // The kernel ends the id with a newline, which would spoil comparison with a stored id.
  std::string id = read_proc("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Returns the record's path, or an empty string with errnum set. The text goes to a ".new" file
// that is renamed when complete, so a reader does not find a half-written record under the final
// name.
std::string write_child_record(const ChildRecordSpec& spec, pid_t pid, pid_t pgid, int& errnum) {
  errnum = 0;
  std::error_code ec;
  std::filesystem::create_directories(spec.dir, ec);
  if (ec) {
    errnum = ec.value();
    return {};
  }
  // Ended already (no start time): whoever reaps it removes the record at once.
  ChildRecord r;
  r.pid = pid;
  r.start_time = proc_start_time(pid).value_or(0);
  r.pgid = pgid;
  r.boot_id = boot_id();
  r.label = spec.label;
  // Pid 812 with start time 5300 gives "812-5300", so a later process that reuses the pid gets a
  // different file.
  const std::string path = fmt::format("{}/{}-{}", spec.dir, pid, r.start_time);
  const std::string tmp = path + ".new";
  const std::string text = r.to_text();
  // A leftover temporary file is overwritten, but a symbolic link in its place is refused. Only
  // the owner may read or write the record.
  vavizeduzi::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    errnum = errno;
    return {};
  }
  const bool whole = ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
  if (!whole) errnum = errno ? errno : ENOSPC;
  fd.reset();
  if (whole && ::rename(tmp.c_str(), path.c_str()) != 0) errnum = errno;
  // Covers a failed rename as well as a failed write, so no temporary file stays behind.
  if (errnum != 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  return path;
}

}  // namespace quarloshared

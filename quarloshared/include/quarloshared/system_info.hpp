#pragma once
// A one-shot snapshot of how the node is doing now: uptime, load, free space of
// the mounted file systems, memory, processor model, kernel, host name, network
// links and the processor's busy share over a 200 ms sample.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/status_records.hpp"

namespace quarloshared {

// One mounted file system as the disk reader sees it.
struct MountedDisk {
  std::string mount;  // raw bytes of the mount point
  uint64_t total = 0;
  uint64_t available = 0;
};

// Where a snapshot reads from. Tests point `root` at a fixture tree and
// replace the disk reader and the host-name program.
struct SnapshotSources {
  std::string root = "/";
  // Default: mounted_disks().
  std::function<std::vector<MountedDisk>()> disks;
  std::string hostname_program = "hostname";
};

struct SystemInfo {
  std::string uptime;
  std::vector<double> load;
  std::vector<SystemDisk> disks;
  SystemMemory memory;
  std::string cpu_model;
  std::string kernel;
  std::string hostname;
  std::vector<SystemNetwork> networks;
  double cpu_load = 0.0;

  // Blocks the calling thread for at least the 200 ms sample (on the
  // process-wide clock). Throws vavizeduzi::Error with the read error of
  // /proc/uptime, /proc/loadavg or /proc/meminfo.
  static SystemInfo gather();
  static SystemInfo gather(const SnapshotSources& src);

  // Every field under its own name, as a JSON object.
  nlohmann::json to_json() const;
};

// SystemInfo::gather run on the blocking pool, so no runtime worker waits.
boost::asio::awaitable<SystemInfo> gather_system_info();

// The mounted file systems of this machine with their sizes. Pseudo file
// systems are left out; network and FUSE file systems are asked with a time
// limit, and one whose last answer is still outstanding is left out, so a dead
// server cannot hang the caller.
std::vector<MountedDisk> mounted_disks();

// (total, idle) processor ticks of the first line of {root}/proc/stat.
// Throws vavizeduzi::Error with the read error.
std::pair<uint64_t, uint64_t> read_proc_stat_cpu(const std::string& root = "/");

// Pieces of the snapshot, each on the text of its source.
namespace system_info_detail {
std::string uptime_text(const std::string& proc_uptime);
std::vector<double> load_values(const std::string& proc_loadavg);
SystemMemory memory_of(const std::string& proc_meminfo);
std::vector<SystemDisk> disks_of(const std::string& proc_mounts,
                                 const std::vector<MountedDisk>& disks);
std::pair<uint64_t, uint64_t> stat_cpu_of(const std::string& proc_stat);
double cpu_load_of(std::pair<uint64_t, uint64_t> first, std::pair<uint64_t, uint64_t> second);
}  // namespace system_info_detail

}  // namespace quarloshared

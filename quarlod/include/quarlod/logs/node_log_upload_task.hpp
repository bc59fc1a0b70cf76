#pragma once
// Uploads of the node's specifications and its log files to the hub.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/logs/log_tree.hpp"
#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

// No chunk is larger than this, whatever the hub's log_max_upload_size says:
// the value sizes one allocation.
inline constexpr uint64_t kChunkCeiling = uint64_t{64} << 20;

// {"os": {"name": ..., "version": ...}} from {root}/etc/os-release, else
// {root}/etc/lsb-release; null for a value neither gives.
nlohmann::json node_software_info(const std::string& root = "/");

struct LogChunk {
  uint64_t size = 0;  // the file's size when it was opened
  std::string bytes;  // the next chunk; empty when the file is not longer than `known`
};

// Opens `rel` below `log_dir` without following links, reads its size and,
// when it has grown past `known`, the next chunk of at most
// min(max_chunk, kChunkCeiling) bytes. Blocking; throws vavizeduzi::Error
// (the os error, "not a regular file" or "early eof").
LogChunk read_log_chunk(const std::string& log_dir, const std::string& rel, uint64_t known,
                        uint64_t max_chunk);

// The hub's known length of each file, by name.
using KnownLengths = std::map<std::string, uint64_t>;

// One pass's upload of one file: at most one chunk of at most `max_chunk`
// bytes. Throws vavizeduzi::Error for this file's failure; logs the WARNING
// line for a file shorter than the hub's length.
boost::asio::awaitable<void> upload_next_chunk(CfgRef cfg, const LogFileEntry& entry,
                                               uint64_t max_chunk, KnownLengths& known_lengths);

Task node_log_upload_task(CfgRef cfg, uint64_t max_upload_size);

}  // namespace quarlod

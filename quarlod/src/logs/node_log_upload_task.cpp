// The upload task: the node's software and hardware info, and its log
// files sent to the hub in chunks, one pass after another.

#include "quarlod/logs/node_log_upload_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hw-info/hw_info.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/network_util.hpp"
#include "quarloshared/node_hub_client.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarlod {

using namespace std::chrono_literals;
using quarloshared::HubClientLogUpload;

namespace {

// The rest of the first line of `text` that begins with `key`, quotes removed.
std::optional<std::string> release_value(const std::optional<std::string>& text,
                                         std::string_view key) {
  if (!text) return std::nullopt;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    // The view points into `text` and copies nothing. The last line may lack a newline, in which
    // case it runs to the end of the text.
    std::string_view line(text->data() + start,
                          (nl == std::string::npos ? text->size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The key has to open the line, so "NAME=" skips a PRETTY_NAME= line. A line NAME="Foo" yields
    // Foo, and quotes inside the value are dropped too.
    if (line.starts_with(key)) {
      std::string v(line.substr(key.size()));
      std::erase(v, '"');
      return v;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// A file that can't be read comes back as nullopt, which release_value treats like a missing key,
// so the caller can go on to its next source.
std::optional<std::string> read_release(const std::string& path) {
  try {
    return vavizeduzi::from_utf8_lossy(
        quarloshared::read_small_file(path, quarloshared::kProcFileCap));
  } catch (const vavizeduzi::Error&) {
    return std::nullopt;
  }
}

}  // namespace

// Reads what the file holds past `known`, up to a limit. The size is filled in even when no bytes
// are, so the caller can tell a shrunken file from one with nothing new.
LogChunk read_log_chunk(const std::string& log_dir, const std::string& rel, uint64_t known,
                        uint64_t max_chunk) {
  int fd = open_log_file(log_dir, rel);
  vavizeduzi::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw vavizeduzi::Error::os(errno);
  LogChunk c;
  c.size = static_cast<uint64_t>(st.st_size);
  if (c.size <= known) return c;
  // With a size of 1000, 400 known and a max_chunk of 256, this takes 256 bytes from offset 400,
  // provided kChunkCeiling is no lower.
  uint64_t len = std::min({c.size - known, max_chunk, kChunkCeiling});
  c.bytes.assign(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < len) {
    // pread may return fewer bytes than asked, so each round continues at known + got until the
    // chunk is full.
    ssize_t n = ::pread(fd, c.bytes.data() + got, len - got, static_cast<off_t>(known + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vavizeduzi::Error::os(errno);
    }
    // The file was cut short after fstat took its size. Without this throw the loop would never
    // end, as `got` would stop growing.
    if (n == 0) throw vavizeduzi::Error("early eof");
    got += static_cast<size_t>(n);
  }
  return c;
}

nlohmann::json node_software_info(const std::string& root) {
  auto os_release = read_release(quarloshared::under_root(root, "/etc/os-release"));
  std::optional<std::string> lsb;
  bool lsb_read = false;
  // Each key falls back on its own: a name from os-release can go with a version from lsb-release.
  // A key found in neither becomes JSON null.
  auto value = [&](std::string_view key, std::string_view lsb_key) -> nlohmann::json {
    if (auto v = release_value(os_release, key)) return *v;
    // The flag is separate from `lsb` because a failed read also leaves that empty; the second key
    // then doesn't try the file again.
    if (!lsb_read) {
      lsb = read_release(quarloshared::under_root(root, "/etc/lsb-release"));
      lsb_read = true;
    }
    if (auto v = release_value(lsb, lsb_key)) return *v;
    return nullptr;
  };
  nlohmann::json name = value("NAME=", "DISTRIB_ID=");
  nlohmann::json version = value("VERSION_ID=", "DISTRIB_RELEASE=");
  return {{"os", {{"name", std::move(name)}, {"version", std::move(version)}}}};
}

boost::asio::awaitable<void> upload_next_chunk(CfgRef cfg, const LogFileEntry& entry,
                                               uint64_t max_chunk, KnownLengths& known_lengths) {
  // A file seen for the first time starts at 0.
  const uint64_t known = known_lengths.try_emplace(entry.name, 0).first->second;
  const std::string& log_dir = cfg->log_dir;
  // The job holds references, which stay valid because this coroutine is suspended, with its frame
  // intact, until the job is done.
  auto job = [&log_dir, &entry, known, max_chunk] {
    return read_log_chunk(log_dir, entry.rel, known, max_chunk);
  };
  LogChunk chunk = co_await quarloshared::run_blocking(job);
  // The recorded length is kept, so nothing is sent for this file until it has grown past that
  // length again.
  if (chunk.size < known) {
    QLOG("WARNING: Local file {} size ({}) is less than known hub length ({}).", entry.name,
         chunk.size, known);
    co_return;
  }
  if (chunk.bytes.empty()) co_return;
  uint64_t fresh =
      co_await HubClientLogUpload::send_chunk(cfg, entry.name, known, std::move(chunk.bytes));
  // Throwing before the map is updated keeps the old offset, so the next pass sends from the same
  // place.
  if (fresh < known) {
    throw vavizeduzi::Error(fmt::format("Hub returned decreasing known length for {}: {} -> {}",
                                        entry.name, known, fresh));
  }
  // The hub's answer, not the number of bytes sent, decides where the next chunk starts.
  known_lengths[entry.name] = fresh;
}

Task node_log_upload_task(CfgRef cfg, uint64_t max_upload_size) {
  QLOG("Collecting and uploading node hardware and software info");
  {
    std::string hostname = quarloshared::local_hostname();
    std::optional<std::string> failure;
    // A failure here is only logged: the specs are not sent again by this task, and the log upload
    // starts regardless.
    try {
      auto hardware = co_await hw_info::hw_info_collect("/");
      auto software = co_await quarloshared::run_blocking([] { return node_software_info("/"); });
      nlohmann::json body = {
          {"hostname", hostname}, {"hardware", hw_info::to_json(hardware)}, {"software", software}};
      co_await HubClientLogUpload::upload_specs(cfg, std::move(body));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      QLOG("Failed to update node hardware specs due to {}", *failure);
    } else {
      QLOG("Node hardware specs uploaded successfully");
    }
  }

  // Lives as long as the task and is held in memory only, so offsets carry over between passes but
  // not over a restart.
  KnownLengths known_lengths;
  std::string last_hostname = quarloshared::local_hostname();
  QLOG("Node log upload task started.");

  for (;;) {
    co_await quarloshared::daemon_wait(1s);
    const auto pass_start = vavizeduzi::clock().mono_now();

    std::string now_hostname = quarloshared::local_hostname();
    if (now_hostname != last_hostname) {
      QLOG("Hostname changed from '{}' to '{}', uploading updated hostname", last_hostname,
           now_hostname);
      std::optional<std::string> failure;
      try {
        nlohmann::json body = {{"hostname", now_hostname}};
        co_await HubClientLogUpload::upload_specs(cfg, std::move(body));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        QLOG("Failed to update node hostname due to {}", *failure);
      } else {
        QLOG("Node hostname uploaded successfully");
        // Updated only on success, so a failed upload is tried again on the next pass.
        last_hostname = now_hostname;
      }
    }

    // When the walk fails, `entries` stays empty, the loop below does nothing and the pass still
    // ends in its normal sleep.
    std::optional<std::string> walk_failure;
    std::vector<LogFileEntry> entries;
    try {
      const std::string& dir = cfg->log_dir;
      entries = co_await quarloshared::run_blocking([&dir] { return collect_log_files(dir); });
    } catch (const std::exception& e) {
      walk_failure = e.what();
    }
    for (const auto& entry : entries) {
      std::optional<std::string> failure;
      // Caught per file, so one failing file doesn't keep the others from being sent.
      try {
        // Sends at most one chunk per file and pass: with chunks of 1000 bytes, a backlog of 2500
        // takes three passes.
        co_await upload_next_chunk(cfg, entry, max_upload_size, known_lengths);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) QLOG("Error uploading {}: {}", entry.name, *failure);
    }
    if (walk_failure) QLOG("Log upload iteration failed: {}", *walk_failure);

    const auto elapsed = vavizeduzi::clock().mono_now() - pass_start;
    const auto period = quarloshared::scaled_duration(60s);
    // If the scaled period is 60 s, a pass of 20 s is followed by a 40 s sleep. One that overran
    // the period gets the short pause instead of a negative duration.
    co_await quarloshared::sleep_for(elapsed <= period ? period - elapsed
                                                       : quarloshared::scaled_duration(1s));
  }
}

}  // namespace quarlod

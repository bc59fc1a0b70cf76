// quarlofuse's entry: checks its arguments (4 to 16 distinct block servers)
// and serves the replicated file system at the mount point until unmounted.

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarlo_fuse.hpp"
#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/replicated_fs.hpp"
#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/time_scale.hpp"

namespace {

namespace clap_util = vavizeduzi::clap_util;

std::string check_u64(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw vavizeduzi::Error("invalid digit found in string");
  return std::string(text);
}

std::string check_block_server(std::string_view text) {
  try {
    quarlofs::BlockServerAddr::parse(text);
  } catch (const quarlofs::FsError& e) {
    throw vavizeduzi::Error(e.message());
  }
  return std::string(text);
}

int fuse_main(int argc, char** argv) {
  auto cmd = clap_util::base_command();
  std::string thread_count = "16", fs_id = "1", mount_point;
  std::vector<std::string> servers_text;
  cmd->add_option("-t", thread_count, "Thread Count")
      ->default_str("16")
      ->transform(clap_util::checked(check_u64));
  cmd->add_option("mount_point", mount_point, "Act as a client, and mount FUSE at given path")
      ->required();
  cmd->add_option("-i", fs_id, "Filesystem ID")
      ->default_str("1")
      ->transform(clap_util::checked(check_u64));
  cmd->add_option("-b", servers_text)
      ->required()
      ->allow_extra_args(false)
      ->transform(clap_util::checked(check_block_server));
  if (auto status = clap_util::parse_or_exit_status(*cmd, argc, argv)) return *status;

  try {
    uint64_t threads = std::stoull(thread_count);
    uint64_t id = std::stoull(fs_id);
    std::vector<quarlofs::BlockServerAddr> servers;
    for (const auto& s : servers_text) servers.push_back(quarlofs::BlockServerAddr::parse(s));
    if (servers.size() < 4 || servers.size() > 16)
      throw vavizeduzi::Error("Need between 4 and 16 block servers");
    // One server given twice would count twice in every quorum.
    if (auto dup = quarlofs::BlockServerAddr::find_duplicate(servers))
      throw vavizeduzi::Error(fmt::format("Block server {} is given more than once", *dup));
    // The collector's pauses follow the time scale that shortens the daemon's
    // waits, so tests see the space figures without waiting half a minute.
    quarlofs::ReplicatedFsOptions options;
    auto scaled = [](std::chrono::milliseconds d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(vavizeduzi::scaled_duration(d));
    };
    options.space_period = scaled(options.space_period);
    options.space_retry = scaled(options.space_retry);
    quarlofuse::FuseFrontend frontend;
    quarlofuse::mount_and_serve(frontend, mount_point, threads, [&] {
      return std::make_unique<quarlofs::ReplicatedFs>(0, id, std::move(servers), threads, options);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Few heaps for the many threads: a block is mostly freed on another
  // thread than the one that took it, and with a heap per thread each RAID
  // thread's heap grew to hold the blocks of the largest write it copied.
  // Two heaps saved a little more memory but slowed small-file calls.
  ::mallopt(M_ARENA_MAX, 4);
  int status = fuse_main(argc, argv);
  // The RAID threads and the space collector are never joined: end the
  // process without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

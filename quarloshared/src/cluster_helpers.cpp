// The workload, image cache and container directories of a loaded configuration,
// unit UUID texts, and the node request body and majority.

#include "quarloshared/cluster_helpers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "quarloshared/dir_util.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/uuid.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

using vavizeduzi::Error;

// Derives the host directories of images, podman and units from a loaded configuration, and
// creates each one before returning its path. Data that belongs to one instance lies under
// state_dir(cfg.instance), data meant to outlast it under cfg.cluster_storage. For a unit, the id
// is checked first, then its ephemeral directory is emptied and the persistent and shared ones are
// kept. The last two functions only compute values from the configuration and touch no files.
std::string image_cache_dir(const ClusterCfg& cfg) {
  std::string dir = cfg.images_on_shared
                        ? fmt::format("{}/shared-image-cache", cfg.cluster_storage)
                        : fmt::format("{}/ephemeral/local-image-cache", state_dir(cfg.instance));
  create_dir_with_mode(dir);
  return dir;
}

std::pair<std::string, std::string> podman_dirs(const ClusterCfg& cfg) {
  std::string root = fmt::format("{}/podman/root", state_dir(cfg.instance));
  std::string runroot = fmt::format("{}/podman/runroot", state_dir(cfg.instance));
  create_dir_with_mode(root);
  create_dir_with_mode(runroot);
  return {root, runroot};
}

// One `dyn-` prefix is dropped before the check, so `dyn-dyn-` plus a uuid fails. substr cuts
// short on texts under four characters instead of throwing.
bool valid_unit_uuid_text(std::string_view u) {
  if (u.substr(0, 4) == "dyn-") u.remove_prefix(4);
  return is_canonical_uuid(u);
}

UnitDirs unit_file_path(const ClusterCfg& cfg, std::string_view unit_uuid, uint64_t instance) {
  // The id becomes part of a path that is deleted below, so its form is checked before any path is
  // built.
  if (!valid_unit_uuid_text(unit_uuid)) {
    throw Error(fmt::format("Invalid unit uuid for workload directories: {}",
                            vavizeduzi::debug_str(unit_uuid)));
  }
  UnitDirs d;
  d.ephemeral = fmt::format("{}/units/{}.{}", fmt::format("{}/ephemeral", state_dir(cfg.instance)),
                            unit_uuid, instance);
  struct stat st;
  // lstat also finds a symbolic link whose target is gone, which stat would report as absent.
  // ENOENT is the normal first use; other errors stop the call.
  if (::lstat(d.ephemeral.c_str(), &st) == 0) {
    std::error_code ec;
    // remove_all removes a symbolic link itself and never follows it.
    std::filesystem::remove_all(d.ephemeral, ec);
    if (ec) throw Error(vavizeduzi::os_error_text(ec.value()));
  } else if (errno != ENOENT) {
    throw Error(vavizeduzi::os_error_text(errno));
  }
  // Made anew on each call, so calling again for the same unit and instance discards what was
  // there.
  create_dir_with_mode(d.ephemeral);
  d.persistent = fmt::format("{}/units/{}.{}", cfg.cluster_storage, unit_uuid, instance);
  create_dir_with_mode(d.persistent);
  // No instance number here: instances 3 and 4 of unit U get U.3 and U.4 as persistent directories
  // but share U.
  d.shared = fmt::format("{}/units/{}", cfg.cluster_storage, unit_uuid);
  create_dir_with_mode(d.shared);
  return d;
}

nlohmann::json node_request_body(const ClusterCfg& cfg) {
  return {{"node_uuid", cfg.local_node.node_uuid}, {"cluster_uuid", cfg.cluster_uuid}};
}

uint8_t majority_quorum(const ClusterCfg& cfg) {
  size_t n = 0;
  for (auto& node : cfg.nodes) n += node.node_state == 1;
  // More than half of the nodes in state 1: 3 give 3 / 2 + 1 = 2, 4 give 3, and none still gives
  // 1.
  return static_cast<uint8_t>(static_cast<uint8_t>(n) / 2 + 1);
}

}  // namespace quarloshared

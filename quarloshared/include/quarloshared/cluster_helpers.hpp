#pragma once
// Helpers on the loaded configuration shared by several subsystems: workload
// and cache directories, the node request body and the majority.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarloshared {

// {cluster_storage}/shared-image-cache when images_on_shared, else
// /var/lib/{instance}/ephemeral/local-image-cache; created (0700). Throws.
std::string image_cache_dir(const ClusterCfg& cfg);

// (/var/lib/{instance}/podman/root, /var/lib/{instance}/podman/runroot), created in that order.
// Throws.
std::pair<std::string, std::string> podman_dirs(const ClusterCfg& cfg);

struct UnitDirs {
  std::string ephemeral;   // emptied every time
  std::string persistent;  // {cluster_storage}/units/{unit_uuid}.{n}
  std::string shared;      // {cluster_storage}/units/{unit_uuid}
};

// True for a canonical UUID text or "dyn-" followed by one: the only unit
// UUIDs that may name directories.
bool valid_unit_uuid_text(std::string_view unit_uuid);

// Prepares one workload instance's directories. Refuses any other unit UUID
// than valid_unit_uuid_text accepts, since the ephemeral one is removed and
// recreated. Throws vavizeduzi::Error.
UnitDirs unit_file_path(const ClusterCfg& cfg, std::string_view unit_uuid, uint64_t instance);

// {"cluster_uuid": as written, "node_uuid": canonical}: the start of every node request.
nlohmann::json node_request_body(const ClusterCfg& cfg);

// Nodes with node_state 1, modulo 256, halved, plus one.
uint8_t majority_quorum(const ClusterCfg& cfg);

}  // namespace quarloshared

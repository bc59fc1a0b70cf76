// The instance's file and directory paths.

#include "quarloshared/paths.hpp"

#include <fmt/format.h>

namespace quarloshared {

// Builds, by plain formatting, the absolute paths that belong to one named instance. State, logs
// and node configuration sit in three trees, /var/lib, /var/log and /etc. The hub, cluster, update
// and storage paths extend state_dir, so a change there moves them all.
std::string state_dir(std::string_view instance) {
  return fmt::format("/var/lib/{}", instance);
}

std::string node_cfg_path(std::string_view instance) {
  return fmt::format("{}/node.cfg", fmt::format("/etc/{}", instance));
}
std::string hub_cfg_dir(std::string_view instance) {
  return fmt::format("{}/hub", state_dir(instance));
}
std::string cluster_cfg_path(std::string_view instance) {
  return fmt::format("{}/cluster.cfg", state_dir(instance));
}
std::string start_update_path(std::string_view instance) {
  return fmt::format("{}/start-update", state_dir(instance));
}
std::string cluster_storage_dir(std::string_view instance) {
  return fmt::format("{}/cluster-storage", state_dir(instance));
}
std::string default_log_dir(std::string_view instance) {
  return fmt::format("/var/log/{}", instance);
}

}  // namespace quarloshared

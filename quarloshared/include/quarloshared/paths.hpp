#pragma once
// The directory layout of one instance: every file and directory the daemon
// uses is derived from the instance name. These only format text.

#include <string>
#include <string_view>

namespace quarloshared {

std::string node_cfg_path(std::string_view instance);        // /etc/{instance}/node.cfg
std::string hub_cfg_dir(std::string_view instance);          // /var/lib/{instance}/hub
std::string cluster_cfg_path(std::string_view instance);     // /var/lib/{instance}/cluster.cfg
std::string start_update_path(std::string_view instance);    // /var/lib/{instance}/start-update
std::string cluster_storage_dir(std::string_view instance);  // /var/lib/{instance}/cluster-storage
std::string default_log_dir(std::string_view instance);      // /var/log/{instance}

// /var/lib/{instance}: the root of the instance's state.
std::string state_dir(std::string_view instance);

}  // namespace quarloshared

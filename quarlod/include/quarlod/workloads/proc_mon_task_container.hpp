#pragma once
// Container units: the image download through the image cache, and the
// container run by podman under the instance's name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarlod/workloads/proc_mon_task.hpp"
#include "quarloshared/hub_unit.hpp"

namespace quarlod {

// Downloads the image, then runs and watches the container.
boost::asio::awaitable<void> container_unit_task(CfgRef cfg, quarloshared::RuntimeUnit unit,
                                                 quarloshared::HubUnitContainer details,
                                                 std::string name, std::vector<uint16_t> ports,
                                                 EnvList env);

// Brings the unit's image from its registry through the image cache into
// podman's storage under the instance's local tag. Throws vavizeduzi::Error.
boost::asio::awaitable<void> download_container_image(
    const quarloshared::ClusterCfg& cfg, const quarloshared::RuntimeUnit& unit,
    const quarloshared::HubUnitContainer& details);

// Runs the container and watches it; throws for failures before it runs.
boost::asio::awaitable<void> run_container_unit(const quarloshared::ClusterCfg& cfg,
                                                const quarloshared::RuntimeUnit& unit,
                                                const std::vector<uint16_t>& ports,
                                                const quarloshared::HubUnitContainer& details,
                                                const EnvList& env);

// The container's host name: "{name}@{host}" cut to 63 characters.
std::string container_host_name(const std::string& name, const std::string& host);

// A mount target inside a container: absolute, without ":" or ",", which
// podman would read as volume options. Throws vavizeduzi::Error otherwise.
void check_container_mount_path(const std::string& path);

// "NAME=VALUE", the line of one variable in a container's variables file;
// throws vavizeduzi::Error for a pair that no such line can carry.
std::string check_env_pair(const std::string& name, const std::string& value);

// Arguments of a podman command line as logged: values of "-e" shown as NAME=<redacted>.
std::string redacted_args(const std::vector<std::string>& args, std::string_view sep, bool quoted);

}  // namespace quarlod

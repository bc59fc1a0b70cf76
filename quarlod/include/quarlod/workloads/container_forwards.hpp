#pragma once
// The port forwards (nat rules) that podman's network makes for a container
// go with the container. podman removes them itself, but not when the
// container was made from another mount namespace (a daemon started with a
// private one, then started again): the container's network namespace is not
// found there, and the forward stays, diverting its host port to an address
// that is gone. Every container this instance starts leaves its id in a
// record; once podman no longer knows that container, the rules that name
// its id go, and so does the record. Nothing else is touched: rules of other
// containers or programs never carry one of these ids.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

// "/var/lib/{instance}/podman/ids": podman writes each container's id there.
std::string container_id_dir(const quarloshared::ClusterCfg& cfg);
// A new record path for one run of the container `name` (made unique; the
// folder is created). podman refuses to write over an existing file.
std::string new_container_id_file(const quarloshared::ClusterCfg& cfg, const std::string& name);

// iptables-restore input (for the nat table, applied with --noflush) that
// deletes every rule of `nat_rules` (iptables-save form) whose comment names
// one of `ids`, with the chains that only such rules jump to. Empty when no
// rule names them.
std::string forward_removal_rules(std::string_view nat_rules, const std::vector<std::string>& ids);

// Removes the recorded containers of the last run that still exist: the
// leader may run their units elsewhere now, and one scheduled here again is
// started anew. Logs each; throws nothing it can help.
boost::asio::awaitable<void> end_left_containers(const quarloshared::ClusterCfg& cfg);

// Removes the forwards of the recorded containers that podman no longer
// knows, and their records. Logs what it removed and what failed; throws
// nothing.
boost::asio::awaitable<void> drop_forwards_of_gone_containers(const quarloshared::ClusterCfg& cfg);

// For a container started with the record `id_file`: once podman has written
// its id (the container is made, and any container it replaced is gone),
// sweeps as above. Gives up when `run_ended` is set or after ten minutes.
boost::asio::awaitable<void> drop_forwards_once_recorded(
    std::shared_ptr<const quarloshared::ClusterCfg> cfg, std::string id_file,
    std::shared_ptr<const std::atomic<bool>> run_ended);

}  // namespace quarlod

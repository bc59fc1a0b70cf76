#pragma once
// The daemon's long-running tasks: main starts each once on the daemon's one
// runtime and waits for them all. Here is what every task takes and is; each
// task is declared in the header of its own source.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

using CfgRef = std::shared_ptr<const quarloshared::ClusterCfg>;
using Task = boost::asio::awaitable<void>;

}  // namespace quarlod

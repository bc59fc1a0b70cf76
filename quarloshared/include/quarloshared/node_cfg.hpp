#pragma once
// /etc/{instance}/node.cfg: the table `node` with the node's `uuid`. Written
// outside the system; only read here.

#include <string>
#include <string_view>

#include "quarloshared/uuid.hpp"

namespace quarloshared {

struct INodeCfg {
  std::string uuid;
  bool operator==(const INodeCfg&) const = default;
};
struct INodeCfgFile {
  INodeCfg node;
  bool operator==(const INodeCfgFile&) const = default;
};

// Throws vavizeduzi::Error with the reader's rendered message.
INodeCfgFile parse_node_cfg(std::string_view text);

// The node's UUID (version 4). Throws vavizeduzi::Error: the read error alone,
// the reader's error alone, or "node/uuid must be a valid uuid v4: {}".
Uuid load_node_cfg(std::string_view instance);

}  // namespace quarloshared

// Reading node.cfg and the node's UUID from it.

#include "quarloshared/node_cfg.hpp"

#include <fmt/format.h>

#include "config_io.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/toml_record.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {

using toml::Field;

// Extracts the node's UUID from TOML configuration text. The parser descends from the root record
// into its "node" record, where a callback stores the string unchecked. The loader reads the
// instance's file, runs the parser on it and accepts the string only as a version 4 UUID.
INodeCfgFile parse_node_cfg(std::string_view text) {
  INodeCfgFile file;
  toml::read_document(text, [&](const toml::Value& root) {
    toml::read_record(root, "INodeCfgFile",
                      {Field{"node", "", true, false, [&](const toml::Value& v) {
                               toml::read_record(
                                   v, "INodeCfg",
                                   {Field{"uuid", "", true, false, [&](const toml::Value& u) {
                                            file.node.uuid = toml::read_string(u);
                                          }}});
                             }}});
  });
  return file;
}

Uuid load_node_cfg(std::string_view instance) {
  std::string text = config_io::read_text_file(node_cfg_path(instance));
  INodeCfgFile file = parse_node_cfg(text);
  // Validation happens here, so callers of parse_node_cfg() alone get the text as written.
  auto u = parse_uuid_v4(file.node.uuid);
  if (!u)
    throw vavizeduzi::Error(fmt::format("node/uuid must be a valid uuid v4: {}", file.node.uuid));
  return *u;
}

}  // namespace quarloshared

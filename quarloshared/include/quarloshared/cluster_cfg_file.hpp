#pragma once
// cluster.cfg as the hub writes it: the records read from the TOML text, with
// absent optional keys kept apart from empty or zero values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarloshared {

struct ILocalNodeFile {
  uint8_t index = 0;
  bool operator==(const ILocalNodeFile&) const = default;
};

struct ILocalManagementPages {
  std::vector<std::string> urls;
  bool operator==(const ILocalManagementPages&) const = default;
};

struct IClusterNotesFile {
  std::optional<std::string> access_policy;
  std::optional<std::string> additional_notes;
  std::optional<std::string> cluster_address;
  std::optional<std::string> site_contact;
  std::optional<std::string> site_id;
  std::optional<std::string> site_phone_number;
  bool operator==(const IClusterNotesFile&) const = default;
};

enum class ISharedStorageType { Quarlofs, Nfs };

struct ISharedStorageFile {
  ISharedStorageType type = ISharedStorageType::Quarlofs;
  std::optional<std::string> server;
  std::optional<uint64_t> options;
  std::optional<std::vector<std::string>> options_names;
  bool operator==(const ISharedStorageFile&) const = default;
};

struct IClusterFile {
  std::string uuid;
  std::optional<std::string> cluster_ip;
  std::optional<uint64_t> log_max_upload_size;
  std::optional<std::string> log_dir;
  std::optional<IClusterNotesFile> cluster_notes;
  std::optional<ISharedStorageFile> shared_storage;
  std::optional<bool> images_on_shared;
  bool operator==(const IClusterFile&) const = default;
};

struct INodeFile {
  std::string node_uuid;                  // also read from `uuid`
  std::vector<std::string> frontend_ips;  // also `frontend`
  std::vector<std::string> backend_ips;   // also `backend`
  bool is_storage_server = false;
  std::optional<uint64_t> placement_tag_mask;
  std::optional<std::vector<std::string>> placement_tag_names;
  uint8_t node_state = 0;
  bool operator==(const INodeFile&) const = default;
};

struct IBlockserverFile {
  std::optional<std::string> network;
  std::optional<uint16_t> port;
  std::optional<std::string> engine;
  std::optional<std::string> path;
  std::optional<std::string> meta_path;
  bool operator==(const IBlockserverFile&) const = default;
};

inline constexpr size_t kMaxNodes = 8;

struct IClusterCfgFile {
  ILocalNodeFile local_node;
  std::optional<ILocalManagementPages> localmanagementpages;
  IClusterFile cluster;
  std::array<std::optional<INodeFile>, kMaxNodes> nodes;  // slot N from key nodeN
  std::optional<IBlockserverFile> blockserver;
  bool operator==(const IClusterCfgFile&) const = default;
};

// Both throw vavizeduzi::Error whose text is the reader's rendered message.
IClusterCfgFile parse_cluster_cfg(std::string_view text);
// The cluster UUID as written; everything else in the file is ignored.
std::string parse_cluster_uuid(std::string_view text);

// The text of cluster.cfg from the hub's JSON `cfg` object. Throws
// vavizeduzi::Error when `cfg` is not an object or holds a null.
std::string cluster_cfg_text_from_json(const nlohmann::json& cfg);

// Debug form: INodeFile { node_uuid: "...", ..., node_state: 0 }.
std::string debug_text(const INodeFile& n);

}  // namespace quarloshared

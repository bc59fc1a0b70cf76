#pragma once
// The node's hardware inventory: identity and equipment read from /proc and
// /sys. Every call reads the files again; a file that cannot be read gives an
// absent value or a shorter list, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace hw_info {

struct HwSystemInfo {
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product_name;
};

struct HwCpuInfo {
  std::optional<std::string> model_name;
  std::optional<uint32_t> core_count;
  std::optional<uint32_t> max_frequency_mhz;
};

struct HwMemoryInfo {
  std::optional<uint64_t> total_kb;
};

struct HwDiskDevice {
  std::string name;
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> model;
};

struct HwDiskInfo {
  std::vector<HwDiskDevice> devices;
};

struct HwNetworkInterface {
  std::string interface;
  std::optional<std::string> mac_address;
};

struct HwNetworkInfo {
  std::vector<HwNetworkInterface> interfaces;
};

struct NodeHardwareInfo {
  HwSystemInfo system;
  HwCpuInfo cpu;
  HwMemoryInfo memory;
  HwDiskInfo disks;
  HwNetworkInfo networks;
};

// JSON forms: absent optional fields are left out of their object.
nlohmann::json to_json(const HwSystemInfo& v);
nlohmann::json to_json(const HwCpuInfo& v);
nlohmann::json to_json(const HwMemoryInfo& v);
nlohmann::json to_json(const HwDiskInfo& v);
nlohmann::json to_json(const HwNetworkInfo& v);
nlohmann::json to_json(const NodeHardwareInfo& v);

// The collectors read below `root` ("/" for the machine itself, a fixture tree
// in tests). They block; hw_info_collect runs them on the blocking pool.
HwSystemInfo hw_info_system(const std::string& root = "/");
HwCpuInfo hw_info_cpu(const std::string& root = "/");
HwMemoryInfo hw_info_memory(const std::string& root = "/");
HwDiskInfo hw_info_disks(const std::string& root = "/");
HwNetworkInfo hw_info_networks(const std::string& root = "/");

// The five collectors one after the other, off the runtime's worker threads.
// Throws vavizeduzi::Error only when the blocking pool itself fails.
boost::asio::awaitable<NodeHardwareInfo> hw_info_collect(std::string root = "/");

}  // namespace hw_info

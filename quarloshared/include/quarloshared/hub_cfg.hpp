#pragma once
// The hub configuration files in /var/lib/{instance}/hub, each named
// "{unix seconds}.cfg" and holding the table `hub` with `url`. The newest file
// whose stamp is not in the future is the one in force.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarloshared {

struct IHubCfg {
  std::string url;
  bool operator==(const IHubCfg&) const = default;
};
struct IHubCfgFile {
  IHubCfg hub;
  bool operator==(const IHubCfgFile&) const = default;
};

// Throws vavizeduzi::Error with the reader's rendered message.
IHubCfgFile parse_hub_cfg(std::string_view text);

// The stamp of a hub configuration file name, or nothing when the name is not one.
std::optional<uint64_t> hub_cfg_stamp(std::string_view file_name);

// The hub URL exactly as the chosen file holds it. Throws vavizeduzi::Error.
std::string load_hub_cfg(std::string_view instance);
// The same with the current time given (Unix seconds).
std::string load_hub_cfg_at(std::string_view instance, uint64_t now_secs);

// The text of a hub configuration file naming `url`.
std::string hub_cfg_text(std::string_view url);

}  // namespace quarloshared

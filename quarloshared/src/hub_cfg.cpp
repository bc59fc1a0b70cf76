// Reading the hub configuration files: a file's TOML, its stamp from its name, and
// the newest one in force.

#include "quarloshared/hub_cfg.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config_io.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/toml_record.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

using toml::Field;

IHubCfgFile parse_hub_cfg(std::string_view text) {
  IHubCfgFile file;
  toml::read_document(text, [&](const toml::Value& root) {
    toml::read_record(root, "IHubCfgFile",
                      {Field{"hub", "", true, false, [&](const toml::Value& v) {
                               toml::read_record(
                                   v, "IHubCfg",
                                   {Field{"url", "", true, false, [&](const toml::Value& u) {
                                            file.hub.url = toml::read_string(u);
                                          }}});
                             }}});
  });
  return file;
}

// The part before the last dot must be decimal digits, with at most one leading plus, and the part
// after it must be cfg: 1700.cfg and +1700.cfg give 1700, while 17a.cfg, +.cfg and .cfg give
// nullopt.
std::optional<uint64_t> hub_cfg_stamp(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "cfg")
    return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (!toml::valid_utf8(stem)) return std::nullopt;
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a wrong stamp.
    // With v at 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, but a digit 6
    // lowers the bound to 1844674407370955160 and the name is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string load_hub_cfg(std::string_view instance) {
  return load_hub_cfg_at(instance, vavizeduzi::time_util::unix_now_secs());
}

std::string load_hub_cfg_at(std::string_view instance, uint64_t now) {
  std::string dir = hub_cfg_dir(instance);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    throw vavizeduzi::Error(fmt::format("Failed to read hub config directory {}: {}", dir,
                                        vavizeduzi::os_error_text(errno)));
  }
  std::vector<std::pair<uint64_t, std::string>> kept;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) break;  // an error ends the listing like its end does
    auto stamp = hub_cfg_stamp(e->d_name);
    // A stamp equal to now is already in force; a later one is passed over until the clock reaches
    // it.
    if (!stamp || *stamp > now) continue;
    kept.emplace_back(*stamp, dir + "/" + e->d_name);
  }
  if (kept.empty())
    throw vavizeduzi::Error(fmt::format("No valid hub config files found in {}", dir));
  // Names such as 7.cfg and 007.cfg share the stamp 7. The stable sort keeps their listing order,
  // so the one listed last is taken.
  std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first < b.first; });
  const std::string& path = kept.back().second;
  std::string text;
  try {
    text = config_io::read_text_file(path);
  } catch (const vavizeduzi::Error& e) {
    throw vavizeduzi::Error(fmt::format("Failed to read hub config file {}: {}",
                                        vavizeduzi::debug_str(path), e.text()));
  }
  IHubCfgFile file;
  try {
    file = parse_hub_cfg(text);
  } catch (const vavizeduzi::Error& e) {
    throw vavizeduzi::Error(fmt::format("Failed to parse hub config file {}: {}",
                                        vavizeduzi::debug_str(path), e.text()));
  }
  if (file.hub.url.empty()) {
    throw vavizeduzi::Error(
        fmt::format("Hub URL cannot be empty in config file {}", vavizeduzi::debug_str(path)));
  }
  return file.hub.url;
}

std::string hub_cfg_text(std::string_view url) {
  toml::Value root = toml::Value::make_table();
  toml::Value hub = toml::Value::make_table();
  hub.table.emplace("url", toml::Value::make_string(std::string(url)));
  root.table.emplace("hub", std::move(hub));
  return toml::write_document(root);
}

}  // namespace quarloshared

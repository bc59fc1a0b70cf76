// The inventory's file reader: capped UTF-8 reads, trimming, lines and folder
// listings.

#include "hw-info/utils.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "quarloshared/small_file.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"

namespace hw_info {

std::optional<std::string> read_text(const std::string& path, std::size_t cap) {
  try {
    std::string s = quarloshared::read_small_file(path, cap);
    if (!vavizeduzi::is_valid_utf8(s)) return std::nullopt;
    return s;
  } catch (const vavizeduzi::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_trimmed(const std::string& path) {
  auto s = read_text(path, quarloshared::kSysAttrCap);
  if (!s) return std::nullopt;
  return std::string(vavizeduzi::trim_ws(*s));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace hw_info

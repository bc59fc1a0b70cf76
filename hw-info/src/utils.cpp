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

// Too large, unreadable and not UTF-8 all come back as nullopt, so callers cannot tell them apart.
// Only vavizeduzi::Error is caught; other exceptions pass through.
std::optional<std::string> read_text(const std::string& path, std::size_t cap) {
  try {
    std::string s = quarloshared::read_small_file(path, cap);
    if (!vavizeduzi::is_valid_utf8(s)) return std::nullopt;
    return s;
  } catch (const vavizeduzi::Error&) {
    return std::nullopt;
  }
}

// A file of nothing but white space gives an empty string, not nullopt, which keeps "present but
// blank" apart from "not there".
std::optional<std::string> read_trimmed(const std::string& path) {
  auto s = read_text(path, quarloshared::kSysAttrCap);
  if (!s) return std::nullopt;
  return std::string(vavizeduzi::trim_ws(*s));
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  // Closes the folder on every way out, also when growing the list throws.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace hw_info

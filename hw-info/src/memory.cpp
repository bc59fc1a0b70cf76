// The memory part of the inventory: the total from /proc/meminfo.

#include <cstdint>

#include "hw-info/hw_info.hpp"
#include "hw-info/utils.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"

namespace hw_info {

namespace {

// Pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> ws_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    // A byte that does not decode counts as piece text, since both tests need a valid step before
    // they ask about white space.
    auto step = vavizeduzi::utf8_next(s.substr(i));
    if (step.valid && vavizeduzi::is_unicode_ws(step.cp)) {
      i += step.len;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      auto st = vavizeduzi::utf8_next(s.substr(i));
      if (st.valid && vavizeduzi::is_unicode_ws(st.cp)) break;
      i += st.len;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// A missing or unreadable file, a file without the line, and a number that does not parse all
// leave total_kb unset.
HwMemoryInfo hw_info_memory(const std::string& root) {
  HwMemoryInfo m;
  auto text =
      read_text(quarloshared::under_root(root, "/proc/meminfo"), quarloshared::kProcFileCap);
  if (!text) return m;
  for (auto line : split_lines(*text)) {
    // The name must open the line; an indented one is passed over.
    if (!line.starts_with("MemTotal:")) continue;
    auto pieces = ws_pieces(line);
    // "MemTotal:       16318480 kB" splits into three pieces and pieces[1] is 16318480. The unit
    // is not looked at.
    if (pieces.size() >= 2) {
      auto parsed = vavizeduzi::parse_u64(pieces[1]);
      if (parsed.ok()) m.total_kb = parsed.value();
    }
    // Stops even when the number did not parse, so a later MemTotal line cannot stand in for the
    // first.
    break;
  }
  return m;
}

nlohmann::json to_json(const HwMemoryInfo& v) {
  auto o = nlohmann::json::object();
  if (v.total_kb) o["total_kb"] = *v.total_kb;
  return o;
}

}  // namespace hw_info

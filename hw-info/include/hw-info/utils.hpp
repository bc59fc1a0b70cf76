#pragma once
// The inventory's file reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vavizeduzi/text_lines.hpp"

namespace hw_info {

// The whole file as UTF-8 text, or nothing when it cannot be read, is not a
// regular file, is larger than `cap` bytes or is not valid UTF-8.
std::optional<std::string> read_text(const std::string& path, std::size_t cap);

// read_text of a /sys attribute (at most one page) without leading and trailing
// Unicode white space.
std::optional<std::string> read_trimmed(const std::string& path);

using vavizeduzi::split_lines;

// The entry names of a directory in listing order, without "." and "..";
// empty when it cannot be opened, cut at the first entry that cannot be read.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace hw_info

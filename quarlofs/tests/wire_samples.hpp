#pragma once
// Sample wire values, and frames built by hand to compare with, for the wire
// tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarlofs/inode.hpp"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

inline Bytes frame(const Bytes& body) {
  Bytes out = {uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
               uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline quarlofs::BlockData sample_block(bool with_data, std::optional<uint8_t> copy) {
  quarlofs::BlockData b;
  b.inode_id = 300;
  b.block_id = 70000;
  b.sum.fill(0xAB);
  b.copy = copy;
  if (with_data) {
    auto& d = b.data.emplace();
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7);
  }
  b.mtime = 1ull << 33;
  return b;
}

}  // namespace wiretest

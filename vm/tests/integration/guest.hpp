#pragma once
// A tiny guest for QEMU tests: one boot sector that halts (or spins) for ever.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "testkit/test_util.hpp"

namespace vm::testing {

using TempDir = testkit::TempDir;

// Writes a raw disk whose boot sector runs `cli; hlt; jmp -3` or, spinning, `jmp $`.
inline std::filesystem::path write_boot_disk(const std::filesystem::path& p, bool spin = false) {
  std::string sector(512, '\0');
  if (spin) {
    sector[0] = '\xEB';
    sector[1] = '\xFE';
  } else {
    sector[0] = '\xFA';
    sector[1] = '\xF4';
    sector[2] = '\xEB';
    sector[3] = '\xFD';
  }
  sector[510] = '\x55';
  sector[511] = '\xAA';
  std::ofstream(p, std::ios::binary) << sector;
  return p;
}

inline bool have_kvm() {
  return ::access("/dev/kvm", R_OK | W_OK) == 0;
}

// Short and unique across parallel tests: tap names "vm{name}n{k}" hold 15 characters.
inline std::string short_name() {
  static std::atomic<int> n{0};
  return fmt::format("t{}{}", ::getpid() % 100000, static_cast<char>('a' + n++ % 26));
}

}  // namespace vm::testing

#pragma once
// The tiny guest of the virtual-machine tests: one boot sector that halts for
// ever, made into a qcow2 image by qemu-img.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testkit/test_util.hpp"

namespace testkit {

// 512 bytes: `cli; hlt; jmp -3` and the boot signature.
inline std::string halting_boot_sector() {
  std::string s(512, '\0');
  s[0] = '\xFA';
  s[1] = '\xF4';
  s[2] = '\xEB';
  s[3] = '\xFD';
  s[510] = '\x55';
  s[511] = '\xAA';
  return s;
}

// The guest as the bytes of a qcow2 file. Throws std::runtime_error when qemu-img fails.
inline std::string halting_guest_qcow2() {
  const TempDir tmp("qguest-");
  const std::string dir = tmp.string();
  std::ofstream(dir + "/g.raw", std::ios::binary) << halting_boot_sector();
  const int rc = std::system(
      ("qemu-img convert -q -f raw -O qcow2 " + dir + "/g.raw " + dir + "/g.qcow2").c_str());
  std::stringstream ss;
  ss << std::ifstream(dir + "/g.qcow2", std::ios::binary).rdbuf();
  if (rc != 0) throw std::runtime_error("guest image: qemu-img failed");
  return ss.str();
}

}  // namespace testkit

// Scratch folders and waiting on a condition.

#include "testkit/test_util.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace testkit {

// Polls a condition until a time limit, with one last check after it, so even a zero limit tests
// once. TempDir owns a uniquely named folder and deletes it on destruction; a moved-from object
// has an empty path and deletes nothing.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  return cond();
}

TempDir::TempDir(const std::string& prefix) {
  std::filesystem::path p(prefix);
  std::string t =
      (p.is_absolute() ? p : std::filesystem::temp_directory_path() / p).string() + "XXXXXX";
  if (!::mkdtemp(t.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + t);
  path_ = t;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // The folder held so far moves into a local that deletes it at the end of this block.
    TempDir gone(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

}  // namespace testkit

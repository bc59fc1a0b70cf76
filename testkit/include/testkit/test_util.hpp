// Scratch folders and waiting on a condition, shared by the tests of every module.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testkit {

// Asks `cond` every `interval` until it holds or `limit` has passed, then once
// more at the limit: whether it held.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// A fresh folder, removed with all it holds when this goes. Its name is
// `prefix` and six random characters; a relative `prefix` is taken in the
// system's temporary folder. Throws std::system_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quarlo-test-");
  ~TempDir();
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  operator const std::filesystem::path&() const { return path_; }

 private:
  std::filesystem::path path_;  // empty once moved from
};

}  // namespace testkit

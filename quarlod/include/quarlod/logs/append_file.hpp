#pragma once
// A file opened for appending with an 8 KiB write buffer, for the telemetry logs.
// Blocking: callers run it on the blocking pool.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quarlod {

class AppendFile {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Opens (creating with `mode` before the umask) for appending; throws
  // vavizeduzi::Error with the os error text.
  AppendFile(const std::string& path, mode_t mode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Buffers `bytes`, writing the buffer out whenever it would overflow.
  void append(std::string_view bytes);
  // Writes out what is buffered. Text that could not be written stays buffered.
  void flush();

 private:
  void write_all(std::string_view bytes);
  int fd_ = -1;
  std::string buf_;
};

}  // namespace quarlod

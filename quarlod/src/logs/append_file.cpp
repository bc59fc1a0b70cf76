// The buffered append-only file of the telemetry logs.

#include "quarlod/logs/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vavizeduzi/error.hpp"

namespace quarlod {

AppendFile::AppendFile(const std::string& path, mode_t mode) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd_ < 0) throw vavizeduzi::Error::os(errno);
  buf_.reserve(kBufferSize);
}

AppendFile::~AppendFile() {
  // An exception leaving a destructor would end the process, so a failed last write is swallowed;
  // a caller that must know about it calls flush() first.
  try {
    flush();
  } catch (const vavizeduzi::Error&) {
  }
  ::close(fd_);
}

void AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vavizeduzi::Error::os(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendFile::append(std::string_view bytes) {
  // Older buffered bytes go out first, so a large chunk written straight to the file below cannot
  // overtake them.
  if (buf_.size() + bytes.size() > kBufferSize) flush();
  if (bytes.size() >= kBufferSize) {
    write_all(bytes);
    return;
  }
  buf_.append(bytes);
}

void AppendFile::flush() {
  std::string_view pending = buf_;
  size_t done = 0;
  try {
    while (done < pending.size()) {
      ssize_t n = ::write(fd_, pending.data() + done, pending.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw vavizeduzi::Error::os(errno);
      }
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // Drops just the bytes already written, so a later flush resumes without repeating them: with
    // 10 pending and 4 written, 6 stay.
    buf_.erase(0, done);
    throw;
  }
  buf_.clear();
}

}  // namespace quarlod

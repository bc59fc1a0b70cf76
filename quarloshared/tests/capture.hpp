#pragma once
// Redirects this process's standard output into a pipe for the life of the
// object; a thread drains the pipe so large outputs do not block.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/test_util.hpp"

namespace quarloshared::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, rd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(rd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(rd);
    });
  }
  ~StdoutCapture() { finish(); }

  // Restores standard output and returns everything written meanwhile.
  const std::string& finish() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// A fresh directory under the system temp dir, removed afterwards.
using TempDir = testkit::TempDir;

}  // namespace quarloshared::testing

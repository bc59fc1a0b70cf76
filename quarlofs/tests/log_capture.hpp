#pragma once
// Captures what the library logs to standard output while the object lives.
// Colour codes are removed and lines returned without their "main [LEVEL]
// [path:line]: " prefix only when asked.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/quarlofs-cap-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~LogCapture() {
    restore();
    ::unlink(path_.c_str());
  }
  // Every line so far, colour codes removed.
  std::vector<std::string> lines() {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string out = ss.str(), plain;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\x1b') {
        while (i < out.size() && out[i] != 'm') ++i;
        continue;
      }
      plain += out[i];
    }
    std::vector<std::string> result;
    std::stringstream ls(plain);
    for (std::string l; std::getline(ls, l);) result.push_back(l);
    return result;
  }
  // Lines whose message (after the location) contains `needle`.
  std::vector<std::string> matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
    saved_ = -1;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

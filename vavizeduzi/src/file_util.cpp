// The atomic whole-file write: a temporary file synced and renamed, then the
// folder synced.

#include "vavizeduzi/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace vavizeduzi {
namespace {

void fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view content,
                       std::optional<mode_t> mode) {
  // The last path step is the file name; "." steps and repeated or trailing
  // slashes do not count, and a path ending in ".." (or naming only the root or
  // the current directory) has none.
  std::vector<std::string_view> steps;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    if (!step.empty() && step != ".") steps.push_back(step);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  if (steps.empty() || steps.back() == "..")
    throw Error(fmt::format("Invalid output path: {}", path));

  std::string dir = path.starts_with('/') ? "/" : "";
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    dir += steps[i];
    dir += '/';
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir, ec);
    if (ec) throw Error::os(ec.value());
  }
  const std::string target = dir + std::string(steps.back());
  const std::string tmp = fmt::format("{}.tmp-{}", target, ::getpid());

  {
    // A leftover temporary file of an earlier crash may carry other bits:
    // start from a fresh one so that the content is never readable wider.
    if (mode) ::unlink(tmp.c_str());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       mode ? (*mode & 07777) : 0666));
    if (fd.get() < 0) throw Error::os(errno);
    // A failed write or rename leaves nothing behind: callers retry, and each
    // try would add a file.
    struct RemoveUnlessRenamed {
      const std::string& path;
      bool renamed = false;
      ~RemoveUnlessRenamed() {
        if (!renamed) ::unlink(path.c_str());
      }
    } tmp_file{tmp};
    if (mode && ::fchmod(fd.get(), *mode & 07777) != 0) throw Error::os(errno);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error::os(errno);
      }
      if (n == 0) throw Error("failed to write whole buffer");
      p += n;
      left -= static_cast<size_t>(n);
    }
    fsync_retrying(fd.get());
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw Error::os(errno);
    tmp_file.renamed = true;
  }

  // The rename itself is durable only once the directory is synced.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) throw Error::os(errno);
  fsync_retrying(dfd.get());
}

}  // namespace vavizeduzi

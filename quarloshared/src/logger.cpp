// The daemon logger's line, its optional colour, and the writes to the log file and
// standard output.

#include "quarloshared/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "quarloshared/task.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

namespace {

std::shared_mutex g_path_mu;
std::optional<std::string> g_path;

constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";

std::string coloured(std::string_view s) {
  if (!log_colour_enabled()) return std::string(s);
  return fmt::format("{}{}{}", kBlue, s, kReset);
}

const char* getenv_fn(const char* name) {
  return std::getenv(name);
}

// Writes all of `bytes`, retrying interrupted and short writes.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vavizeduzi::os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Creates `dir` and its missing parents as 0700 (existing ones keep their
// bits); 0 or the errno of the failure.
int make_private_dirs(const std::string& dir) {
  std::string prefix;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

bool colour_wanted(bool tty, const char* (*env)(const char*)) {
  auto set_not_zero = [](const char* v) { return v && std::string_view(v) != "0"; };
  if (set_not_zero(env("CLICOLOR_FORCE"))) return true;
  if (env("NO_COLOR")) return false;
  const char* clicolor = env("CLICOLOR");
  if (clicolor && std::string_view(clicolor) == "0") return false;
  return tty;
}

bool log_colour_enabled() {
  static const bool enabled = colour_wanted(::isatty(STDOUT_FILENO) == 1, getenv_fn);
  return enabled;
}

std::optional<std::string> log_append_file(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    // The lines name node and cluster UUIDs, which the node API trusts: they go to the hub, not to
    // local users.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return vavizeduzi::os_error_text(errno);
  auto res = write_all(fd, bytes);
  ::close(fd);
  return res;
}

std::optional<std::string> log_write_stdout(std::string_view bytes) {
  // The stdio lock keeps whole lines together and in order with anything
  // else written through stdout.
  flockfile(stdout);
  std::optional<std::string> res;
  if (std::fflush(stdout) != 0) res = vavizeduzi::os_error_text(errno);
  if (!res) res = write_all(STDOUT_FILENO, bytes);
  funlockfile(stdout);
  return res;
}

void log_write_line(std::string_view prefix, const std::optional<std::string>& path,
                    std::string_view message) {
  std::string plain = fmt::format("{} {}\n", prefix, message);
  std::string colour = fmt::format("{} {}\n", coloured(prefix), message);
  std::optional<std::string> file_err;
  if (path) file_err = log_append_file(*path, plain);
  std::optional<std::string> out_err = log_write_stdout(colour);
  if (file_err) {
    (void)log_write_stdout(fmt::format("{} logger failed to write log file {}: {}\n",
                                       coloured(prefix), *path, *file_err));
  }
  if (out_err && path) {
    (void)log_append_file(
        *path, fmt::format("{} logger failed to write stdout/journal: {}\n", prefix, *out_err));
  }
}

std::string log_prefix() {
  const TaskContext* t = current_task();
  if (t && !t->scope.empty()) return fmt::format("{}-{}", t->scope, t->id);
  return "main";
}

void logger_log(std::string_view message) {
  try {
    std::optional<std::string> path;
    {
      std::shared_lock lk(g_path_mu);
      path = g_path;
    }
    log_write_line(log_prefix(), path, message);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

void logger_configure(const std::string& log_dir, uint64_t start_tstamp) {
  try {
    if (int e = make_private_dirs(log_dir)) {
      (void)log_write_stdout(fmt::format("{} failed to create log directory {}: {}\n",
                                         coloured("logger"), log_dir,
                                         vavizeduzi::os_error_text(e)));
    }
    std::string path =
        (std::filesystem::path(log_dir) / fmt::format("quarlod.log.{}", start_tstamp)).string();
    std::unique_lock lk(g_path_mu);
    g_path = std::move(path);
  } catch (...) {
  }
}

std::string logger_scope(std::string_view name) {
  return scoped_name(name);
}

namespace detail {
std::string log_location(const char* file, int line) {
  std::string_view f(file);
  // A build through the compiler cache names sources relative to the build
  // folder ("../quarlod/src/x.cpp"), which the prefix map does not catch.
  while (f.starts_with("../") || f.starts_with("./"))
    f.remove_prefix(f.front() == '.' && f[1] == '/' ? 2 : 3);
  if (auto dot = f.rfind('.'); dot != std::string_view::npos && f.find('/', dot) == f.npos) {
    f = f.substr(0, dot);
  }
  return fmt::format("[{}:{}]: ", f, line);
}
}  // namespace detail

}  // namespace quarloshared

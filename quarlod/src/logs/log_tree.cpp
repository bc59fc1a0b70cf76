// Walks, opens, stats and deletes below the log directory without following a
// symbolic link at any level.

#include "quarlod/logs/log_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarlod {

namespace {

using Fd = vavizeduzi::UniqueFd;

// Splits on '/' and drops empty pieces, so "/a//b/" gives "a" and "b", and "" gives nothing. The
// pieces "." and ".." are kept for the caller to judge.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

void check_dir(const std::string& log_dir) {
  if (auto why = log_dir_refusal(log_dir)) throw vavizeduzi::Error(*why);
}

// The log directory itself may be a symbolic link, as O_NOFOLLOW is not set here; links are
// refused from the next level down.
Fd open_root(const std::string& log_dir) {
  int fd = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw vavizeduzi::Error::os(errno);
  return Fd(fd);
}

// Opens a single level relative to an already open parent. O_NOFOLLOW covers only the last
// component of a path, so callers must descend one name at a time for a link at any level to fail.
Fd open_subdir(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw vavizeduzi::Error::os(errno);
  return Fd(fd);
}

// The directory holding `rel`, and the last component.
std::pair<Fd, std::string> open_parent(const std::string& log_dir, const std::string& rel) {
  auto parts = components(rel);
  if (parts.empty()) throw vavizeduzi::Error("empty log file name");
  Fd dir = open_root(log_dir);
  // For "a/b/c.log" this opens "a", then "b" inside it, and returns the descriptor of "b" with the
  // name "c.log", which is not opened or checked here.
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir = open_subdir(dir.get(), parts[i]);
  return {std::move(dir), parts.back()};
}

// Other covers links, sockets, pipes and devices; both walks skip it.
enum class Kind { Dir, File, Other };

// One directory's entries in listing order: (name, kind).
std::vector<std::pair<std::string, Kind>> list_fd(Fd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) throw vavizeduzi::Error::os(errno);
  // fdopendir takes over the descriptor only on success, so it is released after the null check;
  // from then on closedir closes it.
  dir.release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::pair<std::string, Kind>> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is reset before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) throw vavizeduzi::Error::os(errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the entry type, so it is looked up without following links.
    // What is neither a directory nor a regular file is marked DT_LNK, which ends up as Other.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw vavizeduzi::Error::os(errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    out.emplace_back(std::move(name), type == DT_DIR   ? Kind::Dir
                                      : type == DT_REG ? Kind::File
                                                       : Kind::Other);
  }
  return out;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a + "/" + b;
}

// path and rel keep the raw bytes, so the file can be opened again from rel; name is the readable
// form, with invalid UTF-8 replaced and backslashes turned into slashes.
LogFileEntry entry_of(const std::string& log_dir, const std::string& rel) {
  LogFileEntry e;
  e.path = log_dir.ends_with('/') ? log_dir + rel : log_dir + "/" + rel;
  e.rel = rel;
  e.name = vavizeduzi::from_utf8_lossy(rel);
  for (auto& c : e.name) {
    if (c == '\\') c = '/';
  }
  return e;
}

// Recurses depth first, so a subdirectory's files appear at its place in the listing. Each level
// keeps a descriptor open until its subtree is done, so the number of open descriptors grows with
// the depth.
void list_into(const std::string& log_dir, Fd dir, const std::string& rel,
               std::vector<LogFileEntry>& out) {
  int parent = dir.get();
  Fd keep =
      open_subdir(parent, ".");  // the listing consumes `dir`; subdirectories open from `keep`
  for (auto& [name, kind] : list_fd(std::move(dir))) {
    std::string child = join(rel, name);
    if (kind == Kind::Dir) {
      list_into(log_dir, open_subdir(keep.get(), name), child, out);
    } else if (kind == Kind::File) {
      out.push_back(entry_of(log_dir, child));
    }
  }
}

}  // namespace

// Returns the reason for a refusal, or nothing if the path is acceptable. "/var/log" passes;
// "logs", "/var/../etc", "/" and "/./" are refused, the last two because no component other than
// "." remains.
std::optional<std::string> log_dir_refusal(const std::string& log_dir) {
  bool bad = !log_dir.starts_with('/');
  bool has_component = false;
  for (auto& c : components(log_dir)) {
    if (c == "..") bad = true;
    if (c != ".") has_component = true;
  }
  if (bad || !has_component) {
    return fmt::format(
        "Refusing log directory '{}': it must be an absolute path below '/' without '..'", log_dir);
  }
  return std::nullopt;
}

// Walks with a stack of relative paths and reopens each directory from the root, so descriptors do
// not pile up with depth. A directory's own files come before those of its subdirectories, unlike
// the order list_log_files gives.
std::vector<LogFileEntry> collect_log_files(const std::string& log_dir) {
  check_dir(log_dir);
  std::vector<LogFileEntry> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    Fd dir = open_root(log_dir);
    for (auto& part : components(rel)) dir = open_subdir(dir.get(), part);
    for (auto& [name, kind] : list_fd(std::move(dir))) {
      std::string child = join(rel, name);
      if (kind == Kind::Dir) {
        stack.push_back(std::move(child));
      } else if (kind == Kind::File) {
        out.push_back(entry_of(log_dir, child));
      }
    }
  }
  return out;
}

void list_log_files(const std::string& log_dir, std::vector<LogFileEntry>& out) {
  check_dir(log_dir);
  list_into(log_dir, open_root(log_dir), "", out);
}

int open_log_file(const std::string& log_dir, const std::string& rel) {
  auto [dir, last] = open_parent(log_dir, rel);
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the type check
  // below then rejects the pipe.
  Fd f(::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) throw vavizeduzi::Error::os(errno);
  struct stat st {};
  // Checks the opened descriptor and not the name, so the result describes the very file being
  // returned. The caller owns that descriptor and must close it.
  if (::fstat(f.get(), &st) != 0) throw vavizeduzi::Error::os(errno);
  if (!S_ISREG(st.st_mode)) throw vavizeduzi::Error("not a regular file");
  return f.release();
}

struct stat stat_log_file(const std::string& log_dir, const std::string& rel) {
  auto [dir, last] = open_parent(log_dir, rel);
  struct stat st {};
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw vavizeduzi::Error::os(errno);
  return st;
}

void delete_log_file(const std::string& log_dir, const std::string& rel) {
  auto [dir, last] = open_parent(log_dir, rel);
  struct stat st {};
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw vavizeduzi::Error::os(errno);
  // Links and directories are refused here; the removal then uses the same parent descriptor as
  // the check.
  if (!S_ISREG(st.st_mode)) throw vavizeduzi::Error("not a regular file");
  if (::unlinkat(dir.get(), last.c_str(), 0) != 0) throw vavizeduzi::Error::os(errno);
}

}  // namespace quarlod

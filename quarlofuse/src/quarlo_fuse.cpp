// The FUSE low-level handlers over the replicated file system: inodes turned into
// attributes, names checked, errors turned into errnos, and the mount's device name.

#define FUSE_USE_VERSION 312

#include "quarlo_fuse.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarlofs/logger.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlofuse {

using quarlofs::FsError;
using quarlofs::FsPosixError;
using quarlofs::Inode;

namespace {

// Serves kernel file requests by translating them into calls on the replicated file system.
// mount_and_serve() mounts first, then builds the file system, and only then lets a pool of
// threads read requests. A handler reaches the file system through fs_of(), and guarded() turns
// exceptions into errno replies. The frontend is the state those threads share: the file system,
// the request count that the idle trimmer watches, and the once-only read-ahead setting. A request
// is gone once it is answered, so a path that has replied must not reply again.
constexpr const char* kModule = "quarlofuse/src/quarlo_fuse";

// Every handler comes through here, some of them several times for one request. The count
// therefore only shows that there was activity, which is all trim_when_idle() needs. The session
// must have been created with the frontend as its user data.
quarlofs::ReplicatedFs& fs_of(fuse_req_t req) {
  auto* frontend = static_cast<FuseFrontend*>(fuse_req_userdata(req));
  frontend->count_request();
  frontend->after_init();
  return frontend->fs();
}

// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash. For \040 the value goes 0, 4, 32, a blank,
    // and the loop skips the digits; anything that is not three octal digits is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') {
          octal = false;
        } else {
          v = v * 8 + (s[i + k] - '0');
        }
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The "major:minor" of the last mount at `path`, which names its backing device info.
std::string mount_device(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, dev;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, root, point;
    fields >> id >> parent >> majmin >> root >> point;
    // No break here: a later line for the same path is a mount on top of the earlier one and must
    // win. The result stays empty when the path is not listed.
    if (unescape_mount_path(point) == path) dev = majmin;
  }
  return dev;
}

quarlofs::Caller caller_of(fuse_req_t req) {
  const fuse_ctx* c = fuse_req_ctx(req);
  return {c->uid, c->gid};
}

struct stat attr_of(const Inode& n) {
  struct stat st {};
  st.st_ino = n.inode_id;
  st.st_size = static_cast<off_t>(n.file_size);
  // st_blocks counts units of 512 bytes whatever the block size, rounded up: 4097 bytes give (4097
  // + 511) / 512 = 9.
  st.st_blocks = static_cast<blkcnt_t>((n.file_size + 511) / 512);
  st.st_atim.tv_sec = static_cast<time_t>(n.atime);
  st.st_mtim.tv_sec = static_cast<time_t>(n.mtime);
  st.st_ctim.tv_sec = static_cast<time_t>(n.ctime);
  // Any type other than directory and symlink shows as a regular file.
  mode_t kind = n.inode_type == quarlofs::INODE_TYPE_DIRECTORY ? S_IFDIR
                : n.inode_type == quarlofs::INODE_TYPE_SYMLINK ? S_IFLNK
                                                               : S_IFREG;
  st.st_mode = kind | (n.permissions & 07777);
  st.st_nlink = n.nlink;
  st.st_uid = n.owner;
  st.st_gid = n.group;
  st.st_rdev = n.rdev;
  st.st_blksize = 4096;
  return st;
}

void reply_entry(fuse_req_t req, const Inode& n) {
  fuse_entry_param e{};
  e.ino = n.inode_id;
  e.generation = 0;
  e.attr = attr_of(n);
  // The kernel may answer from its cache for this long without asking again, for the attributes
  // and for the name.
  e.attr_timeout = ATTR_TTL;
  e.entry_timeout = ATTR_TTL;
  fuse_reply_entry(req, &e);
}

// The errno of a failure: the POSIX meaning where the file system gave one,
// EIO otherwise. The message goes to the log.
int errno_of(const std::exception& e, const char* op) {
  // Errors with a POSIX meaning are ordinary answers to the caller and are not logged.
  if (const auto* p = dynamic_cast<const FsPosixError*>(&e)) return p->err();
  FS_LOG_FROM(kModule, "warn", "{} failed: {}", op, e.what());
  return EIO;
}

// Runs a handler body; any failure it does not answer itself becomes an errno.
template <class F>
void guarded(fuse_req_t req, const char* op, F&& body) {
  // The body should reply as its last step: an exception after a reply would answer the request a
  // second time here.
  try {
    body();
  } catch (const std::exception& e) {
    fuse_reply_err(req, errno_of(e, op));
  }
}

// True means the request has been answered and the handler must return at once; long_name() works
// the same way.
bool bad_name(fuse_req_t req, const char* name) {
  if (vavizeduzi::is_valid_utf8(name)) return false;
  fuse_reply_err(req, EIO);
  return true;
}

// The longest name statfs reports. Checked where a name is made; a lookup
// refuses a longer one only when it is not there, so a name stored before
// this rule can still be renamed or removed.
constexpr std::size_t kNameMax = 255;

bool long_name(fuse_req_t req, const char* name) {
  // The length is in bytes, not characters: 255 passes and 256 does not, so 128 two-byte letters
  // are already too long.
  if (std::strlen(name) <= kNameMax) return false;
  fuse_reply_err(req, ENAMETOOLONG);
  return true;
}

// The inode, or an answered errno (missing: ENOENT) and nothing.
std::optional<Inode> inode_or_reply(fuse_req_t req, fuse_ino_t ino) {
  auto n = fs_of(req).read_inode(ino);
  // An empty result tells the caller that the reply is already sent.
  if (!n) fuse_reply_err(req, ENOENT);
  return n;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (bad_name(req, name)) return;
  guarded(req, "lookup", [&] {
    auto n = fs_of(req).lookup(parent, name);
    if (!n) return (void)fuse_reply_err(req, std::strlen(name) > kNameMax ? ENAMETOOLONG : ENOENT);
    reply_entry(req, *n);
  });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  guarded(req, "getattr", [&] {
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    struct stat st = attr_of(*n);
    fuse_reply_attr(req, &st, ATTR_TTL);
  });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  guarded(req, "setattr", [&] {
    auto& fs = fs_of(req);
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if ((to_set & FUSE_SET_ATTR_SIZE) && n->inode_type == quarlofs::INODE_TYPE_SYMLINK)
      return (void)fuse_reply_err(req, EPERM);
    std::optional<uint64_t> atime, mtime;
    // Read once, so that setting both times to now gives them the same second.
    uint64_t now = vavizeduzi::time_util::unix_now_secs();
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
      atime = now;
    else if (to_set & FUSE_SET_ATTR_ATIME) {
      // Times are stored unsigned. Both are checked before anything is changed, so a refused time
      // leaves the size alone too.
      if (attr->st_atim.tv_sec < 0) return (void)fuse_reply_err(req, EINVAL);
      atime = static_cast<uint64_t>(attr->st_atim.tv_sec);
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
      mtime = now;
    else if (to_set & FUSE_SET_ATTR_MTIME) {
      if (attr->st_mtim.tv_sec < 0) return (void)fuse_reply_err(req, EINVAL);
      mtime = static_cast<uint64_t>(attr->st_mtim.tv_sec);
    }
    // Truncation goes first, so times given in the same call are written after it.
    if (to_set & FUSE_SET_ATTR_SIZE) fs.truncate(ino, static_cast<uint64_t>(attr->st_size));
    quarlofs::req::UpdateInode ch;
    ch.inode_id = ino;
    bool any = false;
    if (to_set & FUSE_SET_ATTR_MODE) ch.permissions = attr->st_mode & 0777, any = true;
    if (to_set & FUSE_SET_ATTR_UID) ch.owner = attr->st_uid, any = true;
    if (to_set & FUSE_SET_ATTR_GID) ch.group = attr->st_gid, any = true;
    if (atime) ch.atime = atime, any = true;
    if (mtime) ch.mtime = mtime, any = true;
    if (any) fs.update_inode(std::move(ch));
    // Read again so that the reply, which the kernel caches, shows the changes just made.
    auto again = inode_or_reply(req, ino);
    if (!again) return;
    struct stat st = attr_of(*again);
    fuse_reply_attr(req, &st, ATTR_TTL);
  });
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, "readlink", [&] {
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if (n->inode_type != quarlofs::INODE_TYPE_SYMLINK) return (void)fuse_reply_err(req, EINVAL);
    // A symlink's target is stored as its contents. If fewer bytes come back than the inode's
    // size, the reply is an error rather than a shortened path.
    auto data = fs_of(req).read(*n, 0, static_cast<uint32_t>(n->file_size));
    if (data.size() != n->file_size) return (void)fuse_reply_err(req, EIO);
    std::string target(data.begin(), data.end());
    fuse_reply_readlink(req, target.c_str());
  });
}

// Creates an object owned by the caller; its id.
uint64_t make_object(fuse_req_t req, fuse_ino_t parent, const char* name, uint8_t type,
                     uint16_t perms) {
  auto& fs = fs_of(req);
  uint64_t id = fs.new_inode_id();
  fs.mk_inode(id, parent, type, name, perms, caller_of(req));
  return id;
}

std::optional<Inode> read_back(fuse_req_t req, uint64_t id) {
  auto n = fs_of(req).read_inode(id);
  // The caller has just made or linked this inode, so its absence is a failure of the store (EIO)
  // and not a missing file.
  if (!n) fuse_reply_err(req, EIO);
  return n;
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (bad_name(req, name) || long_name(req, name)) return;
  guarded(req, "symlink", [&] {
    auto& fs = fs_of(req);
    if (fs.lookup(parent, name)) return (void)fuse_reply_err(req, EEXIST);
    uint64_t made = make_object(req, parent, name, quarlofs::INODE_TYPE_SYMLINK, 0777);
    std::string t(target);
    fs.write(made, 0, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    // Read only after the target is written, so the size in the reply is that of the target.
    auto n = read_back(req, made);
    if (n) reply_entry(req, *n);
  });
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (bad_name(req, name) || long_name(req, name)) return;
  guarded(req, "mkdir", [&] {
    auto& fs = fs_of(req);
    if (fs.lookup(parent, name)) return (void)fuse_reply_err(req, EEXIST);
    // The kernel has applied the umask already.
    uint64_t made = make_object(req, parent, name, quarlofs::INODE_TYPE_DIRECTORY, mode & 0777);
    try {
      // A subdirectory adds one to its parent's link count. The new directory exists by now, so a
      // failure here does not turn the mkdir into an error.
      fs.adjust_nlink(parent, +1);
    } catch (const std::exception&) {
    }
    auto n = read_back(req, made);
    if (n) reply_entry(req, *n);
  });
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  if (bad_name(req, name) || long_name(req, name)) return;
  guarded(req, "create", [&] {
    auto& fs = fs_of(req);
    // The kernel calls create only after its own lookup missed the name.
    uint64_t made = make_object(req, parent, name, quarlofs::INODE_TYPE_FILE, mode & 0777);
    auto n = read_back(req, made);
    if (!n) return;
    // Counted before the reply: once the kernel has the handle it may send the release that takes
    // the count down again. The handle is the inode id, which op_write() compares.
    fs.open_inc(n->inode_id);
    fi->fh = n->inode_id;
    fuse_entry_param e{};
    e.ino = n->inode_id;
    e.attr = attr_of(*n);
    e.attr_timeout = ATTR_TTL;
    e.entry_timeout = ATTR_TTL;
    fuse_reply_create(req, &e, fi);
  });
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (bad_name(req, name)) return;
  guarded(req, "unlink", [&] {
    // The link count is lowered once, by the servers' unlink.
    fs_of(req).unlink(parent, name);
    fuse_reply_err(req, 0);
  });
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (bad_name(req, name)) return;
  guarded(req, "rmdir", [&] {
    auto& fs = fs_of(req);
    fs.rmdir(parent, name);
    // Runs only if rmdir() did not throw, so a refused removal leaves the parent's count alone.
    fs.adjust_nlink(parent, -1);
    fuse_reply_err(req, 0);
  });
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  if (bad_name(req, name) || bad_name(req, newname) || long_name(req, newname)) return;
  // An exchange done as a plain rename would delete the target.
  if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
  guarded(req, "rename", [&] {
    auto& fs = fs_of(req);
    if ((flags & RENAME_NOREPLACE) && fs.lookup(newparent, newname))
      return (void)fuse_reply_err(req, EEXIST);
    // Within one directory no link count changes, so the lookup for the type is saved.
    if (parent == newparent) {
      fs.rename(parent, name, newparent, newname);
      return (void)fuse_reply_err(req, 0);
    }
    // Only a directory carries a unit of its parent's link count.
    auto src = fs.lookup(parent, name);
    if (!src) return (void)fuse_reply_err(req, ENOENT);
    // The type has to be read before the rename, while the old name still leads to the inode.
    bool dir = src->inode_type == quarlofs::INODE_TYPE_DIRECTORY;
    fs.rename(parent, name, newparent, newname);
    // Moving directory d from a parent with count 3 to one with count 2, where no d exists, leaves
    // them at 2 and 3.
    if (dir) {
      fs.adjust_nlink(parent, -1);
      fs.adjust_nlink(newparent, +1);
    }
    fuse_reply_err(req, 0);
  });
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  if (bad_name(req, newname) || long_name(req, newname)) return;
  guarded(req, "link", [&] {
    auto& fs = fs_of(req);
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if (n->inode_type != quarlofs::INODE_TYPE_FILE) return (void)fuse_reply_err(req, EPERM);
    fs.hard_link(ino, newparent, newname);
    // Read back for the raised link count, which the reply hands to the kernel.
    auto again = read_back(req, ino);
    if (again) reply_entry(req, *again);
  });
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, "open", [&] {
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if (n->inode_type != quarlofs::INODE_TYPE_FILE) return (void)fuse_reply_err(req, EACCES);
    auto& fs = fs_of(req);
    // The library asks the kernel to pass O_TRUNC here rather than send a
    // truncating setattr first. Truncated like any shrink, so the cut-off
    // bytes read as zeros when the file grows again.
    if (fi->flags & O_TRUNC) fs.truncate(ino, 0);
    // Last of the steps that can fail: no release follows a failed open, so a count taken before a
    // truncate that throws would never be given back.
    fs.open_inc(ino);
    fi->fh = ino;
    fuse_reply_open(req, fi);
  });
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  guarded(req, "read", [&] {
    // The inode and the blocks in one round.
    auto got =
        fs_of(req).read_with_inode(ino, static_cast<uint64_t>(off), static_cast<uint32_t>(size));
    if (!got) return (void)fuse_reply_err(req, ENOENT);
    const Inode& n = got->first;
    if (n.inode_type == quarlofs::INODE_TYPE_SYMLINK) return (void)fuse_reply_err(req, EINVAL);
    if (n.inode_type != quarlofs::INODE_TYPE_FILE) return (void)fuse_reply_err(req, EIO);
    const auto& data = got->second;
    // Fewer bytes than asked for, or none, tell the kernel that the file ends there.
    fuse_reply_buf(req, reinterpret_cast<const char*>(data.data()), data.size());
  });
}

// Hands the whole pages inside a large write's data back to the kernel once
// the data is copied: each FUSE thread's request buffer would otherwise keep
// the largest write it took resident, and keep it through the servers' round.
// The kernel fills the buffer again for the next request.
void drop_copied_pages(const char* buf, size_t size) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(buf);
  // Only whole pages may go, so the start is rounded up and the end down; neighbouring bytes on
  // the edge pages stay. With 4096-byte pages, data at 0x1100 of size 0x5000 gives 0x2000 to
  // 0x6000, four pages.
  const uintptr_t from = (start + page - 1) & ~(page - 1);
  const uintptr_t to = (start + size) & ~(page - 1);
  // The order of the tests matters: a small write inside one page gives `to` below `from`, and the
  // unsigned difference would wrap to a huge size. Dropped anonymous pages read as zeros, so the
  // data must not be needed again.
  if (to > from && to - from >= DROP_WRITE_PAGES_FROM)
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info* fi) {
  guarded(req, "write", [&] {
    // Open and create set the handle to the inode id; any other value was not given out for this
    // file.
    if (fi->fh != ino) return (void)fuse_reply_err(req, EIO);
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if (n->inode_type != quarlofs::INODE_TYPE_FILE) return (void)fuse_reply_err(req, EIO);
    // The callback empties `buf`, so it may run only when the file system has its own copy of the
    // data. After this call only the size is used.
    fs_of(req).write(*n, static_cast<uint64_t>(off),
                     std::span(reinterpret_cast<const uint8_t*>(buf), size),
                     [&] { drop_copied_pages(buf, size); });
    fuse_reply_write(req, size);
  });
}

void op_copy_file_range(fuse_req_t req, fuse_ino_t in, off_t off_in, fuse_file_info*,
                        fuse_ino_t out, off_t off_out, fuse_file_info*, size_t len, int) {
  guarded(req, "copy_file_range", [&] {
    if (len == 0) return (void)fuse_reply_write(req, 0);
    auto& fs = fs_of(req);
    // At most 1 MiB per call, which bounds the memory held. The reply carries the count really
    // copied, and a caller that wanted 3 MiB goes on from there with another call.
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(len, 1u << 20));
    auto data = fs.read(in, static_cast<uint64_t>(off_in), count);
    // Nothing read means the source ends before the offset; a count of 0 tells the caller so.
    if (data.empty()) return (void)fuse_reply_write(req, 0);
    fs.write(out, static_cast<uint64_t>(off_out), data);
    fuse_reply_write(req, data.size());
  });
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_namemax = 255;
  // If the space figures cannot be had, the reply still succeeds, with the sizes above and zero
  // for the counts.
  try {
    auto f = fs_of(req).statfs();
    // Figures are in bytes and reported in whole 4096-byte blocks, so a rest is dropped: 10,000
    // bytes show as 2.
    st.f_blocks = f.usable_total / 4096;
    st.f_bfree = f.usable_free / 4096;
    st.f_bavail = st.f_bfree;
    st.f_files = 1000000000;
    st.f_ffree = 999999000;
  } catch (const std::exception&) {
  }
  fuse_reply_statfs(req, &st);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto& fs = fs_of(req);
  try {
    // take_deferred() is asked only when open_release() returns true, so a deletion put off by an
    // unlink is not picked up on other releases.
    if (fs.open_release(ino) && fs.take_deferred(ino)) {
      // Another name may have been linked since the unlink: delete only at 0.
      auto n = fs.read_inode(ino);
      if (n && n->nlink == 0) fs.delete_inode(ino);
    }
  } catch (const std::exception& e) {
    FS_LOG_FROM(kModule, "warn", "release of {} failed: {}", ino, e.what());
  }
  // Answered with success even after a failure, which is only logged: the handle is gone for the
  // caller either way.
  fuse_reply_err(req, 0);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  guarded(req, "flush", [&] {
    // Every change this mount made is durable once a close returns; a close
    // with none outstanding (a file only read) waits for no server's disk.
    fs_of(req).sync_changes();
    fuse_reply_err(req, 0);
  });
}

// The unnamed flag asks for data only; it is ignored, and contents and attributes are synced
// alike. Directories are turned away here and served by op_fsyncdir().
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  guarded(req, "fsync", [&] {
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if (n->inode_type == quarlofs::INODE_TYPE_DIRECTORY) return (void)fuse_reply_err(req, EINVAL);
    fs_of(req).sync_all();
    fuse_reply_err(req, 0);
  });
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  guarded(req, "fsyncdir", [&] {
    auto n = inode_or_reply(req, ino);
    if (!n) return;
    if (n->inode_type != quarlofs::INODE_TYPE_DIRECTORY) return (void)fuse_reply_err(req, ENOTDIR);
    fs_of(req).sync_all();
    fuse_reply_err(req, 0);
  });
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  guarded(req, "readdir", [&] {
    auto entries = fs_of(req).read_dir(ino);
    // Offsets given to the kernel are positions in this list, which is fetched anew for each call.
    // A fixed order, with ties broken by id and type, keeps a position on the same entry from one
    // call to the next while the directory does not change.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.name != b.name) return a.name < b.name;
      if (a.inode_id != b.inode_id) return a.inode_id < b.inode_id;
      return a.inode_type < b.inode_type;
    });
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < entries.size(); ++i) {
      const auto& e = entries[i];
      struct stat st {};
      st.st_ino = e.inode_id;
      st.st_mode = e.inode_type == quarlofs::INODE_TYPE_DIRECTORY ? S_IFDIR
                   : e.inode_type == quarlofs::INODE_TYPE_SYMLINK ? S_IFLNK
                                                                  : S_IFREG;
      // The offset passed is where to go on after this entry, hence i + 1. The call returns the
      // space the entry needs and writes nothing if that is more than is left, so the break loses
      // no entry: the next call starts with it.
      size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                                      static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    // When the offset is past the last entry the reply is empty, which marks the end of the
    // directory.
    fuse_reply_buf(req, buf.data(), used);
  });
}

}  // namespace

void FuseFrontend::after_init() {
  // Threads that arrive together wait until the first has finished. A failed attempt is only
  // logged and not repeated, as the mount works without it.
  std::call_once(tuned_, [&] {
    // The kernel reads ahead at most what it offered in its init request
    // (128 KiB), whatever the answer asks; the device info of the mount can
    // be given more once init is done, which every later request shows.
    if (mount_point_.empty()) return;
    const std::string dev = mount_device(mount_point_);
    const std::string knob = "/sys/class/bdi/" + dev + "/read_ahead_kb";
    std::ofstream out(knob);
    out << READ_AHEAD_KB << '\n';
    // The stream buffers the number, so a refusal by the kernel shows in its state only after the
    // flush.
    out.flush();
    if (dev.empty() || !out)
      FS_LOG_FROM(kModule, "warn", "could not set the read-ahead of {} through {}", mount_point_,
                  knob);
  });
}

void FuseFrontend::trim_when_idle(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Both start at the current count, so a mount that has served nothing is never trimmed.
  uint64_t seen = requests_.load(std::memory_order_relaxed), trimmed_at = seen;
  for (;;) {
    // The predicate is always false, so the wait ends only after the full period or at once on a
    // stop request. The mutex guards no data; the wait just needs one.
    cv.wait_for(lk, stop, IDLE_TRIM_PERIOD, [] { return false; });
    if (stop.stop_requested()) return;
    const uint64_t now = requests_.load(std::memory_order_relaxed);
    // Trims once per quiet spell. If the count goes from 100 to 140, the first wake only notes
    // 140; the next, still at 140, trims; later wakes find it equal to trimmed_at and do nothing
    // until new requests arrive.
    if (now == seen && now != trimmed_at) {
      // The pooled buffers must be freed first, or malloc_trim() could not give their memory back
      // to the system.
      quarlofs::box_storage::release_pooled_block_buffers();
      ::malloc_trim(0);
      trimmed_at = now;
    }
    seen = now;
  }
}

// Blocks until the file system is unmounted, a signal arrives or serving fails. Setup errors are
// thrown after undoing the steps already taken, in reverse order.
void mount_and_serve(FuseFrontend& frontend, const std::string& mount_point, uint64_t threads,
                     const std::function<std::unique_ptr<quarlofs::ReplicatedFs>()>& make_fs) {
  fuse_lowlevel_ops ops{};
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.symlink = op_symlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.flush = op_flush;
  ops.readdir = op_readdir;
  ops.fsyncdir = op_fsyncdir;
  ops.create = op_create;
  ops.copy_file_range = op_copy_file_range;

  // Every user may enter, so the kernel checks each access against the
  // objects' owners and modes.
  std::vector<std::string> argv_s = {
      "quarlofuse", "-o",
      "rw,noatime,auto_unmount,allow_other,default_permissions,fsname=quarlofuse"};
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must neither change nor go away while the library
  // parses them.
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &frontend);
  if (!se) throw vavizeduzi::Error("failed to create the FUSE session");
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_session_destroy(se);
    throw vavizeduzi::Error("failed to set the FUSE signal handlers");
  }
  std::error_code ec;
  // Resolved because mountinfo lists absolute paths, which a relative mount point would never
  // match. It has to happen before the mount: looking at the path afterwards could send a request
  // that nobody answers yet.
  auto canonical = std::filesystem::weakly_canonical(mount_point, ec);
  frontend.set_mount_point(ec ? mount_point : canonical.string());
  if (fuse_session_mount(se, mount_point.c_str()) != 0) {
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    throw vavizeduzi::Error(fmt::format("failed to mount FUSE at {}", mount_point));
  }
  // The kernel's first request waits in the device until the loop reads it.
  try {
    // Set before the loop starts, so no handler can find the frontend without a file system.
    // Building it after the mount means a refused mount point never starts one.
    frontend.set_fs(make_fs());
  } catch (...) {
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    throw;
  }
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  // A thread count of 0 is raised to 1. The idle limit below equals the maximum, so threads are
  // kept for later requests instead of being ended and started again.
  fuse_loop_cfg_set_max_threads(cfg, static_cast<unsigned>(std::max<uint64_t>(threads, 1)));
  fuse_loop_cfg_set_idle_threads(cfg, static_cast<unsigned>(std::max<uint64_t>(threads, 1)));
  int rc;
  {
    // The inner scope ends the trimmer before the session is taken down: its destructor asks for
    // the stop, which wakes the wait, and joins.
    std::jthread trimmer([&frontend](std::stop_token stop) { frontend.trim_when_idle(stop); });
    rc = fuse_session_loop_mt(se, cfg);
  }
  fuse_loop_cfg_destroy(cfg);
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  // The loop returns a negative errno on failure. Zero after an unmount, or a positive signal
  // number, is a normal end. The error is thrown only after the session has been cleaned up.
  if (rc < 0) throw vavizeduzi::Error(fmt::format("FUSE serving failed: {}", std::strerror(-rc)));
}

}  // namespace quarlofuse

#pragma once
// A seeded model checker of quarlofuse: real test block servers, the real
// program mounted over them, and random file operations on a few files whose
// every read and size is compared with an in-memory model. Optionally one
// server at a time is SIGKILLed and started again while the operations run.
// The process must be in a private mount namespace of its own
// (enter_private_mount_namespace, before any thread starts).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct FsOp {
  enum class Kind {
    Write,       // pwrite of `len` bytes at `off` through descriptor `slot`
    AppendFlag,  // write of `len` bytes through the file's O_APPEND descriptor
    AppendAt,    // pwrite of `len` bytes at the size fstat gives
    Ftruncate,   // to `off`
    Truncate,    // by path, to `off`
    Read,        // pread of `len` bytes at `off`
    MmapRead,    // the bytes [off, off + len) of a shared read-only map, cut at the size
    Fstat,
    Fsync,
    Reopen,     // close descriptor `slot` and open it again
    Close,      // close descriptor `slot` (opened again when next used)
    OpenTrunc,  // reopen descriptor `slot` with O_TRUNC
  };
  Kind kind = Kind::Read;
  int file = 0;
  int slot = 0;  // 0 and 1: two read-write descriptors of the file
  uint64_t off = 0;
  uint64_t len = 0;
  uint64_t data = 0;  // the seed of the bytes written
};

std::string describe(const FsOp& op);

// The ops of seed `seed`: the same seed always gives the same list.
// `otrunc` adds opens with O_TRUNC.
std::vector<FsOp> fs_check_ops(uint64_t seed, std::size_t count, bool otrunc);

struct FsCheckOptions {
  std::string build_dir;  // holds bin/quarlofuse and testbin/vuvizezedaduvaved
  std::size_t servers = 4;
  std::string numbering = "count";  // the servers' --version-numbering
  bool chaos = false;
  uint64_t chaos_seed = 0;         // draws which server, when and how long
  std::string work_root = "/tmp";  // servers' folders and mount points go below
};

struct FsCheckFailure {
  std::size_t op_index = 0;  // ops.size() for the final comparison through a fresh mount
  std::string op;            // the op (or the final check) described
  std::string what;          // expected against got
};

struct FsCheckRun {
  std::optional<FsCheckFailure> failure;
  std::string setup_error;  // servers or mount could not be brought up: the run says nothing
  std::size_t kills = 0;
  double seconds = 0;
};

// Applies `ops` on fresh servers and a fresh mount, stopping at the first
// mismatch, then (when all matched) compares every file in full through a
// fresh mount.
FsCheckRun fs_check_run(const FsCheckOptions& o, const std::vector<FsOp>& ops);

struct ShrinkLimits {
  std::size_t tries = 40;
  double seconds = 600;
};

// Delta debugging: from the failing `ops` (cut after the failing op), tries
// shorter prefixes and lists with chunks removed, each on fresh servers and
// a fresh mount with the same chaos seed; the shortest list seen failing.
// `progress` is told of each candidate tried.
std::vector<FsOp> fs_check_shrink(const FsCheckOptions& o, std::vector<FsOp> ops,
                                  const ShrinkLimits& limits,
                                  const std::function<void(const std::string&)>& progress = {});

// unshare(CLONE_NEWNS) and a private "/": mounts made after it stay in this
// process. An error text, or "" on success.
std::string enter_private_mount_namespace();

}  // namespace testkit

// The test block server: its store kept as a snapshot and a journal of resulting
// states, the answer to each wire request with its fault knobs and trace line, and
// the TCP listeners and connections.

#include "vavizeduzi/clock.hpp"
#include "testkit/test_block_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <set>
#include <unordered_map>
#include <variant>
#include <cstdio>

#include "quarlofs/wire_codec.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace testkit {

using namespace quarlofs;
namespace fs = std::filesystem;

namespace {

// ---- the persistent image ----

struct FieldRec {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> versions;  // oldest first
  uint64_t latest_version = 0;
  uint64_t mtime = 0;
  QFS_NAMED(versions, latest_version, mtime)
};

struct InodeRec {
  uint64_t inode_id = 0;
  std::map<std::string, FieldRec> fields;
  QFS_NAMED(inode_id, fields)
};

struct BlockRec {
  uint64_t inode_id = 0;
  uint64_t block_id = 0;
  std::vector<BlockData> copies;  // oldest first
  QFS_NAMED(inode_id, block_id, copies)
};

struct LinkRec {
  uint64_t parent = 0;
  std::string name;
  uint64_t target = 0;
  QFS_NAMED(parent, name, target)
};

struct StoreImage {
  uint64_t seq = 0;  // the last journal frame the image holds
  std::vector<InodeRec> inodes;
  std::vector<BlockRec> blocks;
  std::vector<LinkRec> links;
  QFS_NAMED(seq, inodes, blocks, links)
};

// Journal entries carry resulting state, never requests: replaying a request
// would take other times and other knobs than it had when it ran.
struct FieldPut {  // one version appended
  uint64_t inode_id = 0;
  std::string field;
  uint64_t version = 0;
  std::vector<uint8_t> value;
  uint64_t mtime = 0;
  QFS_NAMED(inode_id, field, version, value, mtime)
};
struct FieldSet {  // a field's versions after pruning
  uint64_t inode_id = 0;
  std::string field;
  FieldRec rec;
  QFS_NAMED(inode_id, field, rec)
};
struct InodeDel {  // the inode, its blocks and the links to it
  uint64_t inode_id = 0;
  QFS_NAMED(inode_id)
};
struct BlockPut {  // one copy appended
  BlockData copy;
  QFS_NAMED(copy)
};
struct BlockKeep {  // a prune: copies older than the newest one with this sum go
  uint64_t inode_id = 0;
  uint64_t block_id = 0;
  Sum sum{};
  QFS_NAMED(inode_id, block_id, sum)
};
struct LinkSet {  // absent target: removed
  uint64_t parent = 0;
  std::string name;
  std::optional<uint64_t> target;
  QFS_NAMED(parent, name, target)
};
struct EntriesEdit {  // a directory's next list: its newest with one child added or removed
  uint64_t inode_id = 0;
  uint64_t version = 0;
  uint64_t child = 0;
  bool added = false;
  uint64_t mtime = 0;
  QFS_NAMED(inode_id, version, child, added, mtime)
};
struct FieldTrim {  // every version of the field but its newest goes
  uint64_t inode_id = 0;
  std::string field;
  QFS_NAMED(inode_id, field)
};
using JournalOp = std::variant<FieldPut, FieldSet, InodeDel, BlockPut, BlockKeep, LinkSet,
                               EntriesEdit, FieldTrim>;

template <class T, class V>
struct index_in;
template <class T, class... A>
struct index_in<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
      if (same[i]) return i;
    return sizeof...(A);
  }();
};

struct JournalFrame {
  uint64_t seq = 0;
  std::vector<JournalOp> ops;
  QFS_NAMED(seq, ops)
};

// Frame header: body length (4 bytes) and FNV-1a of the body (8 bytes), little endian.
constexpr std::size_t kFrameHeader = 12;
// At start the journal is folded into the snapshot once it is larger than the
// snapshot and this floor. A running server folds it only when it is far
// larger: folding a big store stalls every request for seconds, longer than a
// client waits for an answer.
constexpr uint64_t kCompactFloor = 16u << 20;
constexpr uint64_t kRunningCompactFloor = uint64_t{1} << 30;

constexpr uint64_t kFnvStart = 1469598103934665603ull;

uint64_t fnv1a(const uint8_t* p, std::size_t n, uint64_t h = kFnvStart) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

void write_all(int fd, const uint8_t* p, std::size_t n, const std::string& what) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw vavizeduzi::Error::os(errno, "cannot write " + what);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writev_all(int fd, iovec* iov, int count, const std::string& what) {
  while (count > 0) {
    ssize_t w = ::writev(fd, iov, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw vavizeduzi::Error::os(errno, "cannot write " + what);
    std::size_t done = static_cast<std::size_t>(w);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void fsync_dir(const fs::path& dir) {
  vavizeduzi::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::vector<uint8_t> be(uint64_t v, int width) {
  std::vector<uint8_t> out(width);
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return out;
}

uint64_t from_be(const std::vector<uint8_t>& b, std::size_t off, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v <<= 8;
    if (off + i < b.size()) v |= b[off + i];
  }
  return v;
}

std::vector<uint8_t> entries_bytes(const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> out(ids.size() * 8);
  uint8_t* p = out.data();
  for (uint64_t id : ids)
    for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(id >> (8 * i));
  return out;
}

std::vector<uint64_t> entries_of(const std::vector<uint8_t>& b) {
  std::vector<uint64_t> out;
  for (std::size_t off = 0; off + 8 <= b.size(); off += 8) out.push_back(from_be(b, off, 8));
  return out;
}

void trim(FieldRec& f) {
  if (f.versions.size() > 1) f.versions.erase(f.versions.begin(), f.versions.end() - 1);
}

// `c` with `child` added at its end, or every mention of it removed.
void edited(std::vector<uint64_t>& c, uint64_t child, bool add) {
  if (add)
    c.push_back(child);
  else
    c.erase(std::remove(c.begin(), c.end(), child), c.end());
}

struct FaultSlot {
  Fault fault;
};

void write_raw(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

struct TestBlockServer::Impl {
  BlockServerOptions opts;

  mutable std::mutex mu;  // the store, the knobs and the trace
  std::map<uint64_t, std::map<std::string, FieldRec>> inodes;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<BlockData>> blocks;
  std::map<std::pair<uint64_t, std::string>, uint64_t> links;
  // Lookup's index of own names: for each directory and name, the stored
  // inodes of that name its newest entries list holds; and for each inode,
  // the directories whose newest list holds it. Kept in step with every
  // change of a `name` or `entries` field and every inode made or deleted.
  std::map<std::pair<uint64_t, std::string>, std::set<uint64_t>> named;
  std::unordered_map<uint64_t, std::set<uint64_t>> listed_in;
  std::map<std::string, Fault> faults;
  std::map<std::string, std::vector<uint8_t>> diverged_fields;
  bool diverged_blocks = false;
  bool unwritten_without_copy = false;
  uint64_t age_secs = 0;
  bool tracing = true;
  std::vector<std::string> trace;
  // The control file is looked at on a request at most every 100 ms.
  // `control_seen` is when the last completed look began (steady clock, ns):
  // a request after that plus the interval looks again, waiting for a look
  // in progress, so a change made 100 ms before a request always applies to it.
  std::mutex control_mu;
  std::atomic<int64_t> control_seen{INT64_MIN / 2};
  struct stat control_stat {};
  bool control_present = false;

  // network
  std::vector<vavizeduzi::UniqueFd> listeners;
  std::vector<SocketAddr> bound;
  vavizeduzi::UniqueFd wake_rd, wake_wr;  // a byte written wakes the acceptor to stop
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::set<int> conns;
  // Connection threads stay joinable: a detached thread can still be running
  // its thread-exit cleanup when the process exits.
  std::list<std::thread> workers;
  std::vector<std::thread::id> finished;

  void join_finished() {
    std::vector<std::thread::id> done;
    {
      std::lock_guard lk(conn_mu);
      done.swap(finished);
    }
    for (auto id : done) {
      for (auto it = workers.begin(); it != workers.end(); ++it) {
        if (it->get_id() == id) {
          it->join();
          workers.erase(it);
          break;
        }
      }
    }
  }

  uint64_t now() const {
    uint64_t t = vavizeduzi::time_util::unix_now_secs();
    return t > age_secs ? t - age_secs : 0;
  }

  // ---- persistence ----
  // A snapshot (store.bin) and a journal (journal.bin) of frames appended as
  // requests change the store: a request costs what it changes, a SIGKILL at
  // any point loses at most a torn last frame (whose request was never
  // answered), and Sync makes everything answered so far durable.
  fs::path store_file() const { return fs::path(opts.path) / "store.bin"; }
  fs::path journal_file() const { return fs::path(opts.path) / "journal.bin"; }

  vavizeduzi::UniqueFd journal_fd;
  uint64_t journal_bytes = 0;
  uint64_t snapshot_bytes = 0;
  uint64_t seq = 0;
  // Group commit: Syncs wait for one fdatasync that began after the frames
  // they cover were written, without holding `mu`; one fdatasync answers
  // every Sync waiting for it.
  std::atomic<uint64_t> written_seq{0};  // the last frame written to the journal
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  bool syncing = false;
  uint64_t durable_seq = 0;  // the last frame an fdatasync finished with
  uint64_t fdatasyncs = 0;
  std::function<void(uint64_t)> sync_hook;
  // The changes of the request running now, each encoded as a JournalOp as
  // it is made (a buffer kept between requests; only growth allocates).
  std::vector<uint8_t> pending;
  std::size_t pending_len = 0;
  uint64_t pending_count = 0;

  // Appends one journal entry of kind Op whose fields, in Op's order, are `f`.
  template <class Op, class... F>
  void log_op(const F&... f) {
    constexpr std::size_t index = index_in<Op, JournalOp>::value;
    static_assert(index < std::variant_size_v<JournalOp>);
    static_assert(std::tuple_size_v<decltype(std::declval<const Op&>().tie())> == sizeof...(F));
    codec::Sizer sz;
    sz.varint(index);
    (codec::put(sz, f), ...);
    std::size_t need = pending_len + sz.size();
    if (pending.size() < need) pending.resize(std::max(need, pending.size() * 2));
    codec::Writer w(pending.data() + pending_len);
    w.varint(index);
    (codec::put(w, f), ...);
    pending_len = need;
    ++pending_count;
  }

  void apply(JournalOp& op) {
    std::visit(
        [&](auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, FieldPut>) {
            FieldRec& f = inodes[o.inode_id][o.field];
            f.versions.emplace_back(o.version, std::move(o.value));
            f.latest_version = o.version;
            f.mtime = o.mtime;
          } else if constexpr (std::is_same_v<O, FieldSet>) {
            inodes[o.inode_id][o.field] = std::move(o.rec);
          } else if constexpr (std::is_same_v<O, InodeDel>) {
            erase_inode(o.inode_id);
          } else if constexpr (std::is_same_v<O, BlockPut>) {
            blocks[{o.copy.inode_id, o.copy.block_id}].push_back(std::move(o.copy));
          } else if constexpr (std::is_same_v<O, BlockKeep>) {
            keep_block({o.inode_id, o.block_id}, o.sum);
          } else if constexpr (std::is_same_v<O, FieldTrim>) {
            trim(inodes[o.inode_id][o.field]);
          } else if constexpr (std::is_same_v<O, EntriesEdit>) {
            FieldRec& f = inodes[o.inode_id]["entries"];
            std::vector<uint64_t> c =
                f.versions.empty() ? std::vector<uint64_t>{} : entries_of(f.versions.back().second);
            edited(c, o.child, o.added);
            f.versions.emplace_back(o.version, entries_bytes(c));
            f.latest_version = o.version;
            f.mtime = o.mtime;
          } else {
            static_assert(std::is_same_v<O, LinkSet>);
            if (o.target)
              links[{o.parent, o.name}] = *o.target;
            else
              links.erase({o.parent, o.name});
          }
        },
        op);
  }

  void load() {
    std::vector<uint8_t> snap = read_file(store_file());
    if (!snap.empty()) {
      StoreImage img = codec::decode<StoreImage>(snap, SIZE_MAX);
      seq = img.seq;
      for (auto& i : img.inodes) inodes[i.inode_id] = std::move(i.fields);
      for (auto& b : img.blocks) blocks[{b.inode_id, b.block_id}] = std::move(b.copies);
      for (auto& l : img.links) links[{l.parent, l.name}] = l.target;
    }
    snapshot_bytes = snap.size();
    snap = {};
    std::vector<uint8_t> j = read_file(journal_file());
    std::size_t off = 0;
    while (j.size() - off >= kFrameHeader) {
      uint64_t len = from_le(j, off, 4), sum = from_le(j, off + 4, 8);
      if (len > j.size() - off - kFrameHeader) break;  // torn tail
      const uint8_t* body = j.data() + off + kFrameHeader;
      if (fnv1a(body, len) != sum) break;
      JournalFrame f = codec::decode<JournalFrame>(std::span<const uint8_t>(body, len), SIZE_MAX);
      off += kFrameHeader + len;
      if (f.seq <= seq) continue;  // already in the snapshot
      for (auto& op : f.ops) apply(op);
      seq = f.seq;
    }
    journal_fd.reset(::open(journal_file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!journal_fd) throw vavizeduzi::Error::os(errno, "cannot open " + journal_file().string());
    // Appends go after the last whole frame; a torn tail is cut off.
    if (::ftruncate(journal_fd.get(), static_cast<off_t>(off)) != 0 ||
        ::lseek(journal_fd.get(), static_cast<off_t>(off), SEEK_SET) < 0)
      throw vavizeduzi::Error::os(errno, "cannot truncate " + journal_file().string());
    journal_bytes = off;
    written_seq = seq;
    for (const auto& [dir, fields] : inodes) reindex_dir(dir, {}, children(dir));
    fsync_dir(opts.path);
    if (journal_bytes > std::max<uint64_t>(snapshot_bytes, kCompactFloor)) compact();
  }

  static uint64_t from_le(const std::vector<uint8_t>& b, std::size_t off, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[off + i];
    return v;
  }

  // Appends the pending changes as one frame (one write, so a SIGKILL leaves
  // it whole or torn, never interleaved).
  // The frame is a JournalFrame: its sequence number and op count, then the
  // ops as encoded when they were made; written with its header in one call.
  void commit() {
    if (pending_count == 0) return;
    uint8_t prefix[18];
    const std::size_t prefix_len = codec::varint_size(seq + 1) + codec::varint_size(pending_count);
    codec::Writer pw(prefix);
    pw.varint(++seq);
    pw.varint(pending_count);
    const std::size_t len = prefix_len + pending_len;
    uint64_t sum = fnv1a(pending.data(), pending_len, fnv1a(prefix, prefix_len));
    uint8_t header[kFrameHeader];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(len >> (8 * i));
    for (int i = 0; i < 8; ++i) header[4 + i] = static_cast<uint8_t>(sum >> (8 * i));
    iovec iov[3] = {{header, kFrameHeader}, {prefix, prefix_len}, {pending.data(), pending_len}};
    writev_all(journal_fd.get(), iov, 3, journal_file().string());
    written_seq.store(seq, std::memory_order_release);
    journal_bytes += kFrameHeader + len;
    pending_len = 0;
    pending_count = 0;
    if (pending.size() > (std::size_t{16} << 20)) std::vector<uint8_t>().swap(pending);
    if (journal_bytes > std::max<uint64_t>(4 * snapshot_bytes, kRunningCompactFloor)) compact();
  }

  // Returns once every frame written before the call is on disk. Runs
  // without `mu`: writes on other connections go on meanwhile.
  void sync() {
    const uint64_t target = written_seq.load(std::memory_order_acquire);
    std::unique_lock lk(sync_mu);
    while (durable_seq < target) {
      if (syncing) {
        // The running fdatasync may have begun before our frames were
        // written: wait for it, then look again.
        sync_cv.wait(lk);
        continue;
      }
      syncing = true;
      const uint64_t covers = written_seq.load(std::memory_order_acquire);
      ++fdatasyncs;
      auto hook = sync_hook;
      lk.unlock();
      if (hook) hook(covers);
      int rc = ::fdatasync(journal_fd.get());
      int err = errno;
      lk.lock();
      syncing = false;
      sync_cv.notify_all();
      if (rc != 0) throw vavizeduzi::Error::os(err, "cannot sync " + journal_file().string());
      durable_seq = std::max(durable_seq, covers);
    }
  }

  // Writes the whole store as the snapshot (durably) and empties the journal.
  void compact() {
    StoreImage img;
    img.seq = seq;
    for (const auto& [id, f] : inodes) img.inodes.push_back({id, f});
    for (const auto& [k, c] : blocks) img.blocks.push_back({k.first, k.second, c});
    for (const auto& [k, t] : links) img.links.push_back({k.first, k.second, t});
    std::vector<uint8_t> bytes = codec::encode(img);
    img = {};
    fs::path tmp = store_file();
    tmp += ".tmp";
    {
      vavizeduzi::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd) throw vavizeduzi::Error::os(errno, "cannot write " + tmp.string());
      write_all(fd.get(), bytes.data(), bytes.size(), tmp.string());
      if (::fdatasync(fd.get()) != 0) throw vavizeduzi::Error::os(errno, "cannot sync " + tmp.string());
    }
    fs::rename(tmp, store_file());
    fsync_dir(opts.path);
    // Frames left by a crash here are skipped on load: the snapshot's seq covers them.
    if (::ftruncate(journal_fd.get(), 0) != 0 || ::lseek(journal_fd.get(), 0, SEEK_SET) < 0)
      throw vavizeduzi::Error::os(errno, "cannot truncate " + journal_file().string());
    snapshot_bytes = bytes.size();
    journal_bytes = 0;
  }

  void put_block(BlockData copy) {
    log_op<BlockPut>(copy);
    blocks[{copy.inode_id, copy.block_id}].push_back(std::move(copy));
  }

  // Drops the copies older than the newest copy whose sum is `sum`; with none
  // such, keeps all. Copies written after it stay: they may be another node's
  // write that came after the one being pruned for.
  bool keep_block(std::pair<uint64_t, uint64_t> key, const Sum& sum) {
    auto it = blocks.find(key);
    if (it == blocks.end() || it->second.size() < 2) return false;
    auto& list = it->second;
    auto keep = std::find_if(list.rbegin(), list.rend(), [&](const BlockData& b) { return b.sum == sum; });
    if (keep == list.rend() || keep.base() - 1 == list.begin()) return false;
    list.erase(list.begin(), keep.base() - 1);
    return true;
  }

  void set_link(uint64_t parent, const std::string& name, std::optional<uint64_t> target) {
    log_op<LinkSet>(parent, name, target);
    if (target)
      links[{parent, name}] = *target;
    else
      links.erase({parent, name});
  }

  // The newest version, and so the name index, stays as it is; the journal
  // takes the trim, not the list it leaves.
  void trim_field(uint64_t id, const std::string& field) {
    log_op<FieldTrim>(id, field);
    trim(inodes[id][field]);
  }

  // ---- fields ----
  uint64_t next_version(const FieldRec& f) const {
    uint64_t next = f.latest_version + 1;
    if (opts.numbering == BlockServerOptions::Numbering::Clock) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      next = std::max(next, static_cast<uint64_t>(us));
    }
    return next;
  }

  void put_field(uint64_t id, const std::string& field, std::vector<uint8_t> value) {
    auto d = diverged_fields.find(field);
    if (d != diverged_fields.end()) value = d->second;
    indexed_change(id, field, [&] {
      FieldRec& f = inodes[id][field];
      f.latest_version = next_version(f);
      f.mtime = now();
      log_op<FieldPut>(id, field, f.latest_version, value, f.mtime);
      f.versions.emplace_back(f.latest_version, std::move(value));
    });
  }

  // ---- Lookup's index ----
  // Runs `change` of inode `id`'s `field` and moves the index along: a new
  // name, a new inode, or a directory's new list.
  template <class F>
  void indexed_change(uint64_t id, const std::string& field, F&& change) {
    const bool names = field == "name" || !inodes.count(id);
    const bool lists = field == "entries";
    std::vector<uint64_t> before;
    if (lists) before = children(id);
    if (names) unindex_child(id);
    change();
    if (names) index_child(id);
    if (lists) reindex_dir(id, std::move(before), children(id));
  }

  void index_child(uint64_t id) { name_in_dirs(id, true); }
  void unindex_child(uint64_t id) { name_in_dirs(id, false); }
  void name_in_dirs(uint64_t id, bool add) {
    auto l = listed_in.find(id);
    if (l == listed_in.end() || !inodes.count(id)) return;
    const std::string name = name_of(id);
    for (uint64_t dir : l->second) name_in_dir(dir, name, id, add);
  }
  void name_in_dir(uint64_t dir, const std::string& name, uint64_t id, bool add) {
    if (add) {
      named[{dir, name}].insert(id);
    } else if (auto it = named.find({dir, name}); it != named.end()) {
      it->second.erase(id);
      if (it->second.empty()) named.erase(it);
    }
  }

  // `dir`'s newest list went from `before` to `after`.
  void reindex_dir(uint64_t dir, std::vector<uint64_t> before, std::vector<uint64_t> after) {
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    std::sort(after.begin(), after.end());
    after.erase(std::unique(after.begin(), after.end()), after.end());
    std::vector<uint64_t> gone, come;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(come));
    for (uint64_t c : gone) {
      if (inodes.count(c)) name_in_dir(dir, name_of(c), c, false);
      auto l = listed_in.find(c);
      if (l == listed_in.end()) continue;
      l->second.erase(dir);
      if (l->second.empty()) listed_in.erase(l);
    }
    for (uint64_t c : come) {
      listed_in[c].insert(dir);
      if (inodes.count(c)) name_in_dir(dir, name_of(c), c, true);
    }
  }

  const std::vector<uint8_t>* newest(uint64_t id, const std::string& field) const {
    auto i = inodes.find(id);
    if (i == inodes.end()) return nullptr;
    auto f = i->second.find(field);
    if (f == i->second.end() || f->second.versions.empty()) return nullptr;
    return &f->second.versions.back().second;
  }

  uint64_t field_u64(uint64_t id, const std::string& field, int width) const {
    const auto* v = newest(id, field);
    return v ? from_be(*v, 0, width) : 0;
  }

  std::vector<uint64_t> children(uint64_t dir) const {
    const auto* v = newest(dir, "entries");
    return v ? entries_of(*v) : std::vector<uint64_t>{};
  }

  void set_children(uint64_t dir, const std::vector<uint64_t>& ids) {
    put_field(dir, "entries", entries_bytes(ids));
  }

  void add_child(uint64_t dir, uint64_t child) {
    auto c = children(dir);
    if (std::find(c.begin(), c.end(), child) != c.end()) return;
    edit_children(dir, std::move(c), child, true);
  }

  void remove_child(uint64_t dir, uint64_t child) {
    auto c = children(dir);
    if (std::find(c.begin(), c.end(), child) == c.end()) return;
    edit_children(dir, std::move(c), child, false);
  }

  // `dir`'s next list, `c` (its newest) with `child` added or removed. The
  // journal takes the one change, not the whole list: a list of thousands
  // rewritten per create made each change cost its directory's size on disk.
  void edit_children(uint64_t dir, std::vector<uint64_t> c, uint64_t child, bool add) {
    edited(c, child, add);
    if (diverged_fields.count("entries") || !inodes.count(dir)) return set_children(dir, c);
    FieldRec& f = inodes[dir]["entries"];
    f.latest_version = next_version(f);
    f.mtime = now();
    log_op<EntriesEdit>(dir, f.latest_version, child, add, f.mtime);
    f.versions.emplace_back(f.latest_version, entries_bytes(c));
    // The index moves by the one child, as a whole reindex would move it.
    if (add) {
      listed_in[child].insert(dir);
      if (inodes.count(child)) name_in_dir(dir, name_of(child), child, true);
    } else {
      if (inodes.count(child)) name_in_dir(dir, name_of(child), child, false);
      auto l = listed_in.find(child);
      if (l != listed_in.end()) {
        l->second.erase(dir);
        if (l->second.empty()) listed_in.erase(l);
      }
    }
  }

  std::string name_of(uint64_t id) const {
    const auto* v = newest(id, "name");
    return v ? std::string(v->begin(), v->end()) : std::string();
  }

  Inode assemble(uint64_t id) const {
    Inode n;
    n.inode_id = id;
    n.name = name_of(id);
    n.permissions = static_cast<uint16_t>(field_u64(id, "perms", 2));
    n.owner = static_cast<uint32_t>(field_u64(id, "owner", 4));
    if (const auto* o = newest(id, "owner")) n.group = static_cast<uint32_t>(from_be(*o, 4, 4));
    n.parent_inode_id = field_u64(id, "parent", 8);
    n.file_size = field_u64(id, "file_size", 8);
    n.atime = field_u64(id, "atime", 8);
    n.mtime = field_u64(id, "mtime", 8);
    n.ctime = field_u64(id, "ctime", 8);
    n.inode_type = static_cast<uint8_t>(field_u64(id, "inode_type", 1));
    n.nlink = static_cast<uint32_t>(field_u64(id, "nlink", 4));
    n.entries = children(id);
    const auto& fields = inodes.at(id);
    auto mt = [&](const char* f) {
      auto it = fields.find(f);
      return it == fields.end() ? uint64_t{0} : it->second.mtime;
    };
    n.name_mtime = mt("name");
    n.perms_mtime = mt("perms");
    n.owner_mtime = mt("owner");
    n.parent_mtime = mt("parent");
    n.entries_mtime = mt("entries");
    n.nlink_mtime = mt("nlink");
    n.rdev_mtime = mt("rdev");
    n.rdev = static_cast<uint32_t>(field_u64(id, "rdev", 4));
    n.sum = n.compute_sum();
    return n;
  }

  void store_inode(const Inode& n) {
    uint64_t id = n.inode_id;
    put_field(id, "name", std::vector<uint8_t>(n.name.begin(), n.name.end()));
    put_field(id, "perms", be(n.permissions, 2));
    auto owner = be(n.owner, 4);
    auto group = be(n.group, 4);
    owner.insert(owner.end(), group.begin(), group.end());
    put_field(id, "owner", owner);
    put_field(id, "parent", be(n.parent_inode_id, 8));
    put_field(id, "file_size", be(n.file_size, 8));
    put_field(id, "atime", be(n.atime, 8));
    put_field(id, "mtime", be(n.mtime, 8));
    put_field(id, "ctime", be(n.ctime, 8));
    put_field(id, "inode_type", {n.inode_type});
    put_field(id, "nlink", be(n.nlink, 4));
    put_field(id, "rdev", be(n.rdev, 4));
    if (!inodes[id].count("entries")) set_children(id, n.entries);
  }

  void delete_inode(uint64_t id) {
    log_op<InodeDel>(id);
    erase_inode(id);
  }

  void erase_inode(uint64_t id) {
    if (inodes.count(id)) {
      reindex_dir(id, children(id), {});
      unindex_child(id);
    }
    inodes.erase(id);
    blocks.erase(blocks.lower_bound({id, 0}), blocks.lower_bound({id + 1, 0}));
    for (auto it = links.begin(); it != links.end();)
      it = it->second == id ? links.erase(it) : std::next(it);
  }

  // A name of `id` other than its own (in `dir` when given).
  std::optional<std::pair<uint64_t, std::string>> link_to(
      uint64_t id, std::optional<uint64_t> dir = std::nullopt) const {
    for (const auto& [k, t] : links)
      if (t == id && (!dir || k.first == *dir)) return k;
    return std::nullopt;
  }

  // The child of `dir` called `name`: a link name first, then own names
  // (with several of one name, the first in the list).
  std::optional<uint64_t> find_child(uint64_t dir, const std::string& name) const {
    auto l = links.find({dir, name});
    if (l != links.end()) return l->second;
    auto n = named.find({dir, name});
    if (n == named.end()) return std::nullopt;
    if (n->second.size() == 1) return *n->second.begin();
    for (uint64_t c : children(dir))
      if (n->second.count(c)) return c;
    return std::nullopt;
  }

  void ensure_root() {
    if (inodes.count(ROOT_INODE_ID)) return;
    Inode root = Inode::make_at(now(), ROOT_INODE_ID, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, "/",
                                0755);
    store_inode(root);
  }

  // ---- requests ----
  WireReply run(const WireRequest& r, bool& changed);

  // The InodeFieldVersionsOk reply to `q` as WireReply encodes it, written
  // from the store itself.
  template <class Out>
  void put_field_versions(Out& o, const req::InodeFieldVersions& q) const {
    o.varint(index_in<rep::InodeFieldVersionsOk, WireReply>::value);
    auto it = inodes.find(q.inode_id);
    if (it == inodes.end()) return o.varint(0);
    o.varint(q.field ? it->second.count(*q.field) : it->second.size());
    for (const auto& [name, f] : it->second) {
      if (q.field && *q.field != name) continue;
      codec::put(o, name);
      codec::put(o, f.versions);
      codec::put(o, std::optional<uint64_t>(f.latest_version));
      codec::put(o, uint64_t{f.versions.size()});
      codec::put(o, std::optional<uint64_t>(f.mtime));
    }
  }
};

WireReply TestBlockServer::Impl::run(const WireRequest& request, bool& changed) {
  changed = true;
  return std::visit(
      [&](const auto& q) -> WireReply {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, req::Hello>) {
          changed = false;
          if (!q.uuid.empty() && !opts.uuid.empty() && q.uuid != opts.uuid)
            return rep::PermanentError{"uuid mismatch: this server is " + opts.uuid};
          return rep::HelloOk{"test block server uuid=" + opts.uuid};
        } else if constexpr (std::is_same_v<T, req::Quit>) {
          changed = false;
          return rep::SyncOk{};  // never sent: Quit gets no reply
        } else if constexpr (std::is_same_v<T, req::SpaceFree>) {
          changed = false;
          struct statvfs st {};
          if (::statvfs(opts.path.c_str(), &st) != 0)
            return rep::RetryableError{"statvfs failed: " + std::string(std::strerror(errno))};
          return rep::SpaceFreeOk{uint64_t(st.f_bavail) * st.f_frsize,
                                  uint64_t(st.f_blocks) * st.f_frsize};
        } else if constexpr (std::is_same_v<T, req::MkInode>) {
          store_inode(q.inode);
          if (q.inode.inode_id != q.inode.parent_inode_id)
            add_child(q.inode.parent_inode_id, q.inode.inode_id);
          return rep::MkInodeOk{};
        } else if constexpr (std::is_same_v<T, req::ReadInode>) {
          changed = false;
          rep::ReadInodeOk out;
          for (uint64_t id : q.inode_ids) {
            if (inodes.count(id))
              out.inodes.emplace_back(assemble(id));
            else
              out.inodes.emplace_back(std::nullopt);
          }
          return out;
        } else if constexpr (std::is_same_v<T, req::ReadDir>) {
          changed = false;
          rep::ReadDirOk out;
          for (uint64_t c : children(q.inode_id)) {
            if (!inodes.count(c)) continue;
            uint8_t type = static_cast<uint8_t>(field_u64(c, "inode_type", 1));
            if (field_u64(c, "parent", 8) == q.inode_id)
              out.entries.push_back({c, name_of(c), type});
            for (const auto& [k, t] : links)
              if (k.first == q.inode_id && t == c) out.entries.push_back({c, k.second, type});
          }
          return out;
        } else if constexpr (std::is_same_v<T, req::Lookup>) {
          changed = false;
          auto c = find_child(q.parent_inode_id, q.name);
          if (!c || !inodes.count(*c)) return rep::LookupOk{};
          return rep::LookupOk{assemble(*c)};
        } else if constexpr (std::is_same_v<T, req::WriteBlock>) {
          bool prune = false;
          for (const BlockData& b : q.blocks) {
            BlockData copy = b;
            copy.mtime = copy.mtime > age_secs ? copy.mtime - age_secs : 0;
            if (diverged_blocks && copy.data) {
              (*copy.data)[0] ^= 0xFF;
              copy.sum = block_sum(*copy.data);
            }
            put_block(std::move(copy));
            prune = prune || blocks[{b.inode_id, b.block_id}].size() > 1;
          }
          return rep::WriteBlockOk{prune};
        } else if constexpr (std::is_same_v<T, req::ReadBlock>) {
          changed = false;
          rep::ReadBlockOk out;
          uint64_t size = field_u64(q.inode_id, "file_size", 8);
          for (uint64_t k = 0; k < q.block_count; ++k) {
            uint64_t id = q.start_block + k;
            auto it = blocks.find({q.inode_id, id});
            std::vector<BlockData> copies;
            if (it != blocks.end()) {
              copies = it->second;
            } else if (!unwritten_without_copy && id * BLOCK_SIZE < size) {
              // A hole below the end of the file reads as zeros.
              BlockData z;
              z.inode_id = q.inode_id;
              z.block_id = id;
              z.copy = 0;
              z.data.emplace();
              z.sum = block_sum(*z.data);
              copies.push_back(std::move(z));
            }
            out.prune_requested = out.prune_requested || copies.size() > 1;
            out.copies.push_back(std::move(copies));
          }
          return out;
        } else if constexpr (std::is_same_v<T, req::PruneBlock>) {
          if (q.keep_sum && keep_block({q.inode_id, q.block_id}, *q.keep_sum))
            log_op<BlockKeep>(q.inode_id, q.block_id, *q.keep_sum);
          return rep::PruneBlockOk{};
        } else if constexpr (std::is_same_v<T, req::InodeFieldVersions>) {
          changed = false;
          rep::InodeFieldVersionsOk out;
          auto it = inodes.find(q.inode_id);
          if (it == inodes.end()) return out;
          for (const auto& [name, f] : it->second) {
            if (q.field && *q.field != name) continue;
            InodeFieldState s;
            s.versions = f.versions;
            s.latest_version = f.latest_version;
            s.stored_version_count = f.versions.size();
            s.mtime = f.mtime;
            out.fields.emplace(name, std::move(s));
          }
          return out;
        } else if constexpr (std::is_same_v<T, req::UpdateInode>) {
          uint64_t id = q.inode_id;
          if (q.name) put_field(id, "name", {q.name->begin(), q.name->end()});
          if (q.permissions) put_field(id, "perms", be(*q.permissions, 2));
          if (q.owner || q.group) {
            const auto* cur = newest(id, "owner");
            uint64_t owner = q.owner ? *q.owner : (cur ? from_be(*cur, 0, 4) : 0);
            uint64_t group = q.group ? *q.group : (cur ? from_be(*cur, 4, 4) : 0);
            auto v = be(owner, 4);
            auto g = be(group, 4);
            v.insert(v.end(), g.begin(), g.end());
            put_field(id, "owner", v);
          }
          if (q.file_size) put_field(id, "file_size", be(*q.file_size, 8));
          if (q.parent_inode_id) put_field(id, "parent", be(*q.parent_inode_id, 8));
          if (q.nlink) put_field(id, "nlink", be(*q.nlink, 4));
          if (q.atime) put_field(id, "atime", be(*q.atime, 8));
          if (q.mtime) put_field(id, "mtime", be(*q.mtime, 8));
          return rep::UpdateInodeOk{};
        } else if constexpr (std::is_same_v<T, req::PruneInodeVersions>) {
          auto it = inodes.find(q.inode_id);
          if (it == inodes.end() || !q.field) return rep::PruneInodeVersionsOk{};
          auto f = it->second.find(*q.field);
          if (f != it->second.end() && f->second.versions.size() > 1)
            trim_field(q.inode_id, *q.field);
          return rep::PruneInodeVersionsOk{};
        } else if constexpr (std::is_same_v<T, req::HealEntries>) {
          set_children(q.inode_id, q.entries);
          return rep::HealEntriesOk{inodes[q.inode_id]["entries"].latest_version};
        } else if constexpr (std::is_same_v<T, req::PruneEntries>) {
          auto it = inodes.find(q.inode_id);
          if (it == inodes.end()) return rep::PruneEntriesOk{false, 0};
          auto f = it->second.find("entries");
          if (f == it->second.end() || f->second.latest_version != q.expected_latest_version)
            return rep::PruneEntriesOk{false, 0};
          uint64_t deleted = f->second.versions.size() > 1 ? f->second.versions.size() - 1 : 0;
          if (deleted) trim_field(q.inode_id, "entries");
          return rep::PruneEntriesOk{true, deleted};
        } else if constexpr (std::is_same_v<T, req::Unlink>) {
          auto c = find_child(q.parent, q.name);
          if (!c) return rep::PermanentError{"no entry '" + q.name + "' in " + std::to_string(q.parent)};
          uint64_t id = *c;
          bool own_name_left = links.count({q.parent, q.name}) > 0;
          if (own_name_left) {
            set_link(q.parent, q.name, std::nullopt);
          } else if (auto other = link_to(id)) {
            // The file's own name goes: one of its other names takes its place.
            set_link(other->first, other->second, std::nullopt);
            put_field(id, "parent", be(other->first, 8));
            put_field(id, "name", {other->second.begin(), other->second.end()});
            own_name_left = true;
          }
          // The directory keeps the child while another of its names refers to it.
          bool other_name = own_name_left && field_u64(id, "parent", 8) == q.parent;
          if (!other_name && !link_to(id, q.parent)) remove_child(q.parent, id);
          uint64_t nlink = field_u64(id, "nlink", 4);
          nlink = nlink > 0 ? nlink - 1 : 0;
          if (nlink == 0 && !q.defer_cleanup)
            delete_inode(id);
          else
            put_field(id, "nlink", be(nlink, 4));
          return rep::UnlinkOk{};
        } else if constexpr (std::is_same_v<T, req::DeleteInode>) {
          delete_inode(q.inode_id);
          return rep::DeleteInodeOk{};
        } else if constexpr (std::is_same_v<T, req::Rmdir>) {
          auto c = find_child(q.parent, q.name);
          if (!c) return rep::PermanentError{"no entry '" + q.name + "' in " + std::to_string(q.parent)};
          if (field_u64(*c, "inode_type", 1) != INODE_TYPE_DIRECTORY)
            return rep::PermanentError{"not a directory: " + q.name};
          if (!children(*c).empty()) return rep::PermanentError{"Directory not empty"};
          remove_child(q.parent, *c);
          delete_inode(*c);
          return rep::RmdirOk{};
        } else if constexpr (std::is_same_v<T, req::MoveInode>) {
          auto l = links.find({q.old_parent_id, q.old_name});
          if (l != links.end() && l->second == q.inode_id) {
            // One of a file's other names moves; its own name stays where it is.
            set_link(q.old_parent_id, q.old_name, std::nullopt);
            set_link(q.new_parent_id, q.new_name, q.inode_id);
            add_child(q.new_parent_id, q.inode_id);
            if (field_u64(q.inode_id, "parent", 8) != q.old_parent_id &&
                !link_to(q.inode_id, q.old_parent_id))
              remove_child(q.old_parent_id, q.inode_id);
            return rep::MoveInodeOk{};
          }
          if (q.old_parent_id != q.new_parent_id) {
            put_field(q.inode_id, "parent", be(q.new_parent_id, 8));
            if (!link_to(q.inode_id, q.old_parent_id)) remove_child(q.old_parent_id, q.inode_id);
            add_child(q.new_parent_id, q.inode_id);
          }
          put_field(q.inode_id, "name", {q.new_name.begin(), q.new_name.end()});
          return rep::MoveInodeOk{};
        } else if constexpr (std::is_same_v<T, req::HardLink>) {
          if (!inodes.count(q.target_inode_id))
            return rep::PermanentError{"no inode " + std::to_string(q.target_inode_id)};
          set_link(q.parent_inode_id, q.name, q.target_inode_id);
          add_child(q.parent_inode_id, q.target_inode_id);
          put_field(q.target_inode_id, "nlink",
                    be(field_u64(q.target_inode_id, "nlink", 4) + 1, 4));
          return rep::HardLinkOk{};
        } else {
          static_assert(std::is_same_v<T, req::Sync>);
          changed = false;  // answered by handle() outside the store's lock
          return rep::SyncOk{};
        }
      },
      request);
}

// ---- public ----

std::string trace_line(const WireRequest& r) {
  if (const auto* w = std::get_if<req::WriteBlock>(&r)) {
    req::WriteBlock stripped;
    stripped.write_flag = w->write_flag;
    for (const BlockData& b : w->blocks) {
      BlockData s = b;
      s.data.reset();
      stripped.blocks.push_back(std::move(s));
    }
    return debug_string(WireRequest(std::move(stripped)));
  }
  return debug_string(r);
}

TestBlockServer::TestBlockServer(BlockServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  std::error_code ec;
  fs::create_directories(impl_->opts.path, ec);
  if (ec) throw vavizeduzi::Error("cannot create " + impl_->opts.path + ": " + ec.message());
  if (impl_->opts.meta_path) fs::create_directories(*impl_->opts.meta_path, ec);
  try {
    impl_->load();
  } catch (const FsError& e) {
    throw vavizeduzi::Error("corrupt store " + impl_->store_file().string() + ": " + e.text());
  }
  std::lock_guard lk(impl_->mu);
  impl_->ensure_root();
  impl_->commit();
}

TestBlockServer::~TestBlockServer() { stop(); }

void TestBlockServer::start() {
  Impl& m = *impl_;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw vavizeduzi::Error::os(errno, "pipe");
  m.wake_rd.reset(wake[0]);
  m.wake_wr.reset(wake[1]);
  for (const SocketAddr& a : m.opts.listen) {
    vavizeduzi::UniqueFd fd(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw vavizeduzi::Error::os(errno, "socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), a.raw(), a.raw_len()) != 0 || ::listen(fd.get(), 128) != 0)
      throw vavizeduzi::Error::os(errno, "cannot listen on " + a.to_string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    m.bound.push_back(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len));
    m.listeners.push_back(std::move(fd));
  }
  m.acceptor = std::thread([this] {
    Impl& m = *impl_;
    std::vector<pollfd> pfds;
    for (const auto& fd : m.listeners) pfds.push_back({fd.get(), POLLIN, 0});
    pfds.push_back({m.wake_rd.get(), POLLIN, 0});
    while (!m.stopping) {
      int n = ::poll(pfds.data(), pfds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || m.stopping) break;
      for (std::size_t i = 0; i + 1 < pfds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A reply goes out as a length and a body: without this the body
        // waits for the delayed acknowledgement of the length.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard lk(m.conn_mu);
          if (m.stopping) {
            ::close(c);
            continue;
          }
          m.conns.insert(c);
        }
        m.join_finished();
        m.workers.emplace_back([this, c] { serve(c); });
      }
    }
  });
}

void TestBlockServer::stop() {
  Impl& m = *impl_;
  if (m.stopping.exchange(true)) return;
  if (m.wake_wr) {
    char b = 1;
    (void)!::write(m.wake_wr.get(), &b, 1);
  }
  if (m.acceptor.joinable()) m.acceptor.join();
  m.listeners.clear();
  {
    std::lock_guard lk(m.conn_mu);
    for (int c : m.conns) ::shutdown(c, SHUT_RDWR);
  }
  m.conn_cv.notify_all();
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  m.finished.clear();
  m.wake_rd.reset();
  m.wake_wr.reset();
}

std::vector<SocketAddr> TestBlockServer::addrs() const { return impl_->bound; }

std::size_t TestBlockServer::connection_count() const {
  std::lock_guard lk(impl_->conn_mu);
  return impl_->conns.size();
}

TestBlockServer::SyncState TestBlockServer::sync_state() const {
  std::lock_guard lk(impl_->sync_mu);
  return {impl_->written_seq.load(), impl_->durable_seq, impl_->fdatasyncs};
}

void TestBlockServer::on_sync(std::function<void(uint64_t)> hook) {
  std::lock_guard lk(impl_->sync_mu);
  impl_->sync_hook = std::move(hook);
}

void TestBlockServer::set_fault(const std::string& request, Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[request] = std::move(f);
}
void TestBlockServer::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}
void TestBlockServer::diverge_field(const std::string& field, std::vector<uint8_t> value) {
  std::lock_guard lk(impl_->mu);
  impl_->diverged_fields[field] = std::move(value);
}
void TestBlockServer::diverge_blocks(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->diverged_blocks = on;
}
void TestBlockServer::set_unwritten_without_copy(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->unwritten_without_copy = on;
}
void TestBlockServer::set_age_secs(uint64_t secs) {
  std::lock_guard lk(impl_->mu);
  impl_->age_secs = secs;
}
void TestBlockServer::age_stored(uint64_t secs) {
  std::lock_guard lk(impl_->mu);
  auto back = [&](uint64_t t) { return t > secs ? t - secs : 0; };
  for (auto& [id, fields] : impl_->inodes)
    for (auto& [n, f] : fields) f.mtime = back(f.mtime);
  for (auto& [k, copies] : impl_->blocks)
    for (auto& c : copies) c.mtime = back(c.mtime);
  impl_->compact();
}
void TestBlockServer::clear_knobs() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->diverged_fields.clear();
  impl_->diverged_blocks = false;
  impl_->unwritten_without_copy = false;
  impl_->age_secs = 0;
}

void TestBlockServer::apply_control(const nlohmann::json& j) {
  static const std::map<std::string, Fault::Kind> kinds = {
      {"retryable", Fault::Kind::Retryable},      {"permanent", Fault::Kind::Permanent},
      {"wrong_variant", Fault::Kind::WrongVariant}, {"garbage", Fault::Kind::Garbage},
      {"oversized", Fault::Kind::Oversized},      {"close_mid_frame", Fault::Kind::CloseMidFrame},
      {"reset", Fault::Kind::Reset},              {"stall", Fault::Kind::Stall}};
  std::map<std::string, Fault> faults;
  // Named locals: a range-for over items() of a temporary would dangle.
  const nlohmann::json fault_specs = j.value("faults", nlohmann::json::object());
  for (const auto& [req_name, f] : fault_specs.items()) {
    auto k = kinds.find(f.value("kind", std::string()));
    if (k == kinds.end()) throw vavizeduzi::Error("unknown fault kind in " + f.dump());
    Fault fault;
    fault.kind = k->second;
    fault.text = f.value("text", fault.text);
    fault.stall = std::chrono::milliseconds(f.value("stall_ms", 0));
    fault.times = f.value("times", -1);
    faults[req_name] = fault;
  }
  std::map<std::string, std::vector<uint8_t>> fields;
  const nlohmann::json diverge = j.value("diverge_fields", nlohmann::json::object());
  for (const auto& [name, v] : diverge.items())
    fields[name] = v.get<std::vector<uint8_t>>();
  uint64_t stored_age = j.value("age_stored_secs", uint64_t{0});
  {
    std::lock_guard lk(impl_->mu);
    impl_->faults = std::move(faults);
    impl_->diverged_fields = std::move(fields);
    impl_->diverged_blocks = j.value("diverge_blocks", false);
    impl_->unwritten_without_copy = j.value("unwritten_without_copy", false);
    impl_->age_secs = j.value("age_secs", uint64_t{0});
    impl_->tracing = j.value("trace", true);
  }
  if (stored_age) age_stored(stored_age);
}

std::vector<std::string> TestBlockServer::trace() const {
  std::lock_guard lk(impl_->mu);
  return impl_->trace;
}
void TestBlockServer::clear_trace() {
  std::lock_guard lk(impl_->mu);
  impl_->trace.clear();
}

void TestBlockServer::poll_control() {
  Impl& m = *impl_;
  if (!m.opts.control_file) return;
  constexpr int64_t kInterval = 100'000'000;
  auto clock_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t now = clock_ns();
  if (now < m.control_seen.load(std::memory_order_acquire) + kInterval) return;
  std::lock_guard ck(m.control_mu);
  if (now < m.control_seen.load(std::memory_order_acquire) + kInterval) return;
  const int64_t began = clock_ns();
  struct stat st {};
  bool present = ::stat(m.opts.control_file->c_str(), &st) == 0;
  // A new file (tests rename one into place), a rewrite or a removal.
  bool same = present == m.control_present &&
              (!present || (st.st_ino == m.control_stat.st_ino && st.st_size == m.control_stat.st_size &&
                            st.st_mtim.tv_sec == m.control_stat.st_mtim.tv_sec &&
                            st.st_mtim.tv_nsec == m.control_stat.st_mtim.tv_nsec));
  if (!same) {
    nlohmann::json j = nlohmann::json::object();
    bool whole = true;
    if (present) {
      std::ifstream in(*m.opts.control_file);
      j = nlohmann::json::parse(in, nullptr, false);
      whole = !j.is_discarded();  // half-written: looked at again next time
    }
    if (whole) {
      m.control_present = present;
      m.control_stat = st;
      try {
        apply_control(j);
      } catch (const std::exception&) {
      }
    }
  }
  m.control_seen.store(began, std::memory_order_release);
}

void TestBlockServer::serve(int fd) {
  Impl& m = *impl_;
  auto finish = [&] {
    std::lock_guard lk(m.conn_mu);
    m.conns.erase(fd);
    ::close(fd);
    m.finished.push_back(std::this_thread::get_id());
    m.conn_cv.notify_all();
  };
  // Kept from one request to the next, unless a rare large one grew them.
  constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  std::vector<uint8_t> in, out;
  for (;;) {
    if (in.size() > kKeepBytes) std::vector<uint8_t>().swap(in);
    if (out.size() > kKeepBytes) std::vector<uint8_t>().swap(out);
    std::span<const uint8_t> body;
    try {
      body = read_frame_into(fd, MAX_FRAME_BODY, in);
    } catch (const FsError&) {
      break;
    }
    std::optional<WireRequest> request;
    try {
      request = decode_request(body);
    } catch (const FsError& e) {
      auto reply = encode_reply(rep::PermanentError{"bad request: " + e.text()});
      (void)write_frame(fd, reply);
      break;
    }
    poll_control();
    const std::string name(request_name(*request));
    std::optional<Fault> fault;
    {
      std::lock_guard lk(m.mu);
      if (m.tracing) {
        std::string line = trace_line(*request);
        if (m.opts.trace_file) {
          std::ofstream out(*m.opts.trace_file, std::ios::app);
          out << line << '\n';
        }
        m.trace.push_back(std::move(line));
      }
      auto it = m.faults.find(name);
      if (it == m.faults.end()) it = m.faults.find("*");
      if (it != m.faults.end() && !std::holds_alternative<req::Quit>(*request)) {
        fault = it->second;
        if (it->second.times > 0 && --it->second.times == 0) m.faults.erase(it);
      }
    }
    if (std::holds_alternative<req::Quit>(*request)) break;
    if (fault) {
      using K = Fault::Kind;
      switch (fault->kind) {
        case K::Retryable:
          (void)write_frame(fd, encode_reply(rep::RetryableError{fault->text}));
          continue;
        case K::Permanent:
          (void)write_frame(fd, encode_reply(rep::PermanentError{fault->text}));
          continue;
        case K::WrongVariant: {
          WireReply wrong = std::holds_alternative<req::Sync>(*request) ? WireReply(rep::MkInodeOk{})
                                                                        : WireReply(rep::SyncOk{});
          (void)write_frame(fd, encode_reply(wrong));
          continue;
        }
        case K::Garbage: {
          const uint8_t junk[] = {0xEE, 0xEE, 0xEE};
          (void)write_frame(fd, junk);
          continue;
        }
        case K::Oversized: {
          const uint8_t header[] = {0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x01};
          write_raw(fd, header, sizeof header);
          finish();
          return;
        }
        case K::CloseMidFrame: {
          const uint8_t header[] = {0x00, 0x00, 0x00, 0x10, 0x04, 0x00};
          write_raw(fd, header, sizeof header);
          finish();
          return;
        }
        case K::Reset: {
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          finish();
          return;
        }
        case K::Stall: {
          std::unique_lock lk(m.conn_mu);
          auto until = [&] { return m.stopping.load(); };
          if (fault->stall.count() > 0)
            m.conn_cv.wait_for(lk, fault->stall, until);
          else
            m.conn_cv.wait(lk, until);
          if (m.stopping) {
            lk.unlock();
            finish();
            return;
          }
          break;
        }
      }
    }
    if (write_frame(fd, handle_encoded(*request, out))) break;
  }
  finish();
}

std::span<const uint8_t> TestBlockServer::handle_encoded(const WireRequest& r,
                                                         std::vector<uint8_t>& buffer) {
  if (const auto* q = std::get_if<req::InodeFieldVersions>(&r)) {
    std::lock_guard lk(impl_->mu);
    codec::Sizer sz;
    impl_->put_field_versions(sz, *q);
    if (buffer.size() < sz.size()) buffer.resize(sz.size());
    codec::Writer w(buffer.data());
    impl_->put_field_versions(w, *q);
    return {buffer.data(), sz.size()};
  }
  WireReply reply = handle(r);
  std::size_t n = codec::encode_into(reply, buffer);
  return {buffer.data(), n};
}

WireReply TestBlockServer::handle(const WireRequest& r) {
  bool changed = false;
  WireReply reply;
  try {
    if (std::holds_alternative<req::Sync>(r)) {
      impl_->sync();
      return rep::SyncOk{};
    }
    std::lock_guard lk(impl_->mu);
    reply = impl_->run(r, changed);
    impl_->commit();
  } catch (const std::exception& e) {
    // A change that cannot be stored must not be answered: end like a crash.
    std::fprintf(stderr, "test block server: %s\n", e.what());
    std::abort();
  }
  return reply;
}

}  // namespace testkit

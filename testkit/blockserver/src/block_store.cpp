// The test block server's store: kept as a snapshot and a journal of
// resulting states, with its fields and Lookup's index of names.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "test_block_server_impl.hpp"
#include "vavizeduzi/error.hpp"

namespace testkit::block_store {

namespace {

// Frame header: body length (4 bytes) and FNV-1a of the body (8 bytes), little endian.
constexpr std::size_t kFrameHeader = 12;
// At start the journal is folded into the snapshot once it is larger than the
// snapshot and this floor. A running server folds it in the background only
// when it is far larger: a fold reads and writes the whole store.
constexpr uint64_t kCompactFloor = 16u << 20;
constexpr uint64_t kRunningCompactFloor = uint64_t{1} << 30;
// A fold copies the frames written while it ran into the new journal without
// `mu` until fewer than this are left; those it copies holding `mu`.
constexpr uint64_t kTailUnderLock = 4u << 20;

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

void sync_file(int fd, const fs::path& p) {
  if (::fdatasync(fd) != 0) throw vavizeduzi::Error::os(errno, "cannot sync " + p.string());
}

// The first `len` bytes of `fd`, mapped read-only.
struct Mapped {
  void* p = MAP_FAILED;
  std::size_t len = 0;
  Mapped(int fd, std::size_t n, const fs::path& name) : len(n) {
    if (n > 0) p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    if (n > 0 && p == MAP_FAILED) throw vavizeduzi::Error::os(errno, "cannot map " + name.string());
  }
  Mapped(const Mapped&) = delete;
  ~Mapped() {
    if (p != MAP_FAILED) ::munmap(p, len);
  }
  std::span<const uint8_t> span() const {
    return len ? std::span(static_cast<const uint8_t*>(p), len) : std::span<const uint8_t>();
  }
};

struct Cancelled {};  // a fold given up as the server stops

// Appends bytes [from, to) of `src` to `dst`.
void copy_range(int src, int dst, uint64_t from, uint64_t to, const fs::path& name) {
  std::vector<uint8_t> buf(std::min<uint64_t>(to - from, 1u << 20));
  while (from < to) {
    ssize_t r = ::pread(src, buf.data(), std::min<uint64_t>(buf.size(), to - from),
                        static_cast<off_t>(from));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw vavizeduzi::Error::os(r < 0 ? errno : EIO, "cannot read " + name.string());
    write_all(dst, buf.data(), static_cast<std::size_t>(r), name.string());
    from += static_cast<uint64_t>(r);
  }
}

}  // namespace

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

namespace {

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

}  // namespace

void Store::apply(JournalOp& op) {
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

Store::~Store() {
  fold_cancel = true;
  if (fold_thread.joinable()) fold_thread.join();
}

void Store::read_snapshot() {
  std::vector<uint8_t> snap = read_file(store_file());
  if (!snap.empty()) {
    StoreImage img = codec::decode<StoreImage>(snap, SIZE_MAX);
    seq = img.seq;
    for (auto& i : img.inodes) inodes[i.inode_id] = std::move(i.fields);
    for (auto& b : img.blocks) blocks[{b.inode_id, b.block_id}] = std::move(b.copies);
    for (auto& l : img.links) links[{l.parent, l.name}] = l.target;
  }
  snapshot_bytes = snap.size();
}

// Applies the whole frames of journal `j` that come after the snapshot;
// returns where the last whole frame ends.
std::size_t Store::replay(std::span<const uint8_t> j) {
  std::size_t off = 0;
  while (j.size() - off >= kFrameHeader) {
    uint64_t len = from_le(j, off, 4), sum = from_le(j, off + 4, 8);
    if (len > j.size() - off - kFrameHeader) break;  // torn tail
    const uint8_t* body = j.data() + off + kFrameHeader;
    if (fnv1a(body, len) != sum) break;
    JournalFrame f = codec::decode<JournalFrame>(std::span<const uint8_t>(body, len), SIZE_MAX);
    off += kFrameHeader + len;
    // Already in the snapshot. A fold puts its snapshot in place before it
    // cuts the journal, and the frames it keeps come after the snapshot's
    // seq: after a crash at any point of it, the journal found holds every
    // frame the snapshot found lacks.
    if (f.seq <= seq) continue;
    for (auto& op : f.ops) apply(op);
    seq = f.seq;
  }
  return off;
}

void Store::load() {
  read_snapshot();
  const std::size_t off = replay(read_file(journal_file()));
  journal_fd = std::make_shared<vavizeduzi::UniqueFd>(
      ::open(journal_file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!*journal_fd) throw vavizeduzi::Error::os(errno, "cannot open " + journal_file().string());
  // Appends go after the last whole frame; a torn tail is cut off.
  if (::ftruncate(journal_fd->get(), static_cast<off_t>(off)) != 0 ||
      ::lseek(journal_fd->get(), static_cast<off_t>(off), SEEK_SET) < 0)
    throw vavizeduzi::Error::os(errno, "cannot truncate " + journal_file().string());
  journal_bytes = off;
  written_seq = seq;
  for (const auto& [dir, fields] : inodes) reindex_dir(dir, {}, children(dir));
  fsync_dir(opts.path);
  if (journal_bytes > std::max<uint64_t>(snapshot_bytes, kCompactFloor)) compact();
}

uint64_t Store::from_le(std::span<const uint8_t> b, std::size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}

// Appends the pending changes as one frame (one write, so a SIGKILL leaves
// it whole or torn, never interleaved).
// The frame is a JournalFrame: its sequence number and op count, then the
// ops as encoded when they were made; written with its header in one call.
void Store::commit() {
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
  writev_all(journal_fd->get(), iov, 3, journal_file().string());
  written_seq.store(seq, std::memory_order_release);
  journal_bytes += kFrameHeader + len;
  pending_len = 0;
  pending_count = 0;
  if (pending.size() > (std::size_t{16} << 20)) std::vector<uint8_t>().swap(pending);
  if (!folding && journal_bytes > std::max({4 * snapshot_bytes, kRunningCompactFloor, fold_after}))
    start_fold();
}

// Returns once every frame written before the call is on disk. Runs
// without `mu`: writes on other connections go on meanwhile.
void Store::sync() {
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
    // Taken with `covers`: a fold swaps the journal holding `sync_mu`, so
    // every frame up to `covers` is in this file or in the fold's snapshot.
    const auto fd = journal_fd;
    ++fdatasyncs;
    auto hook = sync_hook;
    lk.unlock();
    if (hook) hook(covers);
    int rc = ::fdatasync(fd->get());
    int err = errno;
    lk.lock();
    syncing = false;
    sync_cv.notify_all();
    if (rc != 0) throw vavizeduzi::Error::os(err, "cannot sync " + journal_file().string());
    durable_seq = std::max(durable_seq, covers);
  }
}

// The store as a snapshot; `consume` moves the records into it rather than
// copying them, leaving the store empty.
std::vector<uint8_t> Store::image_bytes(bool consume) {
  auto take = [consume](auto& v) {
    if (consume) return std::move(v);
    return std::decay_t<decltype(v)>(v);
  };
  StoreImage img;
  img.seq = seq;
  for (auto& [id, f] : inodes) img.inodes.push_back({id, take(f)});
  for (auto& [k, c] : blocks) img.blocks.push_back({k.first, k.second, take(c)});
  for (const auto& [k, t] : links) img.links.push_back({k.first, k.second, t});
  return codec::encode(img);
}

// Puts `bytes` in place as the snapshot, durably.
void Store::write_snapshot(const std::vector<uint8_t>& bytes) const {
  fs::path tmp = store_file();
  tmp += ".tmp";
  {
    vavizeduzi::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw vavizeduzi::Error::os(errno, "cannot write " + tmp.string());
    write_all(fd.get(), bytes.data(), bytes.size(), tmp.string());
    sync_file(fd.get(), tmp);
  }
  fs::rename(tmp, store_file());
  fsync_dir(opts.path);
}

// Writes the whole store as the snapshot (durably) and empties the journal.
// Holding `mu` with no fold running.
void Store::compact() {
  std::vector<uint8_t> bytes = image_bytes(false);
  write_snapshot(bytes);
  // Frames left by a crash here are skipped on load: the snapshot's seq covers them.
  if (::ftruncate(journal_fd->get(), 0) != 0 || ::lseek(journal_fd->get(), 0, SEEK_SET) < 0)
    throw vavizeduzi::Error::os(errno, "cannot truncate " + journal_file().string());
  snapshot_bytes = bytes.size();
  journal_bytes = 0;
}

// Holding `mu`: folds the journal as it is now on the fold thread.
void Store::start_fold() {
  if (folding) return;
  if (fold_thread.joinable()) fold_thread.join();  // one that ended
  folding = true;
  fold_thread =
      std::thread([this, s = seq, b = journal_bytes, hook = fold_hook] { fold(s, b, hook); });
}

void Store::wait_fold(std::unique_lock<std::mutex>& lk) {
  fold_cv.wait(lk, [&] { return !folding; });
}

// Folds the journal's first `upto_bytes` (its frames up to `upto_seq`) into
// the snapshot, rebuilt from the files as a start would load them, without
// `mu`. Then the frames written meanwhile become the journal: copied to a new
// file, synced, renamed over it. A failure leaves the snapshot and journal
// consistent (see replay()) and the server running on them.
void Store::fold(uint64_t upto_seq, uint64_t upto_bytes,
                 const std::function<void(const std::string&)>& hook) {
  std::unique_lock lk(mu, std::defer_lock);
  uint64_t snap_bytes = 0;
  try {
    const fs::path journal = journal_file();
    vavizeduzi::UniqueFd src(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) throw vavizeduzi::Error::os(errno, "cannot open " + journal.string());
    {
      std::vector<uint8_t> bytes;
      {
        Store img;
        img.opts = opts;
        img.read_snapshot();
        Mapped j(src.get(), upto_bytes, journal);
        if (img.replay(j.span()) != upto_bytes || img.seq != upto_seq)
          throw vavizeduzi::Error(journal.string() + " is not as written");
        if (fold_cancel) throw Cancelled{};
        bytes = img.image_bytes(true);
      }
      if (hook) hook("snapshot");
      if (fold_cancel) throw Cancelled{};
      write_snapshot(bytes);
      snap_bytes = bytes.size();
    }
    if (hook) hook("journal");
    fs::path tmp = journal;
    tmp += ".tmp";
    auto next = std::make_shared<vavizeduzi::UniqueFd>(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!*next) throw vavizeduzi::Error::os(errno, "cannot write " + tmp.string());
    uint64_t from = upto_bytes;
    for (;;) {
      if (fold_cancel) throw Cancelled{};
      lk.lock();
      const uint64_t end = journal_bytes;
      lk.unlock();
      if (end - from < kTailUnderLock) break;
      copy_range(src.get(), next->get(), from, end, tmp);
      from = end;
    }
    sync_file(next->get(), tmp);
    lk.lock();
    copy_range(src.get(), next->get(), from, journal_bytes, tmp);
    sync_file(next->get(), tmp);
    fs::rename(tmp, journal);
    fsync_dir(opts.path);
    {
      // Every frame written so far is in the synced new journal or the
      // snapshot; a Sync still running on the old file keeps it open.
      std::lock_guard sk(sync_mu);
      journal_fd = std::move(next);
      durable_seq = std::max(durable_seq, seq);
    }
    journal_bytes -= upto_bytes;
    snapshot_bytes = snap_bytes;
    fold_after = 0;
  } catch (const Cancelled&) {
    if (!lk.owns_lock()) lk.lock();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test block server: cannot fold the journal: %s\n", e.what());
    if (!lk.owns_lock()) lk.lock();
    fold_after = 2 * journal_bytes;
  }
  if (!lk.owns_lock()) lk.lock();
  folding = false;
  fold_cv.notify_all();
}

void Store::put_block(BlockData copy) {
  log_op<BlockPut>(copy);
  blocks[{copy.inode_id, copy.block_id}].push_back(std::move(copy));
}

// Drops the copies older than the newest copy whose sum is `sum`; with none
// such, keeps all. Copies written after it stay: they may be another node's
// write that came after the one being pruned for.
bool Store::keep_block(std::pair<uint64_t, uint64_t> key, const Sum& sum) {
  auto it = blocks.find(key);
  if (it == blocks.end() || it->second.size() < 2) return false;
  auto& list = it->second;
  auto keep =
      std::find_if(list.rbegin(), list.rend(), [&](const BlockData& b) { return b.sum == sum; });
  if (keep == list.rend() || keep.base() - 1 == list.begin()) return false;
  list.erase(list.begin(), keep.base() - 1);
  return true;
}

void Store::set_link(uint64_t parent, const std::string& name, std::optional<uint64_t> target) {
  log_op<LinkSet>(parent, name, target);
  if (target)
    links[{parent, name}] = *target;
  else
    links.erase({parent, name});
}

// The newest version, and so the name index, stays as it is; the journal
// takes the trim, not the list it leaves.
void Store::trim_field(uint64_t id, const std::string& field) {
  log_op<FieldTrim>(id, field);
  trim(inodes[id][field]);
}

uint64_t Store::next_version(const FieldRec& f) const {
  uint64_t next = f.latest_version + 1;
  if (opts.numbering == BlockServerOptions::Numbering::Clock) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    next = std::max(next, static_cast<uint64_t>(us));
  }
  return next;
}

void Store::put_field(uint64_t id, const std::string& field, std::vector<uint8_t> value) {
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

// Runs `change` of inode `id`'s `field` and moves the index along: a new
// name, a new inode, or a directory's new list.
template <class F>
void Store::indexed_change(uint64_t id, const std::string& field, F&& change) {
  const bool names = field == "name" || !inodes.count(id);
  const bool lists = field == "entries";
  std::vector<uint64_t> before;
  if (lists) before = children(id);
  if (names) unindex_child(id);
  change();
  if (names) index_child(id);
  if (lists) reindex_dir(id, std::move(before), children(id));
}

void Store::name_in_dirs(uint64_t id, bool add) {
  auto l = listed_in.find(id);
  if (l == listed_in.end() || !inodes.count(id)) return;
  const std::string name = name_of(id);
  for (uint64_t dir : l->second) name_in_dir(dir, name, id, add);
}

void Store::name_in_dir(uint64_t dir, const std::string& name, uint64_t id, bool add) {
  if (add) {
    named[{dir, name}].insert(id);
  } else if (auto it = named.find({dir, name}); it != named.end()) {
    it->second.erase(id);
    if (it->second.empty()) named.erase(it);
  }
}

// `dir`'s newest list went from `before` to `after`.
void Store::reindex_dir(uint64_t dir, std::vector<uint64_t> before, std::vector<uint64_t> after) {
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());
  std::sort(after.begin(), after.end());
  after.erase(std::unique(after.begin(), after.end()), after.end());
  std::vector<uint64_t> gone, come;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(come));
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

const std::vector<uint8_t>* Store::newest(uint64_t id, const std::string& field) const {
  auto i = inodes.find(id);
  if (i == inodes.end()) return nullptr;
  auto f = i->second.find(field);
  if (f == i->second.end() || f->second.versions.empty()) return nullptr;
  return &f->second.versions.back().second;
}

uint64_t Store::field_u64(uint64_t id, const std::string& field, int width) const {
  const auto* v = newest(id, field);
  return v ? from_be(*v, 0, width) : 0;
}

std::vector<uint64_t> Store::children(uint64_t dir) const {
  const auto* v = newest(dir, "entries");
  return v ? entries_of(*v) : std::vector<uint64_t>{};
}

void Store::set_children(uint64_t dir, const std::vector<uint64_t>& ids) {
  put_field(dir, "entries", entries_bytes(ids));
}

void Store::add_child(uint64_t dir, uint64_t child) {
  auto c = children(dir);
  if (std::find(c.begin(), c.end(), child) != c.end()) return;
  edit_children(dir, std::move(c), child, true);
}

void Store::remove_child(uint64_t dir, uint64_t child) {
  auto c = children(dir);
  if (std::find(c.begin(), c.end(), child) == c.end()) return;
  edit_children(dir, std::move(c), child, false);
}

// `dir`'s next list, `c` (its newest) with `child` added or removed. The
// journal takes the one change, not the whole list: a list of thousands
// rewritten per create made each change cost its directory's size on disk.
void Store::edit_children(uint64_t dir, std::vector<uint64_t> c, uint64_t child, bool add) {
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

std::string Store::name_of(uint64_t id) const {
  const auto* v = newest(id, "name");
  return v ? std::string(v->begin(), v->end()) : std::string();
}

Inode Store::assemble(uint64_t id) const {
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

void Store::store_inode(const Inode& n) {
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

void Store::delete_inode(uint64_t id) {
  log_op<InodeDel>(id);
  erase_inode(id);
}

void Store::erase_inode(uint64_t id) {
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
std::optional<std::pair<uint64_t, std::string>> Store::link_to(uint64_t id,
                                                               std::optional<uint64_t> dir) const {
  for (const auto& [k, t] : links)
    if (t == id && (!dir || k.first == *dir)) return k;
  return std::nullopt;
}

// The child of `dir` called `name`, as ReadDir lists it: a link name of an
// inode the list holds first, then an own name, which counts only in the
// inode's parent. Several own names alike give the lowest id: a heal may
// reorder the list, and every server must find the same inode.
std::optional<Store::Child> Store::find_child(uint64_t dir, const std::string& name) const {
  auto l = links.find({dir, name});
  if (l != links.end() && inodes.count(l->second)) {
    auto in = listed_in.find(l->second);
    if (in != listed_in.end() && in->second.count(dir)) return Child{l->second, true};
  }
  auto n = named.find({dir, name});
  if (n == named.end()) return std::nullopt;
  for (uint64_t c : n->second)
    if (field_u64(c, "parent", 8) == dir) return Child{c, false};
  return std::nullopt;
}

void Store::ensure_root() {
  if (inodes.count(ROOT_INODE_ID)) return;
  Inode root = Inode::make_at(now(), ROOT_INODE_ID, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, "/", 0755);
  store_inode(root);
}

}  // namespace testkit::block_store

// The file-system object over real test block servers: composite operations,
// the requests they send, and the failures they must report.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarlofs/inode_fields.hpp"
#include "quarlofs/replicated_fs.hpp"
#include "raid_fixture.hpp"

using namespace quarlofs;
using raidtest::ask_one;
using raidtest::eventually;
using raidtest::ServerSet;

namespace {

// `node` tells apart file-system objects of different nodes on the same servers.
std::unique_ptr<ReplicatedFs> make_fs(const ServerSet& servers, uint64_t threads = 2,
                                      uint8_t node = 0) {
  ReplicatedFsOptions o;
  o.raid.reply_timeout = std::chrono::milliseconds(1000);
  o.start_space_collector = false;
  const std::size_t greeted = servers.size() ? servers.count(0, "Hello") : 0;
  auto fs = std::make_unique<ReplicatedFs>(node, 1, servers.addrs(), threads, o);
  for (std::size_t i = 0; i < servers.size(); ++i)
    EXPECT_TRUE(eventually([&] { return servers.count(i, "Hello") >= greeted + threads; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

uint64_t make_file(ReplicatedFs& fs, const std::string& name, uint64_t parent = ROOT_INODE_ID) {
  uint64_t id = fs.new_inode_id();
  fs.mk_inode(id, parent, INODE_TYPE_FILE, name, 0644, Caller{1000, 1001});
  return id;
}

// Clears the traces once every server has had every request sent so far: a
// change is answered once all servers but one have it, and a sync reaches
// each server only after the changes answered before it.
void fresh_traces(ServerSet& servers, ReplicatedFs& fs) {
  fs.sync_all();
  // The servers that confirmed it have every sync sent so far (an earlier
  // sync may still be on its way to the last server, so a count that merely
  // grew is not enough).
  std::size_t all = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) all = std::max(all, servers.count(i, "Sync"));
  for (std::size_t i = 0; i < servers.size(); ++i)
    EXPECT_TRUE(eventually([&] { return servers.count(i, "Sync") >= all; })) << i;
  servers.clear_traces();
}

int posix_err(const std::function<void()>& f) {
  try {
    f();
  } catch (const FsPosixError& e) {
    return e.err();
  } catch (const FsError&) {
    return EIO;
  }
  return 0;
}

}  // namespace

TEST(ReplicatedFs, FilesOverFourServers) {
  ServerSet servers(4);
  auto fs = make_fs(servers);

  // New objects belong to their creator.
  uint64_t f = make_file(*fs, "f");
  auto n = fs->read_inode(f);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->owner, 1000u);
  EXPECT_EQ(n->group, 1001u);

  // A write touching two blocks: one WriteBlock, one UpdateInode, one Sync.
  fs->write(f, 0, bytes(std::string(4095, 'a')));
  fresh_traces(servers, *fs);
  fs->write(f, 4090, bytes("0123456789"));
  fs->sync_all();  // the last server may have the write after the answer
  for (std::size_t i = 0; i < servers.size(); ++i)
    for (const char* kind : {"WriteBlock", "UpdateInode", "Sync"})
      EXPECT_TRUE(eventually([&] { return servers.count(i, kind) == (kind[0] == 'S' ? 2u : 1u); }))
          << i << " " << kind << ": " << servers.count(i, kind);
  EXPECT_EQ(fs->read_inode(f)->file_size, 4100u);
  EXPECT_EQ(text(fs->read(f, 4085, 100)), "aaaaa0123456789");
  EXPECT_TRUE(fs->read(f, 4100, 10).empty());
  EXPECT_TRUE(fs->read(f, 0, 0).empty());

  // Shrink, then write past the end: the cut-off bytes never come back.
  fs->truncate(f, 100);
  fs->write(f, 200, bytes("z"));
  auto after = fs->read(f, 0, 201);
  ASSERT_EQ(after.size(), 201u);
  EXPECT_EQ(text(after).substr(0, 100), std::string(100, 'a'));
  EXPECT_EQ(text(after).substr(100, 100), std::string(100, '\0'));
  EXPECT_EQ(after[200], 'z');
  // Growing again shows zeros where the old second block was.
  fs->truncate(f, 9000);
  EXPECT_EQ(text(fs->read(f, 201, 8799)), std::string(8799, '\0'));

  // A huge growth writes at most the old last block, not the zeros.
  fresh_traces(servers, *fs);
  fs->truncate(f, 10ull << 30);
  EXPECT_LE(servers.count(0, "WriteBlock"), 1u);
  EXPECT_EQ(fs->read_inode(f)->file_size, 10ull << 30);
  EXPECT_EQ(text(fs->read(f, (10ull << 30) - 5, 100)), std::string(5, '\0'));

  // Writes move mtime.
  req::UpdateInode old_time;
  old_time.inode_id = f;
  old_time.mtime = 1000;
  fs->update_inode(old_time);
  fs->write(f, 0, bytes("b"));
  EXPECT_GT(fs->read_inode(f)->mtime, 1000u);
  fs->update_inode(old_time);
  fs->truncate(f, (10ull << 30) + 1);
  EXPECT_GT(fs->read_inode(f)->mtime, 1000u);
}

TEST(ReplicatedFs, NamesAndLinkCounts) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  uint64_t a = make_file(*fs, "a");
  fs->write(a, 0, bytes("data"));
  // A second name, then removing it, leaves the first with its count.
  fs->hard_link(a, ROOT_INODE_ID, "b");
  EXPECT_EQ(fs->read_inode(a)->nlink, 2u);
  EXPECT_EQ(posix_err([&] { fs->hard_link(a, ROOT_INODE_ID, "b"); }), EEXIST);
  fs->unlink(ROOT_INODE_ID, "b");
  ASSERT_TRUE(fs->read_inode(a));
  EXPECT_EQ(fs->read_inode(a)->nlink, 1u);
  EXPECT_EQ(text(fs->read(a, 0, 10)), "data");

  // Rename replaces a file or a symbolic link, refuses a directory target.
  uint64_t l = fs->new_inode_id();
  fs->mk_inode(l, ROOT_INODE_ID, INODE_TYPE_SYMLINK, "link", 0777);
  fs->write(l, 0, bytes("a"));
  fs->rename(ROOT_INODE_ID, "a", ROOT_INODE_ID, "link");
  auto moved = fs->lookup(ROOT_INODE_ID, "link");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->inode_id, a);
  EXPECT_FALSE(fs->lookup(ROOT_INODE_ID, "a"));
  EXPECT_FALSE(fs->read_inode(l));

  uint64_t d = fs->new_inode_id();
  fs->mk_inode(d, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, "d", 0755);
  uint64_t inner = make_file(*fs, "inner", d);
  EXPECT_EQ(posix_err([&] { fs->rename(ROOT_INODE_ID, "link", ROOT_INODE_ID, "d"); }), EISDIR);
  EXPECT_EQ(posix_err([&] { fs->rmdir(ROOT_INODE_ID, "d"); }), ENOTEMPTY);
  EXPECT_EQ(posix_err([&] { fs->rmdir(ROOT_INODE_ID, "link"); }), ENOTDIR);
  EXPECT_EQ(posix_err([&] { fs->unlink(ROOT_INODE_ID, "d"); }), EISDIR);
  EXPECT_EQ(posix_err([&] { fs->unlink(ROOT_INODE_ID, "nothing"); }), ENOENT);
  fs->rename(ROOT_INODE_ID, "link", ROOT_INODE_ID, "link");  // onto itself: nothing
  fs->unlink(d, "inner");
  EXPECT_FALSE(fs->read_inode(inner));
  fs->rmdir(ROOT_INODE_ID, "d");
  EXPECT_FALSE(fs->lookup(ROOT_INODE_ID, "d"));

  // An open file that loses its last name is kept for the last close.
  fs->open_inc(a);
  fs->unlink(ROOT_INODE_ID, "link");
  EXPECT_TRUE(fs->take_deferred(a));
  auto kept = fs->read_inode(a);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nlink, 0u);
}

// A file's own name leads to it only in its own folder, not in the folders
// a hard link lists it in, whatever order a heal gives their lists.
TEST(ReplicatedFs, AHardLinkedFilesOwnNameStaysInItsFolder) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  auto dir = [&](const std::string& name) {
    uint64_t id = fs->new_inode_id();
    fs->mk_inode(id, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, name, 0755);
    return id;
  };
  auto file = [&](uint64_t parent, const std::string& name, const std::string& data) {
    uint64_t id = make_file(*fs, name, parent);
    fs->write(id, 0, bytes(data));
    return id;
  };
  auto content = [&](uint64_t parent, const std::string& name) -> std::string {
    auto n = fs->lookup(parent, name);
    return n ? text(fs->read(n->inode_id, 0, 100)) : "(none)";
  };
  const uint64_t d2 = dir("d2"), d3 = dir("d3");
  // echo AAAA > d2/a; ln d2/a d3/b
  const uint64_t a = file(d2, "a", "AAAA");
  fs->hard_link(a, d3, "b");
  EXPECT_EQ(content(d3, "a"), "(none)");
  EXPECT_EQ(content(d3, "b"), "AAAA");
  // d2/f linked in as d3/h beside d3's own f, the linked file first in d3's list.
  const uint64_t linked = file(d2, "f", "XXXX");
  fs->hard_link(linked, d3, "h");
  const uint64_t own = file(d3, "f", "YYYY");
  for (std::size_t i = 0; i < servers.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<rep::HealEntriesOk>(
        ask_one(servers, i, req::HealEntries{d3, {linked, a, own}})));
  EXPECT_EQ(content(d3, "f"), "YYYY");
  fs->rename(d3, "f", d3, "g");
  EXPECT_EQ(content(d3, "g"), "YYYY");
  EXPECT_EQ(content(d2, "f"), "XXXX");
  EXPECT_EQ(content(d3, "f"), "(none)");
  fs->rename(d3, "g", d3, "f");
  fs->unlink(d3, "f");
  EXPECT_FALSE(fs->read_inode(own));
  EXPECT_EQ(content(d3, "f"), "(none)");
  EXPECT_EQ(posix_err([&] { fs->unlink(d3, "f"); }), ENOENT);
  // A create looks the name up first: none, so a new file, and d2/f keeps its data.
  file(d3, "f", "NEW!");
  EXPECT_EQ(content(d3, "f"), "NEW!");
  EXPECT_EQ(content(d2, "f"), "XXXX");
  EXPECT_EQ(content(d3, "h"), "XXXX");
  EXPECT_EQ(fs->read_inode(linked)->nlink, 2u);
}

TEST(ReplicatedFs, FailuresAreErrorsNotData) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  uint64_t f = make_file(*fs, "f");
  fs->write(f, 0, bytes("hello"));
  servers.kill(0);
  servers.kill(1);
  // Reads and writes fail after the RAID side's retries; nothing answers data.
  EXPECT_THROW(fs->read(f, 0, 5), FsError);
  EXPECT_THROW(fs->write(f, 1, bytes("x")), FsError);
  EXPECT_THROW(fs->lookup(ROOT_INODE_ID, "f"), FsError);
  EXPECT_THROW(fs->read_dir(ROOT_INODE_ID), FsError);
  servers.restart(0);
  servers.restart(1);
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return text(fs->read(f, 0, 5)) == "hello";
        } catch (const FsError&) {
          return false;
        }
      },
      std::chrono::seconds(60)));
}

// What callers are told when the servers cannot settle a request: the
// object's name, the request's own words, and the reply that came instead.
TEST(ReplicatedFs, FailedRequestsNameTheReply) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  uint64_t f = make_file(*fs, "f");
  servers.kill(0);
  servers.kill(1);
  auto error_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const FsError& e) {
      return e.text();
    }
    return std::string("no error");
  };
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"FS1@0: Error: ReadInodeErr(", [&] { fs->read_inode(f); }},
      {"FS1@0: Error in lookup: LookupErr(", [&] { fs->lookup(ROOT_INODE_ID, "f"); }},
      {"FS1@0: Error: ReadDirErr(", [&] { fs->read_dir(ROOT_INODE_ID); }},
      {"FS1@0: Error Reading Block: ReadBlockErr(", [&] { fs->read_block(f, 0, 1); }},
      {"FS1@0: Error creating inode: MkInodeErr(", [&] { make_file(*fs, "g"); }},
  };
  for (const auto& [prefix, call] : cases) {
    std::string text = error_of(call);
    EXPECT_TRUE(text.starts_with(prefix)) << text;
  }
}

// A directory's history stays as short as its readers keep it: two nodes
// create and unlink in one directory while a third reads it, and every
// server ends with the expected newest list and no older ones.
TEST(ReplicatedFs, DirectoryHistoryIsPrunedWhileTwoNodesChangeIt) {
  ServerSet servers(4);
  auto reader = make_fs(servers, 2, 0);
  auto a = make_fs(servers, 2, 1);
  auto b = make_fs(servers, 2, 2);
  const uint64_t dir = reader->new_inode_id();
  reader->mk_inode(dir, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, "d", 0755);

  // Each writer creates its files and unlinks every other one.
  constexpr int kFiles = 60;
  auto writer = [&](ReplicatedFs& fs, const std::string& prefix) {
    std::set<uint64_t> kept;
    for (int k = 0; k < kFiles; ++k) {
      uint64_t id = make_file(fs, prefix + std::to_string(k), dir);
      if (k % 2) {
        fs.unlink(dir, prefix + std::to_string(k));
      } else {
        kept.insert(id);
      }
    }
    return kept;
  };
  std::atomic<bool> done{false};
  std::size_t most_versions = 0;
  auto watch = std::async(std::launch::async, [&] {
    while (!done) {
      reader->read_inode(dir);
      reader->read_dir(dir);
    }
  });
  auto fa = std::async(std::launch::async, writer, std::ref(*a), "a");
  auto fb = std::async(std::launch::async, writer, std::ref(*b), "b");
  std::set<uint64_t> expected = fa.get();
  for (uint64_t id : fb.get()) expected.insert(id);
  done = true;
  watch.get();

  // One more read prunes what the last changes left, once they reached every
  // server (a change is answered once all servers but one have it).
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_TRUE(eventually([&] {
      if (!reader->read_inode(dir)) return false;
      auto states = raidtest::field_states(servers, i, dir, "entries");
      auto it = states.find("entries");
      if (it == states.end() || it->second.versions.empty()) return false;
      most_versions = std::max<std::size_t>(most_versions, it->second.stored_version_count);
      const auto* newest = newest_value(it->second);
      auto ids = decode_entries(*newest);
      return it->second.stored_version_count == 1 &&
             std::set<uint64_t>(ids.begin(), ids.end()) == expected &&
             ids.size() == expected.size();
    })) << "server "
        << i;
  }
  // 4 * kFiles changes went to the directory; the reader kept it short.
  EXPECT_LT(most_versions, std::size_t{kFiles});
}

// A directory of many changes keeps a handful of versions as long as it is
// read now and then, as the kernel reads a directory after each change in it;
// so its read stays small whatever the history.
TEST(ReplicatedFs, DirectoryVersionsStayBoundedOverManyChanges) {
  ServerSet servers(4);
  auto fs = make_fs(servers, 2);
  const uint64_t dir = fs->new_inode_id();
  fs->mk_inode(dir, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, "d", 0755);
  uint64_t f = make_file(*fs, "f", dir);
  for (int k = 0; k < 300; ++k) {
    make_file(*fs, "x" + std::to_string(k), dir);
    fs->unlink(dir, "x" + std::to_string(k));
    fs->write(f, static_cast<uint64_t>(k), bytes("y"));
    if (k % 10 == 9) {
      ASSERT_TRUE(fs->read_inode(dir));
      ASSERT_TRUE(fs->read_inode(f));
    }
  }
  fs->sync_all();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    for (auto [inode, field] :
         {std::pair{dir, "entries"}, std::pair{f, "file_size"}, std::pair{f, "mtime"}}) {
      auto states = raidtest::field_states(servers, i, inode, std::string(field));
      ASSERT_EQ(states.count(field), 1u) << field;
      // Without pruning: 600 lists and 300 sizes.
      EXPECT_LE(states[field].stored_version_count, 25u) << "server " << i << " " << field;
    }
  }
}

// The requests each operation sends to every server, from the servers'
// traces: nothing beyond what the operation needs.
TEST(ReplicatedFs, RequestsPerOperation) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  const uint64_t f = fs->new_inode_id();
  const std::string big(128 * 1024, 'w');
  std::optional<Inode> inode;
  using Counts = std::map<std::string, std::size_t>;
  const struct {
    const char* what;
    std::function<void()> op;
    Counts expected;
  } cases[] = {
      // As the front end creates: the inode, then its read-back.
      {"create",
       [&] {
         fs->mk_inode(f, ROOT_INODE_ID, INODE_TYPE_FILE, "f", 0644);
         inode = fs->read_inode(f);
       },
       {{"MkInode", 1}, {"InodeFieldVersions", 1}}},
      {"write 128 KiB",
       [&] { fs->write(*inode, 0, bytes(big)); },
       {{"WriteBlock", 1}, {"UpdateInode", 1}, {"Sync", 1}}},
      // The size's old version goes as soon as a read sees it.
      {"stat",
       [&] { inode = fs->read_inode(f); },
       {{"InodeFieldVersions", 1}, {"PruneInodeVersions", 1}}},
      {"read 128 KiB",
       [&] { EXPECT_EQ(fs->read(*inode, 0, 128 * 1024).size(), big.size()); },
       {{"ReadBlock", 1}}},
      {"stat again", [&] { inode = fs->read_inode(f); }, {{"InodeFieldVersions", 1}}},
      // As the front end reads: the inode and the blocks at the same time.
      {"read with the inode",
       [&] {
         auto got = fs->read_with_inode(f, 4000, 100000);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->first.file_size, big.size());
         EXPECT_EQ(text(got->second), big.substr(4000, 100000));
       },
       {{"InodeFieldVersions", 1}, {"ReadBlock", 1}}},
      {"read at the end",
       [&] { EXPECT_TRUE(fs->read_with_inode(f, big.size(), 10)->second.empty()); },
       {{"InodeFieldVersions", 1}, {"ReadBlock", 1}}},
      {"delete", [&] { fs->unlink(ROOT_INODE_ID, "f"); }, {{"Lookup", 1}, {"Unlink", 1}}},
      {"read of a deleted file",
       [&] { EXPECT_FALSE(fs->read_with_inode(f, 0, 10)); },
       {{"InodeFieldVersions", 1}, {"ReadBlock", 1}}},
  };
  for (const auto& c : cases) {
    servers.clear_traces();
    c.op();
    fs->sync_all();
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Counts got;
      EXPECT_TRUE(eventually(
          [&] {
            got.clear();
            for (const auto& l : servers.trace(i)) ++got[l.substr(0, l.find_first_of(" ({"))];
            // The sync_all above, which may reach a server after its answer.
            if (got["Sync"] == 0) return false;
            --got["Sync"];
            // The time's old version goes too when the write came a second after the create.
            if (c.expected.count("PruneInodeVersions") && got["PruneInodeVersions"] == 2)
              got["PruneInodeVersions"] = 1;
            std::erase_if(got, [](const auto& kv) { return kv.second == 0; });
            return got == c.expected;
          },
          std::chrono::seconds(5)))
          << c.what << " server " << i << ": " << ::testing::PrintToString(got);
    }
    // Prunes go out after the answer, one after another: the second of two
    // must not fall into the next case's traces.
    if (c.expected.count("PruneInodeVersions"))
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// A server that missed a file's creation comes back; then another server
// fails. The file is still found, listed, read and stat'ed.
TEST(ReplicatedFs, FilesMissedByARestartedServerSurviveTheNextFailure) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  const uint64_t dir = fs->new_inode_id();
  fs->mk_inode(dir, ROOT_INODE_ID, INODE_TYPE_DIRECTORY, "d", 0755);
  servers.kill(0);
  uint64_t f = make_file(*fs, "f", dir);
  fs->write(f, 0, bytes("missed"));
  const std::size_t hellos = servers.count(0, "Hello");
  servers.restart(0);
  ASSERT_TRUE(eventually([&] { return servers.count(0, "Hello") >= hellos + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  servers.kill(1);
  auto found = fs->lookup(dir, "f");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode_id, f);
  EXPECT_EQ(fs->read_dir(dir), (std::vector<PartialInode>{{f, "f", INODE_TYPE_FILE}}));
  ASSERT_TRUE(fs->read_inode(f));
  EXPECT_EQ(text(fs->read(f, 0, 100)), "missed");

  // With every server back, the file is deleted, though one never had it.
  servers.restart(1);
  ASSERT_TRUE(eventually([&] { return servers.count(1, "Hello") >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fs->unlink(dir, "f");
  EXPECT_FALSE(fs->lookup(dir, "f"));
  EXPECT_TRUE(fs->read_dir(dir).empty());
}

// Each server numbers a field's versions its own way; here one counts far
// ahead of the others (as one numbering by its clock would), then misses the
// last append while it is down. Back up, with another server down, it must
// not bring back the size it holds: the file keeps what was appended.
TEST(ReplicatedFs, ASizeMissedByAServerNumberingAheadStaysMissed) {
  ServerSet servers(4);
  auto fs = make_fs(servers);
  uint64_t f = make_file(*fs, "f");
  fs->write(f, 0, bytes("first"));
  // Twenty more versions of the same size on server 1 alone.
  for (int k = 0; k < 20; ++k) {
    req::UpdateInode u;
    u.inode_id = f;
    u.file_size = 5;
    EXPECT_TRUE(std::holds_alternative<rep::UpdateInodeOk>(ask_one(servers, 1, u)));
  }
  servers.kill(1);
  fs->write(f, 5, bytes(" second"));
  const std::size_t hellos = servers.count(1, "Hello");
  servers.restart(1);
  ASSERT_TRUE(eventually([&] { return servers.count(1, "Hello") >= hellos + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  servers.kill(0);
  for (int k = 0; k < 3; ++k) {
    auto n = fs->read_inode(f);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->file_size, 12u);
  }
  EXPECT_EQ(text(fs->read(f, 0, 100)), "first second");
  // A write computed from the size goes to the right place.
  fs->write(f, 12, bytes("!"));
  EXPECT_EQ(text(fs->read(f, 0, 100)), "first second!");
}

// A block copy that too few servers hold to settle is a write that never
// completed (a completed one is on all servers but one): where enough others
// hold no copy the block reads as the hole it is, a write into it succeeds,
// and a shrink across it succeeds.
TEST(ReplicatedFs, StrayBlockCopiesReadAsAHole) {
  ServerSet servers(4);
  servers.control_all({{"unwritten_without_copy", true}});
  auto fs = make_fs(servers);
  uint64_t f = make_file(*fs, "f");
  fs->write(f, 0, bytes("abc"));
  fs->truncate(f, 3 * BLOCK_SIZE);
  // Two servers, each with a copy of its own: no two answers alike.
  for (std::size_t i : {1, 2}) {
    BlockData b;
    b.inode_id = f;
    b.block_id = 2;
    b.copy = 0;
    b.data.emplace().fill(static_cast<uint8_t>('x' + i));
    b.sum = block_sum(*b.data);
    b.mtime = 1;
    EXPECT_TRUE(std::holds_alternative<rep::WriteBlockOk>(
        ask_one(servers, i, req::WriteBlock{{b}, false})));
  }
  EXPECT_EQ(fs->read(f, 2 * BLOCK_SIZE, 10), std::vector<uint8_t>(10, 0));
  fs->write(f, 2 * BLOCK_SIZE + 1, bytes("q"));
  EXPECT_EQ(fs->read(f, 2 * BLOCK_SIZE, 3), (std::vector<uint8_t>{0, 'q', 0}));
  fs->truncate(f, 100);
  EXPECT_EQ(fs->read_inode(f)->file_size, 100u);
  EXPECT_EQ(text(fs->read(f, 0, 3)), "abc");
  fs->truncate(f, 3 * BLOCK_SIZE);
  EXPECT_EQ(fs->read(f, 2 * BLOCK_SIZE, 10), std::vector<uint8_t>(10, 0));
}

// One node appends small records, each write acknowledged, while another
// node reads the file over and over (its reads repair and prune the blocks
// the writer is filling). Every acknowledged record
// reads back as written on both nodes: none turns to zeros under a repair.
TEST(ReplicatedFs, RecordsAppendedOnOneNodeReadBackOnAnother) {
  ServerSet servers(4);
  auto writer = make_fs(servers, 2, 0);
  auto reader = make_fs(servers, 2, 1);
  const uint64_t f = make_file(*writer, "records");
  constexpr std::size_t kRecord = 64, kRecords = 300;  // about five blocks
  auto record = [](std::size_t k) {
    std::string r = fmt::format("record {:06}|", k);
    r.resize(kRecord, static_cast<char>('a' + k % 26));
    return r;
  };
  // The first record that does not read as written in `data`, of `want`.
  auto first_bad = [&](const std::vector<uint8_t>& data, std::size_t want) -> std::string {
    for (std::size_t k = 0; k < want; ++k) {
      if ((k + 1) * kRecord > data.size())
        return fmt::format("record {} of {} missing (size {})", k, want, data.size());
      if (std::string(data.begin() + k * kRecord, data.begin() + (k + 1) * kRecord) != record(k))
        return fmt::format("record {} of {} changed (size {})", k, want, data.size());
    }
    return {};
  };
  std::atomic<std::size_t> acked{0};
  std::atomic<bool> done{false};
  auto watch = std::async(std::launch::async, [&] {
    std::string bad;
    while (!done && bad.empty()) {
      const std::size_t want = acked;
      try {
        bad = first_bad(reader->read(f, 0, static_cast<uint32_t>(kRecords * kRecord)), want);
      } catch (const FsError&) {
        // A read while a server restarts may fail; it must not lie.
      }
    }
    return bad;
  });
  {
    // The reader stops however the writer ends.
    std::unique_ptr<void, std::function<void(void*)>> stop(&done, [&](void*) { done = true; });
    for (std::size_t k = 0; k < kRecords; ++k) {
      writer->write(f, k * kRecord, bytes(record(k)));
      acked = k + 1;
    }
  }
  done = true;
  EXPECT_EQ(watch.get(), "");
  EXPECT_EQ(first_bad(reader->read(f, 0, kRecords * kRecord), kRecords), "");
  EXPECT_EQ(first_bad(writer->read(f, 0, kRecords * kRecord), kRecords), "");
}

// One of four servers stops answering without closing its connections. A
// call is answered once the others agree; the thread then takes in the rest
// of its round, up to the bound, before its next operation, so the first
// operations after the server fell silent may still wait for a free thread.
// Once one bound has passed without its answer, no call waits for it: each
// takes well under half the bound (a long one, so any wait on the server
// stands out from a busy machine's slowness), however few RAID threads there
// are. The server still gets every change and, once it answers again, holds
// them all and is waited for again.
TEST(ReplicatedFs, ASilentServerDelaysNoFileCall) {
  const auto bound = std::chrono::seconds(10);
  for (const uint64_t threads : {2, 16}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    ServerSet servers(4);
    ReplicatedFsOptions o;
    o.raid.reply_timeout = bound;
    o.start_space_collector = false;
    auto fs = std::make_unique<ReplicatedFs>(0, 1, servers.addrs(), threads, o);
    ASSERT_TRUE(servers.all_greeted(threads));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t silent = 2;
    servers.stop(silent);

    // The first call: at most one bound, however many rounds it has.
    auto t0 = std::chrono::steady_clock::now();
    const uint64_t first = make_file(*fs, "first");
    const auto first_took = std::chrono::steady_clock::now() - t0;
    fmt::print("stopped server, {} threads, first create: {} ms\n", threads,
               std::chrono::duration_cast<std::chrono::milliseconds>(first_took).count());
    EXPECT_LT(first_took, bound + bound / 2);
    // Every thread that asked it has let its bound pass by now.
    std::this_thread::sleep_until(t0 + bound + std::chrono::milliseconds(500));

    uint64_t f = 0;
    const std::string data(3 * 4096 + 10, 'q');
    std::optional<Inode> inode;
    const struct {
      const char* what;
      std::function<void()> call;
    } calls[] = {
        {"create",
         [&] {
           fs->mk_inode(f, ROOT_INODE_ID, INODE_TYPE_FILE, "f", 0644);
           inode = fs->read_inode(f);
           ASSERT_TRUE(inode);
         }},
        {"write", [&] { fs->write(*inode, 0, bytes(data)); }},
        {"read",
         [&] {
           auto got = fs->read_with_inode(f, 0, 64 * 1024);
           ASSERT_TRUE(got);
           EXPECT_EQ(text(got->second), data);
         }},
        {"stat", [&] { EXPECT_EQ(fs->read_inode(f)->file_size, data.size()); }},
        {"delete", [&] { fs->unlink(ROOT_INODE_ID, "f"); }},
        {"gone", [&] { EXPECT_FALSE(fs->lookup(ROOT_INODE_ID, "f")); }},
        {"list",
         [&] {
           auto names = fs->read_dir(ROOT_INODE_ID);
           EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                                   [&](const PartialInode& p) { return p.inode_id == first; }));
         }},
    };
    for (int pass = 0; pass < 2; ++pass) {  // more operations than threads
      f = fs->new_inode_id();
      for (const auto& call : calls) {
        t0 = std::chrono::steady_clock::now();
        call.call();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        fmt::print("stopped server, {} threads, {}: {} ms\n", threads, call.what, took.count());
        EXPECT_LT(took, bound / 2) << call.what;
      }
    }

    // Back: it has every change the others got while it was silent.
    servers.cont(silent);
    for (const auto& [kind, count] : std::vector<std::pair<const char*, std::size_t>>{
             {"MkInode", 3}, {"WriteBlock", 2}, {"Unlink", 2}})
      EXPECT_TRUE(eventually([&] { return servers.count(silent, kind) == count; },
                             std::chrono::seconds(60)))
          << kind << ": " << servers.count(silent, kind);
    // And is waited for again: a read asks it as the others.
    const uint64_t g = make_file(*fs, "g");
    fs->write(g, 0, bytes("again"));
    EXPECT_TRUE(eventually([&] {
      servers.clear_traces();
      if (text(fs->read(g, 0, 5)) != "again") return false;
      return servers.count(silent, "ReadBlock") == 1;
    }));
  }
}

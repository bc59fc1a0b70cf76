// The wire codec: golden widths and frames, round trips of every message, malformed
// and oversized input, buffer reuse and the printed forms.

#include "quarlofs/wire_message_codec.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "quarlofs/block_client_thread.hpp"
#include "quarlofs/wire_codec.hpp"
#include "wire_samples.hpp"

using namespace quarlofs;
using namespace wiretest;

namespace {

// Pins the byte format that clients and block servers exchange, then checks that decoding inverts
// encoding and that bad input is refused with an FsError. Golden byte strings fix the format
// itself; the round trips cover each alternative of the request and reply variants, whose index is
// the first byte of a body. Further tests bound the memory a frame may claim, check that reused
// send buffers and recycled block buffers leak no old contents, and fix the text that replies
// print as.
Inode sample_inode() {
  Inode n = Inode::make_at(1700000000, 42, 1, INODE_TYPE_FILE, "naïve ✓", 0644);
  // Values on both sides of the width steps: as varints they take 1, 1, 3, 5 and 9 bytes.
  n.entries = {0, 250, 251, 65536, ~0ull};
  n.rdev = 9;
  return n;
}

}  // namespace

// Values up to 250 are their own single byte. Above that a marker tells how many little-endian
// bytes follow: 0xFB two, 0xFC four, 0xFD eight. So 251 becomes FB FB 00, where the second FB is
// the value and not a marker.
TEST(WireEncoding, VarintGoldenWidths) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  for (const Case& c : std::vector<Case>{
           {0, {0x00}},
           {250, {0xFA}},
           {251, {0xFB, 0xFB, 0x00}},
           {65535, {0xFB, 0xFF, 0xFF}},
           {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
           {4294967295ull, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
           {4294967296ull, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
       }) {
    EXPECT_EQ(codec::encode(c.value), c.bytes) << c.value;
    EXPECT_EQ(codec::decode<uint64_t>(c.bytes), c.value) << c.value;
  }
}

TEST(WireEncoding, GoldenFrames) {
  // The frame's length is four bytes, highest first, unlike the little-endian integers inside a
  // body.
  EXPECT_EQ(frame(encode_request(req::Quit{})), (Bytes{0, 0, 0, 1, 1}));
  EXPECT_EQ(frame(encode_request(req::SpaceFree{})), (Bytes{0, 0, 0, 1, 2}));

  Bytes hello = encode_request(req::Hello{"abcdefghijklmno", "abc", 1});
  Bytes expected = {0x00, 0x0F};
  for (char c : std::string("abcdefghijklmno")) expected.push_back(uint8_t(c));
  expected.insert(expected.end(), {0x03, 'a', 'b', 'c', 0x01});
  EXPECT_EQ(hello, expected);
  // The body is index 1 + length 1 + text 15 + length 1 + text 3 + integer 1 = 22 bytes, which is
  // 0x16 in the lowest byte of the length.
  EXPECT_EQ(frame(hello)[3], 0x16);

  // Empty text, list and absent option are one zero byte each.
  EXPECT_EQ(encode_request(req::Lookup{5, ""}), (Bytes{6, 5, 0}));
  EXPECT_EQ(encode_request(req::ReadInode{{}}), (Bytes{4, 0}));
  EXPECT_EQ(encode_request(req::InodeFieldVersions{7, std::nullopt}), (Bytes{10, 7, 0}));
}

TEST(WireEncoding, BlockDataSizes) {
  // inode 300 (3 bytes), block 70000 (5 bytes), mtime 2^33 (9 bytes)
  const std::size_t ints = 3 + 5 + 9;
  // With data and a copy number the block takes 34 + 1 + 4096 + 17 = 4148 bytes. Leaving out the
  // copy number saves one byte; leaving out the data saves 4096, which gives 52 in the last case.
  EXPECT_EQ(codec::encode(sample_block(true, 0)).size(), 34 + 1 + 4096 + ints);
  EXPECT_EQ(codec::encode(sample_block(true, std::nullopt)).size(), 34 + 4096 + ints);
  EXPECT_EQ(codec::encode(sample_block(false, 3)).size(), 34 + 1 + ints);
}

TEST(WireEncoding, EveryRequestRoundTrips) {
  // Group and atime stay unset, so the round trip covers absent options next to present ones.
  // Permissions and owner hold the largest 16-bit and 32-bit values.
  req::UpdateInode upd;
  upd.inode_id = 9;
  upd.name = "n";
  upd.permissions = 65535;
  upd.owner = 4294967295u;
  upd.nlink = 2;
  upd.mtime = 1ull << 40;
  std::vector<WireRequest> all = {
      req::Hello{"r-main-0", "uuid", 77},
      req::Quit{},
      req::SpaceFree{},
      req::MkInode{sample_inode()},
      req::ReadInode{{1, 2, 1ull << 50}},
      req::ReadDir{1},
      req::Lookup{1, "file"},
      req::WriteBlock{{sample_block(true, 0), sample_block(false, std::nullopt)}, false},
      req::ReadBlock{42, 3, 65535, 255},
      req::PruneBlock{42, 3, Sum{1, 2, 3}},
      req::InodeFieldVersions{42, std::string("entries")},
      upd,
      req::PruneInodeVersions{42, std::string("perms"), std::nullopt},
      req::HealEntries{5, {6, 7}},
      req::PruneEntries{5, 12},
      req::Unlink{1, "x", true},
      req::DeleteInode{8},
      req::Rmdir{1, "d"},
      req::MoveInode{8, 1, "a", 5, "b"},
      req::HardLink{8, 5, "link"},
      req::Sync{},
  };
  // A request added to the variant without a sample here stops the test.
  ASSERT_EQ(all.size(), std::variant_size_v<WireRequest>);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The samples stand in the variant's order. That order is part of the format, since the index
    // is sent as the first byte: moving an alternative would change what existing bytes mean.
    ASSERT_EQ(all[i].index(), i);
    Bytes body = encode_request(all[i]);
    EXPECT_EQ(body[0], i);
    // By reference to its own type, as a block client sends a shared command.
    std::visit([&](const auto& v) { EXPECT_EQ(encode_request(WireRequestView(v)), body); }, all[i]);
    EXPECT_EQ(decode_request(body), all[i]) << debug_string(all[i]);
  }
}

TEST(WireEncoding, EveryReplyRoundTrips) {
  InodeFieldState st;
  st.versions = {{1, {0, 1}}, {2, {}}};
  st.latest_version = 2;
  st.stored_version_count = 2;
  std::vector<WireReply> all = {
      rep::ConnectionError{"c"},
      rep::RetryableError{"r"},
      rep::PermanentError{"p"},
      rep::HelloOk{"hi"},
      rep::SpaceFreeOk{1ull << 40, 1ull << 41},
      rep::MkInodeOk{},
      rep::ReadInodeOk{{sample_inode(), std::nullopt}},
      rep::ReadDirOk{{{2, "a", 0}, {3, "b", 7}}},
      rep::LookupOk{sample_inode()},
      rep::WriteBlockOk{true},
      rep::ReadBlockOk{{{sample_block(true, 0), sample_block(false, 1)}, {}}, true},
      rep::PruneBlockOk{},
      rep::InodeFieldVersionsOk{{{"entries", st}, {"perms", InodeFieldState{}}}},
      rep::UpdateInodeOk{},
      rep::PruneInodeVersionsOk{},
      rep::HealEntriesOk{7},
      rep::PruneEntriesOk{true, 2},
      rep::UnlinkOk{},
      rep::DeleteInodeOk{},
      rep::RmdirOk{},
      rep::MoveInodeOk{},
      rep::HardLinkOk{},
      rep::SyncOk{},
  };
  // There are 23 replies, indexes 0 to 22, so 23 is the first index the malformed cases can use as
  // unknown.
  ASSERT_EQ(all.size(), std::variant_size_v<WireReply>);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].index(), i);
    Bytes body = encode_reply(all[i]);
    EXPECT_EQ(decode_reply(body), all[i]) << debug_string(all[i]);
  }
}

// Each body starts with a valid reply index, except the empty one and index 23, so the error comes
// from the field after it. In {3, 5, 'a', 'b'} the text claims 5 bytes and 2 are there, hence 3
// more needed; in {4, 0xFD, 1, 2} the marker asks for 8 and 6 are missing. The bytes ED A0 80 have
// the shape of UTF-8 but spell the surrogate U+D800, which is not allowed.
TEST(WireEncoding, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    Bytes body;
    const char* message_part;
  };
  for (const Case& c : std::vector<Case>{
           {"zero length", {}, "1 more bytes needed"},
           {"reply index 23", {23}, "invalid variant index 23"},
           {"bad bool", {9, 2}, "invalid bool value 2"},
           {"bad option byte", {8, 2}, "invalid option tag 2"},
           {"u64 marker 254", {4, 0xFE}, "marker 254"},
           {"truncated text", {3, 5, 'a', 'b'}, "3 more bytes needed"},
           {"count beyond body", {7, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1}, "more bytes needed"},
           {"invalid utf-8", {3, 2, 0xC3, 0x28}, "invalid UTF-8"},
           {"surrogate", {3, 3, 0xED, 0xA0, 0x80}, "invalid UTF-8"},
           {"truncated u64", {4, 0xFD, 1, 2}, "6 more bytes needed"},
       }) {
    try {
      decode_reply(c.body);
      // Reached only when nothing was thrown; the message part below also makes sure the body
      // failed for the intended reason.
      ADD_FAILURE() << c.what << " decoded";
    } catch (const FsError& e) {
      EXPECT_NE(e.text().find(c.message_part), std::string::npos) << c.what << ": " << e.text();
    }
  }
  // Width limits of u16 (ReadBlock.block_count) and u32 (UpdateInode.owner).
  EXPECT_THROW(decode_request(Bytes{8, 1, 1, 0xFC, 0, 0, 0, 0, 255}), FsError);
  // The marker decides, not the value: the refused count above is 0 written in four bytes, and the
  // refused owner below is 1 written in eight. Two bytes fit a 16-bit field, so FB 05 00 gives 5.
  EXPECT_EQ(std::get<req::ReadBlock>(decode_request(Bytes{8, 1, 1, 0xFB, 5, 0, 255})).block_count,
            5);
  Bytes owner_wide = {11, 1, 0, 0, 1, 0xFD, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THROW(decode_request(owner_wide), FsError);
  // A wider form than needed is accepted.
  EXPECT_EQ(codec::decode<uint16_t>(Bytes{0xFB, 7, 0}), 7);
}

TEST(WireEncoding, RepeatedMapKeyReplacesAndExtraBytesAreIgnored) {
  // Index 12, then two map entries, both with key "a": no versions, no latest version, a stored
  // count of 1 and then 7, no mtime. The later entry wins, and the two 0xEE bytes after the map
  // are not looked at.
  Bytes body = {12, 2, 1, 'a', 0, 0, 1, 0, 1, 'a', 0, 0, 7, 0, 0xEE, 0xEE};
  auto r = std::get<rep::InodeFieldVersionsOk>(decode_reply(body));
  ASSERT_EQ(r.fields.size(), 1u);
  EXPECT_EQ(r.fields["a"].stored_version_count, 7u);
}

TEST(WireEncoding, HugeCountsReserveNoMoreThanTheBody) {
  // A count of 2^60 inodes in a 10-byte body fails on the missing bytes.
  Bytes body = {6, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_THROW(decode_reply(body), FsError);
}

// Runs `f` in a child process and returns how far its peak resident memory
// rose above what it had at the start, in bytes.
template <class F>
long peak_memory_rise(F f) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The peak is a high-water mark that does not fall again, so memory used by earlier tests in
  // this process could hide the rise. A child measures from its own start.
  pid_t pid = fork();
  if (pid == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    f();
    getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in KiB.
    long rise = (after.ru_maxrss - before.ru_maxrss) * 1024;
    (void)!write(fds[1], &rise, sizeof rise);
    // Leaves without running exit handlers or the rest of the test program a second time in the
    // child.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that exits before writing makes the
  // read below return 0 instead of blocking forever; `rise` then stays -1 and the read check
  // fails.
  close(fds[1]);
  long rise = -1;
  EXPECT_EQ(read(fds[0], &rise, sizeof rise), static_cast<ssize_t>(sizeof rise));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return rise;
}

TEST(WireEncoding, MemoryOfAFrameIsBoundedNotOnlyItsBytes) {
  // ReadInodeOk of N absent inodes: one byte each on the wire, over 200 bytes
  // each in memory. A 15 MiB frame used to take 3.9 GB.
  const uint64_t n = 15u << 20;
  Bytes body = {6, 0xFD};
  // Writes n as the eight little-endian bytes the 0xFD marker calls for. The n zero bytes appended
  // next are the absent inodes, one option tag each.
  for (int i = 0; i < 8; ++i) body.push_back(uint8_t(n >> (8 * i)));
  body.resize(body.size() + n, 0);
  // The body exists before the fork, so it is not counted in the rise. Inside the child a gtest
  // failure would be lost with the process, so a wrong outcome goes to stderr and becomes exit
  // status 1, which the parent checks.
  const long rise = peak_memory_rise([&] {
    try {
      decode_reply(body);
      std::fprintf(stderr, "decoded\n");
      _exit(1);
    } catch (const FsError& e) {
      if (e.text().find("15728640 list elements need more memory than a frame may use") ==
          std::string::npos) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
        _exit(1);
      }
    }
  });
  EXPECT_LT(rise, 64l << 20);

  // The budget counts across lists: many small ones add up.
  std::vector<std::vector<uint64_t>> lists_of_ids(64, std::vector<uint64_t>(1000, 1));
  Bytes enc = codec::encode(lists_of_ids);
  // The budget is 512,000 bytes for the ids plus 24 for each of the 64 inner lists, 513,536 in
  // all, and is just enough. The next call offers 24 bytes less and must fail, although no single
  // list comes near the limit.
  EXPECT_NO_THROW(codec::decode<std::vector<std::vector<uint64_t>>>(enc, 64 * 1000 * 8 + 64 * 24));
  EXPECT_THROW(codec::decode<std::vector<std::vector<uint64_t>>>(enc, 64 * 1000 * 8 + 63 * 24),
               FsError);

  // A legal large reply still decodes: 300 blocks with data, two copies.
  rep::ReadBlockOk big;
  big.copies.resize(2);
  for (auto& copy : big.copies) {
    for (uint64_t i = 0; i < 300; ++i) {
      BlockData b;
      b.block_id = i;
      b.data.emplace().fill(uint8_t(i));
      copy.push_back(std::move(b));
    }
  }
  // The blocks alone hold 2 x 300 x 4096 = 2,457,600 bytes, so the limit that stops the absent
  // inodes must still leave room for this.
  EXPECT_EQ(decode_reply(encode_reply(big)), WireReply(big));
}

TEST(WireEncoding, ReusedSendBufferHoldsExactlyTheLatestBody) {
  std::vector<uint8_t> buffer;
  req::WriteBlock big;
  big.blocks = {sample_block(true, 0), sample_block(true, 1)};
  const WireRequest small = req::Lookup{5, "x"};
  auto body = encode_request_into(big, buffer);
  EXPECT_EQ(Bytes(body.begin(), body.end()), encode_request(big));
  const uint8_t* storage = buffer.data();
  // The buffer still holds more than 8 KiB of blocks, and the new body is only {6, 5, 1, 'x'}. No
  // stale tail may show up in what is returned.
  body = encode_request_into(small, buffer);
  EXPECT_EQ(Bytes(body.begin(), body.end()), encode_request(small));
  EXPECT_EQ(buffer.data(), storage);  // no new allocation for a smaller body
  EXPECT_EQ(decode_request(body), small);
}

TEST(WireEncoding, RecycledBlockBuffersAreZeroedWhenAskedFor) {
  // Buffers come back from a per-thread cache: emplace() must still zero-fill,
  // only the decoder's overwrite skips it.
  for (int round = 0; round < 3; ++round) {
    std::vector<Boxed<BlockBytes>> boxes(8);
    for (auto& b : boxes) b.emplace_for_overwrite().fill(0xAB);
    // Freeing the dirty buffers before `fresh` asks for one lets it receive a buffer full of 0xAB,
    // which would show if emplace() did not clear it.
    boxes.clear();
    Boxed<BlockBytes> fresh;
    fresh.emplace();
    EXPECT_EQ(*fresh, BlockBytes{});
    Boxed<BlockBytes> copy = fresh;
    EXPECT_EQ(copy, fresh);
  }
  // A block freed on another thread is reusable there and here.
  Boxed<BlockBytes> moved;
  moved.emplace().fill(7);
  // The lambda owns the box and is mutable so that it can reset it; the buffer taken on this
  // thread is thus given back on the other.
  std::thread([b = std::move(moved)]() mutable { b.reset(); }).join();
}

TEST(WireDebugForm, RepliesPrintAsSpecified) {
  EXPECT_EQ(debug_string(WireReply(rep::SpaceFreeOk{10, 20})), "SpaceFreeOk(10, 20)");
  EXPECT_EQ(debug_string(WireReply(rep::HealEntriesOk{7})), "HealEntriesOk { version: 7 }");
  EXPECT_EQ(debug_string(WireReply(rep::PruneEntriesOk{true, 2})),
            "PruneEntriesOk { pruned: true, deleted_versions: 2 }");
  EXPECT_EQ(debug_string(WireReply(rep::SyncOk{})), "SyncOk");
  // Quotes and line breaks inside a text are escaped, so a printed reply stays on one line.
  EXPECT_EQ(debug_string(WireReply(rep::RetryableError{"a\"b\n"})),
            "RetryableError(\"a\\\"b\\n\")");
  EXPECT_EQ(debug_string(WireReply(rep::ReadDirOk{{{2, "a", 0}}})),
            "ReadDirOk([PartialInode { inode_id: 2, name: \"a\", inode_type: 0 }])");
  EXPECT_EQ(debug_string(WireReply(rep::LookupOk{})), "LookupOk(None)");
  InodeFieldState st;
  st.versions = {{1, {0, 255}}};
  st.latest_version = 1;
  EXPECT_EQ(debug_string(WireReply(rep::InodeFieldVersionsOk{{{"perms", st}}})),
            "InodeFieldVersionsOk({\"perms\": InodeFieldState { versions: [(1, [0, 255])], "
            "latest_version: Some(1), stored_version_count: 0, mtime: None }})");
}

// An answer nobody uses is logged: a read's answer of a MiB must not become a
// line of megabytes, nor any other answer one without bound.
TEST(WirePrintedForms, AnswersInLogLinesLeaveOutBlockDataAndStayShort) {
  rep::ReadBlockOk read;
  for (uint64_t b = 0; b < 256; ++b) {
    BlockData d = sample_block(true, 0);
    d.inode_id = 7;
    d.block_id = b;
    // Each pushed list holds a single block, so the 256 in the expected text counts blocks over
    // all lists. Their data comes to 256 x 4096 bytes, one MiB.
    read.copies.push_back({d});
  }
  struct Case {
    BlockReply reply;
    std::string starts;
    bool cut;
  };
  const std::vector<Case> cases{
      {BlockReply{read}, "ReadBlockOk(256 blocks [7/0, 7/1, 7/2, ", false},
      {BlockReply{rep::SpaceFreeOk{5, 9}}, debug_string(BlockReply{rep::SpaceFreeOk{5, 9}}), false},
      {BlockReply{rep::RetryableError{std::string(5000, 'x')}}, "RetryableError", true},
  };
  for (const auto& c : cases) {
    const std::string text = log_reply_text(c.reply);
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(text.rfind(c.starts, 0), 0u);
    EXPECT_LT(text.size(), LOG_REPLY_CHARS + 40);
    EXPECT_EQ(text.find("data: Some"), std::string::npos);
    // A cut text keeps exactly LOG_REPLY_CHARS characters before the marker; an uncut one has no
    // marker at all. The size check above leaves fewer than 40 characters for the marker and what
    // follows it.
    EXPECT_EQ(text.find(" ...["), c.cut ? LOG_REPLY_CHARS : std::string::npos);
  }
}

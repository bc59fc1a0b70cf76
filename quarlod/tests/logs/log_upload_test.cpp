// The upload's log walk, software info, chunk sizes, and chunked uploads against
// scripted hub replies.

#include "quarlod/logs/node_log_upload_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "../../../quarloshared/tests/capture.hpp"
#include "quarloshared/node_hub_client.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_hub.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarloshared::testing::StdoutCapture;
using quarloshared::testing::TempDir;
using testkit::TestHub;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // Binary mode writes the content byte for byte, and an existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
}

TEST(LogUpload, WalkNamesRegularFilesOnlyWithRelativeNames) {
  TempDir t;
  fs::path logs = t.path() / "logs";
  put(logs / "quarlod.log.1", "a");
  put(logs / "a/b/deep.log", "b");
  put(logs / "a/mid.log", "c");
  // On Linux a backslash is an ordinary character in a file name. The reported name turns it into
  // a slash, giving `c/d`, while `rel` keeps the real spelling.
  put(logs / "c\\d", "d");
  // The byte 0xff is not valid UTF-8, so the reported name carries the replacement character
  // U+FFFD (ef bf bd) in its place.
  put(logs / "bad\xff.log", "e");
  put(t.path() / "outside/secret", "s");
  fs::create_directory_symlink(t.path() / "outside", logs / "link-dir");
  fs::create_symlink(t.path() / "outside/secret", logs / "link-file");
  // A pipe is neither a folder nor a regular file, and opening one to read would block until a
  // writer came.
  ASSERT_EQ(::mkfifo((logs / "fifo").c_str(), 0600), 0);

  auto entries = collect_log_files(logs.string());
  std::set<std::string> names;
  for (auto& e : entries) {
    names.insert(e.name);
    // The path is built from `rel`, not from `name`: with the cleaned-up name the two odd files
    // above could not be opened.
    EXPECT_EQ(e.path, logs.string() + "/" + e.rel);
  }
  EXPECT_EQ(names, (std::set<std::string>{"quarlod.log.1", "a/b/deep.log", "a/mid.log", "c/d",
                                          "bad\xef\xbf\xbd.log"}));
  // The log directory's own files come first, and a directory's files before its subdirectories'.
  ASSERT_EQ(entries.size(), 5u);
  // The order among these three depends on how the system lists the folder, so the test asks only
  // that they come before the files in subfolders.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(entries[i].rel.find('/'), std::string::npos) << entries[i].rel;
  EXPECT_EQ(entries[3].rel, "a/mid.log");
  EXPECT_EQ(entries[4].rel, "a/b/deep.log");

  try {
    collect_log_files((t.path() / "missing").string());
    ADD_FAILURE();
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
  EXPECT_THROW(collect_log_files("/"), vavizeduzi::Error);
}

TEST(LogUpload, SoftwareInfoFromReleaseFiles) {
  struct Case {
    const char* os_release;   // nullptr: missing
    const char* lsb_release;  // nullptr: missing
    const char* want;
  };
  // The first `NAME` line wins over a later one, `PRETTY_NAME` does not count as `NAME`, and
  // quotes and carriage returns are stripped. Each value falls back to the lsb file by itself:
  // Alpine's name comes from one file and its version from the other. A value found in neither is
  // null, and `ID` is no substitute for a name.
  const Case cases[] = {
      {"PRETTY_NAME=\"x\"\r\nNAME=\"Debian GNU/Linux\"\r\nVERSION_ID=\"12\"\r\nNAME=other\n",
       nullptr, R"({"os":{"name":"Debian GNU/Linux","version":"12"}})"},
      {nullptr, "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n",
       R"({"os":{"name":"Ubuntu","version":"22.04"}})"},
      {"NAME=Alpine\n", "DISTRIB_RELEASE=\"3.19\"\n",
       R"({"os":{"name":"Alpine","version":"3.19"}})"},
      {"ID=x\n", nullptr, R"({"os":{"name":null,"version":null}})"},
      {nullptr, nullptr, R"({"os":{"name":null,"version":null}})"},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.os_release) put(t.path() / "etc/os-release", c.os_release);
    if (c.lsb_release) put(t.path() / "etc/lsb-release", c.lsb_release);
    EXPECT_EQ(node_software_info(t.path().string()).dump(), c.want);
  }
}

TEST(LogUpload, Base64IsStandardWithPadding) {
  // The last input needs its length spelled out because it contains a zero byte. Its result has
  // both `/` and `+`, which the URL-safe alphabet would replace.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (auto& [in, out] : cases) EXPECT_EQ(quarloshared::base64_encode(in), out);
}

TEST(LogUpload, ChunkNeverExceedsTheCeilingWhateverTheHubAllows) {
  TempDir t;
  fs::create_directories(t.path() / "logs");
  const uint64_t size = kChunkCeiling + 10;
  {
    // Seeking past the end and writing one byte makes a sparse file: its size is the ceiling plus
    // 10 and the gap reads as zeros. The inner block closes the stream, so the byte is on file
    // before the reads.
    std::ofstream f(t.path() / "logs/sparse.log");
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put('z');
  }
  // The allowance of 2^40 bytes stands for a hub that permits far too much. `size` still reports
  // the whole file, not the part read.
  auto c = read_log_chunk((t.path() / "logs").string(), "sparse.log", 0, uint64_t{1} << 40);
  EXPECT_EQ(c.size, size);
  EXPECT_EQ(c.bytes.size(), kChunkCeiling);
  auto tail =
      read_log_chunk((t.path() / "logs").string(), "sparse.log", kChunkCeiling, uint64_t{1} << 40);
  EXPECT_EQ(tail.bytes, std::string(9, '\0') + "z");
  // An offset equal to the size gives an empty chunk and no error, which is the state of a fully
  // uploaded file.
  EXPECT_TRUE(read_log_chunk((t.path() / "logs").string(), "sparse.log", size, 4).bytes.empty());
}

// Runs single uploads against a scripted hub. `known_` lives as long as the test, so each call to
// `upload` continues from the length the previous one recorded, as successive passes would.
class ChunkUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<quarloshared::ClusterCfg>();
    c->hub = hub_.http_url();
    c->log_dir = (tmp_.path() / "logs").string();
    c->cluster_uuid = "c-uuid";
    c->local_node.node_uuid = "n-uuid";
    cfg_ = c;
    fs::create_directories(c->log_dir);
  }
  fs::path log(const std::string& rel) const { return tmp_.path() / "logs" / rel; }
  LogFileEntry entry(const std::string& rel) const {
    return LogFileEntry{log(rel).string(), rel, rel};
  }
  // One upload of `rel`; the error text, or "" on success.
  std::string upload(const std::string& rel, uint64_t max_chunk) {
    auto e = entry(rel);
    try {
      // `block_on` waits for the coroutine to finish, so the local entry and the members handed to
      // it outlive its use of them.
      rt_.block_on(upload_next_chunk(cfg_, e, max_chunk, known_));
      return "";
    } catch (const std::exception& ex) {
      return ex.what();
    }
  }
  std::vector<json> chunks() const { return hub_.requests("h_upload_node_log_chunk"); }

  // Members are destroyed in reverse order, so the runtime goes before the hub it talks to, and
  // the folder goes last.
  TempDir tmp_;
  TestHub hub_;
  quarloshared::Runtime rt_{2};
  CfgRef cfg_;
  KnownLengths known_;
};

TEST_F(ChunkUpload, LargeFileTakesOneChunkPerPassAndRebuildsByteForByte) {
  hub_.script("h_upload_node_log_chunk", TestHub::reply_store_chunk());
  std::string content;
  // The product is cut to one byte, so the content includes zero and values above 127 and would
  // show damage from treating it as text.
  for (int i = 0; i < 25; ++i) content.push_back(static_cast<char>(i * 37));
  put(log("sub/data.log.1"), content);
  put(log("empty.log"), "");
  // With at most 10 bytes a pass, 25 bytes take three requests of 10, 10 and 5. The fourth pass
  // finds offset 25 equal to the size and sends nothing, and the empty file causes no request in
  // any pass.
  for (int pass = 0; pass < 4; ++pass) {
    EXPECT_EQ(upload("sub/data.log.1", 10), "");
    EXPECT_EQ(upload("empty.log", 10), "");
  }
  auto reqs = chunks();
  ASSERT_EQ(reqs.size(), 3u);
  const std::pair<uint64_t, std::string> want[] = {
      {0, content.substr(0, 10)}, {10, content.substr(10, 10)}, {20, content.substr(20)}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i]["body"]["offset"], want[i].first);
    EXPECT_EQ(reqs[i]["body"]["data"], quarloshared::base64_encode(want[i].second));
    EXPECT_EQ(reqs[i]["body"]["filename"], "sub/data.log.1");
    EXPECT_EQ(reqs[i]["body"]["log_type"], 0);
  }
  // Keys go out sorted.
  std::string raw = reqs[0]["raw_body"];
  EXPECT_EQ(raw.substr(0, raw.find("\"data\"")), R"({"_cluster":"c-uuid","_node":"n-uuid",)");
  EXPECT_LT(raw.find("\"filename\""), raw.find("\"log_type\""));
  EXPECT_LT(raw.find("\"log_type\""), raw.find("\"offset\""));
  EXPECT_EQ(testkit::slurp(hub_.uploads_dir() + "/sub/data.log.1"), content);
  EXPECT_EQ(known_["sub/data.log.1"], 25u);
  EXPECT_EQ(known_["empty.log"], 0u);
}

TEST_F(ChunkUpload, HubRepliesDecideTheNextOffset) {
  put(log("f"), "0123456789");
  // Replies are used up one per request. The first moves the offset from 0 to 4, the second is
  // refused and leaves it at 4, the third confirms 4, and the fourth sets it to 50. The fifth is
  // left for file `g`.
  hub_.script(
      "h_upload_node_log_chunk",
      json::array({TestHub::ok({{"new_known_length", 4}}), TestHub::ok({{"new_known_length", 2}}),
                   TestHub::ok({{"new_known_length", 4}}), TestHub::ok({{"new_known_length", 50}}),
                   TestHub::ok({{"other", 1}})}));
  EXPECT_EQ(upload("f", 100), "");
  EXPECT_EQ(upload("f", 100), "Hub returned decreasing known length for f: 4 -> 2");
  EXPECT_EQ(upload("f", 100), "");  // equal to the offset: accepted, nothing learnt
  EXPECT_EQ(known_["f"], 4u);
  EXPECT_EQ(upload("f", 100), "");  // beyond the file's end
  StdoutCapture cap;
  // The known length of 50 is past the 10 bytes on disk, so this call only warns. That is why five
  // uploads of `f` make four requests.
  EXPECT_EQ(upload("f", 100), "");
  std::string out = cap.finish();
  EXPECT_NE(out.find("WARNING: Local file f size (10) is less than known hub length (50)."),
            std::string::npos)
      << out;
  auto reqs = chunks();
  ASSERT_EQ(reqs.size(), 4u);
  const uint64_t offsets[] = {0, 4, 4, 4};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reqs[i]["body"]["offset"], offsets[i]);
  EXPECT_EQ(reqs[1]["body"]["data"], quarloshared::base64_encode("456789"));

  put(log("g"), "abc");
  // A reply without the length is an error and leaves the offset at 0, so the same bytes would be
  // sent again on a later pass.
  EXPECT_EQ(upload("g", 100), "HubClientLogUpload::send_chunk: /new_known_length not found");
  EXPECT_EQ(known_["g"], 0u);
}

TEST_F(ChunkUpload, FileSwappedForALinkIsNotRead) {
  hub_.script("h_upload_node_log_chunk", TestHub::reply_store_chunk());
  put(tmp_.path() / "secret", "do not send");
  put(log("a.log"), "x");
  // The entry is built while `a.log` is still a regular file, as a walk would have found it. The
  // swap happens between the walk and the read.
  auto e = entry("a.log");
  fs::remove(log("a.log"));
  fs::create_symlink(tmp_.path() / "secret", log("a.log"));
  EXPECT_EQ(upload("a.log", 100), "Too many levels of symbolic links (os error 40)");
  fs::remove(log("a.log"));
  fs::create_directory(tmp_.path() / "d");
  put(tmp_.path() / "d/b.log", "do not send");
  fs::create_directory_symlink(tmp_.path() / "d", log("sub"));
  // Here the link is a folder in the middle of the path, not the last part. The test asks only for
  // some error, not for a particular text.
  EXPECT_NE(upload("sub/b.log", 100), "");
  EXPECT_TRUE(chunks().empty());
}

}  // namespace
}  // namespace quarlod

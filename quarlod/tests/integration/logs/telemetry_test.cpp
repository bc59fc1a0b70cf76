// The real daemon's uploads to the test hub: its hardware and software info, its
// log tree in chunks, and the retries and refusals along the way.

#include <sched.h>
#include <unistd.h>

#include <random>
#include <set>

#include "daemon_fixture.hpp"
#include "quarlod/logs/node_log_upload_task.hpp"

namespace quarlod_test {
namespace {

using testkit::TestHub;

// The daemon's file of `prefix` (quarlod.log., metrics.log.) in `dir`.
fs::path run_file(const fs::path& dir, const std::string& prefix) {
  // With the error code, a missing directory gives an end iterator instead of an exception, so the
  // result is an empty path, which callers test with empty(). rfind(prefix, 0) == 0 means "starts
  // with". Directory order is unspecified: with two matching files, either may be returned.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
  }
  return {};
}

class TelemetryTest : public DaemonTest {
 protected:
  // The same cfg goes to provision() and into the hub's config reply, so the daemon is given one
  // configuration from both sides. Tests place their own files and hub scripts before calling
  // this, because start() comes last.
  void start_with_cfg(json cfg) {
    provision(cfg);
    hub_->script("h_get_current_node_config_files",
                 TestHub::ok({{"cfg", cfg}, {"units", json::array()}}));
    add_standin("vuvizezedaduvaved");
    start();
  }
  // Counts requests, not accepted chunks: a chunk sent again after an unhelpful reply appears once
  // per attempt, in the order the hub returns its requests.
  std::vector<json> chunks_of(const std::string& name) const {
    std::vector<json> out;
    for (auto& r : hub_->requests("h_upload_node_log_chunk")) {
      if (r["body"]["filename"] == name) out.push_back(r);
    }
    return out;
  }
};

TEST_F(TelemetryTest, UploadsSpecsAndRebuildsTheLogTreeInChunks) {
  json cfg = cluster_cfg_json();
  // Smaller than big.log.1, to force splitting: 10240 bytes go as 4096 + 4096 + 2048.
  cfg["cluster"]["log_max_upload_size"] = 4096;
  std::string big(10240, '\0');
  // Random bytes include zeros and invalid UTF-8, so the upload must carry arbitrary binary data;
  // the fixed seed makes each run use the same content.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  fs::create_directories(log_dir() / "sub/a");
  std::ofstream(log_dir() / "big.log.1", std::ios::binary) << big;
  std::ofstream(log_dir() / "sub/a/b.txt") << "nested\n";
  // The link's target lies outside the log tree; the checks below expect neither a request nor a
  // stored file for link.log.
  std::ofstream(tmp_ / "outside") << "secret";
  fs::create_symlink(tmp_ / "outside", log_dir() / "link.log");
  hub_->script("h_upload_node_specs", TestHub::ok());
  // One file gets scripted answers: a decreasing one, then one equal to the offset.
  std::ofstream(log_dir() / "f.log") << "0123456789";
  // For f.log (10 bytes): offset 0 is answered 4, so the next request starts at 4; the answer 2 is
  // below that and is refused, leaving 4; the answer 4 makes no progress, so 4 is asked again;
  // then the hub stores what it gets.
  hub_->script("h_upload_node_log_chunk",
               {{"by_filename",
                 {{"f.log", json::array({TestHub::ok({{"new_known_length", 4}}),
                                         TestHub::ok({{"new_known_length", 2}}),
                                         TestHub::ok({{"new_known_length", 4}}),
                                         TestHub::reply_store_chunk()})}}},
                {"default", TestHub::reply_store_chunk()}});
  start_with_cfg(cfg);

  ASSERT_TRUE(wait_until(
      [&] { return chunks_of("big.log.1").size() >= 3 && chunks_of("f.log").size() >= 3; }, 60s))
      << daemon_stdout();
  // The metrics file's full name is known only once the daemon has created it, so it is looked up
  // on each try.
  ASSERT_TRUE(wait_until(
      [&] {
        fs::path m = run_file(log_dir(), "metrics.log.");
        return !m.empty() && !chunks_of(m.filename().string()).empty();
      },
      20s));
  std::string log = log_text();

  // One specs body, before any chunk, its keys sorted on the wire.
  auto all = hub_->requests();
  std::vector<json> specs;
  size_t first_chunk = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["method"] == "h_upload_node_specs") specs.push_back(all[i]);
    if (all[i]["method"] == "h_upload_node_log_chunk" && first_chunk == all.size()) first_chunk = i;
  }
  ASSERT_EQ(specs.size(), 1u);
  std::string raw = specs[0]["raw_body"];
  // nlohmann's json keeps object keys sorted and dump() adds no whitespace, so a raw body that
  // survives the round trip was itself compact and sorted.
  EXPECT_EQ(json::parse(raw).dump(), raw);
  json body = specs[0]["body"];
  EXPECT_EQ(body["software"], quarlod::node_software_info("/"));
  EXPECT_FALSE(body["software"]["os"]["name"].is_null());
  EXPECT_TRUE(body["hardware"]["system"].is_object());
  EXPECT_TRUE(body["hardware"]["disks"]["devices"].is_array());
  EXPECT_TRUE(body["hardware"]["networks"]["interfaces"].is_array());
  EXPECT_EQ(body["_node"], kNodeUuid);
  EXPECT_EQ(body["hostname"].get<std::string>().empty(), false);
  EXPECT_EQ(grep(log, "Node hardware specs uploaded successfully").size(), 1u) << log;
  EXPECT_EQ(grep(log, "Node log upload task started.").size(), 1u);

  // The big file in three passes of at most 4096 bytes.
  auto big_chunks = chunks_of("big.log.1");
  ASSERT_EQ(big_chunks.size(), 3u);
  const uint64_t offsets[] = {0, 4096, 8192};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(big_chunks[i]["body"]["offset"], offsets[i]);
  EXPECT_EQ(slurp(hub_->uploads_dir() + "/big.log.1"), big);
  EXPECT_EQ(slurp(hub_->uploads_dir() + "/sub/a/b.txt"), "nested\n");
  EXPECT_FALSE(fs::exists(hub_->uploads_dir() + "/link.log"));
  EXPECT_TRUE(chunks_of("link.log").empty());
  std::string raw_chunk = big_chunks[0]["raw_body"];
  EXPECT_EQ(json::parse(raw_chunk).dump(), raw_chunk);

  // Files that keep growing: what the hub holds is a byte-for-byte prefix.
  for (auto* prefix : {"quarlod.log.", "metrics.log."}) {
    fs::path local = run_file(log_dir(), prefix);
    ASSERT_FALSE(local.empty()) << prefix;
    // The hub's copy is read before the local file. The local one only grows meanwhile, so the
    // prefix check holds; read the other way round, a chunk arriving in between could make the
    // hub's copy the longer one.
    std::string held = slurp(fs::path(hub_->uploads_dir()) / local.filename());
    ASSERT_FALSE(held.empty()) << prefix;
    EXPECT_EQ(slurp(local).substr(0, held.size()), held) << prefix;
  }

  // Metrics lines: compact, keys sorted, no networks, a float load.
  std::string metrics = slurp(run_file(log_dir(), "metrics.log."));
  auto lines = lines_of(metrics);
  ASSERT_GE(lines.size(), 2u);
  for (auto& l : lines) {
    json j = json::parse(l);
    EXPECT_EQ(j.dump(), l);
    EXPECT_FALSE(j.contains("networks"));
    EXPECT_EQ(j["node_uuid"], kNodeUuid);
    EXPECT_EQ(j["cluster_uuid"], kClusterUuid);
    // An idle load must still be written as 0.0: a bare 0 would parse as an integer and fail here.
    EXPECT_TRUE(j["cpu_load"].is_number_float());
    EXPECT_NE(l.find("\"cpu_load\":"), std::string::npos);
  }
  EXPECT_EQ(mode_of(run_file(log_dir(), "metrics.log.")), 0600u);
  EXPECT_EQ(grep(log, "Metrics task upload started.").size(), 1u);
  EXPECT_EQ(grep(log, "json_log-").size() >= 1, true);
  EXPECT_NE(log.find("Json log task started, flushing every 15 seconds"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return !grep(log_text(), "LogCleanupTask started").empty(); }));
  // Decreasing: logged, the same chunk again; equal: silent, the same chunk again.
  auto f = chunks_of("f.log");
  ASSERT_GE(f.size(), 3u);
  const uint64_t f_offsets[] = {0, 4, 4};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f[i]["body"]["offset"], f_offsets[i]);
  // The log is read afresh, since the earlier copy may predate the refusal. Exactly one error
  // means the equal answer was not logged as one.
  auto errors = grep(log_text(), "Error uploading");
  ASSERT_EQ(errors.size(), 1u) << log_text();
  EXPECT_NE(errors[0].find(
                "Error uploading f.log: Hub returned decreasing known length for f.log: 4 -> 2"),
            std::string::npos);
}

TEST_F(TelemetryTest, HostnameChangeRetriedAndMissingDirectoryAndTooLargeReplies) {
  // A UTS namespace of its own keeps the renames off the host. It has to exist before the daemon
  // starts, so that the daemon inherits it and sees the later rename; unsharing needs root.
  ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
  ASSERT_EQ(::sethostname("qh-one", 6), 0);
  // Used in order: the full specs at start, the first hostname update (which fails), and its
  // retry.
  hub_->script("h_upload_node_specs",
               json::array({TestHub::ok(), TestHub::reply_status(502), TestHub::ok()}));
  // The hub claims more than any file holds.
  hub_->script("h_upload_node_log_chunk", TestHub::ok({{"new_known_length", 1000000000}}));
  start_with_cfg(cluster_cfg_json());
  // The rename waits for this line so that the first specs body still carries qh-one, as checked
  // below.
  ASSERT_TRUE(
      wait_until([&] { return !grep(log_text(), "Node log upload task started.").empty(); }));
  ASSERT_EQ(::sethostname("qh-two", 6), 0);
  ASSERT_TRUE(wait_until(
      [&] { return !grep(log_text(), "Node hostname uploaded successfully").empty(); }, 30s))
      << log_text();
  std::string log = log_text();
  // Two lines for one rename: the failed attempt does not count the new name as uploaded, so the
  // next pass sees the change again.
  EXPECT_EQ(
      grep(log, "Hostname changed from 'qh-one' to 'qh-two', uploading updated hostname").size(),
      2u)
      << log;
  EXPECT_EQ(
      grep(log, "Failed to update node hostname due to Could not connect to hub: 502 Bad Gateway")
          .size(),
      1u)
      << log;
  auto specs = hub_->requests("h_upload_node_specs");
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0]["body"]["hostname"], "qh-one");
  // Whole bodies are compared: an update that also carried the hardware or software info would
  // fail.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(specs[i]["body"],
              (json{{"hostname", "qh-two"}, {"_node", kNodeUuid}, {"_cluster", kClusterUuid}}));
  }

  // After the first chunk of a file, every pass warns and sends nothing more.
  std::string name = run_file(log_dir(), "quarlod.log.").filename().string();
  // The first reply set the known length to 1000000000, beyond the local size. Waiting for two
  // warnings shows that a later pass ran and still sent no second chunk.
  ASSERT_TRUE(wait_until(
      [&] { return grep(log_text(), "WARNING: Local file " + name + " size").size() >= 2; }, 30s));
  EXPECT_EQ(chunks_of(name).size(), 1u);

  // The directory goes away: each pass says so and uploads nothing.
  fs::remove_all(log_dir());
  // Read from stdout because the log files went with the directory. A second occurrence proves the
  // loop outlived the first failure.
  ASSERT_TRUE(wait_until(
      [&] {
        return grep(daemon_stdout(),
                    "Log upload iteration failed: No such file or directory (os error 2)")
                   .size() >= 2;
      },
      30s))
      << daemon_stdout();
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace quarlod_test

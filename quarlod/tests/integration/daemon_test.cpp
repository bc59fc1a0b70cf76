// The real daemon's start: its configuration refreshed from the test hub or taken
// from disk, its task set and child restarts, and the starts that must fail.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "daemon_fixture.hpp"

namespace quarlod_test {
namespace {

// The number of the task that logged `line` ("http-7 [..." gives 7), or -1.
long task_number(const std::string& log, const std::string& scope) {
  for (auto& l : lines_of(log)) {
    if (l.rfind(scope + "-", 0) != 0) continue;
    size_t end = l.find(' ');
    return std::stol(l.substr(scope.size() + 1, end - scope.size() - 1));
  }
  return -1;
}

void expect_restarts(const std::vector<Start>& s, std::chrono::milliseconds gap,
                     const std::vector<std::string>& args) {
  ASSERT_GE(s.size(), 3u);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].args, args) << "start " << i;
    if (i == 0) continue;
    EXPECT_NE(s[i].pid, s[i - 1].pid);
    // The stand-in takes a while to record its start, so allow a little slack.
    EXPECT_GE(s[i].at - s[i - 1].at, gap * 9 / 10) << "start " << i;
  }
}

TEST_F(DaemonTest, StartsFromTheRefreshedConfigurationWithItsWholeTaskSet) {
  // On disk: no block server, no shared storage, and a hub URL without "/".
  write_cluster_cfg(cluster_cfg_json());
  std::string url = hub_->https_url();
  write_hub_file(url.substr(0, url.size() - 1));
  json fresh = cluster_cfg_json(/*blockserver=*/true, /*quarlofs=*/true);
  fresh["cluster"]["cluster_notes"] = {{"site_id", "fresh-from-hub"}};
  hub_->script("h_get_current_node_config_files",
               testkit::TestHub::ok({{"cfg", fresh}, {"units", json::array()}}));
  add_standin("vuvizezedaduvaved");
  add_standin("quarlofuse");
  start();

  // The clean-up task logs after its first short wait.
  ASSERT_TRUE(wait_until([&] {
    std::string l = log_text();
    return task_number(l, "json_log") > 0 && task_number(l, "log_cleanup") > 0;
  })) << daemon_stdout()
      << daemon_stderr();
  ASSERT_TRUE(wait_until(
      [&] { return starts("quarlofuse").size() >= 3 && starts("vuvizezedaduvaved").size() >= 3; }));
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(wait_until([&] { return !grep(log_text(), "Reloading...").empty(); }));
  ASSERT_TRUE(running());
  std::string log = log_text();
  std::string out = daemon_stdout();

  // The request: node and cluster identity from disk, the node's addresses.
  auto reqs = hub_->requests("h_get_current_node_config_files");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/h_get_current_node_config_files");
  EXPECT_EQ(reqs[0]["scheme"], "https");
  json body = reqs[0]["body"];
  EXPECT_EQ(body["_node"], kNodeUuid);
  EXPECT_EQ(body["_cluster"], kClusterUuid);
  EXPECT_TRUE(body["ips"].is_array());
  EXPECT_EQ(body.size(), 3u);

  // Both files replaced whole and private; the new hub file holds the URL with "/".
  EXPECT_EQ(quarloshared::parse_cluster_cfg(slurp(cluster_cfg_path())),
            quarloshared::parse_cluster_cfg(quarloshared::cluster_cfg_text_from_json(fresh)));
  EXPECT_EQ(mode_of(cluster_cfg_path()), 0600u);
  std::vector<std::string> hub_files;
  for (auto& e : fs::directory_iterator(hub_dir()))
    hub_files.push_back(e.path().filename().string());
  std::sort(hub_files.begin(), hub_files.end());
  ASSERT_EQ(hub_files.size(), 2u);
  EXPECT_EQ(hub_files[0], "1000.cfg");
  fs::path new_hub = fs::path(hub_dir()) / hub_files[1];
  EXPECT_EQ(slurp(new_hub).find(url) != std::string::npos, true) << slurp(new_hub);
  EXPECT_EQ(mode_of(new_hub), 0600u);
  for (auto& e : fs::directory_iterator(state_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);

  // Messages before the log file exists reach standard output only.
  EXPECT_EQ(grep(out, "main [quarlod/src/config_refresh:").size(), 1u) << out;
  EXPECT_EQ(grep(out, "Cluster config refreshed from hub.").size(), 1u);
  EXPECT_TRUE(grep(log, "Cluster config refreshed").empty());
  auto running_line = grep(log, "Running on node: 0/");
  ASSERT_EQ(running_line.size(), 1u) << log;
  EXPECT_EQ(running_line[0].rfind("main [quarlod/src/main:", 0), 0u);
  EXPECT_NE(running_line[0].find(std::string("0/") + kNodeUuid + " | Node placement mask: 0/[]"),
            std::string::npos);
  EXPECT_EQ(grep(log, "fresh-from-hub").size(), 0u);  // notes are not in the one-line form
  EXPECT_EQ(grep(log, "ClusterIPTask skipped: cluster_ip is not configured.").size(), 1u);
  EXPECT_TRUE(grep(log, "BlockserverTask skipped").empty());

  // Every task in its own scope, spawned in order (the hub task of a
  // follower, the process monitor of an empty workload table, the reboot task
  // without a request and the mesh before its first map log nothing).
  long prev = 0;
  for (auto scope : {"blockserver", "fs_mount", "http", "cluster", "sighup", "node_log_metrics",
                     "node_log_upload", "log_cleanup", "json_log"}) {
    long n = task_number(log, scope);
    EXPECT_GT(n, prev) << scope << "\n" << log;
    prev = std::max(prev, n);
  }
  auto reload = grep(log, "Reloading...");
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_EQ(reload[0].rfind("sighup-", 0), 0u);
  EXPECT_NE(reload[0].find(" [quarlod/src/sighup_task:"), std::string::npos);

  // The block server: at once, then 2 s after every end, with its exact command line.
  std::vector<std::string> bs_args{"--engine",    "rocksdb",
                                   "--path",      (tmp_ / "bs-data").string(),
                                   "--listen",    "127.0.0.1:14990",
                                   "--uuid",      kNodeUuid,
                                   "--meta-path", (tmp_ / "bs-meta").string()};
  expect_restarts(starts("vuvizezedaduvaved"), std::chrono::milliseconds(int(2000 * kTimeScale)),
                  bs_args);
  EXPECT_EQ(mode_of(tmp_ / "bs-data"), 0700u);
  auto bs_exit = grep(log, "vuvizezedaduvaved '[\"--engine\", \"rocksdb\"");
  ASSERT_FALSE(bs_exit.empty());
  EXPECT_NE(bs_exit[0].find("' exited; restarting in 2s... : exit status: 3"), std::string::npos)
      << bs_exit[0];
  EXPECT_EQ(bs_exit[0].rfind("blockserver-", 0), 0u);

  // quarlofuse: -b per storage node in index order, then the mount point; 1 s after every end.
  std::vector<std::string> fuse_args{"-b", std::string(kNodeUuid) + "@127.0.0.1:14990"};
  for (int i = 1; i < 4; ++i) {
    fuse_args.push_back("-b");
    fuse_args.push_back(storage_uuid(i) + "@10.8.0." + std::to_string(i + 1) + ":14990");
  }
  fuse_args.push_back(cluster_storage());
  expect_restarts(starts("quarlofuse"), std::chrono::milliseconds(int(1000 * kTimeScale)),
                  fuse_args);
  EXPECT_FALSE(grep(log, "quarlofuse exited; restarting...").empty());
  EXPECT_EQ(mode_of(cluster_storage()), 0700u);
}

TEST_F(DaemonTest, UnreachableHubIsTriedTenTimesThenTheFilesOnDiskAreUsed) {
  json cfg = cluster_cfg_json(false, true);  // quarlofs, but no quarlofuse on the search path
  provision(cfg);
  std::string before = slurp(cluster_cfg_path());
  hub_->script("h_get_current_node_config_files", testkit::TestHub::reply_status(502));
  start();
  // A SIGHUP while the daemon is still refreshing does not end it.
  ASSERT_TRUE(wait_until([&] { return !hub_->requests().empty(); }));
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(wait_until([&] { return !grep(log_text(), "Failed to start quarlofuse").empty(); }))
      << daemon_stdout() << daemon_stderr();
  auto elapsed = std::chrono::steady_clock::now() - started_;

  EXPECT_EQ(hub_->requests().size(), 10u);
  std::string out = daemon_stdout();
  auto failures = grep(out, "Cluster config refresh failed, retrying in 6s, retries remaining ");
  ASSERT_EQ(failures.size(), 10u) << out;
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(failures[i].find("remaining " + std::to_string(9 - i) +
                               ", due to: Could not connect to hub: 502 Bad Gateway"),
              std::string::npos)
        << failures[i];
  }
  EXPECT_EQ(
      grep(out,
           "Reached 10 retries when trying to fetch cluster.cfg. Continuing with previous version")
          .size(),
      1u);
  // Ten waits of 6 s, scaled.
  EXPECT_GE(elapsed, std::chrono::milliseconds(int(10 * 6000 * kTimeScale)));
  EXPECT_EQ(slurp(cluster_cfg_path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(hub_dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(grep(log_text(), "Failed to start quarlofuse: No such file or directory (os error 2)")
                    .size() >= 1,
            true);
  EXPECT_TRUE(running());
}

TEST_F(DaemonTest, RepliesThatAreNotAClusterConfigurationKeepTheLastGoodFile) {
  provision(cluster_cfg_json());
  std::string before = slurp(cluster_cfg_path());
  json bad_uuid = cluster_cfg_json();
  bad_uuid["cluster"]["uuid"] = "not-a-uuid";
  json good = cluster_cfg_json();
  good["cluster"]["log_max_upload_size"] = 77;
  hub_->script("h_get_current_node_config_files",
               json::array({testkit::TestHub::ok(), testkit::TestHub::ok({{"cfg", bad_uuid}}),
                            testkit::TestHub::ok({{"cfg", "[cluster]"}}),
                            testkit::TestHub::reply_raw("not json"),
                            testkit::TestHub::ok({{"cfg", good}})}));
  start();
  ASSERT_TRUE(wait_until([&] { return task_number(log_text(), "http") > 0; }))
      << daemon_stdout() << daemon_stderr();
  EXPECT_EQ(hub_->requests().size(), 5u);
  std::string out = daemon_stdout();
  EXPECT_EQ(grep(out, "Cluster config refresh failed").size(), 4u) << out;
  EXPECT_EQ(grep(out, "cluster/uuid must be a valid uuid v4: not-a-uuid").size(), 1u) << out;
  EXPECT_EQ(grep(out, "Cluster config refreshed from hub.").size(), 1u);
  EXPECT_EQ(quarloshared::parse_cluster_cfg(slurp(cluster_cfg_path())).cluster.log_max_upload_size,
            77u);
  EXPECT_NE(slurp(cluster_cfg_path()), before);
  // Only the good reply wrote a hub file.
  EXPECT_EQ(std::distance(fs::directory_iterator(hub_dir()), fs::directory_iterator()), 2);
  EXPECT_NE(log_text().find("log_max_upload_size=77"), std::string::npos);
}

TEST_F(DaemonTest, NodeWithoutClusterConfigCannotRefreshAndEndsWithStatusOne) {
  write_hub_file(hub_->https_url());
  hub_->script("h_get_current_node_config_files",
               testkit::TestHub::ok({{"cfg", cluster_cfg_json()}}));
  start();
  EXPECT_EQ(wait_exit(), 1) << daemon_stdout() << daemon_stderr();
  EXPECT_TRUE(hub_->requests().empty());
  std::string out = daemon_stdout();
  std::string read_error = "Failed to read cluster config " + cluster_cfg_path() +
                           ": No such file or directory (os error 2)";
  EXPECT_EQ(grep(out, "retries remaining 0, due to: " + read_error).size(), 1u) << out;
  auto load = grep(out, "Could not load cluster config: " + read_error);
  ASSERT_EQ(load.size(), 1u) << out;
  EXPECT_EQ(load[0].rfind("main [quarlod/src/main:", 0), 0u);
  EXPECT_FALSE(fs::exists(cluster_cfg_path()));
}

TEST_F(DaemonTest, BackendPortInUseEndsWithStatusOneBeforeAnyTask) {
  provision(cluster_cfg_json(/*blockserver=*/true));
  hub_->script("h_get_current_node_config_files", testkit::TestHub::reply_status(500));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(12000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  add_standin("vuvizezedaduvaved", /*stay=*/true);
  start();
  // Ten refused config fetches over TLS come first: slow under sanitizers on a busy machine.
  EXPECT_EQ(wait_exit(60s), 1) << daemon_stdout() << daemon_stderr();
  ::close(fd);
  std::string log = log_text();
  auto line = grep(log, "Backend Port 12000 already in use");
  ASSERT_EQ(line.size(), 1u) << log;
  EXPECT_EQ(line[0].rfind("main [quarlod/src/main:", 0), 0u);
  EXPECT_EQ(grep(log, "Running on node: 0/").size(), 1u);
  EXPECT_TRUE(starts("vuvizezedaduvaved").empty());
  EXPECT_EQ(task_number(log, "blockserver"), -1);
}

}  // namespace
}  // namespace quarlod_test

// Loading an instance's configuration from real files: paths, the hub file in
// force, node.cfg, the loader's checks in order, defaults and development mode.

#include "quarloshared/cluster_cfg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarlofs/block_server_addr.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/hub_cfg.hpp"
#include "quarloshared/node_cfg.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

namespace fs = std::filesystem;

// The four constants are version 4 UUIDs (the third group starts with 4) in lower case. Tests that
// want the version refused use a third group of 1000 instead. The node UUIDs differ in their last
// digit only.
const char* const kCluster = "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
const char* const kN0 = "a1b2c3d4-0000-4000-8000-000000000000";
const char* const kN1 = "a1b2c3d4-0000-4000-8000-000000000001";
const char* const kN2 = "a1b2c3d4-0000-4000-8000-000000000002";

// Gives the error text, or "<loaded>" when f returns, so an unexpected success appears as a
// readable mismatch. Other exception types are not caught.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<loaded>";
}

// Sets or clears an environment variable for one scope and puts the former state back at its end,
// also when a failed ASSERT leaves the test early. Nested or successive uses unwind in reverse
// order. The environment belongs to the whole process, so tests using it must not run on parallel
// threads.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is to be absent, which differs from setting it to an empty
    // string.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // nullopt records that the variable did not exist, so the destructor removes it instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

std::string node_table(int n, const char* uuid, const std::string& extra = "") {
  return fmt::format(
      "[node{}]\nnode_uuid = \"{}\"\nfrontend_ips = [\"10.0.0.{}\"]\nbackend_ips = "
      "[\"10.1.0.{}\"]\n{}\n",
      n, uuid, n + 1, n + 1, extra);
}

// Like node_table but with the addresses given, for the cases where nodes collide on one or use an
// unspecified one.
std::string custom_node(int n, const char* uuid, const std::string& frontend,
                        const std::string& backend) {
  return fmt::format(
      "[node{}]\nnode_uuid = \"{}\"\nfrontend_ips = [\"{}\"]\nbackend_ips = [\"{}\"]\n", n, uuid,
      frontend, backend);
}

// A node's own instance directories under /etc, /var/lib and /var/log, removed afterwards.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a running number make a name such as cfgtest4711n0, so neither tests in
    // one process nor test processes running side by side share directories.
    static std::atomic<int> counter{0};
    instance_ = fmt::format("cfgtest{}n{}", getpid(), counter++);
    fs::create_directories(hub_cfg_dir(instance_));
    fs::create_directories("/etc/" + instance_);
  }
  // cluster_storage_dir lies below state_dir, so it goes too. remove_all does not treat a missing
  // directory as an error, which matters for tests that removed one themselves.
  void TearDown() override {
    for (auto dir : {"/etc/" + instance_, state_dir(instance_), default_log_dir(instance_)})
      fs::remove_all(dir);
  }
  static void write(const std::string& path, const std::string& text) {
    // The parent is created here because some tests write into directories they have just removed
    // or that did not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream truncates an existing file and is closed at the end of the statement,
    // so the text is on file before the loader opens it.
    std::ofstream(path) << text;
  }
  void write_hub(const std::string& name, const std::string& url) {
    // Goes through hub_cfg_text, so the URL is quoted for TOML. Tests that need malformed hub
    // files call write() with raw text instead.
    write(hub_cfg_dir(instance_) + "/" + name, hub_cfg_text(url));
  }
  void write_node_cfg(const std::string& uuid) {
    write(node_cfg_path(instance_), "[node]\nuuid = \"" + uuid + "\"\n");
  }
  void write_cluster(const std::string& text) { write(cluster_cfg_path(instance_), text); }
  // A valid three-node configuration; `cluster_extra` lands in [cluster].
  void write_valid(const std::string& cluster_extra = "", int index = 0,
                   const std::string& tail = "") {
    // `tail` follows the last node table, so it must open a table of its own, such as
    // [blockserver]; a bare key there would join [node2].
    write_cluster(fmt::format("[local_node]\nindex = {}\n[cluster]\nuuid = \"{}\"\n{}\n{}{}{}{}",
                              index, kCluster, cluster_extra, node_table(0, kN0),
                              node_table(1, kN1), node_table(2, kN2), tail));
  }
  ClusterCfg load(std::optional<uint8_t> override_index = std::nullopt) {
    return read_cluster_config(instance_, override_index);
  }

  std::string instance_;
};

// node.cfg lives under /etc while the rest of the state is under /var/lib. Removing state_dir
// therefore leaves node.cfg in place, which the tests below have to take into account.
TEST(InstancePaths, DeriveFromTheInstanceName) {
  EXPECT_EQ(node_cfg_path("quarlod"), "/etc/quarlod/node.cfg");
  EXPECT_EQ(hub_cfg_dir("quarlod"), "/var/lib/quarlod/hub");
  EXPECT_EQ(cluster_cfg_path("quarlod"), "/var/lib/quarlod/cluster.cfg");
  EXPECT_EQ(start_update_path("quarlod"), "/var/lib/quarlod/start-update");
  EXPECT_EQ(cluster_storage_dir("quarlod"), "/var/lib/quarlod/cluster-storage");
  EXPECT_EQ(default_log_dir("quarlod"), "/var/log/quarlod");
}

TEST(HubCfgNames, OnlyDecimalStampsWithTheCfgExtensionCount) {
  // `{}` is nullopt: the name does not count as a hub file. A leading plus sign and leading zeros
  // are accepted, the extension is case sensitive, and 18446744073709551616 is refused as one more
  // than a u64 can hold.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"123.cfg", 123},    {"+123.cfg", 123},
      {"000123.cfg", 123}, {"18446744073709551615.cfg", UINT64_MAX},
      {"abc.cfg", {}},     {"123.txt", {}},
      {"123.CFG", {}},     {"-5.cfg", {}},
      {"+.cfg", {}},       {"1.5.cfg", {}},
      {".cfg", {}},        {"18446744073709551616.cfg", {}},
      {"12 3.cfg", {}},    {"\xff.cfg", {}},
      {"123", {}},
  };
  for (auto& [name, stamp] : cases) EXPECT_EQ(hub_cfg_stamp(name), stamp) << name;
}

// The stamp in the file name is compared with the time in seconds. At 150 the file 200.cfg is
// still in the future, so 100.cfg applies; at 200 it takes over, because an equal stamp counts.
TEST_F(InstanceTest, HubCfgInForceIsTheNewestNotInTheFuture) {
  write_hub("100.cfg", "https://a/");
  write_hub("200.cfg", "https://b");
  write_hub("abc.cfg", "https://ignored/");
  EXPECT_EQ(load_hub_cfg_at(instance_, 150), "https://a/");
  EXPECT_EQ(load_hub_cfg_at(instance_, 200), "https://b");
  // The process clock decides in load_hub_cfg.
  vavizeduzi::ManualClock clock{vavizeduzi::Clock::WallTime(std::chrono::seconds(199))};
  vavizeduzi::ScopedClock scoped(clock);
  // 199 is one second before 200.cfg would come into force.
  EXPECT_EQ(load_hub_cfg(instance_), "https://a/");
  // Both stamped files lie after 99, and abc.cfg has no stamp, so nothing is left to choose.
  EXPECT_EQ(error_of([&] { load_hub_cfg_at(instance_, 99); }),
            "No valid hub config files found in " + hub_cfg_dir(instance_));
}

// A valid 100.cfg is present while the newer files are spoiled one after another. The choice is
// made by stamp before the content is looked at, so the error must name the newer file.
TEST_F(InstanceTest, HubCfgFailuresNameTheChosenFileAndNeverFallBack) {
  std::string dir = hub_cfg_dir(instance_);
  write_hub("100.cfg", "https://a/");
  write_hub("200.cfg", "");
  EXPECT_EQ(error_of([&] { load_hub_cfg_at(instance_, 300); }),
            "Hub URL cannot be empty in config file \"" + dir + "/200.cfg\"");
  write(dir + "/200.cfg", "[hub]\nurl = 5\n");
  EXPECT_EQ(error_of([&] { load_hub_cfg_at(instance_, 300); }),
            "Failed to parse hub config file \"" + dir +
                "/200.cfg\": TOML parse error at line 2, column 7\n  |\n2 | url = 5\n  |       ^\n"
                "invalid type: integer `5`, expected a string");
  // A lone 0xff byte cannot occur in UTF-8, so this fails as a read error, before the text gets to
  // the TOML parser.
  write(dir + "/200.cfg", "[hub]\nurl = \"\xff\"\n");
  EXPECT_EQ(
      error_of([&] { load_hub_cfg_at(instance_, 300); }),
      "Failed to read hub config file \"" + dir + "/200.cfg\": stream did not contain valid UTF-8");
  // A directory with a fitting name is chosen like a file, since 300 is the newest stamp not after
  // 300, and the attempt to read it then reports the system error.
  fs::create_directory(dir + "/300.cfg");
  EXPECT_EQ(error_of([&] { load_hub_cfg_at(instance_, 300); }),
            "Failed to read hub config file \"" + dir + "/300.cfg\": Is a directory (os error 21)");
  fs::remove_all(dir);
  EXPECT_EQ(
      error_of([&] { load_hub_cfg_at(instance_, 300); }),
      "Failed to read hub config directory " + dir + ": No such file or directory (os error 2)");
}

TEST_F(InstanceTest, NodeCfgAcceptsEveryUuidFormOfVersionFour) {
  // Lower case, upper case, braces, the urn prefix and no hyphens at all are read as the same
  // UUID, and uuid_text gives the lower-case hyphenated form for each.
  for (std::string text : {std::string(kN1), std::string("A1B2C3D4-0000-4000-8000-000000000001"),
                           "{" + std::string(kN1) + "}", "urn:uuid:" + std::string(kN1),
                           std::string("a1b2c3d4000040008000000000000001")}) {
    write_node_cfg(text);
    EXPECT_EQ(uuid_text(load_node_cfg(instance_)), kN1) << text;
  }
  write_node_cfg("a1b2c3d4-0000-4000-c000-000000000001");  // unusual variant bits
  EXPECT_NO_THROW(load_node_cfg(instance_));
  // One UUID of version 1, one text that is no UUID, and one whose last digit is not hexadecimal.
  // The same message is expected for the three, with the text quoted as written.
  for (const char* bad :
       {"A1B2C3D4-0000-1000-8000-000000000001", "nope", "a1b2c3d4-0000-4000-8000-00000000000g"}) {
    write_node_cfg(bad);
    EXPECT_EQ(error_of([&] { load_node_cfg(instance_); }),
              std::string("node/uuid must be a valid uuid v4: ") + bad);
  }
  write(node_cfg_path(instance_), "[node]\n");
  EXPECT_THAT(error_of([&] { load_node_cfg(instance_); }),
              ::testing::EndsWith("missing field `uuid`"));
  fs::remove(node_cfg_path(instance_));
  EXPECT_EQ(error_of([&] { load_node_cfg(instance_); }), "No such file or directory (os error 2)");
}

// Each row spoils one thing, or two where the order matters: the first UUID row also has an http
// hub URL, and the expected message shows that the cluster UUID is checked first.
TEST_F(InstanceTest, LoaderReportsTheFirstFailingCheck) {
  auto nodes3 = node_table(0, kN0) + node_table(1, kN1) + node_table(2, kN2);
  // `extra` lands in [cluster]; the text ends with a newline so that node tables can follow
  // directly.
  auto head = [](const std::string& uuid, const std::string& extra = "", int index = 0) {
    return fmt::format("[local_node]\nindex = {}\n[cluster]\nuuid = \"{}\"\n{}\n", index, uuid,
                       extra);
  };
  struct Case {
    std::string cluster_cfg;  // empty: no file
    std::string hub_url;
    std::string message;
    // The default lets rows leave this out; only the override row sets it.
    std::optional<uint8_t> override_index = std::nullopt;
  };
  const std::string ok_hub = "https://hub.example:8443/api";
  std::string many_backends = "[";
  for (int i = 0; i < 256; ++i)
    many_backends += fmt::format("{}\"10.2.{}.{}\"", i ? ", " : "", i / 200, i % 200);
  many_backends += "]";
  const Case cases[] = {
      {"", ok_hub,
       "Failed to read cluster config /var/lib/{i}/cluster.cfg: No such file or directory (os "
       "error 2)"},
      {"[cluster]\nuuid = 5\n", ok_hub,
       "TOML parse error at line 2, column 8\n  |\n2 | uuid = 5\n  |        ^\n"
       "invalid type: integer `5`, expected a string"},
      {head("a1b2c3d4-0000-1000-8000-000000000000") + nodes3, "http://h",
       "cluster/uuid must be a valid uuid v4: a1b2c3d4-0000-1000-8000-000000000000"},
      {head(kCluster) + nodes3, "",
       "Hub URL cannot be empty in config file \"/var/lib/{i}/hub/100.cfg\""},
      {head(kCluster) + nodes3, "http://hub.example/",
       "hub/url must be a valid https url: http://hub.example/"},
      {head(kCluster) + nodes3, "HTTPS://hub.example/",
       "hub/url must be a valid https url: HTTPS://hub.example/"},
      {head(kCluster) + nodes3, "https://", "hub/url must be a valid https url: https://"},
      {head(kCluster) + nodes3, "http://op:pw@hub.example/",
       "hub/url must be a valid https url: http://<redacted>@hub.example/"},
      {head(kCluster) + nodes3, "https://hub example/",
       "hub/url must be a valid https url: https://hub example/"},
      {head(kCluster) + nodes3, "https://hub.example:99999/",
       "hub/url must be a valid https url: https://hub.example:99999/"},
      {head(kCluster, "cluster_ip = \"10.0.0.1:80\"") + nodes3, ok_hub,
       "cluster/cluster_ip must be a valid IP address: 10.0.0.1:80"},
      {head(kCluster, "cluster_ip = \"fe80::1%eth0\"") + nodes3, ok_hub,
       "cluster/cluster_ip must be a valid IP address: fe80::1%eth0"},
      {head(kCluster, "log_max_upload_size = 0") + nodes3, ok_hub,
       "cluster/log_max_upload_size must be > 0"},
      {head(kCluster) + "[node8]\nx = 1\n", ok_hub, "Cluster section does not list any nodes."},
      {head(kCluster) + node_table(0, kN0) + node_table(2, kN2), ok_hub,
       "cluster/node1 is missing."},
      {head(kCluster) + node_table(1, kN1), ok_hub, "cluster/node0 is missing."},
      {head(kCluster, "", 3) + nodes3, ok_hub, "node/index must be 0 - 3: 3"},
      {head(kCluster) + node_table(0, kN0) +
           fmt::format("[node1]\nuuid = \"{}\"\nfrontend = [\"10.0.0.2\"]\nbackend = "
                       "[]\nplacement_tag_mask = 5\n",
                       kN1),
       ok_hub,
       fmt::format("[node1] must have at least node_uuid, one frontend and one backend address: "
                   "INodeFile {{ "
                   "node_uuid: \"{}\", frontend_ips: [\"10.0.0.2\"], backend_ips: [], "
                   "is_storage_server: false, "
                   "placement_tag_mask: Some(5), placement_tag_names: None, node_state: 0 }}",
                   kN1)},
      {head(kCluster) + node_table(0, "a1b2c3d4-0000-1000-8000-000000000000"), ok_hub,
       "[node0] uuid must have a valid uuid v4: a1b2c3d4-0000-1000-8000-000000000000"},
      {head(kCluster) +
           fmt::format(
               "[node0]\nuuid = \"{}\"\nfrontend = [\"10.0.0.1:80\"]\nbackend = [\"1.1.1.1\"]\n",
               kN0),
       ok_hub, "[node0] can't parse ip address 10.0.0.1:80"},
      {head(kCluster) +
           fmt::format("[node0]\nuuid = \"{}\"\nfrontend = [\"::1\"]\nbackend = [\"[::1]\"]\n",
                       kN0),
       ok_hub, "[node0] can't parse ip address [::1]"},
      {head(kCluster) + fmt::format("[node0]\nuuid = \"{}\"\nfrontend = [\"::1\"]\nbackend = {}\n",
                                    kN0, many_backends),
       ok_hub, "[node0] has 256 backend addresses; at most 255 are supported"},
      // Nodes are told apart by their addresses.
      {head(kCluster) + node_table(0, kN0) + custom_node(1, kN1, "0.0.0.0", "10.1.0.2"), ok_hub,
       "[node1] address 0.0.0.0 is unspecified: each node needs addresses of its own"},
      {head(kCluster) + node_table(0, kN0) + custom_node(1, kN1, "10.0.0.2", "::"), ok_hub,
       "[node1] address :: is unspecified: each node needs addresses of its own"},
      {head(kCluster) + node_table(0, kN0) + custom_node(1, kN1, "10.0.0.2", "10.0.0.1"), ok_hub,
       "[node0] and [node1] share the address 10.0.0.1: each node needs addresses of its own"},
      {head(kCluster) + node_table(0, kN0) + node_table(1, kN1) +
           custom_node(2, kN2, "::ffff:10.1.0.2", "10.1.0.3"),
       ok_hub,
       "[node1] and [node2] share the address 10.1.0.2: each node needs addresses of its own"},
      {head(kCluster, "", 1) + nodes3, ok_hub,
       fmt::format("Node UUID mismatch: /etc/{{i}}/node.cfg has {}, but cluster config expects {} "
                   "for node1",
                   kN0, kN1)},
      {head(kCluster) + nodes3, ok_hub,
       "Node index override 3 has no node record: cluster config lists 3 nodes", 3},
      {head(kCluster) + nodes3 + "[blockserver]\nnetwork = \"Backend\"\nengine = \"x\"\n", ok_hub,
       "blockserver/network must be 'frontend' or 'backend', got: Backend"},
      {head(kCluster) + nodes3 + "[blockserver]\npath = \"/x\"\n", ok_hub,
       "blockserver/engine is required and must be specified (e.g., 'rocksdb')."},
      {head(kCluster) + nodes3 + "[blockserver]\nengine = \"RocksDB\"\n", ok_hub,
       "blockserver/engine currently only supports 'rocksdb', got: RocksDB"},
      {head(kCluster) + nodes3 + "[blockserver]\nengine = \"rocksdb\"\n", ok_hub,
       "blockserver/path is required."},
      // The migration ports' refusal would come before the block server's own rules.
      {head(kCluster) + nodes3 +
           "[blockserver]\nport = 12010\nengine = \"rocksdb\"\npath = \"/x\"\n",
       ok_hub, "blockserver/port 12010 is inside the migration ports 12010 to 12109"},
      {head(kCluster) + nodes3 +
           "[blockserver]\nport = 12109\nengine = \"rocksdb\"\npath = \"/x\"\n",
       ok_hub, "blockserver/port 12109 is inside the migration ports 12010 to 12109"},
      {head(kCluster, "shared_storage = { type = \"nfs\" }") + nodes3, ok_hub,
       "cluster/shared_storage/server is required when type = nfs"},
  };
  // Development mode skips node.cfg and allows shared addresses, so a value inherited from the
  // caller's environment would change several of these results.
  ScopedEnv dev("QUARLO_DEV", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the files of the previous row, so that the row without a cluster.cfg really finds
    // none.
    fs::remove_all(state_dir(instance_));
    fs::create_directories(hub_cfg_dir(instance_));
    // The local node is kN0 for every row, matching the default index 0 in head().
    write_node_cfg(kN0);
    if (!c.cluster_cfg.empty()) write_cluster(c.cluster_cfg);
    write_hub("100.cfg", c.hub_url);
    std::string expected = c.message;
    // Replaces the markers one at a time. The loop ends because the instance name itself contains
    // no `{i}`.
    for (size_t at; (at = expected.find("{i}")) != std::string::npos;)
      expected.replace(at, 3, instance_);
    EXPECT_EQ(error_of([&] { load(c.override_index); }), expected);
  }
  // A missing node.cfg stops the load with the system's text alone.
  write_valid();
  // The hub file of the last row is still there and write_valid has replaced cluster.cfg, so
  // node.cfg is the one thing missing.
  fs::remove(node_cfg_path(instance_));
  EXPECT_EQ(error_of([&] { load(); }), "No such file or directory (os error 2)");
}

TEST_F(InstanceTest, CompleteFileLoadsWithItsOneLineForm) {
  ScopedEnv dev("QUARLO_DEV", nullptr);
  // The fixed time appears as start_tstamp in the text below, and it is late enough for the stamp
  // of 100.cfg to be in force.
  vavizeduzi::ManualClock clock{vavizeduzi::Clock::WallTime(std::chrono::seconds(1700000000))};
  vavizeduzi::ScopedClock scoped(clock);
  // Inside the state directory, so TearDown removes it along with the rest.
  std::string bs = state_dir(instance_) + "/bs";
  write_hub("100.cfg", "https://hub.example/api");
  // node.cfg in upper case, cluster.cfg in lower case: the same UUID.
  write_node_cfg("A1B2C3D4-0000-4000-8000-000000000001");
  // node0 is in upper case with two backends of different address families, and nodes 0 and 2 are
  // the storage servers while the local node 1 is not. The results below depend on each of these
  // choices.
  write_cluster(fmt::format(
      "[local_node]\nindex = 1\n[localmanagementpages]\nurls = [\"https://lmp/1\"]\n"
      "[cluster]\nuuid = \"{}\"\ncluster_ip = \"fd00::10\"\nlog_dir = \"/tmp/qlog\"\n"
      "shared_storage = {{ type = \"quarlofs\" }}\n"
      "[node0]\nuuid = \"A1B2C3D4-0000-4000-8000-000000000000\"\nfrontend = [\"10.0.0.1\"]\n"
      "backend = [\"fd00::1\", \"10.1.0.1\"]\nis_storage_server = true\nplacement_tag_mask = 5\n"
      "placement_tag_names = [\"gpu\", \"ssd\"]\nnode_state = 1\n"
      "{}{}"
      "[blockserver]\nnetwork = \"frontend\"\nport = 15000\nengine = \"rocksdb\"\npath = "
      "\"{}/data\"\n"
      "meta_path = \"{}/meta\"\n",
      kCluster, node_table(1, kN1, "node_state = 1"),
      node_table(2, kN2, "is_storage_server = true"), bs, bs));
  // data exists beforehand with mode 0755 and meta does not exist, so the checks at the end cover
  // both tightening a directory and creating one.
  fs::create_directories(bs + "/data");
  ::chmod((bs + "/data").c_str(), 0755);
  ClusterCfg cfg = load();
  std::string sl = state_dir(instance_);
  EXPECT_EQ(cfg.text(), fmt::format("Cluster instance={0} {1} hub=https://hub.example/api/, "
                                    "nodes=[0/A1B2C3D4-0000-4000-8000-000000000000 "
                                    "tags=0x5 [\"gpu\", \"ssd\"], 1/{2} tags=0x0 [], 2/{3} "
                                    "tags=0x0 []], lmp=Some([\"https://lmp/1\"]), "
                                    "cluster-storage={4}/cluster-storage), "
                                    "shared_storage=QuarloFs(QuarlofsCfg {{ blockservers: "
                                    "[\"a1b2c3d4-0000-4000-8000-000000000000@[fd00::1]:14990\", "
                                    "\"{3}@10.1.0.3:14990\"], mount_point: "
                                    "\"{4}/cluster-storage\" }}), log_max_upload_size=10485760, "
                                    "log_dir=/tmp/qlog, start_tstamp=1700000000, "
                                    "blockserver=Some(BlockserverCfg {{ listen_addrs: "
                                    "[10.0.0.2:15000], engine: \"rocksdb\", path: "
                                    "\"{4}/bs/data\", meta_path: Some(\"{4}/bs/meta\") }})",
                                    instance_, kCluster, kN1, kN2, sl));
  // quarlofuse reads the address part of each value with its own parser.
  std::vector<std::string> addrs;
  for (const auto& v : cfg.shared_storage.quarlofs()->blockservers) {
    // The part before `@` is the node UUID. What follows must parse as it stands, with brackets
    // around an IPv6 address.
    auto addr = quarlofs::SocketAddr::parse(v.substr(v.find('@') + 1));
    ASSERT_TRUE(addr) << v;
    addrs.push_back(addr->to_string());
  }
  EXPECT_EQ(addrs, (std::vector<std::string>{"[fd00::1]:14990", "10.1.0.3:14990"}));
  // The value comes out in lower case as in cluster.cfg, although node.cfg spelled it in upper
  // case.
  EXPECT_EQ(cfg.local_node.node_uuid, kN1);
  EXPECT_EQ(cfg.local_node.index, 1);
  EXPECT_EQ(cfg.nodes[0].node_uuid, "A1B2C3D4-0000-4000-8000-000000000000");  // kept as written
  EXPECT_EQ(cfg.cluster_ip->to_string(), "fd00::10");
  EXPECT_FALSE(cfg.images_on_shared);
  EXPECT_FALSE(cfg.dev_port_range);
  EXPECT_EQ(cfg.nodes[0].backend_ips[0].port(), 12000);
  // node0 has two backends and the test leaves open which index is chosen; it must only be a valid
  // one.
  EXPECT_LT(cfg.nodes[0].backend_idx, 2);
  EXPECT_EQ(cfg.version, QUARLO_VERSION);
  EXPECT_FALSE(cfg.hostname.empty());
  struct stat st;
  ASSERT_EQ(::stat((bs + "/data").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((bs + "/meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(node_request_body(cfg),
            (nlohmann::json{{"cluster_uuid", kCluster}, {"node_uuid", kN1}}));
  // node0 and node1 have state 1 and node2 has the default 0, so the quorum is 2 / 2 + 1 = 2.
  EXPECT_EQ(majority_quorum(cfg), 2);  // two nodes of state 1
}

// One node and no optional keys, so each value checked here is either a default or marked as
// absent.
TEST_F(InstanceTest, MinimalFileTakesTheDefaults) {
  ScopedEnv dev("QUARLO_DEV", nullptr);
  write_hub("100.cfg", "https://hub.example/");
  write_node_cfg(kN0);
  write_cluster(fmt::format("[local_node]\nindex = 0\n[cluster]\nuuid = \"{}\"\n{}", kCluster,
                            node_table(0, kN0)));
  ClusterCfg cfg = load();
  EXPECT_EQ(cfg.hub, "https://hub.example/");
  // Other URL forms that parse as https URLs are kept as written.
  for (const char* url :
       {"https://u:p@[::1]:8443/x?y#z", "https://10.0.0.1", "https:///hub.example/a/"}) {
    // Overwrites the same 100.cfg, so the next load must pick up the new URL from the file.
    write_hub("100.cfg", url);
    std::string expected = url;
    if (expected.back() != '/') expected += '/';
    ClusterCfg with = read_cluster_config(instance_, std::nullopt);
    EXPECT_EQ(with.hub, expected);
    // The text form is logged: user information never shows.
    EXPECT_EQ(with.text().find("u:p"), std::string::npos) << with.text();
  }
  EXPECT_EQ(cfg.log_dir, default_log_dir(instance_));
  EXPECT_EQ(cfg.log_max_upload_size, 10485760u);
  EXPECT_TRUE(cfg.shared_storage.is_none());
  EXPECT_FALSE(cfg.blockserver);
  EXPECT_FALSE(cfg.lmp);
  EXPECT_FALSE(cfg.cluster_ip);
  EXPECT_FALSE(cfg.images_on_shared);
  // With a single backend, 0 is the one valid index.
  EXPECT_EQ(cfg.nodes[0].backend_idx, 0);
  EXPECT_THAT(cfg.text(), ::testing::HasSubstr(", lmp=None, "));
  EXPECT_THAT(cfg.text(), ::testing::EndsWith(", blockserver=None"));
  // The node's state defaults to 0, so no node is active and the result is 0 / 2 + 1 = 1.
  EXPECT_EQ(majority_quorum(cfg), 1);
  // Without shared storage, loading must not create the storage directory.
  EXPECT_FALSE(fs::exists(cfg.cluster_storage));
}

TEST_F(InstanceTest, DevelopmentModeOffsetsPortsAndTrustsClusterCfg) {
  write_hub("100.cfg", "https://hub.example/");
  write_valid("", 2);
  {
    ScopedEnv dev("QUARLO_DEV", "1");
    ClusterCfg cfg = load();  // no node.cfg needed
    // The local index is 2, which gives the range starting at 22000. Service ports move by node
    // number instead: node n uses 12000 + n, so nodes on one host do not collide.
    EXPECT_EQ(cfg.dev_port_range, (PortRange{22000, 23000}));
    EXPECT_EQ(cfg.local_node.node_uuid, kN2);
    EXPECT_EQ(cfg.nodes[0].frontend_ips[0].port(), 12000);
    EXPECT_EQ(cfg.nodes[1].frontend_ips[0].port(), 12001);
    EXPECT_EQ(cfg.local_node.backend_ips[0].port(), 12002);
  }
  // Only the asynchronous load narrows the process-wide port manager, and only in development mode.
  Runtime rt(1);
  // Needed for the load outside development mode, and it must name node 2 because cluster.cfg says
  // index 2.
  write_node_cfg(kN2);
  {
    ScopedEnv dev("QUARLO_DEV", nullptr);
    // This load has to come before the one in development mode: the port manager is shared by the
    // whole process, and once narrowed it could no longer show that a normal load leaves it alone.
    rt.block_on(load_cluster_config(instance_, std::nullopt));
    uint16_t port = rt.block_on(PortMgr::instance().allocate());
    EXPECT_TRUE(port < 22000 || port > 23000) << port;
    // Handed back so that the allocation does not outlast the check in the shared manager.
    rt.block_on(PortMgr::instance().release({port}));
  }
  {
    ScopedEnv dev("QUARLO_DEV", "1");
    rt.block_on(load_cluster_config(instance_, std::nullopt));
    uint16_t port = rt.block_on(PortMgr::instance().allocate());
    // Both ends of the range are allowed.
    EXPECT_GE(port, 22000);
    EXPECT_LE(port, 23000);
    rt.block_on(PortMgr::instance().release({port}));
  }
  fs::remove(node_cfg_path(instance_));
  // Nothing but the exact text "1" switches the mode on. With node.cfg gone, a load that fails on
  // the missing file proves that normal mode was in effect.
  for (const char* off : {"1 ", "true", "01", ""}) {
    ScopedEnv dev("QUARLO_DEV", off);
    EXPECT_FALSE(dev_mode_enabled()) << off;
    EXPECT_EQ(error_of([&] { load(); }), "No such file or directory (os error 2)") << off;
  }
}

TEST_F(InstanceTest, SharedAddressesLoadOnlyWithinOneNodeOrInDevelopmentMode) {
  write_hub("100.cfg", "https://hub.example/");
  write_node_cfg(kN0);
  const std::string head =
      fmt::format("[local_node]\nindex = 0\n[cluster]\nuuid = \"{}\"\n", kCluster);
  // One node on one address for both networks, and loopback for a node of one host.
  write_cluster(head + custom_node(0, kN0, "127.0.0.1", "127.0.0.1"));
  {
    ScopedEnv dev("QUARLO_DEV", nullptr);
    // A node may use one address for its frontend and backend; the sharing rule applies between
    // different nodes.
    EXPECT_EQ(load().nodes.size(), 1u);
  }
  // Nodes of one host in development mode share its address.
  write_cluster(head + custom_node(0, kN0, "127.0.0.1", "127.0.0.1") +
                custom_node(1, kN1, "127.0.0.1", "127.0.0.1"));
  {
    ScopedEnv dev("QUARLO_DEV", "1");
    EXPECT_EQ(load().nodes.size(), 2u);
  }
  // Declared after the inner scopes have closed and restored the variable. The two-node file is
  // unchanged, so the mode alone turns the successful load into a refusal.
  ScopedEnv dev("QUARLO_DEV", nullptr);
  EXPECT_EQ(
      error_of([&] { load(); }),
      "[node0] and [node1] share the address 127.0.0.1: each node needs addresses of its own");
}

// cluster.cfg says index 0 but node.cfg holds kN1, so without the override the UUIDs would not
// match. With it, record 1 must become the local node and the identity check must be made against
// that record.
TEST_F(InstanceTest, NodeIndexOverridePicksTheRecord) {
  ScopedEnv dev("QUARLO_DEV", nullptr);
  write_hub("100.cfg", "https://hub.example/");
  write_node_cfg(kN1);
  write_valid("", 0,
              "[blockserver]\nengine = \"rocksdb\"\npath = \"" + state_dir(instance_) + "/bs\"\n");
  ::testing::internal::CaptureStdout();
  ClusterCfg cfg = load(1);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The expected text includes the location prefix, so that prefix is part of what the log line
  // has to keep.
  EXPECT_THAT(
      out, ::testing::HasSubstr("[quarloshared/src/cluster_cfg:503]: Overriding node index to 1"));
  EXPECT_EQ(cfg.local_node.index, 1);
  EXPECT_EQ(cfg.local_node.node_uuid, kN1);
  ASSERT_TRUE(cfg.blockserver);
  // No network or port is given in [blockserver], so the backend address of node 1 and port 14990
  // are used. The address also shows that the override was applied before the listen address was
  // worked out.
  EXPECT_EQ(sockaddr_text(cfg.blockserver->listen_addrs.at(0)), "10.1.0.2:14990");
}

TEST_F(InstanceTest, NfsStorageAndImageCacheDirectories) {
  ScopedEnv dev("QUARLO_DEV", nullptr);
  write_hub("100.cfg", "https://hub.example/");
  write_node_cfg(kN0);
  write_valid(
      "shared_storage = { type = { nfs = {} }, server = \"nfs:/e\" }\nimages_on_shared = true");
  ClusterCfg cfg = load();
  // Options that were left out appear as 0 and as an empty list, and the mount point is the
  // instance's cluster storage directory.
  EXPECT_EQ(
      cfg.shared_storage.text(),
      fmt::format("Nfs(NfsCfg {{ server: \"nfs:/e\", options: 0, options_names: [], mount_point: "
                  "\"{}/cluster-storage\" }})",
                  state_dir(instance_)));
  // images_on_shared places the cache on the cluster storage, and the call itself creates the
  // directory.
  EXPECT_EQ(image_cache_dir(cfg), cfg.cluster_storage + "/shared-image-cache");
  EXPECT_TRUE(fs::is_directory(cfg.cluster_storage + "/shared-image-cache"));
  // The flag is changed in the loaded record without a new load. Removing the storage first lets
  // the check below show that the local choice does not create anything there.
  cfg.images_on_shared = false;
  fs::remove_all(cfg.cluster_storage);
  EXPECT_EQ(image_cache_dir(cfg), state_dir(instance_) + "/ephemeral/local-image-cache");
  EXPECT_FALSE(fs::exists(cfg.cluster_storage));
  auto [root, runroot] = podman_dirs(cfg);
  EXPECT_EQ(root, state_dir(instance_) + "/podman/root");
  EXPECT_EQ(runroot, state_dir(instance_) + "/podman/runroot");
  EXPECT_TRUE(fs::is_directory(runroot));
}

// The ephemeral directory is emptied on each call, while the persistent and shared ones keep their
// content.
TEST_F(InstanceTest, UnitDirectoriesEmptyOnlyTheEphemeralOne) {
  // Filled by hand with just the instance and the storage path, so no configuration files are
  // needed.
  ClusterCfg cfg;
  cfg.instance = instance_;
  cfg.cluster_storage = cluster_storage_dir(instance_);
  const std::string u = "0d8c4a9e-1b2f-4c3d-9e8f-7a6b5c4d3e2f";
  // The number 2 becomes the suffix `.2` of the ephemeral and persistent directories. The shared
  // one has no suffix, so calls for the same unit with other numbers give the same shared path.
  UnitDirs d = unit_file_path(cfg, u, 2);
  EXPECT_EQ(d.ephemeral, state_dir(instance_) + "/ephemeral/units/" + u + ".2");
  EXPECT_EQ(d.persistent, cfg.cluster_storage + "/units/" + u + ".2");
  EXPECT_EQ(d.shared, cfg.cluster_storage + "/units/" + u);
  // A file in each of the three directories shows after the second call which of them was emptied.
  for (auto& p : {d.ephemeral, d.persistent, d.shared}) write(p + "/f", "x");
  d = unit_file_path(cfg, u, 2);
  EXPECT_TRUE(fs::is_empty(d.ephemeral));
  EXPECT_TRUE(fs::exists(d.persistent + "/f"));
  EXPECT_TRUE(fs::exists(d.shared + "/f"));

  // A symbolic link in the ephemeral place is removed, not followed.
  std::string target = state_dir(instance_) + "/elsewhere";
  write(target + "/keep", "x");
  // The real directory has to go first, because a link cannot be created under a name that is
  // taken.
  fs::remove_all(d.ephemeral);
  fs::create_directory_symlink(target, d.ephemeral);
  d = unit_file_path(cfg, u, 2);
  EXPECT_FALSE(fs::is_symlink(d.ephemeral));
  EXPECT_TRUE(fs::is_directory(d.ephemeral));
  // Emptying through the link would have deleted this file outside the ephemeral directory.
  EXPECT_TRUE(fs::exists(target + "/keep"));

  // A `dyn-` prefix in front of the UUID is accepted, and so is the number 0.
  EXPECT_NO_THROW(unit_file_path(cfg, "dyn-" + u, 0));
  // The unit name becomes part of a path whose directory gets emptied, so `..` parts must be
  // refused. The rule is also stricter than for node.cfg: upper case and braces, accepted there,
  // are refused here.
  for (std::string bad : std::vector<std::string>{"../../etc", "", "dyn-../" + u,
                                                  "0D8C4A9E-1B2F-4C3D-9E8F-7A6B5C4D3E2F", u + "/..",
                                                  std::string("dyn-"), "{" + u + "}"}) {
    EXPECT_THAT(error_of([&] { unit_file_path(cfg, bad, 1); }),
                ::testing::StartsWith("Invalid unit uuid for workload directories: "))
        << bad;
  }
}

TEST(MajorityQuorum, HalfOfTheActiveNodesPlusOne) {
  // Pairs of active nodes and expected quorum, using whole-number division: 5 active nodes give 5
  // / 2 + 1 = 3, and none still gives 1.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3},
                                       {5, 3}, {6, 4}, {7, 4}, {8, 5}};
  for (auto [active, quorum] : cases) {
    ClusterCfg cfg;
    // There are eight nodes in each case, so a quorum taken from the length of the list instead of
    // the active count would fail.
    for (int i = 0; i < 8; ++i) {
      ClusterNodeAddrs n;
      // Inactive nodes alternate between states 0 and 2, which shows that state 1 alone counts,
      // not any value other than 0. With 3 active, node 3 gets 0 and node 4 gets 2.
      n.node_state = i < active ? 1 : (i % 2 ? 0 : 2);
      cfg.nodes.push_back(n);
    }
    EXPECT_EQ(majority_quorum(cfg), quorum) << active;
  }
}

TEST(SockAddrText, AddressAndPortAsWritten) {
  // IPv6 addresses need the brackets to set the port apart: fe80::1:2 with port 8 would otherwise
  // read as one longer address. The rows also cover the smallest and largest port and octets of
  // one to three digits.
  const struct {
    const char* addr;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"10.1.0.2", 14990, "10.1.0.2:14990"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"192.168.100.9", 80, "192.168.100.9:80"},
      {"::1", 443, "[::1]:443"},
      {"fe80::1:2", 8, "[fe80::1:2]:8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sockaddr_text(SockAddr(boost::asio::ip::make_address(c.addr), c.port)), c.text);
  }
}

}  // namespace
}  // namespace quarloshared

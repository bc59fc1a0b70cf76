// Container units with the real process monitor, podman, skopeo and a local
// registry seeded with the busybox test images. Containers are costly on a
// small machine, so each test runs few of them and checks much.

#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "quarlod/workloads/container_forwards.hpp"
#include "runtime_fixture.hpp"
#include "testkit/container_registry.hpp"
#include "testkit/test_certs.hpp"
#include "vavizeduzi/text_lines.hpp"

namespace quarlod_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kServe = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f01";
constexpr const char* kOk = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f02";
constexpr const char* kMissing = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f03";
constexpr const char* kShared = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f04";
constexpr const char* kMount = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f05";
constexpr const char* kMethod = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f06";
constexpr const char* kLocked = "7d1e2f3a-4b5c-4d6e-8f7a-0b1c2d3e4f07";
constexpr const char* kSecret = "s3cret-Pa55";

// The output of a shell command, or "" when it fails.
std::string sh(const std::string& cmd) {
  int status = -1;
  std::string out = testkit::command_output(cmd, &status);
  return status == 0 ? out : std::string();
}

class ContainerUnits : public RuntimeFixture {
 protected:
  virtual bool tls() const { return false; }
  virtual bool shared_storage() const { return false; }

  void customise(quarloshared::ClusterCfg& cfg) override {
    // Mounted or not, the setting is what lets a container mount the unit's directories.
    if (shared_storage())
      cfg.shared_storage.value =
          quarloshared::NfsCfg{"127.0.0.1:/export", 0, {}, cfg.cluster_storage};
  }

  void prepare() override {
    testkit::TestCertificates certs;
    if (tls()) certs = testkit::make_test_certificates();
    sandbox_ = testkit::ContainerSandbox::enter((tmp_ / "sb").string(), certs.ca_cert_pem);
    testkit::TestRegistry::Options o;
    if (tls()) {
      o.port = 5443;
      o.tls = std::make_pair(certs.server_cert_pem, certs.server_key_pem);
      o.user = std::make_pair(std::string("quarlo"), std::string(kSecret));
    }
    registry_ = std::make_unique<testkit::TestRegistry>((tmp_ / "reg").string(), o);
  }

  // Containers and podman's mounts go before the instance's folders.
  void before_removing_dirs() override {
    std::string podman = podman_cmd();
    std::system((podman + " rm -a -f >/dev/null 2>&1").c_str());
    std::string prefix = "/var/lib/" + instance_ + "/";
    std::vector<std::string> points;
    std::istringstream mi(slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(mi, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      f >> id >> parent >> dev >> root >> point;
      if (point.rfind(prefix, 0) == 0) points.push_back(point);
    }
    std::sort(points.rbegin(), points.rend());
    for (auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
    registry_.reset();
  }

  std::string podman_cmd() const {
    return "podman --root /var/lib/" + instance_ + "/podman/root --runroot /var/lib/" + instance_ +
           "/podman/runroot";
  }

  RuntimeUnit container(const char* uuid, const std::string& tag,
                        nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json d = {{"image", std::string(testkit::kTestImageRepo) + ":" + tag},
                        {"registry_method", "docker://"},
                        {"registry_url", registry_->url()}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return make_unit(uuid, UnitType::Container, d);
  }

  std::string out_file(const std::string& name, const char* which) const {
    return slurp(fs::path(cfg_->log_dir) / "units" / name / (std::string(which) + ".1700000000"));
  }

  // The end of a unit's stderr and the daemon's log, where podman says why a container did not
  // start.
  std::string log_and_stderr(const std::string& name) const {
    std::string err = out_file(name, "stderr");
    if (err.size() > 4096) err.erase(0, err.size() - 4096);
    return "--- end of the stderr of " + name + " ---\n" + err + "\n--- daemon log ---\n" + log();
  }

  std::unique_ptr<testkit::ContainerSandbox> sandbox_;
  std::unique_ptr<testkit::TestRegistry> registry_;
};

// Every command line that holds `program`, as seen while the test runs.
class ArgvWatch {
 public:
  explicit ArgvWatch(std::string program) : program_(std::move(program)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& e : fs::directory_iterator("/proc")) {
          std::string cmdline = slurp(e.path() / "cmdline");
          if (cmdline.find(program_) != std::string::npos) {
            std::lock_guard lk(mu_);
            seen_.push_back(cmdline);
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ArgvWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::string program_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

class SharedStorageUnits : public ContainerUnits {
 protected:
  bool shared_storage() const override { return true; }
};

TEST_F(SharedStorageUnits, RunsServesRestartsAndIsRemoved) {
  RuntimeUnit serve =
      container(kServe, "serve", {{"mount_persistent", "/data/p"}, {"mount_shared", "/data/s"}});
  serve.unit.unit_env_vars = std::map<std::string, std::string>{
      {"A_VAR", "1"}, {"QUARLO_ID", "theirs"}, {"TOKEN", kSecret}, {"SPACED", " a = b\tc\r d "}};
  serve.unit.web_access = quarloshared::HubWebAccess{};
  serve.unit.web_access->internal_port = 8080;
  std::string name = add(serve);
  std::string ok = add(container(kOk, "ok"));
  ArgvWatch watch("podman");
  start_monitor();

  ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::Running; }, 60s))
      << log_and_stderr(name);
  ASSERT_TRUE(eventually(
      [&] { return sh("curl -s -m 2 http://127.0.0.1:42000/").find("hello") != std::string::npos; },
      60s))
      << log_and_stderr(name);
  std::string inspect = sh(podman_cmd() + " inspect " + name);
  ASSERT_FALSE(inspect.empty()) << log();
  auto info = nlohmann::json::parse(inspect).at(0);
  EXPECT_EQ(info.at("Name"), name);
  std::string host = (name + "@node-a").substr(0, 63);
  EXPECT_EQ(info.at("Config").at("Hostname"), host);
  // The variables reach the container, the later of two with one name winning, but never a command
  // line.
  EXPECT_THAT(log(), HasSubstr(" --env-file /dev/stdin -v "));
  std::vector<std::string> env;
  for (auto& v : info.at("Config").at("Env")) {
    std::string s = v;
    for (const char* n : {"QUARLO_ID=", "A_VAR=", "QUARLO_PORT_0=", "TOKEN=", "SPACED="}) {
      if (s.rfind(n, 0) == 0) env.push_back(s);
    }
  }
  std::sort(env.begin(), env.end());
  EXPECT_THAT(env, ElementsAre("A_VAR=1", "QUARLO_ID=theirs", "QUARLO_PORT_0=42000",
                               "SPACED= a = b\tc\r d ", std::string("TOKEN=") + kSecret));
  auto seen = watch.seen();
  EXPECT_THAT(seen, Contains(HasSubstr(name)));
  for (auto& c : seen) {
    EXPECT_EQ(c.find(kSecret), std::string::npos) << c;
    EXPECT_EQ(c.find("A_VAR"), std::string::npos) << c;
  }
  // The port is published on loopback alone: reached there, not from another
  // network namespace through an address of this one.
  EXPECT_THAT(info.at("HostConfig").at("PortBindings").dump(),
              HasSubstr(R"("HostIp":"127.0.0.1","HostPort":"42000")"));
  const std::string ns = "qcp" + std::to_string(::getpid());
  ASSERT_EQ(
      std::system(("ip netns add " + ns + " && ip link add qcpa type veth peer name qcpb netns " +
                   ns + " && ip addr add 10.201.0.1/24 dev qcpa && ip link set qcpa up && ip -n " +
                   ns + " addr add 10.201.0.2/24 dev qcpb && ip -n " + ns +
                   " link set qcpb up && ip -n " + ns + " link set lo up")
                      .c_str()),
      0);
  struct NsGone {
    std::string ns;
    ~NsGone() { std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } ns_gone{ns};
  // A port of this namespace on every address shows the path works.
  int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(42099);
  ASSERT_EQ(::bind(control, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(control, 4), 0);
  auto reaches = [&](uint16_t port) {
    return sh("ip netns exec " + ns + " timeout 3 bash -c 'echo > /dev/tcp/10.201.0.1/" +
              std::to_string(port) + "' 2>/dev/null && echo open") == "open\n";
  };
  EXPECT_TRUE(reaches(42099));
  EXPECT_FALSE(reaches(42000));
  ::close(control);
  EXPECT_THAT(sh("curl -s -m 2 http://127.0.0.1:42000/"), HasSubstr("hello"));
  std::vector<std::string> mounts;
  for (auto& m : info.at("Mounts"))
    mounts.push_back(m.at("Source").get<std::string>() + ":" +
                     m.at("Destination").get<std::string>());
  std::sort(mounts.begin(), mounts.end());
  std::string units = "/var/lib/" + instance_ + "/cluster-storage/units/" + kServe;
  EXPECT_THAT(mounts, ElementsAre(units + ".0:/data/p", units + ":/data/s"));
  EXPECT_TRUE(eventually(
      [&] { return out_file(name, "stdout").find("HOSTNAME=" + host) != std::string::npos; }));
  // Values of the unit's variables never reach the log.
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("Running Container " + name + ": /usr/bin/podman run --root"));
  EXPECT_THAT(text, HasSubstr("-p 127.0.0.1:42000:8080"));
  EXPECT_THAT(text, Not(HasSubstr("A_VAR")));
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  EXPECT_THAT(text, HasSubstr("Starting container unit " + name + " with ports = [42000]"));
  EXPECT_THAT(text, HasSubstr("proc_mon/container-"));

  // The exiting one restarts, each run appending to the same output files.
  ASSERT_TRUE(log_count("Unit " + ok + " exited OK with status: exit status: 0", 2, 120s)) << log();
  EXPECT_THAT(log(), HasSubstr("Workload " + ok + " ENDED, restarting..."));
  EXPECT_GE(count_of(out_file(ok, "stderr"), "Starting container"), 2u);
  EXPECT_THAT(log(), Not(HasSubstr("-p 42001")));

  request_removal(name);
  ASSERT_TRUE(log_has("Exit Requested: complete " + name, 60s)) << log();
  EXPECT_FALSE(has_entry(name));
  EXPECT_TRUE(eventually([&] {
    return sh(podman_cmd() + " ps -a --format '{{.Names}}'").find(name) == std::string::npos;
  }));
}

// A daemon started in a mount namespace of its own and started again finds
// its containers' port forwards left: podman, in the new namespace, cannot
// reach the old containers' network namespaces to remove them. A forwarded
// port is not handed out, and the forward goes with its container, whether
// it was gone before the start or still ran (the start ends it); nobody
// else's rules are touched.
TEST_F(ContainerUnits, PortForwardsGoWithTheirContainers) {
  const std::string image =
      registry_->url() + "/" + std::string(testkit::kTestImageRepo) + ":serve";
  const std::string ids = quarlod::container_id_dir(*cfg_);
  fs::create_directories(ids);
  const std::string other_podman =
      "podman --root " + (tmp_ / "o/root").string() + " --runroot " + (tmp_ / "o/run").string();
  // The last run's containers, made from a mount namespace that no longer exists.
  auto old_run = [&](const std::string& podman, const std::string& name, uint16_t port,
                     const std::string& id_file) {
    std::string out =
        sh("unshare -m --propagation private " + podman + " run -d --rm --network podman --name " +
           name + (id_file.empty() ? "" : " --cidfile " + id_file) +
           " -p 127.0.0.1:" + std::to_string(port) + ":8080 " + image + " 2>/dev/null");
    return std::string(vavizeduzi::trim_ascii_ws(out));
  };
  auto nat = [] { return sh("iptables-save -t nat"); };
  RuntimeUnit serve = container(kServe, "serve");
  serve.unit.web_access = quarloshared::HubWebAccess{};
  serve.unit.web_access->internal_port = 8080;
  const std::string name = quarloshared::workload_instance_name(serve);

  // Gone before the start: removed from yet another namespace.
  const std::string gone = old_run(podman_cmd(), "left-gone", 42000, ids + "/left-gone.1");
  // Still running at the start, which ends it before the unit's new container.
  const std::string replaced = old_run(podman_cmd(), name, 42001, ids + "/" + name + ".1");
  // Another program's container and rule.
  const std::string others = old_run(other_podman, "theirs", 42002, "");
  ASSERT_EQ(gone.size(), 64u) << log();
  ASSERT_EQ(replaced.size(), 64u);
  ASSERT_EQ(others.size(), 64u);
  struct Leases {
    std::vector<std::string> ids;
    // podman's address leases of these containers stay in the host's files.
    ~Leases() {
      std::error_code ec;
      for (auto& e : fs::directory_iterator("/var/lib/cni/networks/podman", ec)) {
        for (auto& id : ids)
          if (slurp(e.path()).rfind(id, 0) == 0) fs::remove(e.path(), ec);
      }
      for (auto& id : ids) fs::remove("/var/lib/cni/results/podman-" + id + "-eth0", ec);
    }
  } leases{{gone, replaced, others}};
  sh("unshare -m --propagation private " + podman_cmd() + " rm -f -t 0 left-gone");
  sh("unshare -m --propagation private " + other_podman + " rm -f -t 0 theirs");
  ASSERT_EQ(sh("iptables -t nat -A OUTPUT -d 127.0.0.1/32 -p tcp -m tcp --dport 42003 -j DNAT "
               "--to-destination 10.99.0.1:80 && echo ok"),
            "ok\n");
  // Left behind, as the restarts showed.
  ASSERT_THAT(nat(), HasSubstr(gone));
  ASSERT_THAT(nat(), HasSubstr(others));
  EXPECT_EQ(sh("curl -s -m 2 http://127.0.0.1:42000/"), "");

  // Nothing listens on 42000 or 42002, yet both go elsewhere.
  auto& ports = quarloshared::PortMgr::instance();
  const uint16_t free_port = rt_->block_on(ports.allocate());
  rt_->block_on(ports.release({free_port}));
  EXPECT_EQ(free_port, 42004);

  // The start removes the forward of the container that is gone, and its record.
  start_monitor();
  ASSERT_TRUE(eventually([&] { return nat().find(gone) == std::string::npos; })) << nat() << log();
  EXPECT_THAT(log(), HasSubstr("Removed the port forwards that container left-gone (" + gone +
                               ") left behind"));
  EXPECT_FALSE(fs::exists(ids + "/left-gone.1"));
  // The one still running is ended, with its forward: the leader starts its
  // unit anew, here or on another node, and it must not run beside that.
  ASSERT_TRUE(eventually([&] { return nat().find(replaced) == std::string::npos; }))
      << nat() << log();
  EXPECT_THAT(log(), HasSubstr("Ending container unit " + name + " (container " +
                               replaced.substr(0, 12) + ")"));

  // The unit's new container takes the freed port.
  add(serve);
  EXPECT_EQ(used_ports(), std::vector<uint16_t>{42000});
  ASSERT_TRUE(eventually(
      [&] { return sh("curl -s -m 2 http://127.0.0.1:42000/").find("hello") != std::string::npos; },
      90s))
      << log_and_stderr(name);
  ASSERT_TRUE(eventually([&] { return nat().find(replaced) == std::string::npos; }, 60s))
      << nat() << log();
  EXPECT_FALSE(fs::exists(ids + "/" + name + ".1"));
  EXPECT_EQ(sh("curl -s -m 2 http://127.0.0.1:42001/"), "");

  // Removed: its forward and record go too.
  request_removal(name);
  ASSERT_TRUE(log_has("Exit Requested: complete " + name, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(ids); }));
  const std::string left = nat();
  EXPECT_THAT(left, Not(HasSubstr("--dport 42000 ")));
  EXPECT_THAT(left, Not(HasSubstr("--dport 42001 ")));
  // Nobody else's rules were touched.
  EXPECT_THAT(left, HasSubstr(others));
  EXPECT_THAT(left, HasSubstr("--dport 42002 "));
  EXPECT_THAT(left, HasSubstr("--dport 42003 -j DNAT --to-destination 10.99.0.1:80"));
}

TEST_F(ContainerUnits, DownloadAndStartFailuresAreRecordedAndRetried) {
  // Held from here, the cache's lock keeps the registry copy waiting.
  std::string lock_path = "/var/lib/" + instance_ + "/ephemeral/local-image-cache.lock";
  fs::create_directories(fs::path(lock_path).parent_path());
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  std::string missing = add(container(kMissing, "nosuchtag"));
  RuntimeUnit on_shared = container(kShared, "ok");
  on_shared.images_on_shared = true;
  std::string shared = add(on_shared);
  std::string mount = add(container(kMount, "ok", {{"mount_shared", "/data"}}));
  RuntimeUnit bad_method = container(kMethod, "ok", {{"registry_method", "oci:"}});
  std::string method = add(bad_method);
  std::string locked = add(container(kLocked, "ok"));
  start_monitor();

  ASSERT_TRUE(
      log_has("Failed to download container: Couldn't download container image to shared storage - "
              "no shared "
              "storage defined"))
      << log();
  ASSERT_TRUE(
      log_has("Failed to download container: Unsupported registry method \"oci:\": only docker:// "
              "is accepted"))
      << log();
  EXPECT_EQ(status(shared), UnitStatus::ExitFailure);
  EXPECT_FALSE(fs::exists("/var/lib/" + instance_ + "/cluster-storage/shared-image-cache"));
  // Every download waits for the lock meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status(locked), UnitStatus::Installing);
  EXPECT_THAT(log(), Not(HasSubstr("Running Container")));
  ::close(lock);

  ASSERT_TRUE(log_has("Could not download container image quarlo/bb:nosuchtag to /var/lib/" +
                          instance_ + "/ephemeral/local-image-cache : stdout=",
                      60s))
      << log();
  EXPECT_THAT(log(), HasSubstr("manifest unknown"));
  ASSERT_TRUE(log_has("Failed to download container: Failed container download")) << log();
  ASSERT_TRUE(log_has("Workload " + missing + " FAILED, restarting...")) << log();
  ASSERT_TRUE(log_has(
      "Failed to run container: Shared storage requested via mount_shared but no shared storage is "
      "configured",
      60s))
      << log();
  ASSERT_TRUE(log_count("Unit " + locked + " exited OK", 1, 60s)) << log();
  EXPECT_THAT(log(), HasSubstr("[quarlod/src/proc_mon_task_container:"));
}

// A containers.conf whose default network is the host's own.
class HostNetworkDefault : public ContainerUnits {
 protected:
  void prepare() override {
    ContainerUnits::prepare();
    // The sandbox's copy, seen at /etc/containers in this process alone.
    const fs::path conf = tmp_ / "sb" / "etc-containers" / "containers.conf";
    std::string text = slurp(conf);
    const std::string table = "[containers]\n";
    const auto at = text.find(table);
    if (at == std::string::npos) {
      text = table + "netns = \"host\"\n" + text;
    } else {
      text.insert(at + table.size(), "netns = \"host\"\n");
    }
    std::ofstream(conf, std::ios::trunc) << text;
  }
};

TEST_F(HostNetworkDefault, ContainersStillGetTheBridge) {
  RuntimeUnit serve = container(kServe, "serve");
  serve.unit.web_access = quarloshared::HubWebAccess{};
  serve.unit.web_access->internal_port = 8080;
  std::string name = add(serve);
  start_monitor();
  ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::Running; }, 60s))
      << log_and_stderr(name);
  // Published on loopback as ever: in the host's network it would be served
  // on 8080 of every address instead, and not at its port.
  ASSERT_TRUE(eventually(
      [&] { return sh("curl -s -m 2 http://127.0.0.1:42000/").find("hello") != std::string::npos; },
      60s))
      << log_and_stderr(name);
  EXPECT_EQ(sh("curl -s -m 2 http://127.0.0.1:8080/"), "");
  auto info = nlohmann::json::parse(sh(podman_cmd() + " inspect " + name)).at(0);
  EXPECT_EQ(info.at("HostConfig").at("NetworkMode"), "bridge");
  EXPECT_TRUE(info.at("NetworkSettings").at("Networks").contains("podman"))
      << info.at("NetworkSettings").dump();
  request_removal(name);
  ASSERT_TRUE(log_has("Exit Requested: complete " + name, 60s)) << log();
}

class AuthRegistryUnits : public ContainerUnits {
 protected:
  bool tls() const override { return true; }
};

TEST_F(AuthRegistryUnits, CredentialsNeverShowInArgumentsOrLog) {
  RuntimeUnit ru =
      container(kOk, "ok", {{"registry_user", "quarlo"}, {"registry_passwd", kSecret}});
  std::string name = add(ru);
  ArgvWatch watch("skopeo");
  start_monitor();
  ASSERT_TRUE(log_count("Unit " + name + " exited OK", 1, 90s)) << log();
  EXPECT_THAT(log(), HasSubstr("Downloading docker://127.0.0.1:5443/quarlo/bb:ok to "));
  EXPECT_THAT(log(), Not(HasSubstr(kSecret)));
  auto seen = watch.seen();
  EXPECT_FALSE(seen.empty());
  for (auto& c : seen) EXPECT_EQ(c.find(kSecret), std::string::npos) << c;
}

}  // namespace
}  // namespace quarlod_test

// Virtual-machine units with the real process monitor, real QEMU (TCG where
// the host has no KVM) and images fetched from a scripted HTTP server: the
// download and its checks, the runner, removal, the migration commands'
// refusals and a source that stays after a failed migration.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "quarlod/node_api/command_table.hpp"
#include "quarlod/node_api/migration_commands.hpp"
#include "quarlod/node_api/node_commands.hpp"
#include "quarlod/workloads/proc_mon_task_vm.hpp"
#include "runtime_fixture.hpp"
#include "testkit/guest_image.hpp"
#include "testkit/image_server.hpp"
#include "testkit/test_certs.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/qmp.hpp"

namespace quarlod_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The cast matters because std::toupper is undefined for negative values, which a plain char can
// hold.
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A failing command marks the test as failed but does not stop it, and the result is an empty
// string either way.
std::string run_ok(const std::string& cmd) {
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {};
}

// The guest as qcow2 and as .qcow2.zst bytes, made once per process.
struct GuestImages {
  std::string qcow2;
  std::string zst;
};
// The static is initialised on first use and never deleted, so the returned reference stays valid
// until the process ends. The temporary folder goes as soon as the lambda returns, because both
// images are held in memory by then.
const GuestImages& guest_images() {
  static GuestImages* g = [] {
    auto* out = new GuestImages;
    const testkit::TempDir tmp("qvmimg-");
    const std::string dir = tmp.string();
    out->qcow2 = testkit::halting_guest_qcow2();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before zstd reads it.
    std::ofstream(dir + "/boot.qcow2", std::ios::binary) << out->qcow2;
    run_ok("zstd -q -f " + dir + "/boot.qcow2 -o " + dir + "/boot.qcow2.zst");
    out->zst = slurp(dir + "/boot.qcow2.zst");
    return out;
  }();
  return *g;
}

// The kernel separates the arguments with NUL bytes, so "a\0b\0" gives {"a", "b"}. Empty text
// gives an empty list.
std::vector<std::string> proc_cmdline(pid_t pid) {
  std::vector<std::string> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

// The QEMU process whose QMP socket names the instance, or -1.
pid_t qemu_of(const std::string& name) {
  // Compared with whole arguments, so an instance whose name merely begins with this one is not
  // taken for it.
  const std::string sock = "unix:/tmp/qemu-" + name + ".sock,server,nowait";
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only names made of digits are process
    // ids, and std::stoi needs that.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = proc_cmdline(std::stoi(pid));
    if (std::find(args.begin(), args.end(), sock) != args.end() && process_alive(std::stoi(pid)))
      return std::stoi(pid);
  }
  return -1;
}

// Adds an image server and a two-node cluster to the fixture. Tests either go through the table
// and the monitor, or call the downloader and the node commands directly with download() and
// call(), which need no monitor.
class VmUnits : public RuntimeFixture {
 protected:
  void customise(quarloshared::ClusterCfg& cfg) override {
    // The comma reaches QEMU's drive option only through the image path.
    cfg.cluster_storage = (tmp_ / "shared,storage").string();
    quarloshared::ClusterNodeAddrs self;
    self.index = 0;
    quarloshared::ClusterNodeAddrs other;
    other.index = 1;
    // Node 1 is given the loopback address, so a migration order from node 0 to node 1 can name an
    // address that belongs to its destination while everything stays on this host.
    other.backend_ips.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 12000);
    cfg.nodes = {self, other};
    // Where a waiting migration's QEMU listens.
    cfg.local_node.backend_ips.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 12000);
  }
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    // Created after the base set-up because a socket belongs to the network namespace it is opened
    // in; the daemon code under test must find the server in the same one.
    server_ = std::make_unique<testkit::ImageServer>();
  }
  void TearDown() override {
    // The base goes first: it removes the units and ends the runtime, so nothing is downloading or
    // using a disk when the image folders and the server go.
    RuntimeFixture::TearDown();
    std::error_code ec;
    for (const auto& n : local_dirs_) fs::remove_all("/tmp/downloads-/images/vm/" + n, ec);
    server_.reset();
  }

  // A unit whose uuid is unique to this test process.
  RuntimeUnit vm_unit(int k, const std::string& url, const std::string& sha, bool shared = false) {
    // The last group is the process id and k, six digits each: process 4711 with k = 3 ends in
    // 004711000003. The same k therefore names the same instance again, and tests that want
    // separate image files must pass different values.
    std::string uuid = fmt::format("7d1e2f30-4a5b-4c6d-8e7f-{:06d}{:06d}", ::getpid() % 1000000, k);
    quarloshared::HubUnitVirualMachine d;
    d.image = url;
    d.sha256sum = sha;
    d.memory_gb = 1;
    d.vcpus = 1;
    RuntimeUnit ru = make_unit(uuid, UnitType::VirtualMachine, d.serialize());
    ru.images_on_shared = shared;
    // Local images lie under a fixed path in /tmp, outside the scratch folder, so TearDown has to
    // remove them by name. Shared ones lie inside the scratch folder and go with it. A name listed
    // twice does no harm, as removing a missing folder is not an error.
    if (!shared) local_dirs_.push_back(quarloshared::workload_instance_name(ru));
    return ru;
  }

  // Runs one download to its end on the runtime and returns the image's path. A failure arrives as
  // an exception, which the tests catch to compare its text.
  std::string download(const RuntimeUnit& ru,
                       std::chrono::milliseconds limit = quarlod::kVmDownloadRequestLimit) {
    auto d = quarloshared::HubUnitVirualMachine::from_json(ru.unit.details);
    return rt_->block_on(quarlod::download_vm_image(*cfg_, ru, d, limit));
  }

  // Looks the handler up by command name and runs it without an HTTP request in between. Refusals
  // come out as exceptions; call_error() turns them into text.
  json call(const std::string& command, json body) {
    const quarlod::NodeCommand* h = quarlod::find_node_command(command);
    EXPECT_NE(h, nullptr);
    return rt_->block_on(h->answer(body, 1, cfg_, deps_));
  }
  std::string call_error(const std::string& command, json body) {
    try {
      call(command, std::move(body));
    } catch (const std::exception& e) {
      return e.what();
    }
    // A command that unexpectedly succeeds gives this text, so the comparison in the test fails
    // with a readable value.
    return "(no error)";
  }

  std::unique_ptr<testkit::ImageServer> server_;
  quarlod::NodeApiDeps deps_;
  std::vector<std::string> local_dirs_;
};

TEST_F(VmUnits, DownloadOutcomes) {
  const auto& g = guest_images();
  // The digest of the plain qcow2 is also the one given for the .zst case, so that case passes
  // only if the digest is checked on the unpacked image.
  const std::string sha = testkit::ImageServer::sha256_hex(g.qcow2);
  server_->serve("/d.qcow2", g.qcow2);
  server_->serve("/d.qcow2.zst", g.zst);
  server_->serve("/d.QCOW2", g.qcow2);
  server_->serve("/bad.qcow2.zst", "this is not zstd");
  testkit::ImageServer::Route flaky;
  flaky.body = g.qcow2;
  // Five attempts are made in all, so four failures leave exactly the last one to succeed.
  flaky.fail_times = 4;
  server_->route("/flaky.qcow2", flaky);
  testkit::ImageServer::Route moved;
  moved.redirect_to = "/d.qcow2";
  server_->route("/moved.qcow2", moved);
  testkit::ImageServer::Route locked;
  locked.body = g.qcow2;
  locked.basic_auth = {{"imguser", "s3cretpw"}};
  server_->route("/locked.qcow2", locked);
  testkit::ImageServer::Route cut;
  cut.body = g.qcow2;
  cut.cut_after = 100;
  server_->route("/cut.qcow2", cut);

  std::string locked_url = server_->url("/locked.qcow2");
  // User information goes right after the "//" and before the host.
  locked_url.replace(locked_url.find("//") + 2, 0, "imguser:s3cretpw@");

  struct Case {
    std::string what;
    std::string url;
    std::string sha;
    bool shared = false;
    std::string error;    // empty: succeeds
    size_t requests = 1;  // to the URL's own path
  };
  const std::string fail5 = "Failed to download VM image after 5 attempts. Last error: ";
  // The request counts show what is retried. An unsupported name uses up all five attempts without
  // one request, while a 404, a cut body and bad zstd data cost five. A wrong digest ends the
  // download after one. The digest is compared as written, so upper-case hex does not match. For
  // the redirect only the first path is counted, not the image it leads to.
  const std::vector<Case> cases{
      {"qcow2", server_->url("/d.qcow2"), sha, false, "", 1},
      {"zstd", server_->url("/d.qcow2.zst"), sha, false, "", 1},
      {"query string", server_->url("/d.qcow2?sig=1.zip"), sha, false, "", 1},
      {"capital letters", server_->url("/d.QCOW2"), sha, false,
       fail5 + "Unsupported VM image format. Expected .qcow2 or .qcow2.zst", 0},
      {"404", server_->url("/none.qcow2"), sha, false,
       fail5 + "HTTP request failed with status: 404 Not Found", 5},
      {"fifth attempt", server_->url("/flaky.qcow2"), sha, false, "", 5},
      {"bad zstd", server_->url("/bad.qcow2.zst"), sha, false,
       fail5 + "zstd decompression failed: ", 5},
      {"cut body", server_->url("/cut.qcow2"), sha, false, fail5 + "transfer closed", 5},
      {"checksum", server_->url("/d.qcow2"), std::string(64, 'a'), false,
       "Checksum verification failed. Expected " + std::string(64, 'a') + ", got " + sha, 1},
      {"upper-case digest", server_->url("/d.qcow2"), upper(sha), false,
       "Checksum verification failed.", 1},
      {"redirect", server_->url("/moved.qcow2"), sha, false, "", 1},
      {"basic auth", locked_url, sha, false, "", 1},
      {"shared storage", server_->url("/d.qcow2"), sha, true, "", 1},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new k for each case gives it a file of its own, so no case can pass on an image that an
    // earlier one left.
    RuntimeUnit ru = vm_unit(++k, c.url, c.sha, c.shared);
    const std::string own_path =
        c.url.substr(c.url.find('/', 8), c.url.find('?') - c.url.find('/', 8));
    // Several cases fetch the same path, so only the increase since this point belongs to the
    // current one.
    const size_t before = server_->count(own_path);
    const std::string expected_file = quarlod::vm_image_file(*cfg_, ru);
    std::string got, error;
    try {
      got = download(ru);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(got, expected_file);
      EXPECT_EQ(slurp(got), g.qcow2);
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
      // A file that failed its checks is never left for QEMU.
      if (c.error.find("Checksum") != std::string::npos ||
          c.error.find("zstd") != std::string::npos) {
        EXPECT_FALSE(fs::exists(expected_file));
      }
    }
    EXPECT_EQ(server_->count(own_path) - before, c.requests);
  }
  // rfind with position 0 can match only at the start, so a result of 0 means that the path begins
  // with this prefix.
  EXPECT_EQ(quarlod::vm_image_file(*cfg_, vm_unit(99, "x.qcow2", sha, true))
                .rfind(cfg_->cluster_storage + "/images/vm/", 0),
            0u);
  EXPECT_EQ(quarlod::vm_image_file(*cfg_, vm_unit(98, "x.qcow2", sha))
                .rfind("/tmp/downloads-/images/vm/", 0),
            0u);

  // The log: one line per download, the pauses of 2, 4, 8 and 16 s, and never the URL's password.
  std::string text = log();
  EXPECT_THAT(text,
              HasSubstr("Downloading VM image from " + server_->url("/locked.qcow2") + "..."));
  EXPECT_THAT(text, Not(HasSubstr("s3cretpw")));
  for (auto [n, s] : std::vector<std::pair<int, int>>{{1, 2}, {2, 4}, {3, 8}, {4, 16}}) {
    EXPECT_THAT(text, HasSubstr(fmt::format("Download attempt {} failed, retrying in {} seconds... "
                                            "Error: HTTP request failed with status: 404 Not Found",
                                            n, s)));
  }
  // The fifth failure is the final one: it is thrown to the caller and not logged as a retry.
  EXPECT_THAT(text, Not(HasSubstr("Download attempt 5 failed")));
  EXPECT_THAT(text, HasSubstr("Verifying image checksum..."));
  // Credentials went to the server as basic authentication.
  bool authed = false;
  for (const auto& r : server_->requests())
    authed = authed || (r.target == "/locked.qcow2" && r.authorization.rfind("Basic ", 0) == 0);
  EXPECT_TRUE(authed);
}

// A running guest keeps its disk open: a new image takes the file's name only
// once it is whole and verified, so the open disk is never written, and a
// download that fails leaves the image there as it was.
TEST_F(VmUnits, ImageIsReplacedOnlyWhole) {
  const auto& g = guest_images();
  const std::string old_image = g.qcow2;
  // 200013 bytes, so the route that cuts at 150000 breaks off well inside the body. It is not a
  // real qcow2 image; the download goes by the URL's ending and the digest.
  const std::string new_image = std::string(200000, 'n') + "the new image";
  server_->serve("/old.qcow2", old_image);
  const std::string new_sha = server_->serve("/new.qcow2", new_image);
  server_->serve("/new.qcow2.zst", "this is not zstd");
  testkit::ImageServer::Route cut;
  cut.body = new_image;
  cut.cut_after = 150000;
  server_->route("/cut.qcow2", cut);

  // Every download is of the same instance, into one file.
  auto unit_for = [&](const std::string& path, const std::string& sha) {
    return vm_unit(1, server_->url(path), sha);
  };
  const std::string file =
      download(unit_for("/old.qcow2", testkit::ImageServer::sha256_hex(old_image)));
  const fs::path dir = fs::path(file).parent_path();
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The guest's open disk.
  const int guest = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(guest, 0);
  auto guest_reads = [&] {
    // The 16 spare bytes would reveal a file that had grown. pread leaves the file offset alone,
    // so each call reads from the start again, and a failed read gives an empty string that
    // matches no image.
    std::string got(old_image.size() + 16, '\0');
    ssize_t n = ::pread(guest, got.data(), got.size(), 0);
    got.resize(n < 0 ? 0 : size_t(n));
    return got;
  };
  auto names_in_dir = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };
  // What a daemon killed in the middle of a download leaves.
  std::ofstream(dir / ".disk.qcow2.part-00000000deadbeef") << "half an image";

  struct Case {
    std::string what;
    std::string path;
    std::string sha;
    std::string error;
  };
  // Each failure strikes at another stage: in the middle of the body, after a whole body, while
  // unpacking, and before any image data arrives.
  const std::vector<Case> failures{
      {"body cut short", "/cut.qcow2", new_sha, "transfer closed"},
      {"bad checksum", "/new.qcow2", std::string(64, 'a'), "Checksum verification failed."},
      {"bad zstd", "/new.qcow2.zst", new_sha, "zstd decompression failed"},
      {"404", "/gone.qcow2", new_sha, "404 Not Found"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    std::string error;
    try {
      download(unit_for(c.path, c.sha));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_THAT(error, HasSubstr(c.error));
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    // The same inode shows that the file was not replaced, and the content check after it that it
    // was not written in place. Both are needed, since either change alone would pass the other
    // check.
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_TRUE(slurp(file) == old_image) << "the image was written";
    EXPECT_TRUE(guest_reads() == old_image) << "the open disk was written";
    // Only the image may remain. The first round also shows that the planted partial file is
    // cleared by a download that itself fails, and every round that a failed attempt leaves no
    // partial file of its own.
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"disk.qcow2"});
  }

  EXPECT_EQ(download(unit_for("/new.qcow2", new_sha)), file);
  EXPECT_TRUE(slurp(file) == new_image);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The open descriptor keeps the old inode in use, so its number cannot be given to the new file
  // and a different number proves a replacement.
  EXPECT_NE(after.st_ino, before.st_ino);
  // The guest still reads its own disk, whole.
  EXPECT_TRUE(guest_reads() == old_image) << "the open disk was written";
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"disk.qcow2"});
  ::close(guest);
}

// Images over HTTPS: the test CA is the system's CA bundle in this test's own
// mount namespace, as the daemon fixtures' nodes see the hub's.
class VmDownloadsTls : public VmUnits {
 protected:
  // The base SetUp calls this before the runtime exists, and the threads started later inherit the
  // mount namespace. The certificates made here are also what SetUp hands to the servers
  // afterwards.
  void prepare() override {
    certs_ = testkit::make_test_certificates();
    const fs::path ca = tmp_ / "ca.pem";
    std::ofstream(ca) << certs_.ca_cert_pem;
    // Still single-threaded: the whole process gets the private namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Makes every mount private first. Where the root mount is shared, the bind mount below would
    // otherwise spread to the host and replace its CA bundle too.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(ca.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr),
              0);
  }
  void SetUp() override {
    VmUnits::SetUp();
    if (HasFatalFailure()) return;
    https_ = std::make_unique<testkit::ImageServer>(
        "127.0.0.1", testkit::ImageServer::Tls{certs_.server_cert_pem, certs_.server_key_pem});
    // Signed by a CA nobody here trusts.
    auto other = testkit::make_test_certificates();
    // A second call makes a separate CA. Its certificate is well formed, so the only thing wrong
    // with this server is who signed it.
    stranger_ = std::make_unique<testkit::ImageServer>(
        "127.0.0.1", testkit::ImageServer::Tls{other.server_cert_pem, other.server_key_pem});
    // A trusted certificate, but for other names than the address asked for.
    misnamed_ = std::make_unique<testkit::ImageServer>(
        "127.0.0.2", testkit::ImageServer::Tls{certs_.server_cert_pem, certs_.server_key_pem});
  }
  void TearDown() override {
    VmUnits::TearDown();
    https_.reset();
    stranger_.reset();
    misnamed_.reset();
  }

  testkit::TestCertificates certs_;
  std::unique_ptr<testkit::ImageServer> https_, stranger_, misnamed_;
};

TEST_F(VmDownloadsTls, DownloadOutcomes) {
  const auto& g = guest_images();
  const std::string sha = https_->serve("/d.qcow2", g.qcow2);
  https_->serve("/d.qcow2.zst", g.zst);
  stranger_->serve("/d.qcow2", g.qcow2);
  misnamed_->serve("/d.qcow2", g.qcow2);
  testkit::ImageServer::Route moved;
  moved.redirect_to = "/d.qcow2";
  https_->route("/moved.qcow2", moved);
  testkit::ImageServer::Route locked;
  locked.body = g.qcow2;
  locked.basic_auth = {{"imguser", "s3cretpw"}};
  https_->route("/locked.qcow2", locked);
  // The first answer sends its head and 100 bytes, then nothing.
  testkit::ImageServer::Route stall;
  stall.body = g.qcow2;
  stall.stall_times = 1;
  stall.stall_after = 100;
  https_->route("/stall.qcow2", stall);

  std::string locked_url = https_->url("/locked.qcow2");
  locked_url.replace(locked_url.find("//") + 2, 0, "imguser:s3cretpw@");
  const std::string fail5 = "Failed to download VM image after 5 attempts. Last error: ";

  struct Case {
    std::string what;
    // Each server keeps its own request count, and all three serve /d.qcow2, so a case must name
    // the server it asks.
    testkit::ImageServer* server;
    std::string url;
    std::string error;  // empty: succeeds
    size_t requests;    // to the URL's own path
  };
  const std::vector<Case> cases{
      {"qcow2", https_.get(), https_->url("/d.qcow2"), "", 1},
      {"zstd", https_.get(), https_->url("/d.qcow2.zst"), "", 1},
      {"redirect", https_.get(), https_->url("/moved.qcow2"), "", 1},
      {"basic auth", https_.get(), locked_url, "", 1},
      // The handshake fails: no request is ever sent.
      {"untrusted certificate", stranger_.get(), stranger_->url("/d.qcow2"),
       fail5 + "SSL certificate problem", 0},
      {"certificate for other names", misnamed_.get(), misnamed_->url("/d.qcow2"),
       fail5 + "SSL: no alternative certificate subject name matches target host name '127.0.0.2'",
       0},
      // The stalled answer ends at the request's time limit; the next attempt gets the image.
      {"stalled body", https_.get(), https_->url("/stall.qcow2"), "", 2},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeUnit ru = vm_unit(++k, c.url, sha);
    const std::string own_path = c.url.substr(c.url.find('/', 8));
    const size_t before = c.server->count(own_path);
    std::string got, error;
    try {
      // Long enough for a whole image over TLS on a loaded machine: only the
      // stalled answer may run into it.
      got = download(ru, std::chrono::seconds(6));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(slurp(got), g.qcow2);
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
      // In both failing cases the handshake breaks off before any data, so not even a partial
      // image may stand under the final name.
      EXPECT_FALSE(fs::exists(quarlod::vm_image_file(*cfg_, ru)));
    }
    EXPECT_EQ(c.server->count(own_path) - before, c.requests);
  }
  const std::string text = log();
  EXPECT_THAT(
      text,
      HasSubstr(
          "Download attempt 1 failed, retrying in 2 seconds... Error: Operation timed out after"));
  // Shows that the time limit struck in the middle of the body, after the 100 bytes the route
  // sends, and not while connecting.
  EXPECT_THAT(text,
              HasSubstr("with 100 out of " + std::to_string(g.qcow2.size()) + " bytes received"));
  EXPECT_THAT(
      text,
      HasSubstr("Download attempt 1 failed, retrying in 2 seconds... Error: SSL: no alternative "
                "certificate subject name matches target host name '127.0.0.2'"));
  EXPECT_THAT(text, Not(HasSubstr("s3cretpw")));
  bool authed = false;
  for (const auto& r : https_->requests())
    authed = authed || (r.target == "/locked.qcow2" && r.authorization.rfind("Basic ", 0) == 0);
  EXPECT_TRUE(authed);
}

TEST_F(VmUnits, PlantedSymlinkUnderTmpIsRefused) {
  const auto& g = guest_images();
  server_->serve("/d.qcow2", g.qcow2);
  // The URL and the digest are both good, so the planted link is the only reason left for the
  // download to fail.
  RuntimeUnit ru = vm_unit(1, server_->url("/d.qcow2"), testkit::ImageServer::sha256_hex(g.qcow2));
  const std::string name = quarloshared::workload_instance_name(ru);
  fs::path victim = tmp_ / "victim";
  fs::create_directories(victim);
  // It has the name the downloader gives an image, so following the link would overwrite exactly
  // this file.
  std::ofstream(victim / "disk.qcow2") << "precious";
  fs::create_directories("/tmp/downloads-/images/vm");
  fs::create_symlink(victim, "/tmp/downloads-/images/vm/" + name);
  std::string error;
  try {
    download(ru);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_THAT(error, HasSubstr("is not a directory owned by this daemon"));
  EXPECT_EQ(slurp(victim / "disk.qcow2"), "precious");
  // The folder is checked before the server is asked for anything.
  EXPECT_EQ(server_->count("/d.qcow2"), 0u);
}

TEST_F(VmUnits, RunsRemovesAndFailsOnACommaInTheDiskPath) {
  const auto& g = guest_images();
  const std::string sha = server_->serve("/g.qcow2", g.qcow2);
  RuntimeUnit ru = vm_unit(1, server_->url("/g.qcow2"), sha);
  const std::string name = add(ru);
  // On shared storage, whose path holds a comma.
  RuntimeUnit comma = vm_unit(2, server_->url("/g.qcow2"), sha, true);
  const std::string comma_name = add(comma);
  start_monitor();

  ASSERT_TRUE(log_has("Virtual machine unit " + name + " is now [Running](Normal)\n")) << log();
  EXPECT_THAT(log(), HasSubstr("Starting virtual machine unit " + name + " with ports = [42000]"));
  EXPECT_THAT(log(), HasSubstr("Trying to run virtual machine unit " + name + " in normal mode"));
  EXPECT_THAT(log(), HasSubstr("proc_mon/vm-"));
  // The log line and the table's status are separate updates, so the status is polled instead of
  // being read once.
  ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::Running; }, 10s));
  pid_t pid = qemu_of(name);
  ASSERT_GT(pid, 0);
  auto args = proc_cmdline(pid);
  // KVM on both sides alike: only the host decides.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-enable-kvm"),
            ::access("/dev/kvm", R_OK | W_OK) == 0 ? 1 : 0);
  // QEMU takes this option when it waits for a migration to arrive; a normal start must not have
  // it.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-incoming"), 0);
  // The name is the log folder, the instance, "qemu" and the start time set in the fixture's
  // configuration.
  const std::string out_file = cfg_->log_dir + "/" + name + ".qemu.1700000000";
  EXPECT_NE(std::find(args.begin(), args.end(), out_file), args.end());
  EXPECT_TRUE(fs::exists(out_file));
  EXPECT_NO_THROW(rt_->block_on(vm::vm_qmp_lookup(name)));

  // The comma fails the start on every pass.
  ASSERT_TRUE(log_count("Failed to run vm: Failed to start VM: invalid drive path '", 2)) << log();
  EXPECT_THAT(log(), HasSubstr("path contains ',' which could inject QEMU options"));

  // QEMU dying is reported with an empty output, and the unit comes back.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(
      log_has("Unit " + name + " exited Unexpected with status: signal: 9 (SIGKILL) output=\"\""))
      << log();
  // The line of the first start is still in the log, so only a second occurrence proves the
  // restart.
  ASSERT_TRUE(log_count("Virtual machine unit " + name + " is now [Running](Normal)\n", 2))
      << log();
  ASSERT_TRUE(
      eventually([&] { return qemu_of(name) > 0 && status(name) == UnitStatus::Running; }, 10s));
  // The restarted unit is a new process; the checks after the removal must follow this one and not
  // the killed one.
  pid = qemu_of(name);

  request_removal(name);
  ASSERT_TRUE(log_has("Exit Requested: complete " + name)) << log();
  EXPECT_THAT(log(), HasSubstr("Exit Requested: quitting " + name));
  EXPECT_FALSE(has_entry(name));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s));
  // Once the unit is removed, the QMP lookup that worked while it ran has to fail.
  EXPECT_THROW(rt_->block_on(vm::vm_qmp_lookup(name)), vavizeduzi::Error);
}

TEST_F(VmUnits, MigrationCommandRefusals) {
  // Ports 12010 and 12011 taken on 127.0.0.1: the next one is named.
  std::vector<int> held;
  for (int p : {12010, 12011}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(p));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd, 1);
    held.push_back(fd);
  }
  EXPECT_EQ(call("request_free_migration_port", json::object()), json({{"port", 12012}}));
  for (int fd : held) ::close(fd);

  // No monitor runs in this test, so the image URLs are never fetched and the empty digest is
  // never compared. The two units differ in where their image lies, which decides whether a
  // migration target is accepted.
  RuntimeUnit local = vm_unit(1, "http://127.0.0.1:1/x.qcow2", "");
  RuntimeUnit shared = vm_unit(2, "http://127.0.0.1:1/x.qcow2", "", true);
  quarloshared::MigrateVirtualMachine order{0, 1, "127.0.0.1", 12012};
  json good_order = order.to_json();
  // The same order with an address that node 1 does not have in the configuration.
  quarloshared::MigrateVirtualMachine elsewhere{0, 1, "192.0.2.7", 12012};

  struct Row {
    std::string command;
    json body;
    std::string error;
    std::string logged;  // empty: nothing checked
  };
  // The rows of each command get one check further than the row before. For request_vm_migration
  // that is no unit, then no options, then an address of the wrong node, and at last a unit that
  // is not running.
  const std::vector<Row> rows{
      {"request_vm_migration_target",
       {{"migrate_opt", good_order}},
       "Unable to create vm target unit",
       "Could not create vm migration target, could not get RuntimeUnit: "},
      {"request_vm_migration_target",
       {{"unit", shared.to_json()}},
       "Unable to create vm target unit",
       "Could not create vm migration target, could not get MigrateVirtualMachineInfo: "},
      {"request_vm_migration_target",
       {{"unit", local.to_json()}, {"migrate_opt", good_order}},
       "Unable to create vm target unit: its disk image is not on shared storage",
       "is not on shared storage"},
      {"request_vm_migration",
       {{"migrate_opt", good_order}},
       "Unable to request vm migration",
       "Could not request vm migration, could not get RuntimeUnit: "},
      {"request_vm_migration",
       {{"unit", local.to_json()}},
       "Unable to request vm migration unit",
       "Could not request vm migration, could not get migrate options: MigrateVirtualMachine: "
       "/from_node_idx"},
      {"request_vm_migration",
       {{"unit", local.to_json()}, {"migrate_opt", elsewhere.to_json()}},
       "Unable to request vm migration: the target is not a backend address of the destination "
       "node",
       "192.0.2.7 is not a backend address of node 1"},
      {"request_vm_migration",
       {{"unit", local.to_json()}, {"migrate_opt", good_order}},
       "This virtual machine don't exist or isn't running",
       "No status for "},
      {"request_vm_unpause", json::object(), "Unable to unpause unit",
       "Could not unpause vm, could not get RuntimeUnit: "},
      {"request_vm_unpause",
       {{"unit", local.to_json()}},
       "Only VMs in migrating dst status support continue vm",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.body.dump());
    // The answer to the caller is compared whole, while the log needs only to contain the detail.
    EXPECT_EQ(call_error(r.command, r.body), r.error);
    if (!r.logged.empty()) {
      EXPECT_THAT(log(), HasSubstr(r.logged));
    }
  }

  // A shared-storage target is entered once; the second request is the add's duplicate.
  json target = {{"unit", shared.to_json()}, {"migrate_opt", good_order}};
  EXPECT_EQ(call("request_vm_migration_target", target), json::object());
  EXPECT_EQ(call_error("request_vm_migration_target", target), "Unable To Add Workload");
  auto entries = rt_->block_on(table().entries());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].migrate_opt, order);
  // With no monitor to pick it up, the entry stays as the command made it.
  EXPECT_EQ(entries[0].status, UnitStatus::Scheduled);
  // Not running: no migration is sent for it, and its progress reads as none.
  EXPECT_EQ(call_error("request_vm_migration", target),
            "This virtual machine don't exist or isn't running");
  auto snap = rt_->block_on(table().snapshot());
  // The snapshot carries a migration status even though no QEMU exists for the entry; the port in
  // it is the one from the order.
  ASSERT_TRUE(snap[0].migrate_status);
  EXPECT_EQ(snap[0].migrate_status->status, quarloshared::MigrationStatus::none());
  EXPECT_EQ(snap[0].migrate_status->target_port, 12012u);
}

TEST_F(VmUnits, SourceOfAFailedMigrationRunsAgain) {
  const auto& g = guest_images();
  const std::string sha = server_->serve("/g.qcow2", g.qcow2);
  RuntimeUnit ru = vm_unit(1, server_->url("/g.qcow2"), sha);
  const std::string name = add(ru);
  start_monitor();
  // The migration command refuses a unit that is not running, so the order has to wait for this.
  ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::Running; }, 30s)) << log();
  // Nothing listens on the port: QEMU takes the command and its migration fails.
  quarloshared::MigrateVirtualMachine order{0, 1, "127.0.0.1", 12013};
  // The empty answer means only that the migration was started. Its failure comes later and shows
  // in the log.
  EXPECT_EQ(
      call("request_vm_migration", {{"unit", ru.to_json()}, {"migrate_opt", order.to_json()}}),
      json::object());
  ASSERT_TRUE(
      log_has("Virtual machine unit " + name + " keeps running here: its migration ended Failed"))
      << log();
  // Read after the log line that reports the end of the migration, so this is the state the source
  // settles in and not the one from before the order.
  EXPECT_EQ(status(name), UnitStatus::Running);
}

}  // namespace
}  // namespace quarlod_test

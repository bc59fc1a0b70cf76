// The container fixtures: the sandbox podman and skopeo run in, test image
// archives from the static busybox, and the local registry seeded with them.

#include "testkit/container_registry.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

// Gives container tests a private mount namespace, image archives and a running registry to pull
// from. The TestRegistry constructor writes a config, spawns docker-registry, polls its port until
// it accepts, then pushes one image per entry of test_image_tags(). The archives come from
// test_image_archive(), which builds them once with podman and keeps them in the build directory,
// where a file lock keeps concurrent builders apart. ContainerSandbox::enter() changes the mounts
// of the calling process, so it has to run before the programs that should see them are started.
extern char** environ;

namespace testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The command goes through a shell, which is what makes the redirections in the callers work; they
// must do their own quoting. A non-zero wait status and a failed start (-1) both throw.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// The message is built from errno, so the condition must come straight from the system call that
// sets it.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns the JSON array for the image's CMD. It must hold no single quote, because
// test_image_archive() wraps it in single quotes on a shell command line.
std::string cmd_of(const std::string& tag) {
  if (tag == "ok") return R"(["/bin/sh","-c","exit 0"])";
  if (tag == "fail") return R"(["/bin/sh","-c","exit 3"])";
  // sh stays PID 1 so a stop's SIGTERM ends it at once.
  return R"(["/bin/sh","-c","env; hostname; trap \"kill $p; exit 0\" TERM; httpd -f -p 8080 -h /www & p=$!; wait"])";
}

bool can_connect(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// "serve" has no branch of its own in cmd_of(): it takes the final return, the web server on port
// 8080.
std::vector<std::string> test_image_tags() {
  return {"serve", "ok", "fail"};
}

std::string test_image_archive(const std::string& tag) {
  fs::path dir = fs::path(QUARLO_BUILD_DIR) / "testdata" / "images";
  fs::create_directories(dir);
  fs::path archive = dir / ("bb-" + tag + ".tar");
  // Close-on-exec keeps tar and podman from inheriting the descriptor; an inherited copy would
  // hold the lock for as long as they live.
  int lock = ::open((dir / "build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  check(lock >= 0, "open image lock");
  ::flock(lock, LOCK_EX);
  // Closing the last descriptor releases the flock, so the lock ends on return and on a throw
  // alike.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Tested under the lock, so a process that waited for another builder finds the finished
  // archive. An existing archive is returned as it is: after a change to cmd_of() or the root file
  // system, the old file has to be deleted first.
  if (fs::exists(archive)) return archive.string();

  if (!fs::exists("/bin/busybox"))
    throw std::runtime_error("/bin/busybox is missing: run scripts/deps.sh");
  // Short: podman refuses long run roots.
  std::string t = "/tmp/qimg-XXXXXX";
  check(::mkdtemp(t.data()) != nullptr, "mkdtemp");
  fs::path tmp = t;
  fs::path root = tmp / "rootfs";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "www");
  fs::copy_file("/bin/busybox", root / "bin" / "busybox");
  // Busybox picks its applet from the name it is called by. The link target is relative, so it
  // resolves inside the image.
  for (auto* a : {"sh", "env", "hostname", "httpd", "sleep", "cat", "kill"})
    fs::create_symlink("busybox", root / "bin" / a);
  std::ofstream(root / "www" / "index.html") << "hello from the test image\n";
  // A storage root and run root of its own keep this build out of the machine's container storage.
  std::string podman =
      fmt::format("podman --root {}/r --runroot {}/rr", tmp.string(), tmp.string());
  std::string image = fmt::format("localhost/{}:{}", kTestImageRepo, tag);
  try {
    run(fmt::format("tar -C {} -cf {}/rootfs.tar .", root.string(), tmp.string()));
    run(fmt::format("{} import --change 'CMD {}' {}/rootfs.tar {} >/dev/null", podman, cmd_of(tag),
                    tmp.string(), image));
    // Saved under a .part name in the same folder, so the rename below publishes a whole archive
    // in one step and a failed save is not mistaken for a finished one.
    run(fmt::format("{} save --format oci-archive -o {}.part {} >/dev/null", podman,
                    archive.string(), image));
    fs::rename(archive.string() + ".part", archive);
  } catch (...) {
    std::system(fmt::format("{} rmi -a -f >/dev/null 2>&1", podman).c_str());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    throw;
  }
  std::system(fmt::format("{} rmi -a -f >/dev/null 2>&1", podman).c_str());
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return archive.string();
}

// ---------------------------------------------------------------------------

std::unique_ptr<ContainerSandbox> ContainerSandbox::enter(
    const std::string& work_dir, const std::string& ca_pem,
    const std::vector<std::string>& insecure) {
  std::unique_ptr<ContainerSandbox> sb(new ContainerSandbox());
  fs::create_directories(work_dir);
  // Affects the calling thread and what it starts later; threads that already run stay in the old
  // namespace. The private remount that follows keeps the mounts below from spreading to the host.
  check(::unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private");

  // A /dev of our own: the host's entries bound in, plus a syslog socket.
  fs::path dev = fs::path(work_dir) / "dev";
  fs::create_directories(dev);
  check(::mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=755") == 0, "mount tmpfs for /dev");
  for (auto& e : fs::directory_iterator("/dev")) {
    fs::path to = dev / e.path().filename();
    // Tested first because is_directory() follows links: a link to a folder would otherwise be
    // bind-mounted instead of copied.
    if (e.is_symlink()) {
      fs::copy_symlink(e.path(), to);
    } else if (e.is_directory()) {
      fs::create_directory(to);
      check(::mount(e.path().c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
            "bind " + e.path().string());
    } else {
      // A bind mount needs an existing target, so an empty file stands in for the device node.
      std::ofstream{to};
      check(::mount(e.path().c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0,
            "bind " + e.path().string());
    }
  }
  sb->log_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(sb->log_fd_ >= 0, "syslog socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string log_path = (dev / "log").string();
  if (log_path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("work dir too long for a socket path");
  std::strcpy(addr.sun_path, log_path.c_str());
  check(::bind(sb->log_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
        "bind syslog socket");
  ::chmod(log_path.c_str(), 0666);
  // Moves the whole tree, submounts included. The socket was bound under the work folder but
  // belongs to its inode, so it now answers at /dev/log.
  check(::mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0, "move /dev");
  sb->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Reads syslog datagrams and drops them, since senders could block once the socket's queue is
  // full. The descriptors are captured by value, and stop_fd_ turning readable ends the loop.
  sb->drain_ = std::thread([fd = sb->log_fd_, stop = sb->stop_fd_] {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      if (p[0].revents) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    }
  });

  // The engine's configuration with the test registries.
  fs::path etc = fs::path(work_dir) / "etc-containers";
  if (fs::exists("/etc/containers")) {
    fs::copy("/etc/containers", etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } else {
    fs::create_directories(etc);
  }
  std::ofstream(etc / "registries.conf", std::ios::trunc)
      << "unqualified-search-registries = []\n\n[[registry]]\nlocation = \"" << kPlainRegistry
      << "\"\ninsecure = true\n";
  for (const auto& r : insecure) {
    std::ofstream(etc / "registries.conf", std::ios::app)
        << "\n[[registry]]\nlocation = \"" << r << "\"\ninsecure = true\n";
  }
  if (!ca_pem.empty()) {
    fs::create_directories(etc / "certs.d" / kTlsRegistry);
    std::ofstream(etc / "certs.d" / kTlsRegistry / "ca.crt") << ca_pem;
  }
  // The bind needs a mount point. Unlike the mount, a folder created here is on the host's file
  // system and stays after the namespace is gone.
  fs::create_directories("/etc/containers");
  check(::mount(etc.c_str(), "/etc/containers", nullptr, MS_BIND, nullptr) == 0,
        "bind /etc/containers");
  return sb;
}

// The thread is joined before its descriptors are closed, so it cannot poll a number that has been
// reused. The mounts are not undone here; they last as long as the namespace.
ContainerSandbox::~ContainerSandbox() {
  if (drain_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    drain_.join();
  }
  if (log_fd_ >= 0) ::close(log_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// ---------------------------------------------------------------------------

TestRegistry::TestRegistry(const std::string& work_dir, Options opts)
    : dir_(work_dir), opts_(std::move(opts)) {
  fs::path d = dir_;
  fs::create_directories(d / "data");
  std::ofstream cfg(d / "config.yml");
  cfg << "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: "
      << (d / "data").string() << "\nhttp:\n  addr: " << opts_.listen_ip << ":" << opts_.port
      << "\n";
  // The indented tls block continues the http section just written, so it must come before the
  // top-level auth section.
  if (opts_.tls) {
    std::ofstream(d / "cert.pem") << opts_.tls->first;
    std::ofstream(d / "key.pem") << opts_.tls->second;
    cfg << "  tls:\n    certificate: " << (d / "cert.pem").string()
        << "\n    key: " << (d / "key.pem").string() << "\n";
  }
  if (opts_.user) {
    const char* salt = ::crypt_gensalt("$2b$", 5, nullptr, 0);
    const char* hash = salt ? ::crypt(opts_.user->second.c_str(), salt) : nullptr;
    // crypt() can report failure with a string starting with '*' as well as with null, so both are
    // tested.
    if (!hash || hash[0] == '*')
      throw std::runtime_error("bcrypt is not available for the htpasswd file");
    std::ofstream(d / "htpasswd") << opts_.user->first << ":" << hash << "\n";
    cfg << "auth:\n  htpasswd:\n    realm: quarlo-test\n    path: " << (d / "htpasswd").string()
        << "\n";
  }
  // Flushes the config to disk before the registry reads it.
  cfg.close();

  std::string log = (d / "registry.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string prog = "docker-registry", serve = "serve", conf = (d / "config.yml").string();
  char* argv[] = {prog.data(), serve.data(), conf.data(), nullptr};
  int rc = posix_spawnp(&pid_, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start docker-registry (run scripts/deps.sh)");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!can_connect(opts_.listen_ip, opts_.port)) {
    // waitpid() with WNOHANG returns the pid once the registry has exited, which ends the wait
    // early, for example when the port is taken.
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      throw std::runtime_error("docker-registry did not come up on port " +
                               std::to_string(opts_.port));
    }
    std::this_thread::sleep_for(20ms);
  }

  std::string creds =
      opts_.user ? fmt::format(" --dest-creds '{}:{}'", opts_.user->first, opts_.user->second) : "";
  for (const auto& tag : test_image_tags()) {
    std::string archive = test_image_archive(tag);
    run(fmt::format(
        "skopeo copy -q --dest-tls-verify=false{} oci-archive:{} docker://{}/{}:{} >/dev/null",
        creds, archive, url(), kTestImageRepo, tag));
  }
}

// Waits for the registry to exit before removing its folder, so it cannot write there during the
// removal.
TestRegistry::~TestRegistry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TestRegistry::url() const {
  return fmt::format("{}:{}", opts_.listen_ip, opts_.port);
}

}  // namespace testkit

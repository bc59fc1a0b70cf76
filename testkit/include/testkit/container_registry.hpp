#pragma once
// Container fixtures: a private environment in which podman and skopeo work
// on this machine, test images made from the static busybox, and a local
// registry (Debian's docker-registry) seeded with them.
//
// Call ContainerSandbox::enter() first thing in a test process that is still
// single-threaded and already in a network namespace of its own.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// The images every registry is seeded with, under "quarlo/bb:{tag}":
//   "serve": prints its environment and host name, then serves /www (an
//            index.html reading "hello from the test image") with httpd on 8080
//            and exits 0 on SIGTERM;
//   "ok":    exits 0 at once;
//   "fail":  exits 3 at once.
inline constexpr const char* kTestImageRepo = "quarlo/bb";
std::vector<std::string> test_image_tags();

// The OCI archive of one test image, built with `podman import` on first use
// and kept in the build folder for every later test of the run.
std::string test_image_archive(const std::string& tag);

// A private mount namespace for the calling process: a syslog socket at
// /dev/log (podman's clean-up stalls 20 s without one), and /etc/containers
// replaced by a copy whose registries.conf marks the plain test registry
// insecure and whose certs.d trusts `ca_pem` for the TLS one.
class ContainerSandbox {
 public:
  static constexpr const char* kPlainRegistry = "127.0.0.1:5000";
  static constexpr const char* kTlsRegistry = "127.0.0.1:5443";

  // Throws std::runtime_error when a step fails. `work_dir` holds the copies.
  // `insecure`: further plain-HTTP registries ("IP:PORT") to mark insecure.
  static std::unique_ptr<ContainerSandbox> enter(const std::string& work_dir,
                                                 const std::string& ca_pem = {},
                                                 const std::vector<std::string>& insecure = {});
  ~ContainerSandbox();

 private:
  ContainerSandbox() = default;
  int log_fd_ = -1;
  int stop_fd_ = -1;
  std::thread drain_;
};

// docker-registry on 127.0.0.1 in the caller's network namespace, seeded
// with every test image.
class TestRegistry {
 public:
  struct Options {
    uint16_t port = 5000;
    // The IPv4 address it listens on.
    std::string listen_ip = "127.0.0.1";
    // TLS with this certificate and key (PEM), else plain HTTP.
    std::optional<std::pair<std::string, std::string>> tls;
    // htpasswd authentication with one user (user, password).
    std::optional<std::pair<std::string, std::string>> user;
  };

  // Throws std::runtime_error when the registry does not come up or cannot be seeded.
  TestRegistry(const std::string& work_dir, Options opts);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // "{listen_ip}:{port}".
  std::string url() const;

 private:
  std::string dir_;
  Options opts_;
  pid_t pid_ = -1;
};

}  // namespace testkit

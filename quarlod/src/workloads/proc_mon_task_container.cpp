// Container units: the image download through the image cache, and the
// container run by podman under the instance's name.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "proc_mon_internal.hpp"
#include "quarlod/workloads/container_forwards.hpp"
#include "quarlod/workloads/proc_mon_task_container.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/dir_util.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/task.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::ClusterCfg;
using quarloshared::HubUnitContainer;
using quarloshared::RuntimeUnit;
using vavizeduzi::Error;

inline constexpr const char* kPodman = "/usr/bin/podman";
inline constexpr const char* kSkopeo = "/usr/bin/skopeo";
inline constexpr std::string_view kDocker = "docker://";

void log_container_env_failure(const std::string& error) {
  QLOG("Failed to setup environment: {}", error);
}

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Writes all of `text` to `fd`; on failure closes `fd` and throws `what` with
// the system's reason.
void write_whole(int fd, std::string_view text, const char* what) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      throw Error::os(e, what);
    }
    text.remove_prefix(size_t(n));
  }
}

// A registry credentials file readable only by us, gone when this ends: a
// password on the command line would be readable by every local user.
class AuthFile {
 public:
  AuthFile(const std::string& dir, const std::string& registry_url, const std::string& user,
           const std::string& passwd) {
    std::string tmpl = dir + "/registry-auth-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) throw Error::os(errno, "Could not create registry credentials file");
    path_ = tmpl;
    nlohmann::json entry = {{"auth", base64(user + ":" + passwd)}};
    nlohmann::json auths = nlohmann::json::object();
    auths[registry_url] = entry;
    // Also under the bare host, for a registry URL that carries a path.
    std::string host = registry_url.substr(0, registry_url.find('/'));
    auths[host] = entry;
    std::string text = nlohmann::json{{"auths", auths}}.dump();
    write_whole(fd, text, "Could not write registry credentials file");
    ::close(fd);
  }
  ~AuthFile() { ::unlink(path_.c_str()); }
  AuthFile(const AuthFile&) = delete;
  AuthFile& operator=(const AuthFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A unit's variables in podman's env-file form, in a file that lives in
// memory only and goes with its last descriptor: nothing to remove, and
// nothing left on disk should the daemon stop at the wrong moment. The form
// is one NAME=VALUE a line, so a line break cannot be passed: it would end
// the value and make the rest a line of its own (a name whose value podman
// takes from its own environment).
class UnitEnvFile {
 public:
  explicit UnitEnvFile(const EnvList& env) {
    std::string text;
    for (const auto& [k, v] : env) {
      text += check_env_pair(k, v);
      text += '\n';
    }
    fd_ = ::memfd_create("unit-env", MFD_CLOEXEC);
    if (fd_ < 0) throw Error::os(errno, "Could not create the container's variables file");
    write_whole(fd_, text, "Could not write the container's variables file");
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~UnitEnvFile() { ::close(fd_); }
  UnitEnvFile(const UnitEnvFile&) = delete;
  UnitEnvFile& operator=(const UnitEnvFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Only registry images: another method (oci:, dir:, containers-storage:, ...)
// would read files or images of this node, other projects' included.
void check_image_source(const HubUnitContainer& d) {
  if (d.registry_method != kDocker) {
    throw Error(fmt::format("Unsupported registry method {}: only docker:// is accepted",
                            vavizeduzi::debug_str(d.registry_method)));
  }
  std::string checked;
  try {
    checked = vavizeduzi::clap_util::validate_container_image(d.image);
  } catch (const std::exception& e) {
    throw Error(
        fmt::format("Invalid container image {}: {}", vavizeduzi::debug_str(d.image), e.what()));
  }
  if (checked != d.image) {
    throw Error(fmt::format("Invalid container image {}: surrounding blanks",
                            vavizeduzi::debug_str(d.image)));
  }
}

std::string lossy(const std::string& bytes) {
  // A program's output as text: invalid UTF-8 sequences become U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = bytes[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (uint8_t(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

void check_container_mount_path(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find_first_of(":,") != std::string::npos) {
    throw Error(
        fmt::format("Invalid container mount path {}: it must be absolute and hold no ':' or ','",
                    vavizeduzi::debug_str(path)));
  }
}

std::string container_host_name(const std::string& name, const std::string& host) {
  std::string full = name + "@" + host;
  size_t chars = 0, i = 0;
  while (i < full.size()) {
    if (chars == 63) return full.substr(0, i);
    unsigned char c = full[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++chars;
  }
  return full;
}

std::string check_env_pair(const std::string& name, const std::string& value) {
  std::string line = name + "=" + value;
  // podman reads the file by lines and drops a carriage return that ends one.
  const bool breaks = line.find('\n') != std::string::npos || line.back() == '\r';
  if (name.empty() || name.front() == '#' || breaks) {
    throw Error(
        fmt::format("Variable {} cannot be passed to a container: {}", vavizeduzi::debug_str(name),
                    breaks ? "it holds a line break" : "its name is empty or starts with '#'"));
  }
  return line;
}

std::string redacted_args(const std::vector<std::string>& args, std::string_view sep, bool quoted) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (i > 0 && args[i - 1] == "-e") {
      auto eq = a.find('=');
      a = a.substr(0, eq) + "=<redacted>";
    }
    if (i > 0) out += sep;
    out += quoted ? vavizeduzi::debug_str(a) : a;
  }
  return out;
}

asio::awaitable<void> download_container_image(const ClusterCfg& cfg, const RuntimeUnit& unit,
                                               const HubUnitContainer& d) {
  check_image_source(d);
  if (unit.images_on_shared && cfg.shared_storage.is_none()) {
    throw Error("Couldn't download container image to shared storage - no shared storage defined");
  }
  std::string cache = quarloshared::image_cache_dir(cfg);
  std::string cache_dst = fmt::format("oci://{}/{}", cache, d.image);
  quarloshared::create_dir_with_mode(
      std::filesystem::path(cache + "/" + d.image).parent_path().string());
  std::string source = fmt::format("{}{}/{}", d.registry_method, d.registry_url, d.image);
  QLOG("Downloading {} to {}...", quarloshared::redact_url_credentials(source), cache);

  std::optional<AuthFile> auth;
  if (d.registry_user && d.registry_passwd) {
    // Beside the instance's podman storage, never in a cache other nodes may read.
    std::pair<std::string, std::string> dirs = quarloshared::podman_dirs(cfg);
    auth.emplace(std::filesystem::path(dirs.first).parent_path().string(), d.registry_url,
                 *d.registry_user, *d.registry_passwd);
  }
  quarloshared::Command pull("flock", {cache + ".lock", "skopeo", "copy"});
  if (auth) {
    pull.args.push_back("--src-authfile");
    pull.args.push_back(auth->path());
  }
  pull.args.push_back(source);
  pull.args.push_back(cache_dst);
  pull.cwd = cache;
  quarloshared::Output out = co_await quarloshared::run_output(std::move(pull));
  auth.reset();
  if (!out.status.success()) {
    QLOG("Could not download container image {} to {} : stdout={} stderr={}", d.image, cache,
         lossy(out.out), lossy(out.err));
    throw Error("Failed container download");
  }

  std::pair<std::string, std::string> storage = quarloshared::podman_dirs(cfg);
  std::string podman_dst =
      fmt::format("containers-storage:[{}]{}", storage.first, quarloshared::local_image_tag(unit));
  quarloshared::Command local(kSkopeo, {"copy", cache_dst, podman_dst});
  local.cwd = cache;
  quarloshared::Output out2 = co_await quarloshared::run_output(std::move(local));
  if (!out2.status.success()) {
    QLOG("Could not locally pull container image {} from {} to podman: stdout={} stderr={}",
         d.image, cache_dst, lossy(out2.out), lossy(out2.err));
    throw Error("Failed container download");
  }
}

asio::awaitable<void> run_container_unit(const ClusterCfg& cfg, const RuntimeUnit& unit,
                                         const std::vector<uint16_t>& ports,
                                         const HubUnitContainer& d, const EnvList& env) {
  std::string name = quarloshared::workload_instance_name(unit);
  std::string out_dir = fmt::format("{}/units/{}", cfg.log_dir, name);
  quarloshared::create_dir_with_mode(out_dir);
  std::string out_file = fmt::format("{}/stdout.{}", out_dir, cfg.start_tstamp);
  std::string err_file = fmt::format("{}/stderr.{}", out_dir, cfg.start_tstamp);
  if (ports.size() != 1) throw Error("Currently only 1 port is supported on containers");
  std::string host = container_host_name(name, cfg.hostname);
  std::pair<std::string, std::string> storage = quarloshared::podman_dirs(cfg);
  const std::string& root = storage.first;
  const std::string& runroot = storage.second;
  std::vector<std::string> args{"run", "--root",    root,   "--runroot",  runroot, "--name",
                                name,  "--replace", "--rm", "--hostname", host};
  // Named: the default network is whatever containers.conf says, the host's
  // own included, where a container would pass as this node. On the bridge
  // its traffic is forwarded, where the port guard sees it.
  args.insert(args.end(), {"--network", "podman"});
  // podman records the container's id: should it leave the container's port
  // forward behind, the id names the rules to remove.
  const std::string id_file = new_container_id_file(cfg, name);
  args.insert(args.end(), {"--cidfile", id_file});
  // The variables go to podman as a file on its standard input: in its
  // arguments every local user would read them. Not in its environment
  // either, where the unit's names (LD_PRELOAD, CONTAINERS_CONF, ...) would
  // steer podman itself, which runs as root.
  UnitEnvFile env_file(env);
  args.push_back("--env-file");
  args.push_back("/dev/stdin");
  quarloshared::UnitDirs dirs =
      quarloshared::unit_file_path(cfg, unit.unit.unit_uuid, unit.instance);
  if (d.mount_persistent) {
    if (cfg.shared_storage.is_none()) {
      throw Error(
          "Persistent storage requested via mount_persistent but no shared storage is configured");
    }
    check_container_mount_path(*d.mount_persistent);
    args.push_back("-v");
    args.push_back(dirs.persistent + ":" + *d.mount_persistent);
  }
  if (d.mount_shared) {
    if (cfg.shared_storage.is_none()) {
      throw Error("Shared storage requested via mount_shared but no shared storage is configured");
    }
    check_container_mount_path(*d.mount_shared);
    args.push_back("-v");
    args.push_back(dirs.shared + ":" + *d.mount_shared);
  }
  if (unit.unit.web_access) {
    args.push_back("-p");
    // On loopback only, where the mesh reaches it: published on every
    // address, the port would let anyone past the mesh's TLS and host rules.
    args.push_back(fmt::format("127.0.0.1:{}:{}", ports[0], unit.unit.web_access->internal_port));
  }
  args.push_back("--log-level=debug");
  args.push_back(quarloshared::local_image_tag(unit));

  auto open_append = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw Error::os(errno);
    return fd;
  };
  int out_fd = open_append(out_file);
  int err_fd = -1;
  try {
    err_fd = open_append(err_file);
  } catch (...) {
    ::close(out_fd);
    throw;
  }
  quarloshared::Command cmd(kPodman, args);
  cmd.in = quarloshared::Stdio::from_fd(env_file.fd());
  cmd.out = quarloshared::Stdio::from_fd(out_fd);
  cmd.err = quarloshared::Stdio::from_fd(err_fd);
  auto ex = co_await asio::this_coro::executor;
  int errnum = 0;
  std::optional<quarloshared::Child> child = quarloshared::Child::try_spawn(ex, cmd, errnum);
  ::close(out_fd);
  ::close(err_fd);
  if (!child) {
    QLOG("Failed to start container '{}' [{}]: {}", kPodman, redacted_args(args, ", ", true),
         vavizeduzi::err(vavizeduzi::os_error_debug(errnum)));
    throw Error("Could not start container");
  }
  QLOG("Running Container {}: {} {}", name, kPodman, redacted_args(args, " ", false));
  std::vector<std::string> stop_args{"stop", "--root", root, "--runroot", runroot, name};
  StopAction stop = [stop_args](quarloshared::Child&) -> asio::awaitable<int> {
    quarloshared::Command c(kPodman, stop_args);
    try {
      // Its outcome is not examined: a stop that reports an error still counts as done.
      (void)co_await quarloshared::run_output(std::move(c));
    } catch (const std::exception&) {
      co_return ENOENT;
    }
    co_return 0;
  };
  // A container this one replaced is gone once this one is made.
  auto run_ended = std::make_shared<std::atomic<bool>>(false);
  auto sweep = quarloshared::spawn_scoped(
      "forwards",
      drop_forwards_once_recorded(std::make_shared<const ClusterCfg>(cfg), id_file, run_ended));
  (void)sweep;
  co_await watch_workload(name, std::move(*child), UnitStatus::Running, std::move(stop));
  run_ended->store(true);
  co_await drop_forwards_of_gone_containers(cfg);
}

asio::awaitable<void> container_unit_task(CfgRef cfg, RuntimeUnit unit, HubUnitContainer details,
                                          std::string name, std::vector<uint16_t> ports,
                                          EnvList env) {
  auto& table = WorkloadTable::instance();
  std::string failure;
  try {
    co_await download_container_image(*cfg, unit, details);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    QLOG("Failed to download container: {}", failure);
    co_await table.advance_status(name, UnitStatus::ExitFailure);
    co_return;
  }
  // A removal asked for during the download: the container is never started.
  UnitStatus now = co_await table.get_status(name);
  if (now == UnitStatus::RemoveRequested) {
    bool done = co_await table.complete_removal(name);
    if (done) QLOG("Exit Requested: complete {}", name);
    co_return;
  }
  try {
    co_await run_container_unit(*cfg, unit, ports, details, env);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    QLOG("Failed to run container: {}", failure);
    co_await table.advance_status(name, UnitStatus::ExitFailure);
  }
}

}  // namespace quarlod

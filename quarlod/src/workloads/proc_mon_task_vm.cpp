// Virtual-machine units: the disk image download (checked against its
// digest before QEMU ever sees it), the QEMU runner and its watch.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarlod/tasks/leftovers.hpp"
#include "quarlod/workloads/incoming_vms.hpp"
#include "quarlod/workloads/proc_mon_task.hpp"
#include "quarlod/workloads/proc_mon_task_vm.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/checksum_util.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/dir_util.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_call.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/text_lines.hpp"
#include "vavizeduzi/url_text.hpp"
#include "vm/launcher.hpp"
#include "vm/qmp.hpp"
#include "vm/teardown.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::ClusterCfg;
using quarloshared::HubUnitVirualMachine;
using quarloshared::MigrateVirtualMachine;
using quarloshared::MigrationStatus;
using quarloshared::RuntimeUnit;
using vavizeduzi::Error;

namespace {

constexpr const char* kLocalImageBase = "/tmp/downloads-";
constexpr long kMaxRedirects = 10;

std::string error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain_text();
  return e.what();
}

// /tmp is everyone's: every directory from the base down must be a real
// directory of ours, so a planted symlink cannot send root's writes elsewhere.
void check_private_dirs(const std::string& base, const std::string& leaf, bool missing_ok) {
  std::string at = base;
  std::string rest = leaf.substr(base.size());
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT && missing_ok) return;
      throw Error::os(errno, fmt::format("cannot inspect {}", at));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      throw Error(fmt::format(
          "{} is not a directory owned by this daemon; refusing to write the image there", at));
    }
    if ((st.st_mode & 077) != 0 && ::chmod(at.c_str(), 0700) != 0) {
      throw Error::os(errno, fmt::format("cannot restrict {}", at));
    }
    if (rest.empty()) return;
    auto slash = rest.find('/', 1);
    at += rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One attempt's transfer, run on the blocking pool: the body goes straight
// into the image file or the decompressor's input, chunk by chunk.
struct Transfer {
  std::string url;
  std::string path;
  VmImageFormat format = VmImageFormat::Qcow2;
  std::chrono::milliseconds limit = kVmDownloadRequestLimit;
  asio::any_io_executor ex;

  long status = 0;
  bool status_bad = false;
  std::string error;  // a write or start failure, before curl's own
  int out_fd = -1;    // the file, or the decompressor's standard input
  bool zstd_gone = false;
  std::optional<quarloshared::Child> zstd;
  std::optional<asio::posix::stream_descriptor> zstd_err;

  ~Transfer() {
    if (out_fd >= 0) ::close(out_fd);
  }

  bool open_output(CURL* c) {
    if (out_fd >= 0 || !error.empty()) return error.empty();
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      status_bad = true;
      return false;
    }
    // A name of this attempt's own: nothing else can have it open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = Error::os(errno).text();
      return false;
    }
    if (format == VmImageFormat::Qcow2) {
      out_fd = fd;
      return true;
    }
    quarloshared::Command cmd("zstd", {"-d", "--stdout", "--quiet"});
    cmd.in = quarloshared::Stdio::piped();
    cmd.out = quarloshared::Stdio::from_fd(fd);
    cmd.err = quarloshared::Stdio::piped();
    int errnum = 0;
    zstd = quarloshared::Child::try_spawn(ex, cmd, errnum);
    ::close(fd);
    if (!zstd) {
      error = Error::os(errnum).text();
      return false;
    }
    zstd_err = std::move(zstd->stderr_pipe());
    zstd->stderr_pipe().reset();
    auto& in = zstd->stdin_pipe();
    if (!in) {
      error = "Failed to open zstd stdin";
      return false;
    }
    out_fd = in->release();
    in.reset();
    ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) & ~O_NONBLOCK);
    return true;
  }

  bool write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(out_fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // A decompressor that quit early reports why below.
        if (errno == EPIPE && zstd) {
          zstd_gone = true;
        } else {
          error = Error::os(errno).text();
        }
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  static size_t on_body(char* p, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    CURL* c = t->curl;
    if (!t->open_output(c)) return 0;
    return t->write_all(p, n) ? n : 0;
  }

  CURL* curl = nullptr;

  // The transfer's own failure text, or empty.
  std::string perform() {
    std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
    if (!c) return "cannot create an HTTP client";
    curl = c.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only http and https, redirects too: file:// or others would read this node's files.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limit.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (vavizeduzi::is_loopback_host(vavizeduzi::url_host(url)))
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    if (!error.empty()) return error;
    if (zstd_gone) return {};
    if (rc == CURLE_OK) {
      // An empty body still makes (or empties) the file.
      if (!open_output(curl)) return error.empty() ? std::string() : error;
      return {};
    }
    if (status_bad) return {};
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::string(vavizeduzi::trim_ascii_ws(msg));
  }
};

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string out;
  boost::system::error_code ec;
  co_await asio::async_read(pipe, asio::dynamic_buffer(out),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return out;
}

asio::awaitable<void> download_attempt(std::string url, std::string path,
                                       std::chrono::milliseconds limit) {
  auto t = std::make_shared<Transfer>();
  t->format = vm_image_format(url);
  t->limit = limit;
  t->url = std::move(url);
  t->path = std::move(path);
  t->ex = co_await asio::this_coro::executor;
  // Named before the co_await: g++ 12 destroys a temporary lambda there twice.
  auto perform = [t] { return t->perform(); };
  std::string failure = co_await quarloshared::run_blocking(perform);
  if (t->status_bad) {
    throw Error(fmt::format("HTTP request failed with status: {} {}", t->status,
                            vavizeduzi::http_reason_phrase(t->status)));
  }
  if (!failure.empty()) throw Error(failure);
  if (!t->zstd) co_return;
  // End of the body: the decompressor gets end of input and must finish cleanly.
  ::close(t->out_fd);
  t->out_fd = -1;
  quarloshared::ExitStatus st = co_await t->zstd->wait();
  std::string err;
  if (t->zstd_err) err = co_await read_all(*t->zstd_err);
  if (!st.success()) {
    ::unlink(t->path.c_str());
    throw Error(fmt::format("zstd decompression failed: {}",
                            vavizeduzi::trim_ascii_ws(vavizeduzi::from_utf8_lossy(err))));
  }
}

// A download is written beside the image under a name of its own and takes
// the image's name only once whole and verified.
constexpr std::string_view kPartPrefix = ".disk.qcow2.part-";

std::string new_part_path(const std::string& dir) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}/{}{:016x}", dir, kPartPrefix, rng());
}

// What a download cut short by the daemon's end left behind.
void remove_stale_parts(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPartPrefix, 0) == 0) ::unlink(e.path().c_str());
  }
}

// Flushed before the rename, so a crash never leaves the name on a partial file.
void sync_path(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error::os(errno, fmt::format("cannot open {}", path));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw Error::os(err, fmt::format("cannot flush {}", path));
}

// The path part of a URL; the whole text when it is not one.
std::string_view url_path(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return text;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return text;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    auto end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

VmImageFormat vm_image_format(std::string_view url) {
  std::string_view p = url_path(url);
  auto ends = [&](std::string_view suffix) {
    return p.size() >= suffix.size() && p.substr(p.size() - suffix.size()) == suffix;
  };
  if (ends(".qcow2.zst")) return VmImageFormat::Qcow2Zst;
  if (ends(".qcow2")) return VmImageFormat::Qcow2;
  throw Error("Unsupported VM image format. Expected .qcow2 or .qcow2.zst");
}

std::string vm_image_base_dir(const ClusterCfg& cfg, const RuntimeUnit& unit) {
  return unit.images_on_shared ? cfg.cluster_storage : std::string(kLocalImageBase);
}

std::string vm_image_file(const ClusterCfg& cfg, const RuntimeUnit& unit) {
  return fmt::format("{}/images/vm/{}/disk.qcow2", vm_image_base_dir(cfg, unit),
                     quarloshared::workload_instance_name(unit));
}

asio::awaitable<std::string> download_vm_image(const ClusterCfg& cfg, const RuntimeUnit& unit,
                                               const HubUnitVirualMachine& d,
                                               std::chrono::milliseconds request_limit) {
  const std::string base = vm_image_base_dir(cfg, unit);
  const std::string dir =
      fmt::format("{}/images/vm/{}", base, quarloshared::workload_instance_name(unit));
  // Checked before the directories are made too: making them follows links.
  if (!unit.images_on_shared) check_private_dirs(base, dir, true);
  quarloshared::create_dir_with_mode(dir);
  if (!unit.images_on_shared) check_private_dirs(base, dir, false);
  const std::string file = dir + "/disk.qcow2";
  remove_stale_parts(dir);

  // The URL may carry a password: it is shown without one.
  QLOG("Downloading VM image from {}...", vavizeduzi::url_without_userinfo(d.image));
  std::string last_error;
  std::string part;
  bool done = false;
  for (int n = 1; n <= kVmDownloadAttempts && !done; ++n) {
    part = new_part_path(dir);
    try {
      co_await download_attempt(d.image, part, request_limit);
      done = true;
    } catch (const std::exception& e) {
      last_error = error_text(e);
    }
    if (done) break;
    ::unlink(part.c_str());
    if (n < kVmDownloadAttempts) {
      const int pause = 1 << n;
      QLOG("Download attempt {} failed, retrying in {} seconds... Error: {}", n, pause, last_error);
      co_await quarloshared::daemon_wait(std::chrono::seconds(pause));
    }
  }
  if (!done) {
    throw Error(fmt::format("Failed to download VM image after {} attempts. Last error: {}",
                            kVmDownloadAttempts, last_error));
  }

  QLOG("Verifying image checksum...");
  auto digest_of = [part] {
    sync_path(part, false);
    return quarloshared::file_sha256(part);
  };
  std::string digest;
  std::exception_ptr failed;
  try {
    digest = co_await quarloshared::run_blocking(digest_of);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    ::unlink(part.c_str());
    std::rethrow_exception(failed);
  }
  if (digest != d.sha256sum) {
    if (::unlink(part.c_str()) != 0) throw Error::os(errno);
    throw Error(
        fmt::format("Checksum verification failed. Expected {}, got {}", d.sha256sum, digest));
  }
  // One step: a guest that has the old image open keeps it whole.
  if (::rename(part.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    throw Error::os(err, fmt::format("cannot put the image in place at {}", file));
  }
  // The rename is done: a folder that cannot be flushed does not undo it.
  auto sync_dir = [dir] {
    try {
      sync_path(dir, true);
    } catch (const std::exception&) {
    }
  };
  co_await quarloshared::run_blocking(sync_dir);
  co_return file;
}

// ---------------------------------------------------------------------------
// The runner

void log_vm_unpaused(const std::string& name) {
  QLOG("Virtual machine unit {} is set to [Running](Normal)", name);
}

namespace {

// The machine's migration as its QEMU reports it; nothing when QEMU cannot be asked.
asio::awaitable<std::optional<MigrationStatus>> query_migration(const std::string& name) {
  try {
    vm::Qmp q = co_await vm::vm_qmp_lookup(name);
    co_return co_await q.query_migrate();
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// The input rules of a waiting migration's listener. QEMU closes the listener
// once the migration has ended, and exits when it failed: the rules go then,
// or with the machine, whichever comes first, and only once. The record of
// the QEMU lives as long as they do and, once its guest has arrived, until
// the guest runs as the unit (or the machine ends): a start after this run
// finds what it left, and never loses an arrived guest.
class IncomingRules {
 public:
  explicit IncomingRules(IncomingRecord r) : record_(std::move(r)) {}

  asio::awaitable<void> add() {
    write_incoming_record(record_);
    in_place_ = true;
    recorded_ = true;
    std::exception_ptr refused;
    try {
      co_await guard_listener(record_.guard);
    } catch (...) {
      refused = std::current_exception();
    }
    if (!refused) co_return;
    co_await remove();
    std::rethrow_exception(refused);
  }
  // Names the QEMU in the record once it runs, before its guest can arrive.
  void record_process(int pid) {
    record_.pid = pid;
    record_.start_time = process_start_time(pid);
    try {
      write_incoming_record(record_);
    } catch (const std::exception& e) {
      QLOG("Could not record QEMU pid {}: {}", pid, error_text(e));
    }
  }
  asio::awaitable<void> remove() {
    co_await drop_rules();
    forget();
  }
  // The guest has arrived (or the move broke off): the listener is closed.
  asio::awaitable<void> remove_when_ended(const std::string& name, UnitStatus seen) {
    if (seen == UnitStatus::Running) co_return co_await remove();
    if (!in_place_ || seen != UnitStatus::MigratingDst) co_return;
    using State = MigrationStatus::State;
    std::optional<MigrationStatus> st = co_await query_migration(name);
    if (!st || (st->state != State::Completed && st->state != State::Failed &&
                st->state != State::Cancelled))
      co_return;
    co_await drop_rules();
    if (st->state != State::Completed) forget();
  }

 private:
  asio::awaitable<void> drop_rules() {
    if (!in_place_) co_return;
    in_place_ = false;
    co_await unguard_listener(record_.guard);
  }
  void forget() {
    if (!recorded_) return;
    recorded_ = false;
    remove_incoming_record(record_);
  }

  IncomingRecord record_;
  bool in_place_ = false;
  bool recorded_ = false;
};

// A source whose migration failed or was cancelled still runs the guest:
// it is Running again, or the leader would wait on it for ever. One whose
// migration completed stays paused until the leader ends it or, when no
// node holds the guest, has it continue (request_vm_unpause).
asio::awaitable<void> source_tick(const std::string& name, UnitStatus seen) {
  if (seen != UnitStatus::MigratingSrc) co_return;
  std::optional<MigrationStatus> st = co_await query_migration(name);
  if (!st || (st->state != MigrationStatus::State::Failed &&
              st->state != MigrationStatus::State::Cancelled))
    co_return;
  UnitStatus found = co_await WorkloadTable::instance().get_status(name);
  if (found != UnitStatus::MigratingSrc) co_return;
  co_await WorkloadTable::instance().advance_status(name, UnitStatus::Running);
  QLOG("Virtual machine unit {} keeps running here: its migration ended {}", name, st->text());
}

// Watches the QEMU a previous run left with an arrived guest, as run_vm_unit
// watches one it started.
asio::awaitable<void> run_left_vm(const std::string& name, LeftVm left) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<quarloshared::Child> qemu;
  // Checked once the process is held: its pid may have gone to another one.
  try {
    qemu.emplace(quarloshared::Child::adopt(ex, left.pid));
  } catch (const std::exception&) {
  }
  if (!qemu || process_start_time(left.pid) != left.start_time) {
    remove_incoming_record(left.record);
    co_await vm::VmTable::instance().remove(name);
    throw Error(fmt::format("the QEMU (pid {}) taken over at the start has ended", left.pid));
  }
  QLOG("Watching virtual machine unit {} (QEMU pid {}), taken over at the start", name, left.pid);
  // The record stays until the leader has the guest continue here: a start
  // before that takes this QEMU over again rather than end the only guest.
  auto record = std::make_shared<std::optional<IncomingRecord>>(left.record);
  auto forget = [record] {
    if (*record) remove_incoming_record(**record);
    record->reset();
  };
  // Such a QEMU has no networks of its own: run_vm_unit gives it none.
  StopAction stop = [name, forget](quarloshared::Child& c) -> asio::awaitable<int> {
    co_await vm::vm_teardown(name, {});
    int rc = co_await stop_child_process(c, quarloshared::scaled_duration(kStopGrace));
    forget();
    co_return rc;
  };
  WatchHooks hooks;
  hooks.on_exit = [name, forget]() -> asio::awaitable<void> {
    co_await vm::vm_teardown(name, {});
    forget();
  };
  hooks.on_tick = [name, forget](UnitStatus seen) -> asio::awaitable<void> {
    if (seen == UnitStatus::Running) forget();
    co_await source_tick(name, seen);
  };
  co_await watch_workload(name, std::move(*qemu), UnitStatus::MigratingDst, std::move(stop),
                          std::move(hooks));
}

}  // namespace

asio::awaitable<void> run_vm_unit(const ClusterCfg& cfg, const RuntimeUnit& unit, std::string disk,
                                  const HubUnitVirualMachine& d,
                                  std::optional<MigrateVirtualMachine> migrate) {
  const std::string name = quarloshared::workload_instance_name(unit);
  quarloshared::create_dir_with_mode(cfg.log_dir);
  const std::string out_file = fmt::format("{}/{}.qemu.{}", cfg.log_dir, name, cfg.start_tstamp);
  // KVM (or not) follows the host in both modes: QEMU cannot move a guest
  // between KVM and TCG, so a target must run as every normal start does.
  vm::VmLaunch launch = vm::VmLaunch::make(d.vcpus, d.memory_gb);
  launch.with_run_dir(cfg.log_dir);
  launch.log_file = out_file;
  launch.add_disk("virtio", disk);
  launch.record = child_record(cfg.instance, "virtual machine unit " + name);
  // Whoever connects first to a waiting QEMU feeds it a whole guest: it
  // listens on this node's back-end address, open to the source node alone.
  std::shared_ptr<IncomingRules> incoming;
  if (migrate) {
    const auto port = static_cast<uint16_t>(migrate->target_port);
    const auto here = cfg.local_node.backend_ips.front().address();
    const std::string host = here.is_v6() ? "[" + here.to_string() + "]" : here.to_string();
    IncomingRecord record;
    record.uri = fmt::format("tcp:{}:{}", host, port);
    record.guard = migration_listener_guard(cfg, migrate->from_node_idx, port, name);
    record.log = out_file;
    record.unit = unit;
    record.order = *migrate;
    launch.with_incoming(record.uri);
    incoming = std::make_shared<IncomingRules>(std::move(record));
    co_await incoming->add();
    QLOG("Trying to run virtual machine unit {} in migration mode, incoming port = [{}]", name,
         migrate->target_port);
  } else {
    QLOG("Trying to run virtual machine unit {} in normal mode", name);
  }

  std::optional<vm::Vm> started;
  std::string failure;
  try {
    started.emplace(co_await vm::Vm::start(std::move(launch), name));
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (!started) {
    if (incoming) co_await incoming->remove();
    throw Error(fmt::format("Failed to start VM: {}", failure));
  }
  std::vector<vm::VmNetwork> networks = started->networks;
  quarloshared::Child qemu = std::move(*started).into_process();
  started.reset();
  if (incoming) incoming->record_process(qemu.pid());

  UnitStatus start_status = UnitStatus::Running;
  if (migrate) {
    QLOG("Virtual machine unit {} is now [Running](Paused).", name);
    start_status = UnitStatus::MigratingDst;
  } else {
    QLOG("Virtual machine unit {} is now [Running](Normal)", name);
  }

  // Removal: the VM leaves the table and its taps before QEMU is stopped.
  StopAction stop = [name, networks, incoming](quarloshared::Child& c) -> asio::awaitable<int> {
    co_await vm::vm_teardown(name, networks);
    int rc = co_await stop_child_process(c, quarloshared::scaled_duration(kStopGrace));
    if (incoming) co_await incoming->remove();
    co_return rc;
  };
  WatchHooks hooks;
  hooks.on_exit = [name, networks, incoming]() -> asio::awaitable<void> {
    co_await vm::vm_teardown(name, networks);
    if (incoming) co_await incoming->remove();
  };
  hooks.on_tick = [name, incoming](UnitStatus seen) -> asio::awaitable<void> {
    if (incoming) co_await incoming->remove_when_ended(name, seen);
    co_await source_tick(name, seen);
  };
  std::exception_ptr watch_error;
  try {
    co_await watch_workload(name, std::move(qemu), start_status, std::move(stop), std::move(hooks));
  } catch (...) {
    watch_error = std::current_exception();
  }
  // Every other way out (the unknown state) ends the machine too.
  if (incoming) co_await incoming->remove();
  if (watch_error) std::rethrow_exception(watch_error);
}

// ---------------------------------------------------------------------------
// The task

namespace {

// A migration target shares the running source's disk file: downloading
// again would truncate the disk under the source.
std::string incoming_disk(const ClusterCfg& cfg, const RuntimeUnit& unit) {
  if (!unit.images_on_shared) {
    throw Error("a migration target needs its disk image on shared storage");
  }
  std::string file = vm_image_file(cfg, unit);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(
        fmt::format("the disk image {} of the incoming virtual machine is not there", file));
  }
  return file;
}

}  // namespace

asio::awaitable<void> vm_unit_task(CfgRef cfg, RuntimeUnit unit, HubUnitVirualMachine details,
                                   std::string name, std::optional<MigrateVirtualMachine> migrate) {
  auto& table = WorkloadTable::instance();
  std::string disk;
  std::string failure;
  if (std::optional<LeftVm> left = take_left_vm(name)) {
    try {
      co_await run_left_vm(name, *left);
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
    if (!failure.empty()) {
      QLOG("Failed to run vm: {}", failure);
      co_await table.advance_status(name, UnitStatus::ExitFailure);
    }
    co_return;
  }
  try {
    if (migrate) {
      disk = incoming_disk(*cfg, unit);
    } else {
      disk = co_await download_vm_image(*cfg, unit, details);
    }
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (!failure.empty()) {
    QLOG("Failed to download VM image: {}", failure);
    co_await table.advance_status(name, UnitStatus::ExitFailure);
    co_return;
  }
  // A removal asked for during the download: the machine is never started.
  if (co_await table.get_status(name) == UnitStatus::RemoveRequested) {
    bool done = co_await table.complete_removal(name);
    if (done) QLOG("Exit Requested: complete {}", name);
    co_return;
  }
  try {
    co_await run_vm_unit(*cfg, unit, std::move(disk), details, std::move(migrate));
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (!failure.empty()) {
    QLOG("Failed to run vm: {}", failure);
    co_await table.advance_status(name, UnitStatus::ExitFailure);
  }
}

namespace {

struct VmOwnership {
  std::string name;
  ~VmOwnership() { WorkloadTable::instance().disown(name); }
};

asio::awaitable<void> owned_vm_runner(CfgRef cfg, RuntimeUnit unit, HubUnitVirualMachine details,
                                      std::string name,
                                      std::optional<MigrateVirtualMachine> migrate) {
  VmOwnership own{name};
  co_await vm_unit_task(std::move(cfg), std::move(unit), std::move(details), name,
                        std::move(migrate));
}

}  // namespace

asio::awaitable<void> start_vm(const RuntimeUnit& unit, HubUnitVirualMachine details,
                               const std::optional<MigrateVirtualMachine>& migrate,
                               const std::string& name, const std::vector<uint16_t>& ports,
                               const CfgRef& cfg) {
  auto& table = WorkloadTable::instance();
  std::string failure;
  try {
    (void)unit_process_env(*cfg, unit, ports);
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  if (!failure.empty()) {
    QLOG("Failed to setup environment: {}", failure);
    co_await table.advance_status(name, UnitStatus::ExitFailure);
    QLOG("Could not start new virtual machine {}",
         vavizeduzi::some(vavizeduzi::debug_str(failure)));
    co_return;
  }
  UnitStatus found = co_await table.advance_status(name, UnitStatus::Installing);
  if (found == UnitStatus::RemoveRequested || found == UnitStatus::Unknown) co_return;
  table.claim(name);
  auto h = quarloshared::spawn_scoped(
      "vm", owned_vm_runner(cfg, unit, std::move(details), name, migrate));
  (void)h;
}

}  // namespace quarlod

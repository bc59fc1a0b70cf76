// quarlofuse under fio, against the local disk and a GlusterFS replica-3
// volume, in one run.
//
// quarlofuse is mounted over four test block servers on loopback (tracing
// off, stores on the local disk); GlusterFS runs its own daemon with three
// bricks on the host's own name (created with `force`), mounted with its FUSE
// client. Every fio job runs on each target in turn: sequential 128k write
// (with a final fsync), sequential 128k read, 4k random read (time based), and
// a metadata run of fio's filecreate, filestat and filedelete engines over
// many small files. Reads start from fio's default invalidation of the file's
// cached pages, so they reach the file system.
//
// Needs root and /dev/fuse; runs in network and mount namespaces of its own,
// so GlusterFS's fixed ports and folders are private to the run.
// Usage: bench_quarlofuse_fio [file MiB (64)] [random-read seconds (10)] [files (1000)]

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kBuild = QUARLO_BUILD_DIR;

std::string sh_out(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool sh_ok(const std::string& cmd) {
  int st = -1;
  std::string out = sh_out(cmd, &st);
  if (st != 0) std::fprintf(stderr, "failed (%d): %s\n%s\n", st, cmd.c_str(), out.c_str());
  return st == 0;
}

bool mounted(const std::string& dir) {
  std::ifstream m("/proc/mounts");
  for (std::string l; std::getline(m, l);)
    if (l.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

template <class F>
bool eventually(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out_file) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// quarlofuse over four test block servers.
struct Quarlofuse {
  std::vector<pid_t> servers;
  pid_t fuse = -1;
  std::string mnt;

  bool start(const fs::path& root) {
    std::vector<std::string> args{kBuild + "/bin/quarlofuse"};
    for (int i = 0; i < 4; ++i) {
      fs::path dir = root / ("bs" + std::to_string(i));
      fs::create_directories(dir);
      std::ofstream(dir / "control.json") << R"({"trace": false})";
      std::string out = (root / ("bs" + std::to_string(i) + ".out")).string();
      pid_t p = spawn({kBuild + "/testbin/vuvizezedaduvaved", "--engine", "rocksdb", "--path", dir.string(), "--listen",
                       "127.0.0.1:0", "--uuid", "b" + std::to_string(i)},
                      out);
      if (p <= 0) return false;
      servers.push_back(p);
      std::string line;
      if (!eventually(
              [&] {
                std::ifstream in(out);
                return std::getline(in, line) && line.rfind("listening ", 0) == 0;
              },
              std::chrono::seconds(30)))
        return false;
      args.push_back("-b");
      args.push_back("@" + line.substr(10));
    }
    mnt = (root / "quarlofuse").string();
    fs::create_directories(mnt);
    args.push_back(mnt);
    fuse = spawn(args, (root / "quarlofuse.log").string());
    return fuse > 0 && eventually([&] { return mounted(mnt); }, std::chrono::seconds(30));
  }
  ~Quarlofuse() {
    if (!mnt.empty()) sh_out("fusermount3 -u -z " + mnt);
    end(fuse);
    for (pid_t p : servers) end(p);
  }
};

// A GlusterFS replica-3 volume with its bricks on this host's own name.
struct Gluster {
  pid_t glusterd = -1;
  std::string mnt;
  bool volume = false;

  bool start(const fs::path& root) {
    // Its fixed folders, private to this mount namespace.
    for (const char* d : {"/var/lib/glusterd", "/var/log/glusterfs", "/run"}) {
      fs::create_directories(d);
      if (::mount("tmpfs", d, "tmpfs", 0, nullptr) != 0) return false;
    }
    glusterd = spawn({"/usr/sbin/glusterd", "--no-daemon"}, (root / "glusterd.log").string());
    if (glusterd <= 0) return false;
    if (!eventually([] { return sh_out("gluster --mode=script pool list").find("localhost") != std::string::npos; },
                    std::chrono::seconds(30)))
      return false;
    std::string host = sh_out("hostname");
    while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
    std::string bricks;
    for (int i = 0; i < 3; ++i) {
      fs::path b = root / ("brick" + std::to_string(i));
      fs::create_directories(b);
      bricks += " " + host + ":" + b.string();
    }
    if (!sh_ok("gluster --mode=script volume create qbench replica 3" + bricks + " force")) return false;
    volume = true;
    if (!sh_ok("gluster --mode=script volume start qbench")) return false;
    mnt = (root / "glusterfs").string();
    fs::create_directories(mnt);
    return sh_ok("mount -t glusterfs " + host + ":/qbench " + mnt);
  }
  ~Gluster() {
    if (!mnt.empty()) sh_out("umount -l " + mnt);
    if (volume) sh_out("gluster --mode=script volume stop qbench");
    if (glusterd > 0) {
      ::kill(glusterd, SIGTERM);
      ::waitpid(glusterd, nullptr, 0);
    }
  }
};

struct Figures {
  double seq_write_mbs = 0, seq_read_mbs = 0, rand_read_iops = 0;
  double create_per_s = 0, stat_per_s = 0, delete_per_s = 0;
};

std::optional<json> fio(const std::string& dir, const std::string& args) {
  int st = -1;
  std::string out = sh_out("cd '" + dir + "' && fio --output-format=json" + args, &st);
  size_t brace = out.find('{');
  if (st != 0 || brace == std::string::npos) {
    std::fprintf(stderr, "fio failed in %s:%s\n%s\n", dir.c_str(), args.c_str(), out.c_str());
    return std::nullopt;
  }
  json j = json::parse(out.substr(brace), nullptr, false);
  if (j.is_discarded() || j["jobs"].empty()) return std::nullopt;
  return j["jobs"][0];
}

double mbs(const json& side) { return side.value("bw_bytes", 0.0) / (1024.0 * 1024.0); }
double ops(const json& job) { return job["read"].value("iops", 0.0) + job["write"].value("iops", 0.0); }

Figures measure(const std::string& dir, int mib, int rand_secs, int files) {
  Figures f;
  const std::string file = " --name=data --filename=data --size=" + std::to_string(mib) + "m --ioengine=psync";
  if (auto j = fio(dir, file + " --rw=write --bs=128k --end_fsync=1")) f.seq_write_mbs = mbs((*j)["write"]);
  if (auto j = fio(dir, file + " --rw=read --bs=128k")) f.seq_read_mbs = mbs((*j)["read"]);
  if (auto j = fio(dir, file + " --rw=randread --bs=4k --time_based --runtime=" + std::to_string(rand_secs)))
    f.rand_read_iops = (*j)["read"].value("iops", 0.0);
  fs::create_directories(fs::path(dir) / "meta");
  // One job name for the three runs, so they name the same files.
  const std::string meta = " --name=meta --directory=meta --nrfiles=" + std::to_string(files) +
                           " --filesize=4k --bs=4k --openfiles=1 --fallocate=none --create_on_open=1";
  if (auto j = fio(dir, meta + " --ioengine=filecreate")) f.create_per_s = ops(*j);
  if (auto j = fio(dir, meta + " --ioengine=filestat")) f.stat_per_s = ops(*j);
  if (auto j = fio(dir, meta + " --ioengine=filedelete")) f.delete_per_s = ops(*j);
  sh_out("rm -rf '" + dir + "/data' '" + dir + "/meta'");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  int rand_secs = argc > 2 ? std::atoi(argv[2]) : 10;
  int files = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "bench_quarlofuse_fio needs root and /dev/fuse\n");
    return 1;
  }
  if (sh_out("command -v fio").empty()) {
    std::fprintf(stderr, "fio is missing: run scripts/deps.sh\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("unshare");
    return 1;
  }
  sh_out("ip link set lo up");
  // On the disk the local figures are taken from, like the block servers' stores and the bricks.
  std::string t = "/var/tmp/qbench-XXXXXX";
  if (!::mkdtemp(t.data())) return 1;
  const fs::path root = t;
  const std::string local = (root / "local").string();
  fs::create_directories(local);

  std::vector<std::pair<std::string, Figures>> results;
  results.emplace_back("local disk", measure(local, mib, rand_secs, files));
  {
    Quarlofuse q;
    if (!q.start(root)) {
      std::fprintf(stderr, "quarlofuse did not mount\n%s\n", sh_out("cat " + (root / "quarlofuse.log").string()).c_str());
      return 1;
    }
    results.emplace_back("quarlofuse", measure(q.mnt, mib, rand_secs, files));
  }
  bool have_gluster = ::access("/usr/sbin/glusterd", X_OK) == 0;
  if (have_gluster) {
    Gluster g;
    if (g.start(root)) {
      results.emplace_back("glusterfs", measure(g.mnt, mib, rand_secs, files));
    } else {
      std::fprintf(stderr, "GlusterFS did not come up\n%s\n", sh_out("tail -20 " + (root / "glusterd.log").string()).c_str());
    }
  } else {
    std::fprintf(stderr, "glusterd is missing (scripts/deps.sh installs it): no GlusterFS figures\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("fio: %d MiB file, 128k sequential write (end fsync) and read, 4k random read for %d s, "
              "%d files created, stated, deleted\n",
              mib, rand_secs, files);
  std::printf("%-12s %14s %14s %14s %12s %12s %12s\n", "target", "seq write MB/s", "seq read MB/s",
              "rand read IOPS", "create/s", "stat/s", "delete/s");
  for (const auto& [name, f] : results)
    std::printf("%-12s %14.1f %14.1f %14.0f %12.0f %12.0f %12.0f\n", name.c_str(), f.seq_write_mbs, f.seq_read_mbs,
                f.rand_read_iops, f.create_per_s, f.stat_per_s, f.delete_per_s);
  const Figures& q = results[1].second;
  for (const auto& [name, f] : results) {
    if (name == "quarlofuse") continue;
    auto r = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-24s %14.3f %14.3f %14.3f %12.3f %12.3f %12.3f\n", ("ratio quarlofuse/" + name).c_str(),
                r(q.seq_write_mbs, f.seq_write_mbs), r(q.seq_read_mbs, f.seq_read_mbs),
                r(q.rand_read_iops, f.rand_read_iops), r(q.create_per_s, f.create_per_s),
                r(q.stat_per_s, f.stat_per_s), r(q.delete_per_s, f.delete_per_s));
  }
  return 0;
}

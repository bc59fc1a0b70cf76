// quarlofuse under fio, against the local disk and a GlusterFS replica-3
// volume, in one run.
//
// quarlofuse is mounted over four test block servers on loopback (tracing
// off, stores on the local disk); GlusterFS runs its own daemon with three
// bricks on the host's own name (created with `force`), mounted with its FUSE
// client. Every job runs on each target in turn: sequential 128k write twice,
// once with a final fsync and once with an fdatasync after every write (the
// durability quarlofuse gives every write), sequential 128k read, 4k random
// read (time based), and per file count a metadata run of fio's filecreate,
// filestat and filedelete engines over small files, with between stat and
// delete a stat of every file on a fresh mount, whose kernel has looked up
// none of them (the local disk cannot be mounted afresh: no figure). Reads
// start from fio's default invalidation of the file's cached pages, so they
// reach the file system. The table gives every row's ratio, and per target
// how a metadata operation's cost grows from the first file count to the last.
//
// With --slow-server quarlofuse runs the jobs a second time with one of its
// four servers answering every request 1 s late (the test block server's
// stall knob), and a table sets its random read and create rates against
// the healthy run's, with the longest file call of each (fio's largest
// latency over the jobs).
//
// With --memory it measures instead quarlofuse's resident memory (VmRSS): per
// file size (100 B, 1 MiB) on a fresh mount, one worker creates, writes, stats
// and deletes files, then eight workers do the same at once, then the mount
// idles; the rows give the eight workers' peak and the idle figure against
// the one worker's, with each phase's file rate, so a smaller figure shows it
// cost no throughput.
//
// With --large-write it writes instead one file per run in 1 MiB writes, as
// dd does (1 GiB and 4 GiB by default), on fresh servers, healthy and with
// server 3 answering every request 1 s late, and gives per run the
// throughput, quarlofuse's peak and after-write resident memory and whether
// the close succeeded. After each slow run of at most 1 GiB, the late server
// is made well and the file is read back and compared through a fresh mount
// with server 0 ended.
//
// Needs root and /dev/fuse; runs in network and mount namespaces of its own,
// so GlusterFS's fixed ports and folders are private to the run.
// Usage: bench_quarlofuse_fio [--meta-secs=S] [--slow-server] [file MiB (64)] [random-read seconds
// (10)] [file counts... (300 3000)]
// --meta-secs caps each metadata job at S seconds; the rate is then of the
// files it reached.
// Usage: bench_quarlofuse_fio --memory [100 B files per worker (1000)] [1 MiB files per
// worker (200)] [idle seconds (10)]
// Usage: bench_quarlofuse_fio --large-write [--runs=N (1)] [file MiB... (1024 4096)]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kBuild = QUARLO_BUILD_DIR;

// Standard output and error of `cmd` run by /bin/sh.
std::string sh_out(const std::string& cmd, int* status = nullptr) {
  return testkit::command_output(cmd + " 2>&1", status);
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

// A child with its output (and errors) in `out_file`.
bench::Child spawn(const std::vector<std::string>& args, const std::string& out_file,
                   int stop_signal = SIGKILL) {
  bench::SpawnOptions o;
  o.out = out_file;
  o.err_too = true;
  o.stop_signal = stop_signal;
  return bench::Child(args, o);
}

// quarlofuse over four test block servers.
struct Quarlofuse {
  std::vector<bench::Child> servers;
  bench::Child fuse;
  std::string mnt;
  std::vector<std::string> args;
  fs::path root;
  int mounts = 0;

  // `late_ms`: how late server 3 answers every request once mounted.
  bool start(const fs::path& at, int late_ms = 0) {
    root = at;
    args = {kBuild + "/bin/quarlofuse"};
    for (int i = 0; i < 4; ++i) {
      fs::path dir = root / ("bs" + std::to_string(i));
      fs::create_directories(dir);
      std::ofstream(dir / "control.json") << R"({"trace": false})";
      std::string out = (root / ("bs" + std::to_string(i) + ".out")).string();
      bench::Child p =
          spawn({kBuild + "/testbin/vuvizezedaduvaved", "--engine", "rocksdb", "--path",
                 dir.string(), "--listen", "127.0.0.1:0", "--uuid", "b" + std::to_string(i)},
                out);
      if (!p) return false;
      servers.push_back(std::move(p));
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
    if (!mount()) return false;
    if (late_ms > 0) {
      json knobs = {{"trace", false},
                    {"faults", {{"*", {{"kind", "stall"}, {"stall_ms", late_ms}}}}}};
      std::ofstream(root / "bs3" / "control.json.tmp") << knobs.dump();
      fs::rename(root / "bs3" / "control.json.tmp", root / "bs3" / "control.json");
      // The server reads its knobs at most every 100 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return true;
  }
  bool mount() {
    fuse = spawn(args, log().string());
    return fuse && eventually([&] { return mounted(mnt); }, std::chrono::seconds(30));
  }
  fs::path log() const { return root / ("quarlofuse-" + std::to_string(mounts) + ".log"); }
  // The same servers on a new quarlofuse process and mount.
  bool remount() {
    sh_out("fusermount3 -u " + mnt);
    fuse.wait_or_end(std::chrono::seconds(30));
    if (mounted(mnt)) sh_out("fusermount3 -u -z " + mnt);
    ++mounts;
    return mount();
  }
  ~Quarlofuse() {
    // The unmount comes first; the children end with their members.
    if (!mnt.empty()) sh_out("fusermount3 -u -z " + mnt);
  }
};

// A GlusterFS replica-3 volume with its bricks on this host's own name.
struct Gluster {
  std::string mnt;
  std::string host;
  bool volume = false;

  bool start(const fs::path& root) {
    // Its fixed folders, private to this mount namespace.
    for (const char* d : {"/var/lib/glusterd", "/var/log/glusterfs", "/run"}) {
      fs::create_directories(d);
      if (::mount("tmpfs", d, "tmpfs", 0, nullptr) != 0) return false;
    }
    glusterd =
        spawn({"/usr/sbin/glusterd", "--no-daemon"}, (root / "glusterd.log").string(), SIGTERM);
    if (!glusterd) return false;
    if (!eventually(
            [] {
              return sh_out("gluster --mode=script pool list").find("localhost") !=
                     std::string::npos;
            },
            std::chrono::seconds(30)))
      return false;
    host = sh_out("hostname");
    while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
    std::string bricks;
    for (int i = 0; i < 3; ++i) {
      fs::path b = root / ("brick" + std::to_string(i));
      fs::create_directories(b);
      bricks += " " + host + ":" + b.string();
    }
    if (!sh_ok("gluster --mode=script volume create qbench replica 3" + bricks + " force"))
      return false;
    volume = true;
    if (!sh_ok("gluster --mode=script volume start qbench")) return false;
    mnt = (root / "glusterfs").string();
    fs::create_directories(mnt);
    return mount();
  }
  bool mount() { return sh_ok("mount -t glusterfs " + host + ":/qbench " + mnt); }
  bool remount() { return sh_ok("umount " + mnt) && mount(); }
  ~Gluster() {
    if (!mnt.empty()) sh_out("umount -l " + mnt);
    if (volume) sh_out("gluster --mode=script volume stop qbench");
  }
  // Ends (SIGTERM) after the destructor's body, first of the members.
  bench::Child glusterd;
};

struct Target {
  std::string name;
  std::string dir;
  std::function<bool()> remount;  // none: no fresh mount to be had
};

constexpr double kNone = -1;  // no figure

struct MetaFigures {
  double create_per_s = kNone, stat_per_s = kNone, cold_stat_per_s = kNone, delete_per_s = kNone;
};

struct Figures {
  double seq_write_mbs = kNone, synced_write_mbs = kNone, seq_read_mbs = kNone,
         rand_read_iops = kNone;
  std::vector<MetaFigures> meta;   // per file count
  double longest_call_ms = kNone;  // over every fio job
};

// Keeps the job's longest file call.
void note_longest(Figures& f, const json& job) {
  for (const char* side : {"read", "write"})
    if (job.contains(side) && job[side].contains("lat_ns"))
      f.longest_call_ms = std::max(f.longest_call_ms, job[side]["lat_ns"].value("max", 0.0) / 1e6);
}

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

double mbs(const json& side) {
  return side.value("bw_bytes", 0.0) / (1024.0 * 1024.0);
}
double ops(const json& job) {
  return job["read"].value("iops", 0.0) + job["write"].value("iops", 0.0);
}

// One stat of each of fio's files of job "meta" in `dir`, by name, timed.
double stats_per_s(const std::string& dir, int files) {
  auto start = std::chrono::steady_clock::now();
  int found = 0;
  for (int i = 0; i < files; ++i) {
    struct stat st {};
    found += ::stat((dir + "/meta.0." + std::to_string(i)).c_str(), &st) == 0;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (found != files) std::fprintf(stderr, "%s: %d of %d files found\n", dir.c_str(), found, files);
  return took.count() > 0 ? files / took.count() : kNone;
}

Figures measure(const Target& t, int mib, int rand_secs, const std::vector<int>& counts,
                int meta_secs) {
  Figures f;
  const std::string& dir = t.dir;
  // Every job, with its longest call kept.
  auto job = [&](const std::string& args) {
    auto j = fio(dir, args);
    if (j) note_longest(f, *j);
    return j;
  };
  std::fprintf(stderr, "measuring %s\n", t.name.c_str());
  const std::string file =
      " --name=data --filename=data --size=" + std::to_string(mib) + "m --ioengine=psync";
  if (auto j = job(file + " --rw=write --bs=128k --end_fsync=1"))
    f.seq_write_mbs = mbs((*j)["write"]);
  if (auto j = job(file + " --rw=write --bs=128k --fdatasync=1"))
    f.synced_write_mbs = mbs((*j)["write"]);
  if (auto j = job(file + " --rw=read --bs=128k")) f.seq_read_mbs = mbs((*j)["read"]);
  if (auto j =
          job(file + " --rw=randread --bs=4k --time_based --runtime=" + std::to_string(rand_secs)))
    f.rand_read_iops = (*j)["read"].value("iops", 0.0);
  sh_out("rm -f '" + dir + "/data'");
  for (int files : counts) {
    MetaFigures m;
    const std::string sub = "meta" + std::to_string(files);
    fs::create_directories(fs::path(dir) / sub);
    // One job name for the runs, so they name the same files.
    const std::string meta =
        " --name=meta --directory=" + sub + " --nrfiles=" + std::to_string(files) +
        " --filesize=4k --bs=4k --openfiles=1 --fallocate=none --create_on_open=1" +
        (meta_secs > 0 ? " --runtime=" + std::to_string(meta_secs) : std::string());
    int made = files;
    if (auto j = job(meta + " --ioengine=filecreate")) {
      m.create_per_s = ops(*j);
      made = static_cast<int>((*j)["read"].value("total_ios", 0) +
                              (*j)["write"].value("total_ios", 0));
    }
    // A capped create made the first `made` of them: the later runs take those.
    std::string names = meta;
    if (made > 0 && made < files) {
      std::fprintf(stderr, "%s: %d of %d files created in %d s\n", t.name.c_str(), made, files,
                   meta_secs);
      names.replace(names.find("--nrfiles=" + std::to_string(files)),
                    10 + std::to_string(files).size(), "--nrfiles=" + std::to_string(made));
    }
    if (auto j = job(names + " --ioengine=filestat")) m.stat_per_s = ops(*j);
    if (t.remount) {
      if (t.remount())
        m.cold_stat_per_s = stats_per_s(dir + "/" + sub, made);
      else
        std::fprintf(stderr, "%s did not mount again\n", t.name.c_str());
    }
    if (auto j = job(names + " --ioengine=filedelete")) m.delete_per_s = ops(*j);
    // What a capped delete left is left to the target's end.
    sh_out("timeout 60 rm -rf '" + dir + "/" + sub + "'");
    f.meta.push_back(m);
  }
  return f;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string l;
  std::getline(in, l);
  return l;
}

using Results = std::vector<std::pair<std::string, Figures>>;

struct Args {
  int meta_secs = 0, mib = 64, rand_secs = 10;
  std::vector<int> counts;
  bool slow_server = false;
};

// The local disk, quarlofuse, and GlusterFS where it is installed; false when
// quarlofuse does not mount.
bool measure_all(const fs::path& root, const Args& a, Results& results,
                 std::optional<Figures>& slow) {
  const int mib = a.mib, rand_secs = a.rand_secs, meta_secs = a.meta_secs;
  const std::vector<int>& counts = a.counts;
  const std::string local = (root / "local").string();
  fs::create_directories(local);

  results.emplace_back("local disk",
                       measure({"local disk", local, {}}, mib, rand_secs, counts, meta_secs));
  {
    Quarlofuse q;
    if (!q.start(root)) {
      std::fprintf(stderr, "quarlofuse did not mount\n%s\n",
                   sh_out("cat " + q.log().string()).c_str());
      return false;
    }
    results.emplace_back("quarlofuse", measure({"quarlofuse", q.mnt, [&] { return q.remount(); }},
                                               mib, rand_secs, counts, meta_secs));
  }
  if (a.slow_server) {
    Quarlofuse q;
    if (q.start(root / "slow", 1000))
      slow = measure({"quarlofuse, one server 1 s late", q.mnt, [&] { return q.remount(); }}, mib,
                     rand_secs, counts, meta_secs);
    else
      std::fprintf(stderr, "quarlofuse with a slow server did not mount\n%s\n",
                   sh_out("cat " + q.log().string()).c_str());
  }
  bool have_gluster = ::access("/usr/sbin/glusterd", X_OK) == 0;
  if (have_gluster) {
    Gluster g;
    if (g.start(root)) {
      results.emplace_back("glusterfs", measure({"glusterfs", g.mnt, [&] { return g.remount(); }},
                                                mib, rand_secs, counts, meta_secs));
    } else {
      std::fprintf(stderr, "GlusterFS did not come up\n%s\n",
                   sh_out("tail -20 " + (root / "glusterd.log").string()).c_str());
    }
  } else {
    std::fprintf(stderr,
                 "glusterd is missing (scripts/deps.sh installs it): no GlusterFS figures\n");
  }

  return true;
}

// The healthy quarlofuse run against the one with a server 1 s late.
void report_slow(const Figures& healthy, const Figures& slow, const std::vector<int>& counts) {
  std::printf("\nquarlofuse with one of four servers answering every request 1 s late\n");
  std::printf("%-42s %12s %12s %12s\n", "", "healthy", "1 s late", "late/healthy");
  auto line = [](const std::string& label, double h, double s, bool ratio) {
    std::printf("%-42s", label.c_str());
    for (double v : {h, s}) v < 0 ? std::printf(" %12s", "-") : std::printf(" %12.1f", v);
    if (ratio && h > 0 && s >= 0)
      std::printf(" %12.2f\n", s / h);
    else
      std::printf(" %12s\n", "-");
  };
  line("rand read 4k IOPS", healthy.rand_read_iops, slow.rand_read_iops, true);
  for (std::size_t c = 0; c < counts.size(); ++c) {
    auto create = [&](const Figures& f) {
      return c < f.meta.size() ? f.meta[c].create_per_s : kNone;
    };
    line("create/s, " + std::to_string(counts[c]) + " files", create(healthy), create(slow), true);
  }
  line("longest file call ms", healthy.longest_call_ms, slow.longest_call_ms, false);
}

void report(const Results& results, const Args& a, const std::string& load_before) {
  const int mib = a.mib, rand_secs = a.rand_secs;
  const std::vector<int>& counts = a.counts;
  // Rows: a label and each target's figure.
  std::vector<std::pair<std::string, std::vector<double>>> rows;
  auto row = [&](const std::string& label, auto get) {
    std::vector<double> v;
    for (const auto& [name, f] : results) v.push_back(get(f));
    rows.emplace_back(label, std::move(v));
  };
  row("seq write 128k MB/s, fsync at end", [](const Figures& f) { return f.seq_write_mbs; });
  row("seq write 128k MB/s, fdatasync each", [](const Figures& f) { return f.synced_write_mbs; });
  row("seq read 128k MB/s", [](const Figures& f) { return f.seq_read_mbs; });
  row("rand read 4k IOPS", [](const Figures& f) { return f.rand_read_iops; });
  struct MetaRow {
    const char* label;
    const char* op;
    double MetaFigures::*field;
  };
  const MetaRow meta_rows[] = {
      {"create/s", "create", &MetaFigures::create_per_s},
      {"stat/s cached", "stat cached", &MetaFigures::stat_per_s},
      {"stat/s fresh mount", "stat fresh mount", &MetaFigures::cold_stat_per_s},
      {"delete/s", "delete", &MetaFigures::delete_per_s}};
  for (std::size_t c = 0; c < counts.size(); ++c)
    for (const MetaRow& m : meta_rows)
      row(std::string(m.label) + ", " + std::to_string(counts[c]) + " files",
          [&](const Figures& f) { return c < f.meta.size() ? f.meta[c].*m.field : kNone; });
  const std::size_t figure_rows = rows.size();
  // How an operation's cost grows with the directory: above 1, each costs more.
  if (counts.size() > 1)
    for (const MetaRow& m : meta_rows)
      row("cost per op, " + std::to_string(counts.back()) + "/" + std::to_string(counts.front()) +
              " files: " + m.op,
          [&](const Figures& f) {
            if (f.meta.size() < counts.size()) return kNone;
            double small = f.meta.front().*m.field, large = f.meta.back().*m.field;
            return small > 0 && large > 0 ? small / large : kNone;
          });

  std::printf(
      "fio: %d MiB file, 128k sequential write (fsync at end; fdatasync after each write) and "
      "read, 4k random "
      "read for %d s; metadata runs over",
      mib, rand_secs);
  for (int c : counts) std::printf(" %d", c);
  std::printf(" files\nload average before: %s; after: %s\n", load_before.c_str(),
              loadavg().c_str());
  const auto quarlofuse = std::find_if(results.begin(), results.end(),
                                       [](const auto& r) { return r.first == "quarlofuse"; });
  const std::size_t qi = static_cast<std::size_t>(quarlofuse - results.begin());
  std::printf("%-42s", "");
  for (const auto& [name, f] : results) std::printf(" %12s", name.c_str());
  for (const auto& [name, f] : results)
    if (name != "quarlofuse")
      std::printf(" %16s", ("quarlofuse/" + name.substr(0, name.find(' '))).c_str());
  std::printf("\n");
  auto cell = [](double v, int width) {
    if (v < 0)
      std::printf(" %*s", width, "-");
    else
      std::printf(" %*.*f", width, v >= 100 ? 0 : v >= 10 ? 1 : 3, v);
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& [label, v] = rows[r];
    std::printf("%-42s", label.c_str());
    for (double x : v) cell(x, 12);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i == qi) continue;
      // Ratios of figures; growth rows are ratios already.
      bool both = r < figure_rows && qi < v.size() && v[qi] > 0 && v[i] > 0;
      cell(both ? v[qi] / v[i] : kNone, 16);
    }
    std::printf("\n");
  }
}

// The process's resident memory in MB (VmRSS), or -1 once it is gone.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::atof(l.c_str() + 6) / 1024.0;
  return kNone;
}

struct MemoryPhase {
  double files_per_s = kNone, mib_per_s = kNone, peak_mb = kNone, end_mb = kNone;
};

// `workers` threads each create, write, stat and delete `files` files of
// `size` bytes in `dir`, while the process `pid` is sampled.
MemoryPhase memory_phase(const std::string& dir, pid_t pid, int workers, int files,
                         std::size_t size) {
  const std::string data(size, 'q');
  std::atomic<bool> done{false};
  std::atomic<long> failures{0};
  MemoryPhase m;
  std::thread sampler([&] {
    while (!done) {
      m.peak_mb = std::max(m.peak_mb, rss_mb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < files; ++i) {
        const std::string path = dir + "/w" + std::to_string(w) + "-" + std::to_string(i);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        bool ok = fd >= 0 && ::write(fd, data.data(), size) == static_cast<ssize_t>(size);
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        struct stat st {};
        ok = ok && ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size;
        ok = ::unlink(path.c_str()) == 0 && ok;
        if (!ok) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  done = true;
  sampler.join();
  m.end_mb = rss_mb(pid);
  m.peak_mb = std::max(m.peak_mb, m.end_mb);
  const double all = static_cast<double>(workers) * files;
  m.files_per_s = all / took.count();
  m.mib_per_s = all * static_cast<double>(size) / (1 << 20) / took.count();
  if (failures > 0) std::fprintf(stderr, "%ld file rounds failed\n", failures.load());
  return m;
}

struct MemoryArgs {
  int small_files = 1000, large_files = 200, idle_secs = 10;
};

// Per file size, on a fresh quarlofuse: one worker, eight workers, idle, with
// quarlofuse's resident memory in each.
int measure_memory(const fs::path& root, const MemoryArgs& a, const std::string& load_before) {
  struct Run {
    const char* name = "";
    std::size_t size = 0;
    int files = 0;
    double mounted_mb = kNone, idle_mb = kNone;
    MemoryPhase one, eight;
  };
  std::vector<Run> runs(2);
  runs[0].name = "100 B", runs[0].size = 100, runs[0].files = a.small_files;
  runs[1].name = "1 MiB", runs[1].size = 1 << 20, runs[1].files = a.large_files;
  for (Run& r : runs) {
    Quarlofuse q;
    if (!q.start(root / (r.size > 100 ? "large" : "small"))) {
      std::fprintf(stderr, "quarlofuse did not mount\n%s\n",
                   sh_out("cat " + q.log().string()).c_str());
      return 1;
    }
    const pid_t pid = q.fuse.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.mounted_mb = rss_mb(pid);
    std::fprintf(stderr, "%s files: one worker\n", r.name);
    r.one = memory_phase(q.mnt, pid, 1, r.files, r.size);
    std::fprintf(stderr, "%s files: eight workers\n", r.name);
    r.eight = memory_phase(q.mnt, pid, 8, r.files, r.size);
    std::fprintf(stderr, "%s files: idle (quarlofuse is process %d)\n", r.name, pid);
    std::this_thread::sleep_for(std::chrono::seconds(a.idle_secs));
    r.idle_mb = rss_mb(pid);
  }

  std::printf(
      "quarlofuse resident memory (VmRSS) while workers create, write, stat and delete files "
      "(files per worker: %d of 100 B, %d of 1 MiB), on a fresh mount per size\n"
      "load average before: %s; after: %s\n",
      a.small_files, a.large_files, load_before.c_str(), loadavg().c_str());
  std::printf("%-30s %10s %10s %10s %10s\n", "", "files/s", "MiB/s", "peak MB", "end MB");
  for (const Run& r : runs) {
    auto row = [&](const std::string& label, const MemoryPhase* m, double end_mb) {
      std::printf("%-30s", (std::string(r.name) + " files, " + label).c_str());
      if (m)
        std::printf(" %10.0f %10.1f %10.1f", m->files_per_s, m->mib_per_s, m->peak_mb);
      else
        std::printf(" %10s %10s %10s", "-", "-", "-");
      std::printf(" %10.1f\n", end_mb);
    };
    row("mounted", nullptr, r.mounted_mb);
    row("1 worker", &r.one, r.one.end_mb);
    row("8 workers", &r.eight, r.eight.end_mb);
    row("idle " + std::to_string(a.idle_secs) + " s", nullptr, r.idle_mb);
  }
  // The one worker's plateau is its peak.
  std::printf("\n%-30s %10s %10s %10s\n", "", "memory", "idle", "files/s");
  for (const Run& r : runs)
    std::printf("%-30s %10.2f %10.2f %10.2f\n",
                (std::string(r.name) + " files, 8 workers/1").c_str(),
                r.eight.peak_mb / r.one.peak_mb, r.idle_mb / r.one.peak_mb,
                r.eight.files_per_s / r.one.files_per_s);
  return 0;
}

// The bytes of MiB `m` of a large-write file: each MiB its own.
void fill_mib(std::vector<char>& buf, uint64_t m) {
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    const uint64_t v = (m << 32) | i;
    std::memcpy(buf.data() + i, &v, 8);
  }
}

struct LargeWrite {
  double mib_per_s = kNone, peak_mb = kNone, after_mb = kNone;
  bool wrote = false, closed = false;
  std::string error;
  int read_back = -1;  // 1 right, 0 wrong, -1 not read
};

// Writes `mib` MiB into `path` in 1 MiB writes while the process `pid` is
// sampled, then closes it.
LargeWrite large_write(const std::string& path, pid_t pid, uint64_t mib) {
  LargeWrite w;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      w.peak_mb = std::max(w.peak_mb, rss_mb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<char> buf(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  w.wrote = fd >= 0;
  if (fd < 0) w.error = std::string("open: ") + std::strerror(errno);
  for (uint64_t m = 0; w.wrote && m < mib; ++m) {
    fill_mib(buf, m);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      w.wrote = false;
      w.error = "write of MiB " + std::to_string(m) + ": " + std::strerror(errno);
    }
  }
  if (fd >= 0) {
    w.closed = ::close(fd) == 0;
    if (!w.closed && w.error.empty()) w.error = std::string("close: ") + std::strerror(errno);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  done = true;
  sampler.join();
  w.after_mb = rss_mb(pid);
  w.peak_mb = std::max(w.peak_mb, w.after_mb);
  if (w.wrote && w.closed) w.mib_per_s = static_cast<double>(mib) / took.count();
  return w;
}

// Whether `path` holds the `mib` MiB large_write wrote.
bool reads_back(const std::string& path, uint64_t mib) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> want(1 << 20), got(1 << 20);
  bool right = true;
  for (uint64_t m = 0; right && m < mib; ++m) {
    fill_mib(want, m);
    std::size_t have = 0;
    while (have < got.size()) {
      ssize_t n = ::read(fd, got.data() + have, got.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    right = have == got.size() && got == want;
  }
  char extra;
  right = right && ::read(fd, &extra, 1) == 0;
  ::close(fd);
  return right;
}

int measure_large_writes(const fs::path& root, const std::vector<uint64_t>& sizes, int runs,
                         const std::string& load_before) {
  struct Row {
    uint64_t mib;
    bool slow;
    LargeWrite w;
  };
  std::vector<Row> rows;
  int k = 0;
  for (uint64_t mib : sizes)
    for (bool slow : {false, true})
      for (int run = 0; run < runs; ++run) {
        Quarlofuse q;
        const fs::path at = root / ("run" + std::to_string(k++));
        if (!q.start(at, slow ? 1000 : 0)) {
          std::fprintf(stderr, "quarlofuse did not mount\n%s\n",
                       sh_out("cat " + q.log().string()).c_str());
          return 1;
        }
        std::fprintf(stderr, "%llu MiB, %s, run %d\n", static_cast<unsigned long long>(mib),
                     slow ? "server 3 1 s late" : "healthy", run + 1);
        Row r{mib, slow, large_write(q.mnt + "/big", q.fuse.pid(), mib)};
        if (!r.w.error.empty()) std::fprintf(stderr, "  %s\n", r.w.error.c_str());
        if (slow && r.w.wrote && r.w.closed && mib <= 1024) {
          // The late server well again, another one down, on a fresh mount.
          std::ofstream(at / "bs3" / "control.json.tmp") << R"({"trace": false})";
          fs::rename(at / "bs3" / "control.json.tmp", at / "bs3" / "control.json");
          q.servers[0].end(SIGKILL);
          r.w.read_back = q.remount() && reads_back(q.mnt + "/big", mib) ? 1 : 0;
        }
        rows.push_back(std::move(r));
      }

  std::printf(
      "quarlofuse, one file written in 1 MiB writes on fresh servers, healthy and with server 3 "
      "answering every request 1 s late\nload average before: %s; after: %s\n",
      load_before.c_str(), loadavg().c_str());
  std::printf("%-10s %-10s %10s %10s %14s %8s %10s\n", "file", "servers", "MiB/s", "peak MB",
              "after MB", "close", "read back");
  for (const Row& r : rows) {
    std::printf("%-10s %-10s", (std::to_string(r.mib) + " MiB").c_str(),
                r.slow ? "1 s late" : "healthy");
    r.w.mib_per_s < 0 ? std::printf(" %10s", "-") : std::printf(" %10.1f", r.w.mib_per_s);
    std::printf(" %10.1f %14.1f %8s %10s\n", r.w.peak_mb, r.w.after_mb,
                r.w.closed && r.w.wrote ? "ok" : "FAILED",
                r.w.read_back < 0 ? "-"
                : r.w.read_back   ? "right"
                                  : "WRONG");
  }
  std::printf("\n%-10s %14s %14s %14s %16s\n", "file", "failed closes", "late/healthy",
              "late peak MB", "healthy peak MB");
  for (uint64_t mib : sizes) {
    int failed = 0, n = 0;
    double speed[2] = {0, 0}, peak[2] = {0, 0};
    int counted[2] = {0, 0};
    for (const Row& r : rows) {
      if (r.mib != mib) continue;
      ++n;
      failed += !(r.w.closed && r.w.wrote);
      if (r.w.mib_per_s > 0) speed[r.slow] += r.w.mib_per_s, ++counted[r.slow];
      peak[r.slow] = std::max(peak[r.slow], r.w.peak_mb);
    }
    std::printf("%-10s %14s", (std::to_string(mib) + " MiB").c_str(),
                (std::to_string(failed) + " of " + std::to_string(n)).c_str());
    if (counted[0] && counted[1])
      std::printf(" %14.2f", (speed[1] / counted[1]) / (speed[0] / counted[0]));
    else
      std::printf(" %14s", "-");
    std::printf(" %14.1f %16.1f\n", peak[1], peak[0]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bool memory = false, large = false;
  int runs = 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--memory") {
      memory = true;
    } else if (args[0] == "--large-write") {
      large = true;
    } else if (args[0].rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(args[0].c_str() + 7));
    } else if (args[0].rfind("--meta-secs=", 0) == 0) {
      a.meta_secs = std::atoi(args[0].c_str() + 12);
    } else if (args[0] == "--slow-server") {
      a.slow_server = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", args[0].c_str());
      return 1;
    }
    args.erase(args.begin());
  }
  if (args.size() > 0) a.mib = std::atoi(args[0].c_str());
  if (args.size() > 1) a.rand_secs = std::atoi(args[1].c_str());
  for (std::size_t i = 2; i < args.size(); ++i) a.counts.push_back(std::atoi(args[i].c_str()));
  if (a.counts.empty()) a.counts = {300, 3000};
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "bench_quarlofuse_fio needs root and /dev/fuse\n");
    return 1;
  }
  if (!memory && !large && sh_out("command -v fio").empty()) {
    std::fprintf(stderr, "fio is missing: run scripts/deps.sh\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("unshare");
    return 1;
  }
  sh_out("ip link set lo up");
  const std::string load_before = loadavg();
  // On the disk the local figures are taken from, like the block servers' stores and the bricks.
  const std::string t = "/var/tmp/qbench-";
  if (large) {
    std::vector<uint64_t> sizes;
    for (const auto& v : args) sizes.push_back(std::strtoull(v.c_str(), nullptr, 10));
    if (sizes.empty()) sizes = {1024, 4096};
    testkit::TempDir root(t);
    return measure_large_writes(root.path(), sizes, runs, load_before);
  }
  if (memory) {
    testkit::TempDir root(t);
    MemoryArgs m;
    if (args.size() > 0) m.small_files = std::atoi(args[0].c_str());
    if (args.size() > 1) m.large_files = std::atoi(args[1].c_str());
    if (args.size() > 2) m.idle_secs = std::atoi(args[2].c_str());
    return measure_memory(root.path(), m, load_before);
  }
  Results results;
  std::optional<Figures> slow;
  {
    testkit::TempDir root(t);
    if (!measure_all(root.path(), a, results, slow)) return 1;
  }
  report(results, a, load_before);
  if (slow)
    for (const auto& [name, f] : results)
      if (name == "quarlofuse") report_slow(f, *slow, a.counts);
  return 0;
}

// Times the virtual-machine launcher and a live migration of an idle guest
// (1 GiB on both sides, KVM where the host has it, else TCG) against a plain
// Python script that runs qemu-system-x86_64 with the same arguments and
// speaks QMP itself:
//   start:     from the call until QMP answers with the guest running;
//   migration: the source QEMU's own total time and downtime, and the wall
//              time from "migrate" until the source reports it completed.
// Then the whole move through two daemons (free port, target, migrate, the
// destination's statistics until completed, unpause), next to the script's
// whole move (start the incoming QEMU, migrate, poll, cont).
//
// Runs as root: it makes its own network namespaces.
//
//   bench_vm_migration [runs]

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/cluster.hpp"
#include "testkit/guest_image.hpp"
#include "testkit/image_server.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"
#include "vm/launcher.hpp"
#include "vm/qmp.hpp"
#include "vm/teardown.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;
using nlohmann::json;
using testkit::command_output;
using testkit::shell_quote;
using testkit::slurp;

using bench::median;
using bench::ms_since;

// The peer: plain Python, subprocess and a Unix socket.
constexpr const char* kPeer = R"PY(
import json, socket, subprocess, sys, time

def connect(path, deadline):
    while True:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.005)
    f = s.makefile('rwb')
    f.readline()
    cmd(f, 'qmp_capabilities')
    return s, f

def cmd(f, name, args=None):
    m = {'execute': name}
    if args:
        m['arguments'] = args
    f.write((json.dumps(m) + '\n').encode())
    f.flush()
    while True:
        r = json.loads(f.readline())
        if 'return' in r or 'error' in r:
            return r

def spawn(args):
    return subprocess.Popen(['qemu-system-x86_64'] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def start(args, sock):
    t0 = time.monotonic()
    p = spawn(args)
    s, f = connect(sock, t0 + 60)
    while cmd(f, 'query-status')['return']['status'] != 'running':
        time.sleep(0.001)
    return p, s, f, (time.monotonic() - t0) * 1000

mode = sys.argv[1]
if mode == 'start':
    p, s, f, ms = start(json.loads(sys.argv[2]), sys.argv[3])
    print(json.dumps({'start_ms': ms}))
    p.kill(); p.wait()
else:
    src_args, src_sock = json.loads(sys.argv[2]), sys.argv[3]
    dst_args, dst_sock, uri = json.loads(sys.argv[4]), sys.argv[5], sys.argv[6]
    ps, ss, fsrc, _ = start(src_args, src_sock)
    t_move = time.monotonic()
    pd = spawn(dst_args)
    sd, fdst = connect(dst_sock, t_move + 60)
    dst_start = (time.monotonic() - t_move) * 1000
    t0 = time.monotonic()
    r = cmd(fsrc, 'migrate', {'uri': uri})
    while True:
        m = cmd(fsrc, 'query-migrate')['return']
        if m.get('status') in ('completed', 'failed', 'cancelled'):
            break
        time.sleep(0.01)
    wall = (time.monotonic() - t0) * 1000
    t_cont = time.monotonic()
    cmd(fdst, 'cont')
    cont_ms = (time.monotonic() - t_cont) * 1000
    move = (time.monotonic() - t_move) * 1000
    print(json.dumps({'status': m.get('status'), 'total': m.get('total-time', 0), 'downtime': m.get('downtime', 0),
                      'wall_ms': wall, 'move_ms': move, 'dst_start_ms': dst_start, 'cont_ms': cont_ms}))
    ps.kill(); pd.kill(); ps.wait(); pd.wait()
)PY";

// The stream is a temporary that closes at the end of its statement, so the image is complete on
// disk before the path is returned and a QEMU opens it.
std::string boot_qcow2(const std::string& dir) {
  std::ofstream(dir + "/g.qcow2", std::ios::binary) << testkit::halting_guest_qcow2();
  return dir + "/g.qcow2";
}

// Both sides get their launches from here, so disk, run directory and guest size can't drift
// apart. A destination is the same launch with with_incoming added by the caller.
vm::VmLaunch launch_for(const std::string& disk, const std::string& run_dir) {
  vm::VmLaunch l = vm::VmLaunch::make(1, 1);
  l.with_run_dir(run_dir);
  l.add_disk("virtio", disk);
  return l;
}

// The script gets the launcher's own argument list as a JSON array, which it hands to Popen
// without a shell. Pass the same name here as to vm_qmp_socket_path, since the script connects to
// that socket.
std::string args_json(const vm::VmLaunch& l, const std::string& name) {
  return json(vm::vm_qemu_args(l, name, {})).dump();
}

// All values are milliseconds. total and downtime are QEMU's own counters, the rest are clock
// readings taken around the calls. Keep the field order: the script's results are filled in by
// position in measure_migration.
struct Figures {
  double total = 0, downtime = 0, wall = 0, move = 0, dst_start = 0, cont = 0;
};

// What every part works with.
struct Setup {
  // Borrowed, so the runtime must outlive the Setup; main declares it first.
  quarloshared::Runtime& rt;
  std::string dir, disk, peer, tag;
};

// The launcher's start against the script's, in turns: each run alternates
// which side goes first, so neither always follows the other's clean-up.
void measure_start(const Setup& su, int runs, std::vector<double>& ours_start,
                   std::vector<double>& peer_start) {
  auto& rt = su.rt;
  const std::string &dir = su.dir, &disk = su.disk, &peer = su.peer, &tag = su.tag;
  for (int r = 0; r < runs; ++r) {
    auto ours = [&] {
      const std::string name = "bs" + tag;
      auto t0 = Clock::now();
      vm::Vm v = rt.block_on(vm::Vm::start(launch_for(disk, dir), name));
      ours_start.push_back(ms_since(t0));
      // Ownership of the QEMU process passes from v to this function, which has to kill and reap
      // it. The sample is already stored, so none of this clean-up is timed.
      quarloshared::Child qemu = std::move(v).into_process();
      rt.block_on(vm::vm_teardown(name, {}));
      qemu.kill();
      // Waiting for the exit matters because the next round reuses the same name, and a QEMU still
      // going away would compete with the next start.
      rt.block_on(qemu.wait());
    };
    auto peer_run = [&] {
      const std::string pname = "bp" + tag;
      // The script takes start_ms itself, so the start of the Python interpreter isn't counted.
      // With exceptions switched off, unparsable output gives a discarded value that is not an
      // object, and the round simply adds no sample.
      json out = json::parse(command_output("python3 " + peer + " start " +
                                            shell_quote(args_json(launch_for(disk, dir), pname)) +
                                            " " + vm::vm_qmp_socket_path(pname)),
                             nullptr, false);
      if (out.is_object()) peer_start.push_back(out["start_ms"].get<double>());
    };
    // With the default 5 runs, the launcher leads in rounds 0, 2 and 4 and the script in rounds 1
    // and 3.
    if (r % 2 == 0) {
      ours();
      peer_run();
    } else {
      peer_run();
      ours();
    }
  }
}

// Migration on loopback, the same turns.
void measure_migration(const Setup& su, int runs, std::vector<Figures>& ours_mig,
                       std::vector<Figures>& peer_mig) {
  auto& rt = su.rt;
  const std::string &dir = su.dir, &disk = su.disk, &peer = su.peer, &tag = su.tag;
  // Gives a port from 12600 to 12799; process 4321, for example, gets 12600 + 121 = 12721. Both
  // sides listen on this one port in turn, so each must have ended its destination QEMU before the
  // other starts.
  const uint16_t port = uint16_t(12600 + (::getpid() % 200));
  for (int r = 0; r < runs; ++r) {
    auto ours = [&] {
      const std::string src = "ms" + tag, dst = "md" + tag;
      // The source is started before t_move is taken, so its start is not part of the move, just
      // as in the script.
      vm::Vm s = rt.block_on(vm::Vm::start(launch_for(disk, dir), src));
      vm::VmLaunch dl = launch_for(disk, dir);
      // The destination listens on the port for the migration stream; the source later connects to
      // the same port over loopback.
      dl.with_incoming(fmt::format("tcp:0:{}", port));
      auto t_move = Clock::now();
      vm::Vm d = rt.block_on(vm::Vm::start(std::move(dl), dst));
      Figures f;
      f.dst_start = ms_since(t_move);
      // The coroutine reaches its locals through the closure's references, so body must stay a
      // named object that lives until block_on returns. Calling a temporary lambda here would
      // leave the suspended coroutine with a dead closure.
      auto body = [&]() -> boost::asio::awaitable<void> {
        // Both QMP handles are fetched before t0, so the lookups count towards move but not
        // towards wall.
        vm::Qmp qs = co_await vm::vm_qmp_lookup(src);
        vm::Qmp qd = co_await vm::vm_qmp_lookup(dst);
        auto t0 = Clock::now();
        vm::QmpCommand m = vm::QmpCommand::migrate(fmt::format("tcp:127.0.0.1:{}", port));
        (void)vm::qmp_parse_reply(co_await qs.execute(m));
        quarloshared::MigrationStatus st;
        // QEMU answers migrate at once and transfers in the background, so the end has to be
        // polled for. Failed and cancelled also end the loop, which would otherwise never finish.
        for (;;) {
          st = co_await qs.query_migrate();
          using S = quarloshared::MigrationStatus::State;
          if (st.state == S::Completed || st.state == S::Failed || st.state == S::Cancelled) break;
          // The same pause as the script's 0.01 s, so both wall times carry the same polling error
          // of up to about 10 ms.
          co_await quarloshared::sleep_for(10ms);
        }
        f.wall = ms_since(t0);
        f.total = double(st.total_time_ms);
        f.downtime = double(st.downtime_ms);
        vm::QmpCommand cont = vm::QmpCommand::of(vm::QmpCommand::Kind::Cont);
        auto t_cont = Clock::now();
        (void)vm::qmp_parse_reply(co_await qd.execute(cont));
        f.cont = ms_since(t_cont);
        // Read last, so move spans the other timed steps and the lookups between them: with
        // dst_start 80, wall 300 and cont 1, it is at least 381 ms.
        f.move = ms_since(t_move);
      };
      rt.block_on(body());
      ours_mig.push_back(f);
      // Pointers avoid copying the two Vm objects. The teardown needs v->name, so it comes before
      // into_process moves the object away. Both processes are gone before the port and the names
      // are used again.
      for (auto* v : {&s, &d}) {
        rt.block_on(vm::vm_teardown(v->name, {}));
        quarloshared::Child q = std::move(*v).into_process();
        q.kill();
        rt.block_on(q.wait());
      }
    };
    auto peer_run = [&] {
      const std::string psrc = "ps" + tag, pdst = "pd" + tag;
      vm::VmLaunch pdl = launch_for(disk, dir);
      pdl.with_incoming(fmt::format("tcp:0:{}", port));
      json out = json::parse(
          command_output("python3 " + peer + " migrate " +
                         shell_quote(args_json(launch_for(disk, dir), psrc)) + " " +
                         vm::vm_qmp_socket_path(psrc) + " " + shell_quote(args_json(pdl, pdst)) +
                         " " + vm::vm_qmp_socket_path(pdst) + " " +
                         fmt::format("tcp:127.0.0.1:{}", port)),
          nullptr, false);
      if (out.is_object()) {
        // Positional initialisation: the order must match Figures, that is total, downtime, wall,
        // move, dst_start, cont.
        peer_mig.push_back({out["total"].get<double>(), out["downtime"].get<double>(),
                            out["wall_ms"].get<double>(), out["move_ms"].get<double>(),
                            out["dst_start_ms"].get<double>(), out["cont_ms"].get<double>()});
      }
    };
    if (r % 2 == 0) {
      ours();
      peer_run();
    } else {
      peer_run();
      ours();
    }
  }
}

// The same move through two daemons.
std::vector<double> measure_daemon_moves(const Setup& su, int runs) {
  const std::string& disk = su.disk;
  testkit::ClusterOptions opts;
  opts.nodes = 2;
  opts.cluster_ip = false;
  opts.private_tmp = true;
  opts.time_scale = 1.0;
  testkit::Cluster c(opts);
  const std::string shared = c.state_dir(0) + "/cluster-storage";
  fs::create_directories(shared);
  // create_directory_symlink does not create parent directories, so node 1's state directory must
  // exist first.
  fs::create_directories(c.state_dir(1));
  // Both nodes now see one storage directory, which is what images_on_shared in the unit tells
  // them. The link is in place before the daemons start.
  fs::create_directory_symlink(shared, c.state_dir(1) + "/cluster-storage");
  testkit::ImageServer images("10.77.0.1");
  const std::string sha = images.serve("/g.qcow2", slurp(disk));
  c.start_all();
  for (size_t i = 0; i < 2; ++i)
    testkit::Cluster::wait_until([&] { return c.request(i, "_ver").has_value(); }, 30s);
  // True only for a reply that arrived and whose _status is "OK"; no reply or a missing _status
  // counts as failure.
  auto ok = [](const std::optional<json>& r) { return r && r->value("_status", "") == "OK"; };
  std::vector<double> moves;
  for (int r = 0; r < runs; ++r) {
    // A fresh id for each run keeps workload() from matching an earlier run's unit: process 4321
    // in run 2 gives 4321 * 100 + 2, padded to 000000432102.
    const std::string uuid = fmt::format("3f0a1b2c-4d5e-4f60-8a7b-{:012d}", ::getpid() * 100 + r);
    json details = {{"image", images.url("/g.qcow2")},
                    {"memory_gb", 1},
                    {"vcpus", 1},
                    {"upgrade_strategy", 0},
                    {"sha256sum", sha}};
    json unit = {{"unit_uuid", uuid},       {"unit_name", "mover"}, {"unit_type", 3},
                 {"unit_version", 1},       {"per_cluster_cnt", 1}, {"per_node_cnt", 1},
                 {"details", details},      {"instance", 0},        {"node_index", 0},
                 {"images_on_shared", true}};
    // Finds this run's unit in one node's statistics. Null means that the request failed or that
    // the node doesn't list the unit, so callers test is_object for presence and is_null for
    // removal.
    auto workload = [&](size_t i) -> json {
      auto s = c.request(i, "get_node_stats");
      if (!ok(s)) return nullptr;
      for (const auto& w : (*s)["stats"]["workloads"])
        if (w["unit_uuid"] == uuid) return w;
      return nullptr;
    };
    // If the unit can't be scheduled, the loop ends and the moves measured so far are returned.
    if (!ok(c.request(0, "schedule_unit", {{"unit", unit}}))) break;
    // The clock starts only after node 0 reports the workload in status 3, which keeps scheduling
    // and the first start out of the figure.
    testkit::Cluster::wait_until(
        [&] {
          json w = workload(0);
          return w.is_object() && w["status"] == 3;
        },
        60s);
    auto t0 = Clock::now();
    // Asked of node 1, because the port has to be free on the node that will listen. The answer
    // goes into the order that both nodes receive.
    auto port = c.request(1, "request_free_migration_port");
    json order = {{"from_node_idx", 0},
                  {"to_node_idx", 1},
                  {"target_host", testkit::Cluster::node_ip(1)},
                  {"target_port", (*port)["port"]}};
    // Same unit and id, but placed on node 1; the source is still sent the original with
    // node_index 0.
    json tunit = unit;
    tunit["node_index"] = 1;
    ok(c.request(1, "request_vm_migration_target", {{"unit", tunit}, {"migrate_opt", order}}));
    // The source may be told to migrate only once the destination has its side up, so this wait
    // must stay between the two requests.
    testkit::Cluster::wait_until(
        [&] {
          json w = workload(1);
          return w.is_object() && w["status"] == 9;
        },
        60s);
    ok(c.request(0, "request_vm_migration", {{"unit", unit}, {"migrate_opt", order}}));
    testkit::Cluster::wait_until(
        [&] {
          json w = workload(1);
          // The is_object test has to come first: the nested lookup is reached only when
          // migrate_status holds an object.
          return w.is_object() && w["migrate_status"].is_object() &&
                 w["migrate_status"]["status"]["status"] == "completed";
        },
        60s);
    // The move ends with the unpause reply, and a run whose unpause isn't confirmed adds no
    // sample.
    bool done = ok(c.request(1, "request_vm_unpause", {{"unit", tunit}}));
    if (done) moves.push_back(ms_since(t0));
    // Both nodes must drop the unit before the next run, so that each run begins without the
    // previous guest.
    for (size_t i = 0; i < 2; ++i) {
      c.request(i, "remove_unit", {{"unit_uuid", uuid}, {"unit_version", 1}, {"instance", 0}});
      testkit::Cluster::wait_until([&] { return workload(i).is_null(); }, 30s);
    }
  }
  return moves;
}

// The member pointer picks the column: med(v, &Figures::wall) gathers the wall time of each run
// and returns their median.
double med(const std::vector<Figures>& v, double Figures::*m) {
  std::vector<double> x;
  for (const auto& f : v) x.push_back(f.*m);
  return median(x);
}

// Ratios are ours divided by the script's, so below 1 means ours took less time: 90 ms against 120
// ms prints 0.75.
void report(const std::vector<double>& ours_start, const std::vector<double>& peer_start,
            const std::vector<Figures>& ours_mig, const std::vector<Figures>& peer_mig,
            const std::vector<double>& moves) {
  const double os = median(ours_start), ps = median(peer_start);
  std::printf(
      "start until QMP answers, guest running: quarlo %.1f ms, python %.1f ms, ratio %.2f\n", os,
      ps, os / ps);
  for (auto [label, m] : std::vector<std::pair<const char*, double Figures::*>>{
           {"migration total time (source QEMU)", &Figures::total},
           {"migration downtime (source QEMU)", &Figures::downtime},
           {"migration wall time, migrate to completed", &Figures::wall},
           {"whole move: incoming QEMU, migrate, cont", &Figures::move},
           {"  of which: incoming QEMU started until QMP answers", &Figures::dst_start},
           {"  of which: cont on the destination", &Figures::cont}}) {
    // QEMU reports whole milliseconds and the script fills in 0 for a missing counter, so b can be
    // 0; the ratio is then printed as 0.00 instead of dividing by zero.
    const double a = med(ours_mig, m), b = med(peer_mig, m);
    std::printf("%s: quarlo %.1f ms, python %.1f ms, ratio %.2f\n", label, a, b,
                b > 0 ? a / b : 0.0);
  }
  // The daemons have no script run of their own; they are compared with the script's move from
  // measure_migration.
  const double peer_move = med(peer_mig, &Figures::move);
  const double dm = median(moves);
  std::printf(
      "whole move through two daemons (pass interval 3 s included): %.1f ms, python %.1f ms, ratio "
      "%.2f\n",
      dm, peer_move, peer_move > 0 ? dm / peer_move : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, and max lifts that to 1, so "abc" and "0" both mean
  // one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root\n");
    return 1;
  }
  // Declared before the runtime and the Setup, so it is destroyed after both of them.
  testkit::TempDir scratch("qbvm-");
  const std::string tmpl = scratch.string();
  quarloshared::Runtime rt(2);
  // The initialiser already writes the disk image, but peer is only a path until the next
  // statement writes the script. The tag has at most five digits: process 1234567 gives 34567.
  Setup su{rt, tmpl, boot_qcow2(tmpl), tmpl + "/peer.py", std::to_string(::getpid() % 100000)};
  std::ofstream(su.peer) << kPeer;
  std::printf("kvm: %s, guest memory 1 GiB, %d runs each (medians)\n",
              vm::vm_kvm_available() ? "yes" : "no (TCG)", runs);

  std::vector<double> ours_start, peer_start;
  // The three parts run one after another, so their guests never compete with each other for CPU
  // or memory.
  measure_start(su, runs, ours_start, peer_start);
  std::vector<Figures> ours_mig, peer_mig;
  measure_migration(su, runs, ours_mig, peer_mig);
  std::vector<double> moves = measure_daemon_moves(su, runs);
  report(ours_start, peer_start, ours_mig, peer_mig, moves);
  return 0;
}

// The model checker of testkit/fs_check.hpp: runs of seeded random file
// operations on a quarlofuse mount over test block servers, every read and
// size compared with a model, the files compared in full through a fresh
// mount at the end; one line per run and a summary.
//
//   quarlo-fs-check [--seed S] [--ops K] [--runs R] [--parallel P] [--chaos]
//                   [--numbering count|clock] [--otrunc] [--servers N]
//                   [--shrink-tries T] [--shrink-secs X] [--build-dir DIR] [--work-root DIR]
//                   [--list-ops]
//
// Run r takes seed S + r; "--seed S --ops K [--chaos] [--numbering ..]"
// replays one. --chaos: a server at a time is SIGKILLed every 1.5-4.5 s and
// started again 0.5-3 s later, drawn from the seed. A broken run is shrunk
// (shorter prefixes, chunks of ops removed; --shrink-tries 0 skips it) and
// its shortest failing sequence printed. Exit status 0 when no run broke, 1
// when one did, 2 for a usage error. --list-ops prints seed S's ops and runs nothing. Needs root (a
// mount namespace, FUSE).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testkit/fs_check.hpp"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: quarlo-fs-check [--seed S] [--ops K] [--runs R] [--parallel P] [--chaos] "
      "[--numbering count|clock] [--otrunc] [--servers N] [--shrink-tries T] [--shrink-secs X] "
      "[--build-dir DIR] [--work-root DIR] [--list-ops]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testkit::FsCheckOptions o;
  o.build_dir = QUARLO_BUILD_DIR;
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  std::size_t ops = 2000, runs = 1, parallel = 1;
  bool otrunc = false, list_ops = false;
  testkit::ShrinkLimits shrink;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--chaos") {
      o.chaos = true;
    } else if (a == "--otrunc") {
      otrunc = true;
    } else if (a == "--list-ops") {
      list_ops = true;
    } else if (has_value && a == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--ops") {
      ops = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--runs") {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--parallel") {
      parallel = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (has_value && a == "--numbering") {
      o.numbering = argv[++i];
      if (o.numbering != "count" && o.numbering != "clock") return usage();
    } else if (has_value && a == "--servers") {
      o.servers = std::strtoull(argv[++i], nullptr, 10);
      if (o.servers < 4 || o.servers > 16) return usage();
    } else if (has_value && a == "--shrink-tries") {
      shrink.tries = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--shrink-secs") {
      shrink.seconds = std::atof(argv[++i]);
    } else if (has_value && a == "--build-dir") {
      o.build_dir = argv[++i];
    } else if (has_value && a == "--work-root") {
      o.work_root = argv[++i];
    } else {
      return usage();
    }
  }
  if (list_ops) {
    const auto list = testkit::fs_check_ops(seed, ops, otrunc);
    for (std::size_t i = 0; i < list.size(); ++i)
      std::printf("%4zu %s\n", i, testkit::describe(list[i]).c_str());
    return 0;
  }
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "quarlo-fs-check needs root and /dev/fuse\n");
    return 2;
  }
  // Before any thread: every mount the runs make stays in this process.
  if (std::string e = testkit::enter_private_mount_namespace(); !e.empty()) {
    std::fprintf(stderr, "quarlo-fs-check: %s\n", e.c_str());
    return 2;
  }
  std::printf("checker: seed %llu, %zu runs of %zu ops, %s, version numbering %s%s\n",
              static_cast<unsigned long long>(seed), runs, ops, o.chaos ? "chaos" : "healthy",
              o.numbering.c_str(), otrunc ? ", O_TRUNC opens" : "");
  std::fflush(stdout);

  std::mutex out_mu;
  std::atomic<std::size_t> next{0}, broken{0};
  auto say = [&](const std::string& text) {
    std::lock_guard lk(out_mu);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
  auto worker = [&] {
    for (std::size_t r; (r = next++) < runs;) {
      const uint64_t s = seed + r;
      testkit::FsCheckOptions ro = o;
      ro.chaos_seed = s * 0x9E3779B97F4A7C15ull + 0x5eed;
      const std::vector<testkit::FsOp> list = testkit::fs_check_ops(s, ops, otrunc);
      const testkit::FsCheckRun run = testkit::fs_check_run(ro, list);
      const std::string replay =
          fmt::format("--seed {} --ops {}{} --numbering {}{}", s, ops, o.chaos ? " --chaos" : "",
                      o.numbering, otrunc ? " --otrunc" : "");
      const std::string tail =
          fmt::format("[{} kills, {:.1f} s; replay: {}]", run.kills, run.seconds, replay);
      if (run.failure) {
        ++broken;
        const auto& f = *run.failure;
        say(fmt::format("seed {}: BROKEN at op {} of {} ({}): {} {}\n", s, f.op_index, list.size(),
                        f.op, f.what, tail));
        if (shrink.tries > 0 && shrink.seconds > 0) {
          std::vector<testkit::FsOp> cut(
              list.begin(),
              list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), f.op_index + 1)));
          auto shortest = testkit::fs_check_shrink(ro, cut, shrink, [&](const std::string& p) {
            say(fmt::format("seed {}: {}\n", s, p));
          });
          const bool prefix = std::equal(shortest.begin(), shortest.end(), list.begin(),
                                         [](const auto& a, const auto& b) {
                                           return testkit::describe(a) == testkit::describe(b);
                                         });
          std::string text;
          if (prefix && shortest.size() > 200) {
            // The seed's own first ops: --list-ops shows them.
            text = fmt::format(
                "seed {}: shortest failing sequence seen: the first {} ops (--seed {} --ops {} "
                "--list-ops)\n",
                s, shortest.size(), s, shortest.size());
          } else {
            text = fmt::format("seed {}: shortest failing sequence seen ({} ops):\n", s,
                               shortest.size());
            for (std::size_t i = 0; i < shortest.size(); ++i)
              text += fmt::format("  {:4} {}\n", i, testkit::describe(shortest[i]));
          }
          say(text);
        }
      } else if (!run.setup_error.empty()) {
        ++broken;
        say(fmt::format("seed {}: SETUP FAILED: {} {}\n", s, run.setup_error, tail));
      } else {
        say(fmt::format("seed {}: ok, {} ops {}\n", s, list.size(), tail));
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < std::min(parallel, runs); ++p) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  say(fmt::format("checker: {} runs, {} broken\n", runs, broken.load()));
  return broken ? 1 : 0;
}

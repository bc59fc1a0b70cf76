// The demo of scripts/run.sh: runs the scenario of testkit/demo_scenario.hpp
// step by step, then keeps the cluster running until Ctrl-C (or SIGTERM),
// and removes everything but the logs.
//
//   quarlo-demo [--build-dir DIR] [--log-root DIR] [--time-scale X] [--no-wait]
//
// Exit status 0 when every step passed, 1 when one failed, 2 for a usage error.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "testkit/demo_scenario.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  testkit::DemoOptions o;
  o.build_dir = QUARLO_BUILD_DIR;
  bool wait = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-wait") {
      wait = false;
    } else if (i + 1 < argc && a == "--build-dir") {
      o.build_dir = argv[++i];
    } else if (i + 1 < argc && a == "--log-root") {
      o.log_root = argv[++i];
    } else if (i + 1 < argc && a == "--time-scale") {
      o.time_scale = std::atof(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: quarlo-demo [--build-dir DIR] [--log-root DIR] [--time-scale X] [--no-wait]\n");
      return 2;
    }
  }
  // A handler, not a blocked mask: the nodes and their units inherit the mask,
  // not the handler.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  o.cancel = &g_stop;

  bool ok = false;
  std::string logs;
  testkit::DemoFootprint footprint;
  try {
    testkit::DemoScenario demo(o);
    logs = demo.log_root();
    ok = demo.run();
    if (ok && wait && !g_stop) {
      std::printf("[%6.1fs] step 7: running until Ctrl-C. Logs: %s (node{0..3}/, hub/calls.log)\n",
                  demo.elapsed(), logs.c_str());
      std::printf("          quarlohubctl against the sample hub, logged in: %s unit list\n",
                  demo.hubctl_command().c_str());
      std::printf(
          "          the mesh by hand: nsenter -t %d -n curl --resolve "
          "hello.demo.example:80:10.77.0.100 "
          "http://hello.demo.example/\n",
          static_cast<int>(::getpid()));
      std::fflush(stdout);
      while (!g_stop) ::pause();
    }
    std::printf(
        "Stopping: removing processes, namespaces, mounts, containers and instance folders...\n");
    std::fflush(stdout);
    demo.stop();
    footprint = demo.footprint();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarlo-demo: %s\n", e.what());
    ok = false;
  }
  // Say what, if anything, outlived the run.
  if (!footprint.tmp_dir.empty()) {
    const auto left = testkit::DemoScenario::leftovers(footprint);
    for (const auto& l : left) std::printf("Left behind: %s\n", l.c_str());
    if (left.empty())
      std::printf(
          "Nothing left behind (processes, namespaces, mounts, containers, instance folders).\n");
    ok = ok && left.empty();
  }
  if (!logs.empty()) std::printf("Stopped. The logs stay in %s\n", logs.c_str());
  return ok ? 0 : 1;
}

// The fault campaign of testkit/fault_campaign.hpp: a four-node cluster on
// this machine, rounds of faults drawn from a seed, one line per round and a
// summary of figures at the end.
//
//   quarlo-fault-campaign [--seed N] [--rounds K] [--from R] [--faults a,b,..] [--in-order]
//                         [--build-dir DIR] [--log-root DIR] [--time-scale X] [--list]
//
// --seed: default from the clock, printed so the run can be replayed; each
// round draws from its own generator, so "--seed N --from R --rounds 1"
// replays round R alone. --in-order: round n takes the n-th of --faults
// (cyclically) instead of drawing one. Exit status 0 when every round passed, 1 when one
// failed, 2 for a usage error.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "testkit/fault_campaign.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop = true;
}

int usage() {
  std::fprintf(stderr,
               "usage: quarlo-fault-campaign [--seed N] [--rounds K] [--from R] [--faults a,b,..] "
               "[--in-order] "
               "[--build-dir DIR] [--log-root DIR] [--time-scale X] [--list]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testkit::CampaignOptions o;
  o.build_dir = QUARLO_BUILD_DIR;
  o.seed =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--list") {
      for (const auto& k : testkit::FaultCampaign::kinds()) std::printf("%s\n", k.c_str());
      return 0;
    } else if (a == "--in-order") {
      o.in_order = true;
    } else if (has_value && a == "--seed") {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--rounds") {
      o.rounds = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--from") {
      o.first_round = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && a == "--faults") {
      std::istringstream in(argv[++i]);
      for (std::string k; std::getline(in, k, ',');) {
        if (!k.empty()) o.faults.push_back(k);
      }
    } else if (has_value && a == "--build-dir") {
      o.build_dir = argv[++i];
    } else if (has_value && a == "--log-root") {
      o.log_root = argv[++i];
    } else if (has_value && a == "--time-scale") {
      o.time_scale = std::atof(argv[++i]);
    } else {
      return usage();
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  o.cancel = &g_stop;
  try {
    testkit::FaultCampaign c(o);
    return c.run() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarlo-fault-campaign: %s\n", e.what());
    return 2;
  }
}

// The test block server program. Started with the block server's command line
// (--engine, --path, --listen per address, --uuid, optional --meta-path); for
// tests also --control FILE (JSON knobs, re-read when it changes; default
// PATH/control.json), --trace FILE (default PATH/trace.log) and
// --version-numbering count|clock (how field versions are numbered). Prints one
// "listening ADDR" line per bound address once it serves.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "testkit/test_block_server.hpp"
#include "vavizeduzi/error.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  testkit::BlockServerOptions opts;
  try {
    opts = testkit::parse_block_server_args(args);
  } catch (const vavizeduzi::Error& e) {
    std::cerr << "Error: " << e.text() << "\n";
    return 2;
  }
  if (!opts.control_file) opts.control_file = opts.path + "/control.json";
  if (!opts.trace_file) opts.trace_file = opts.path + "/trace.log";

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // threads inherit the mask
  signal(SIGPIPE, SIG_IGN);

  try {
    testkit::TestBlockServer server(opts);
    server.start();
    for (const auto& a : server.addrs()) std::cout << "listening " << a.to_string() << "\n";
    std::cout.flush();
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

#pragma once
// wrk's report, as the benchmarks that load a server with wrk read it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace bench {

// wrk's latency figures ("850.00us", "1.20ms", "2.01s") in milliseconds.
inline double wrk_ms(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("m")) return x * 60000;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

// One wrk run with --latency.
struct WrkResult {
  double rps = 0;
  long requests = 0;
  long errors = 0;            // non-2xx answers plus socket errors
  std::string p50, p90, p99;  // latency percentiles as wrk prints them
  double p50_ms() const { return wrk_ms(p50); }
  double p99_ms() const { return wrk_ms(p99); }
};

// wrk's summary lines; the fixed text of its report is parsed, never user input.
// A run without a request rate is shown on standard error with `target`.
inline WrkResult read_wrk_report(const std::string& out, const std::string& target) {
  WrkResult r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key, value;
    ls >> key >> value;
    if (key == "Requests/sec:") r.rps = std::atof(value.c_str());
    if (line.find(" requests in ") != std::string::npos) r.requests = std::atol(key.c_str());
    if (key == "50%") r.p50 = value;
    if (key == "90%") r.p90 = value;
    if (key == "99%") r.p99 = value;
    if (key == "Non-2xx") r.errors += std::atol(line.substr(line.find(':') + 1).c_str());
    if (key == "Socket") {
      for (const char* k : {"connect ", "read ", "write ", "timeout "}) {
        auto p = line.find(k);
        if (p != std::string::npos) r.errors += std::atol(line.c_str() + p + std::strlen(k));
      }
    }
  }
  if (r.rps == 0) std::fprintf(stderr, "wrk against %s gave:\n%s\n", target.c_str(), out.c_str());
  return r;
}

}  // namespace bench

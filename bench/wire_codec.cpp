// Encodes and decodes a 64-block WriteBlock and its reply, against a plain
// memcpy of the same bytes, and prints the codec's throughput as a ratio.

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "quarlofs/wire_messages.hpp"

using namespace quarlofs;

namespace {

WireRequest make_request() {
  req::WriteBlock w;
  for (uint64_t i = 0; i < 64; ++i) {
    BlockData b;
    b.inode_id = 123456;
    b.block_id = i;
    b.copy = 0;
    auto& d = b.data.emplace();
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(k + i);
    b.sum = block_sum(d);
    b.mtime = 1700000000;
    w.blocks.push_back(std::move(b));
  }
  return w;
}

const WireRequest& request() {
  static const WireRequest r = make_request();
  return r;
}

const std::vector<uint8_t>& request_bytes() {
  static const std::vector<uint8_t> b = encode_request(request());
  return b;
}

void BM_WriteBlockCodec(benchmark::State& state) {
  const WireReply reply = rep::WriteBlockOk{true};
  for (auto _ : state) {
    std::vector<uint8_t> body = encode_request(request());
    WireRequest back = decode_request(body);
    std::vector<uint8_t> rbody = encode_reply(reply);
    WireReply rback = decode_reply(rbody);
    benchmark::DoNotOptimize(back);
    benchmark::DoNotOptimize(rback);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request_bytes().size()) * 2);
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = request_bytes();
  for (auto _ : state) {
    // The same bytes copied twice, as the codec writes and reads them once each.
    std::vector<uint8_t> a(src.size());
    std::memcpy(a.data(), src.data(), src.size());
    std::vector<uint8_t> b(a.size());
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()) * 2);
}

BENCHMARK(BM_WriteBlockCodec);
BENCHMARK(BM_Memcpy);

// Collects the bytes per second of each benchmark to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().find("Codec") != std::string::npos) codec_ = it->second;
      if (r.benchmark_name().find("Memcpy") != std::string::npos) memcpy_ = it->second;
    }
  }
  double codec_ = 0, memcpy_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.memcpy_ > 0) {
    std::cout << "WriteBlock(64 blocks, " << request_bytes().size()
              << " bytes) encode+decode throughput / memcpy throughput = "
              << reporter.codec_ / reporter.memcpy_ << "\n";
  }
  benchmark::Shutdown();
  return 0;
}

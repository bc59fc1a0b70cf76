// Encodes and decodes a 64-block WriteBlock and its reply, against a plain
// memcpy of the same bytes into buffers allocated once, and prints the
// codec's throughput as a ratio.

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "quarlofs/wire_message_codec.hpp"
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
  // The send buffer is kept from one request to the next, as a block client's is.
  std::vector<uint8_t> send_buffer;
  for (auto _ : state) {
    auto body = encode_request_into(request(), send_buffer);
    WireRequest back = decode_request(body);
    std::vector<uint8_t> rbody = encode_reply(reply);
    WireReply rback = decode_reply(rbody);
    benchmark::DoNotOptimize(back);
    benchmark::DoNotOptimize(rback);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request_bytes().size()) * 2);
}

// The two halves apart, to show where the time goes.
void BM_WriteBlockEncodeOnly(benchmark::State& state) {
  std::vector<uint8_t> send_buffer;
  for (auto _ : state) {
    auto body = encode_request_into(request(), send_buffer);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request_bytes().size()));
}

void BM_WriteBlockDecodeOnly(benchmark::State& state) {
  const auto& body = request_bytes();
  for (auto _ : state) {
    WireRequest back = decode_request(body);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = request_bytes();
  // The plain best form of the peer: buffers allocated once, the same bytes
  // copied out and back, as the codec writes them once and reads them once.
  std::vector<uint8_t> a(src.size()), b(src.size());
  for (auto _ : state) {
    std::memcpy(a.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()) * 2);
}

BENCHMARK(BM_WriteBlockCodec);
BENCHMARK(BM_WriteBlockEncodeOnly);
BENCHMARK(BM_WriteBlockDecodeOnly);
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

// A 1 MiB write through the RAID queue to four test block servers: how many
// copies of its blocks the queue, the RAID thread and the block clients make,
// and how many heap allocations the whole process makes, per write. The floor
// is none: every block client encodes the one shared command where it stands.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench_util.hpp"
#include "quarlofs/raid_thread.hpp"
#include "testkit/test_util.hpp"

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_block_buffers{0};

}  // namespace

// Every heap allocation of the process, whichever thread makes it.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

// Every block buffer taken (a block built, copied or decoded); linked with
// --wrap, so the pool's own code is left as it is.
extern "C" void* __real__ZN8quarlofs11box_storage17take_block_bufferEv();
extern "C" void* __wrap__ZN8quarlofs11box_storage17take_block_bufferEv() {
  g_block_buffers.fetch_add(1, std::memory_order_relaxed);
  return __real__ZN8quarlofs11box_storage17take_block_bufferEv();
}

using namespace quarlofs;

namespace {

constexpr std::size_t kServers = 4;
constexpr uint64_t kBlocks = 256;  // 1 MiB
constexpr uint64_t kInode = 100;

struct Cluster {
  testkit::TempDir dir{"quarlofs-raid-write-"};
  std::vector<bench::Child> servers;
  vavizeduzi::Sender<RaidOp> queue;
  std::shared_ptr<RaidThreadConfig> thread;

  Cluster() {
    std::vector<BlockServerAddr> addrs;
    for (std::size_t i = 0; i < kServers; ++i) {
      auto d = dir / ("s" + std::to_string(i));
      std::filesystem::create_directories(d);
      bench::SpawnOptions o;
      o.out = (d / "out").string();
      servers.emplace_back(
          std::vector<std::string>{std::string(QUARLO_BUILD_DIR) + "/testbin/vuvizezedaduvaved",
                                   "--engine", "rocksdb", "--path", d.string(), "--listen",
                                   "127.0.0.1:0", "--uuid", "u" + std::to_string(i)},
          o);
      std::string line;
      for (int tries = 0; tries < 500 && line.rfind("listening ", 0) != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(d / "out");
        std::getline(in, line);
      }
      if (line.rfind("listening ", 0) != 0) throw std::runtime_error("no test block server");
      addrs.push_back({"", {*SocketAddr::parse(line.substr(10))}});
    }
    auto [tx, rx] = vavizeduzi::channel<RaidOp>();
    queue = std::move(tx);
    auto shared = std::make_shared<RaidOpQueue>();
    shared->rx = std::move(rx);
    thread = spawn_raid_thread("W", 0, 7, 0, addrs, shared);
    // Until every client greeted its server, the operation is skipped there.
    for (int tries = 0; tries < 100; ++tries) {
      if (std::holds_alternative<rep::SyncOk>(raid_request(queue, raid_op::SyncAll{}))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)raid_request(queue, raid_op::MkInode{Inode::make(kInode, 1, INODE_TYPE_FILE, "f", 0644)});
  }
  ~Cluster() {
    (void)raid_request(queue, raid_op::Quit{});
    thread->wait_exited(std::chrono::seconds(10));
  }
};

std::vector<BlockData> blocks(uint64_t first, uint8_t fill) {
  std::vector<BlockData> out;
  out.reserve(kBlocks);
  for (uint64_t i = 0; i < kBlocks; ++i) {
    BlockData b;
    b.inode_id = kInode;
    b.block_id = first + i;
    b.data.emplace_for_overwrite().fill(fill);
    b.sum = block_sum(*b.data);
    out.push_back(std::move(b));
  }
  return out;
}

// Two servers refuse the next write once: it is sent again to them. The
// allocations of writing their control files are not counted.
void refuse_next_write(const Cluster& c, uint64_t& uncounted) {
  const uint64_t a0 = g_allocs.load();
  for (std::size_t i = 0; i < 2; ++i) {
    auto d = c.dir / ("s" + std::to_string(i));
    std::ofstream(d / "control.json.tmp")
        << R"({"faults": {"WriteBlock": {"kind": "retryable", "times": 1}}})";
    std::filesystem::rename(d / "control.json.tmp", d / "control.json");
  }
  uncounted += g_allocs.load() - a0;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // servers look every 100 ms
}

// Argument 0: the same 256 blocks written over and over, each write then
// prunes the copies it replaced on every server; 1: fresh blocks each time;
// 2: fresh blocks, and every write is retried on two servers.
void BM_RaidWrite1MiB(benchmark::State& state) {
  static Cluster cluster;
  static uint64_t next_fresh = 0;
  const bool fresh = state.range(0) != 0;
  const bool retried = state.range(0) == 2;
  uint64_t writes = 0, uncounted = 0;
  uint8_t fill = 0;
  // Counted over the whole run: the rest of a round, taken in after the
  // answer, falls into the next write's share.
  const uint64_t a0 = g_allocs.load(), b0 = g_block_buffers.load();
  for (auto _ : state) {
    if (retried) {
      state.PauseTiming();
      refuse_next_write(cluster, uncounted);
      state.ResumeTiming();
    }
    std::vector<BlockData> data = blocks(fresh ? (next_fresh += kBlocks) : 0, ++fill);
    RaidReply r = raid_request(cluster.queue, raid_op::WriteBlock{std::move(data), false});
    ++writes;
    if (!std::holds_alternative<raid_reply::WriteBlockOk>(r))
      state.SkipWithError(debug_string(r).c_str());
  }
  // The caller's own building of the blocks is not counted: its buffers,
  // and the allocation of its list.
  const double copies = double(g_block_buffers.load() - b0) / double(writes) - double(kBlocks);
  const double allocs = double(g_allocs.load() - a0 - uncounted) / double(writes) - 1;
  state.counters["block_copies_per_write"] = copies / double(kBlocks);
  state.counters["allocs_per_write"] = allocs;
  state.SetBytesProcessed(int64_t(writes) * int64_t(kBlocks * BLOCK_SIZE));
}

BENCHMARK(BM_RaidWrite1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_RaidWrite1MiB)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();

// The runtime's worker threads: their count, the affinity mask, and a failed start.

#include "quarloshared/runtime.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace quarloshared {
namespace {

TEST(RuntimeThreads, AtLeastEightAndMoreOnlyWhenTheProcessMayUseMore) {
  const std::pair<std::optional<std::size_t>, std::size_t> cases[] = {
      {std::nullopt, 8}, {1, 8}, {4, 8}, {8, 8}, {9, 9}, {16, 16}, {256, 256}};
  for (auto [available, threads] : cases) EXPECT_EQ(worker_threads_for(available), threads);
}

TEST(RuntimeThreads, AvailableParallelismFollowsTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(available_parallelism(), static_cast<std::size_t>(CPU_COUNT(&mine)));
  // A thread pinned to one processor may run on one, whatever the machine has.
  std::optional<std::size_t> pinned;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = available_parallelism();
  }).join();
  EXPECT_EQ(pinned, std::size_t{1});
}

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Run in a child process: a user of its own whose process limit allows three
// more threads, so the fourth worker cannot start.
[[noreturn]] void start_more_workers_than_allowed() {
  const uid_t uid = 2'000'000'000u + static_cast<uid_t>(::getpid());
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) std::_Exit(3);
  const rlimit few{4, 4};
  if (::setrlimit(RLIMIT_NPROC, &few) != 0) std::_Exit(4);
  try {
    Runtime rt(8);
  } catch (const std::system_error&) {
    std::_Exit(thread_count() == 1 ? 0 : 5);
  }
  std::_Exit(6);
}

TEST(RuntimeThreads, AWorkerThatCannotStartStopsTheOthersAndThrows) {
  EXPECT_EXIT(start_more_workers_than_allowed(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarloshared

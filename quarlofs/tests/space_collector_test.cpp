// The space figures' collector: a failed send is logged and retried after the
// short pause.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log_capture.hpp"
#include "quarlofs/replicated_fs.hpp"
#include "testkit/test_util.hpp"

using namespace std::chrono_literals;

TEST(SpaceCollector, FailedSendsAreLoggedAndRetriedAfterTheShortPause) {
  LogCapture cap;
  quarlofs::ReplicatedFsOptions o;
  o.space_wait = 50ms;
  o.space_period = 10s;
  o.space_retry = 20ms;
  // Without RAID threads nothing receives: every send fails.
  quarlofs::ReplicatedFs fs(0, 1, {}, 0, o);
  auto failures = [&] {
    std::size_t n = 0;
    for (const auto& l : cap.lines())
      n += l.find("FS1@0: failed to request space info: sending on a closed channel") !=
           std::string::npos;
    return n;
  };
  // Retried after the short pause, not after the 10 s period: three tries long before it ends.
  testkit::eventually([&] { return failures() >= 3; }, 5s);
  EXPECT_GE(failures(), 3u);
  EXPECT_THROW(fs.statfs(), quarlofs::FsError);
}

// The mesh access records: their JSON text, address forms, and queueing in order.

#include "quarlod/logs/mesh_json_log.hpp"

#include <gtest/gtest.h>

#include "quarloshared/json_log_queue.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {
namespace {

using nlohmann::json;

TEST(MeshJsonLog, RecordTextHasSortedKeysAndNulls) {
  // The fields are given in the order error, source, target, host name, time. Absent values are
  // written as null, not left out, so both records have the same five keys.
  MeshLogRecord bare{"Mesh request timed-out", std::nullopt, std::nullopt, std::nullopt, 17};
  EXPECT_EQ(bare.to_json().dump(), R"({"error":"Mesh request timed-out","requested_hostname":null,)"
                                   R"("source_ip":null,"target_ip":null,"timestamp_seconds":17})");
  // The two addresses differ so that source and target cannot be swapped unnoticed.
  MeshLogRecord full{"All mesh targets failed", "10.0.0.7", "10.0.0.8", "app.example", 1700000000};
  EXPECT_EQ(full.to_json().dump(),
            R"({"error":"All mesh targets failed","requested_hostname":"app.example",)"
            R"("source_ip":"10.0.0.7","target_ip":"10.0.0.8","timestamp_seconds":1700000000})");
}

TEST(MeshJsonLog, AddressesInRecordForm) {
  // An IPv4 address mapped into IPv6 comes out in plain IPv4 form, so one client reads the same
  // however it connected. Long IPv6 forms are shortened.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:192.0.2.9", "192.0.2.9"},
      {"::1", "::1"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(mesh_ip_text(boost::asio::ip::make_address(in)), out) << in;
}

// Records reach the process-wide queue stamped and in the order of the calls.
TEST(MeshJsonLog, LogMeshJsonQueuesStampedRecordsInOrder) {
  vavizeduzi::ManualClock clock(vavizeduzi::Clock::WallTime(std::chrono::seconds(1800000000)));
  vavizeduzi::ScopedClock scoped(clock);
  quarloshared::Runtime rt{2};
  // The queue is shared by the whole process, so records left by an earlier test must go before
  // three can be counted.
  rt.block_on(quarloshared::json_log_queue().drain());

  // The coroutine reaches `clock` through the lambda's captures, which live in the lambda object
  // and not in the coroutine. Keeping it in the named variable `run` holds them alive until
  // `block_on` returns.
  auto run = [&]() -> boost::asio::awaitable<void> {
    co_await log_mesh_json(
        "Trying next target server. Received Status Code: 503 Service Unavailable", "10.0.0.1",
        "10.0.0.2", "a.example");
    // The clock moves between two calls and the queue is drained after all three, so stamps of
    // 1800000000 and 1800000002 show that the time is taken at the call.
    clock.advance(std::chrono::seconds(2));
    co_await log_mesh_json("Trying next target server. Received an error: connection refused",
                           "10.0.0.1", "10.0.0.3", "a.example");
    co_await log_mesh_json("All mesh targets failed", "10.0.0.1", std::nullopt, "a.example");
  };
  rt.block_on(run());
  auto drained = rt.block_on(quarloshared::json_log_queue().drain());
  ASSERT_EQ(drained.objects.size(), 3u);
  EXPECT_EQ(drained.objects[0]["timestamp_seconds"], 1800000000u);
  EXPECT_EQ(drained.objects[0]["target_ip"], "10.0.0.2");
  EXPECT_EQ(drained.objects[1]["timestamp_seconds"], 1800000002u);
  EXPECT_EQ(drained.objects[1]["target_ip"], "10.0.0.3");
  EXPECT_EQ(drained.objects[2]["error"], "All mesh targets failed");
  EXPECT_TRUE(drained.objects[2]["target_ip"].is_null());
  for (const auto& o : drained.objects) EXPECT_EQ(o["requested_hostname"], "a.example");
}

}  // namespace
}  // namespace quarlod

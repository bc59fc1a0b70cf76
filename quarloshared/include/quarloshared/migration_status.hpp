#pragma once
// How far a live migration of a virtual machine has come, as a destination
// node reports it in its statistics.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quarloshared {

struct MigrationRamStats {
  uint64_t total = 0;
  uint64_t remaining = 0;
  uint64_t transferred = 0;
  double mbps = 0;
  uint64_t duplicate = 0;
  uint64_t normal = 0;
  uint64_t dirty_pages_rate = 0;  // JSON "dirty-pages-rate"
  uint64_t dirty_sync_count = 0;  // JSON "dirty-sync-count"

  // mbps is written as null when it is not finite.
  nlohmann::json to_json() const;
  // Every member optional (0), unknown ones ignored; a member of the wrong
  // type throws. A null mbps, which to_json writes, reads as 0.
  static MigrationRamStats from_json(const nlohmann::json& v);
  std::string text() const;
  bool operator==(const MigrationRamStats&) const = default;
};

struct MigrationStatus {
  enum class State : uint8_t { None, Setup, Active, Completed, Failed, Cancelling, Cancelled };
  State state = State::None;
  MigrationRamStats ram;       // Active and Completed
  uint64_t total_time_ms = 0;  // Completed
  uint64_t downtime_ms = 0;    // Completed
  uint64_t setup_time_ms = 0;  // Completed
  std::string error;           // Failed

  static MigrationStatus none() { return {}; }
  static MigrationStatus of(State s) {
    MigrationStatus m;
    m.state = s;
    return m;
  }
  static MigrationStatus active(MigrationRamStats ram) {
    MigrationStatus m = of(State::Active);
    m.ram = ram;
    return m;
  }
  static MigrationStatus completed(uint64_t total_ms, uint64_t down_ms, uint64_t setup_ms,
                                   MigrationRamStats ram) {
    MigrationStatus m = active(ram);
    m.state = State::Completed;
    m.total_time_ms = total_ms;
    m.downtime_ms = down_ms;
    m.setup_time_ms = setup_ms;
    return m;
  }
  static MigrationStatus failed(std::string error) {
    MigrationStatus m = of(State::Failed);
    m.error = std::move(error);
    return m;
  }

  // Tagged by "status": "none", "setup", "active", ...
  nlohmann::json to_json() const;
  // Throws vavizeduzi::Error ("missing field `ram`", "unknown variant ...").
  static MigrationStatus from_json(const nlohmann::json& v);
  // Completed { total_time_ms: 1, ... }, Failed { error: "..." }, Setup, ...
  std::string text() const;
  bool operator==(const MigrationStatus&) const = default;
};

// "none", "setup", "active", "completed", "failed", "cancelling", "cancelled".
std::string_view migration_state_tag(MigrationStatus::State s);

struct UnitMigrateStatus {
  uint8_t to_node_idx = 0;
  uint8_t from_node_idx = 0;
  std::string target_host;
  uint64_t target_port = 0;
  MigrationStatus status;

  nlohmann::json to_json() const;
  // Throws vavizeduzi::Error: "UnitMigrateStatus: {pointer} not found",
  // "UnitMigrateStatus" without "status", or the MigrationStatus reader's error.
  static UnitMigrateStatus from_json(const nlohmann::json& v);
  std::string text() const;
  bool operator==(const UnitMigrateStatus&) const = default;
};

}  // namespace quarloshared

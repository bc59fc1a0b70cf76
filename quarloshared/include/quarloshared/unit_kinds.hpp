#pragma once
// The kind of a unit and the state of one workload, as numbers on the wire and
// by name in log lines.

#include <cstdint>
#include <string_view>

namespace quarloshared {

enum class UnitType : uint64_t { None = 0, Cmd = 1, Container = 2, VirtualMachine = 3 };

// 1 to 3 are kept, every other number reads as None.
UnitType unit_type_from_number(uint64_t n);
// "None", "Cmd", "Container", "VirtualMachine".
std::string_view unit_type_name(UnitType t);

enum class UnitStatus : uint8_t {
  Unknown = 0,
  Scheduled = 1,
  Installing = 2,
  Running = 3,
  ExitOk = 4,
  ExitFailure = 5,
  RemoveRequested = 6,
  RemoveComplete = 7,
  MigratingSrc = 8,
  MigratingDst = 9,
};

// 1 to 9 are kept, every other number reads as Unknown.
UnitStatus unit_status_from_number(uint64_t n);
std::string_view unit_status_name(UnitStatus s);

}  // namespace quarloshared

// Unit types and workload states from their numbers, and their names.

#include "quarloshared/unit_kinds.hpp"

#include <array>

namespace quarloshared {

// Maps numbers to unit types and workload states, and those to their names, without failing: a
// number or enum value outside the known range falls back to None or Unknown.
UnitType unit_type_from_number(uint64_t n) {
  return n >= 1 && n <= 3 ? static_cast<UnitType>(n) : UnitType::None;
}

std::string_view unit_type_name(UnitType t) {
  switch (t) {
    case UnitType::Cmd:
      return "Cmd";
    case UnitType::Container:
      return "Container";
    case UnitType::VirtualMachine:
      return "VirtualMachine";
    default:
      return "None";
  }
}

UnitStatus unit_status_from_number(uint64_t n) {
  return n >= 1 && n <= 9 ? static_cast<UnitStatus>(n) : UnitStatus::Unknown;
}

std::string_view unit_status_name(UnitStatus s) {
  // The position in the list is the state's number, so 4 gives "ExitOk"; the order must follow
  // UnitStatus.
  static constexpr std::array<std::string_view, 10> names = {
      "Unknown",     "Scheduled",       "Installing",     "Running",      "ExitOk",
      "ExitFailure", "RemoveRequested", "RemoveComplete", "MigratingSrc", "MigratingDst"};
  auto i = static_cast<size_t>(s);
  return i < names.size() ? names[i] : names[0];
}

}  // namespace quarloshared

#pragma once
// One instance in the leader's plan of a hub pass. Every instance of a unit
// points at the same definition, so a plan of thousands of instances holds
// each definition once instead of a copy per instance.

#include <cstdint>
#include <memory>
#include <string>

#include "quarloshared/hub_unit.hpp"

namespace quarloshared {

struct PlannedInstance {
  std::shared_ptr<const HubUnit> unit;
  uint64_t instance = 0;
  uint8_t node_index = 0;
  bool images_on_shared = false;

  // The full record, as schedule_unit carries it.
  RuntimeUnit runtime() const { return RuntimeUnit{*unit, instance, node_index, images_on_shared}; }
};

// "{unit_uuid}/{unit_type number}", as join_with_slash of the runtime record.
std::string join_with_slash(const PlannedInstance& planned);

}  // namespace quarloshared

// JSON from the hub and from peer nodes, as it arrives: the text goes through
// the bounded parser, then to the reader the first byte picks. Readers either
// give a record or throw the project's error; every record they give must
// print and convert back to JSON.

#include <cstdint>
#include <string_view>
#include <vector>

#include "quarloshared/cluster_settings.hpp"
#include "quarloshared/hub_client_hubtask.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/mesh_map.hpp"
#include "quarloshared/migration_order.hpp"
#include "quarloshared/migration_status.hpp"
#include "quarloshared/node_stats.hpp"
#include "vavizeduzi/cluster_records.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_limits.hpp"
#include "vavizeduzi/json_out.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/project_records.hpp"
#include "vavizeduzi/unit_records.hpp"

using nlohmann::json;
using namespace quarloshared;

namespace {

void read_one(uint8_t which, const json& v) {
  switch (which % 14) {
    case 0: {  // c_get_cluster_units reply
      std::vector<HubUnit> known;
      auto units = read_cluster_units(v, known, 0);
      for (const auto& u : units.units) (void)u.text(), (void)u.to_json();
      break;
    }
    case 1:
      (void)NodeStats::from_json(v).to_json();
      break;
    case 2: {
      auto m = MeshMap::from_json(v);
      (void)m.text(), (void)m.to_json();
      break;
    }
    case 3:
      (void)UnitMigrateStatus::from_json(v).text();
      break;
    case 4:
      (void)MigrationStatus::from_json(v).to_json();
      break;
    case 5:
      (void)MigrateVirtualMachine::from_json(v).to_json();
      break;
    case 6: {
      auto u = HubUnit::from_json(v);
      (void)u.text(), (void)redact_json_secrets(v).dump();
      break;
    }
    case 7:
      (void)RuntimeUnit::from_json(v).to_json();
      break;
    case 8:
      (void)ClusterContainerCfg::from_json(v);
      break;
    case 9:
      (void)vavizeduzi::HubClientUnit::from_json(v);
      break;
    case 10:
      (void)vavizeduzi::HubClientCluster::from_json(v);
      break;
    case 11:
      (void)vavizeduzi::HubClientProject::from_json(v);
      break;
    case 12:
      (void)vavizeduzi::read_flexible_bool(v, "x", "fuzz");
      break;
    default: {
      // What quarlohubctl prints of a reply.
      vavizeduzi::JsonOutputOptions opts;
      opts.pretty = true;
      (void)vavizeduzi::json_out::render(opts, v);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  json v = vavizeduzi::parse_outside_json_or_discarded(text);
  if (v.is_discarded()) return 0;
  try {
    read_one(data[0], v);
  } catch (const vavizeduzi::Error&) {
  }
  return 0;
}

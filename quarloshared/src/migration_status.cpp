// A live migration's reported progress: read from and written to JSON, with the
// RAM figures and the float texts.

#include "quarloshared/migration_status.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_limits.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using vavizeduzi::Error;
using State = MigrationStatus::State;

// Converts migration progress between JSON and C++ values, and renders it as debug text. The JSON
// form is an object whose "status" tag decides which other fields belong to it, and writing,
// reading and rendering branch on the same states. The state's numeric value indexes both name
// tables, so their order must match the State enumerators; reading searches the first table and
// casts the position back. A unit's record wraps one status with its nodes and target and leaves
// the nested part to the status's own methods. Input of the wrong shape is reported by throwing
// Error.
constexpr std::array<std::string_view, 7> kTags = {"none",   "setup",      "active",   "completed",
                                                   "failed", "cancelling", "cancelled"};
// Kept in the same order as kTags, because text() indexes it with the same state value.
constexpr std::array<std::string_view, 7> kNames = {"None",   "Setup",      "Active",   "Completed",
                                                    "Failed", "Cancelling", "Cancelled"};

// The shortest text that reads back exactly; integral values keep ".0".
std::string float_text(double d) {
  // NaN and infinity are handled before formatting, because the suffix test below would turn "inf"
  // into "inf.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // 3.0 is formatted as "3" and becomes "3.0", while "0.5" and "1e+20" already read as floats and
  // stay unchanged.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A non-negative integer; values built in memory may hold it signed.
uint64_t as_u64(const json& v, const char* name) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // is_number_integer() also holds for unsigned values, but those have already returned, so the
  // value is signed here. A signed 5 passes; -1 and the float 5.0 both fall through to the throw.
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  throw Error(fmt::format("invalid type for `{}`: expected u64, found {}", name,
                          vavizeduzi::json_kind_text(v)));
}

// An absent key counts as 0, but a key that is present with null or another wrong type still
// throws through as_u64().
uint64_t ram_u64(const json& ram, const char* name) {
  auto it = ram.find(name);
  return it == ram.end() ? 0 : as_u64(*it, name);
}

// Unlike in ram_u64(), absence is an error here.
uint64_t required_u64(const json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end()) throw Error(fmt::format("missing field `{}`", name));
  return as_u64(*it, name);
}

// Only the object itself is compulsory: {"ram": {}} is accepted because each figure inside may be
// missing, while a null is rejected by MigrationRamStats::from_json().
MigrationRamStats required_ram(const json& v) {
  auto it = v.find("ram");
  if (it == v.end()) throw Error("missing field `ram`");
  return MigrationRamStats::from_json(*it);
}

}  // namespace

// The index is not range-checked, so the state must be one of the seven in kTags. The returned
// view points into static storage and stays valid.
std::string_view migration_state_tag(State s) {
  return kTags[static_cast<size_t>(s)];
}

// JSON has no NaN or infinity, so a non-finite mbps is written as null and does not survive a
// round trip. The last two keys use hyphens, unlike the names in text(), and from_json() looks for
// exactly these spellings.
json MigrationRamStats::to_json() const {
  return json{{"total", total},
              {"remaining", remaining},
              {"transferred", transferred},
              {"mbps", std::isfinite(mbps) ? json(mbps) : json(nullptr)},
              {"duplicate", duplicate},
              {"normal", normal},
              {"dirty-pages-rate", dirty_pages_rate},
              {"dirty-sync-count", dirty_sync_count}};
}

MigrationRamStats MigrationRamStats::from_json(const json& v) {
  if (!v.is_object())
    throw Error(fmt::format("invalid type: {}, expected struct MigrationRamStats",
                            vavizeduzi::json_kind_text(v)));
  MigrationRamStats r;
  r.total = ram_u64(v, "total");
  r.remaining = ram_u64(v, "remaining");
  r.transferred = ram_u64(v, "transferred");
  r.duplicate = ram_u64(v, "duplicate");
  r.normal = ram_u64(v, "normal");
  r.dirty_pages_rate = ram_u64(v, "dirty-pages-rate");
  r.dirty_sync_count = ram_u64(v, "dirty-sync-count");
  // Null is treated like an absent key because to_json() writes it for non-finite rates; both
  // leave mbps at its initial value. An integer such as 12 is accepted and becomes 12.0.
  if (auto it = v.find("mbps"); it != v.end() && !it->is_null()) {
    if (!it->is_number())
      throw Error(fmt::format("invalid type for `mbps`: expected f64, found {}",
                              vavizeduzi::json_kind_text(*it)));
    r.mbps = it->get<double>();
  }
  return r;
}

std::string MigrationRamStats::text() const {
  return vavizeduzi::debug_struct("MigrationRamStats",
                                  {{"total", std::to_string(total)},
                                   {"remaining", std::to_string(remaining)},
                                   {"transferred", std::to_string(transferred)},
                                   {"mbps", float_text(mbps)},
                                   {"duplicate", std::to_string(duplicate)},
                                   {"normal", std::to_string(normal)},
                                   {"dirty_pages_rate", std::to_string(dirty_pages_rate)},
                                   {"dirty_sync_count", std::to_string(dirty_sync_count)}});
}

// Only the fields belonging to the current state are written, so values left in other members do
// not show: a failed status yields just "status" and "error".
json MigrationStatus::to_json() const {
  json v = json::object();
  v["status"] = migration_state_tag(state);
  switch (state) {
    case State::Active:
      v["ram"] = ram.to_json();
      break;
    case State::Completed:
      v["total_time_ms"] = total_time_ms;
      v["downtime_ms"] = downtime_ms;
      v["setup_time_ms"] = setup_time_ms;
      v["ram"] = ram.to_json();
      break;
    case State::Failed:
      v["error"] = error;
      break;
    // The remaining states carry the tag alone.
    default:
      break;
  }
  return v;
}

// The tag is read first and decides which fields are demanded. Fields of other states are ignored,
// so an "error" beside the tag "active" is dropped without complaint.
MigrationStatus MigrationStatus::from_json(const json& v) {
  if (!v.is_object())
    throw Error(fmt::format("invalid type: {}, expected internally tagged enum",
                            vavizeduzi::json_kind_text(v)));
  auto tag = v.find("status");
  if (tag == v.end()) throw Error("missing field `status`");
  if (!tag->is_string())
    throw Error(fmt::format("invalid type: {}, expected variant identifier",
                            vavizeduzi::json_kind_text(*tag)));
  auto name = tag->get<std::string>();
  // The position found is the state's value: "failed" stops at 4. The match is case-sensitive, so
  // "Failed" runs on to 7, the table's size, and is rejected before the cast.
  size_t i = 0;
  while (i < kTags.size() && kTags[i] != name) ++i;
  if (i == kTags.size()) {
    throw Error(
        fmt::format("unknown variant `{}`, expected one of `none`, `setup`, `active`, `completed`, "
                    "`failed`, `cancelling`, `cancelled`",
                    name));
  }
  auto state = static_cast<State>(i);
  switch (state) {
    case State::Active:
      return active(required_ram(v));
    case State::Completed: {
      // Reading into locals fixes the order of the checks, and so which missing field is reported
      // first; C++ leaves the evaluation order of function arguments unspecified.
      auto total = required_u64(v, "total_time_ms");
      auto down = required_u64(v, "downtime_ms");
      auto setup = required_u64(v, "setup_time_ms");
      return completed(total, down, setup, required_ram(v));
    }
    case State::Failed: {
      auto it = v.find("error");
      if (it == v.end()) throw Error("missing field `error`");
      // Checked beforehand so that a wrong type gives an Error naming the field, not the JSON
      // library's own exception from get().
      if (!it->is_string())
        throw Error(fmt::format("invalid type for `error`: expected a string, found {}",
                                vavizeduzi::json_kind_text(*it)));
      return failed(it->get<std::string>());
    }
    default:
      return of(state);
  }
}

std::string MigrationStatus::text() const {
  auto name = kNames[static_cast<size_t>(state)];
  switch (state) {
    case State::Active:
      return vavizeduzi::debug_struct(name, {{"ram", ram.text()}});
    case State::Completed:
      return vavizeduzi::debug_struct(name, {{"total_time_ms", std::to_string(total_time_ms)},
                                             {"downtime_ms", std::to_string(downtime_ms)},
                                             {"setup_time_ms", std::to_string(setup_time_ms)},
                                             {"ram", ram.text()}});
    case State::Failed:
      return vavizeduzi::debug_struct(name, {{"error", vavizeduzi::debug_str(error)}});
    default:
      return std::string(name);
  }
}

// The status stays a nested object, so its tag sits one level down, as in {"status": {"status":
// "active", ...}}.
json UnitMigrateStatus::to_json() const {
  return json{{"to_node_idx", to_node_idx},
              {"from_node_idx", from_node_idx},
              {"target_host", target_host},
              {"target_port", target_port},
              {"status", status.to_json()}};
}

UnitMigrateStatus UnitMigrateStatus::from_json(const json& v) {
  constexpr std::string_view ctx = "UnitMigrateStatus";
  UnitMigrateStatus u;
  u.to_node_idx = vavizeduzi::json_get_u8(v, "/to_node_idx", ctx);
  u.from_node_idx = vavizeduzi::json_get_u8(v, "/from_node_idx", ctx);
  u.target_host = vavizeduzi::json_get_string(v, "/target_host", ctx);
  u.target_port = vavizeduzi::json_get_u64(v, "/target_port", ctx);
  // The nested value is passed on whole, so MigrationStatus::from_json() checks its shape and
  // throws its own errors.
  auto st = v.find("status");
  if (st == v.end()) throw Error(std::string(ctx));
  u.status = MigrationStatus::from_json(*st);
  return u;
}

std::string UnitMigrateStatus::text() const {
  return vavizeduzi::debug_struct("UnitMigrateStatus",
                                  {{"to_node_idx", std::to_string(to_node_idx)},
                                   {"from_node_idx", std::to_string(from_node_idx)},
                                   {"target_host", vavizeduzi::debug_str(target_host)},
                                   {"target_port", std::to_string(target_port)},
                                   {"status", status.text()}});
}

}  // namespace quarloshared

// The metrics report: byte sizes, the default range's description, each node's
// latest point and status colour, and the average row.

#include "quarlohubctl/metrics_report.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quarlohubctl/box_table.hpp"
#include "quarlohubctl/term_style.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlohubctl {

using nlohmann::json;
namespace ts = term_style;

// Renders node metrics as a text table: the newest entry of a node's series becomes a row with a
// coloured status, and a closing row averages the nodes that had data. The status percentage
// drives both the colour and the average, so a metric has to be brought to that scale first. Sizes
// printed here step by 1024, the divisor being ln 1024, and stop at TB; decimals shrink as the
// value grows, so 1536 gives "1.50 KB" and 15360 gives "15.0 KB". The reply is read defensively:
// missing members turn into fallbacks or N/A cells, not errors.
std::string format_byte_size(double bytes) {
  if (bytes == 0) return "0 B";
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double e = std::floor(std::log(bytes) / 6.931471805599453);
  // Saturating conversion: negative and NaN give 0.
  unsigned exp = (std::isnan(e) || e < 0) ? 0 : (e > 4 ? 4 : static_cast<unsigned>(e));
  double value = bytes / std::pow(1024.0, exp);
  int decimals = value >= 100 ? 0 : (value >= 10 ? 1 : 2);
  return fmt::format("{:.{}f} {}", value, decimals, kUnits[exp]);
}

std::string describe_default_range(const std::string& range, bool from_default) {
  return from_default ? fmt::format("{} (default; no --range provided)", range) : range;
}

namespace {

enum class Kind { Cpu, Memory, Load };

// A member that is missing, null or a numeric string gives the fallback, so one odd field does not
// stop the report.
double number_or(const json& point, const char* key, double fallback) {
  if (!point.is_object()) return fallback;
  auto it = point.find(key);
  if (it == point.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// The last point of the node's series, or null when there is none.
const json* last_point(const json& reply, const std::string& node_uuid) {
  // The result points into reply and is valid only while reply lives unchanged.
  if (!reply.is_object()) return nullptr;
  auto m = reply.find("metrics");
  if (m == reply.end() || !m->is_array()) return nullptr;
  for (const auto& entry : *m) {
    if (!entry.is_object()) continue;
    auto id = entry.find("node_uuid");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != node_uuid)
      continue;
    auto s = entry.find("series");
    // The first entry for the node decides: an empty series ends the search even if a later entry
    // has the same UUID.
    if (s == entry.end() || !s->is_array() || s->empty()) return nullptr;
    // Last by position; no timestamps are compared, so the series must be in time order.
    return &s->back();
  }
  return nullptr;
}

BoxCell status_cell(double value) {
  // The limits are exclusive: 70 is still MEDIUM and 50 still NORMAL.
  if (value > 70) return {"CRITICAL", ts::colored(ts::Color::Red, true)};
  if (value > 50) return {"MEDIUM", ts::colored(ts::Color::Yellow, true)};
  return {"NORMAL", ts::colored(ts::Color::Green, true)};
}

}  // namespace

void print_cluster_metrics_table(std::ostream& out, const std::string& cluster_name,
                                 const std::vector<vavizeduzi::HubClientNode>& nodes,
                                 const json& reply, const std::string& range_label,
                                 const std::string& metric, bool cluster_heading, bool styled) {
  std::string lower = vavizeduzi::unicode_lower(metric);
  // The comparison ignores case, and a name other than load or memory falls back to CPU.
  Kind kind = lower == "load" ? Kind::Load : (lower == "memory" ? Kind::Memory : Kind::Cpu);
  const char* label =
      kind == Kind::Load ? "Load Average" : (kind == Kind::Memory ? "Memory Usage" : "CPU Usage");

  out << "\n";
  if (cluster_heading) {
    out << ts::paint(
        fmt::format("Cluster: {} | Metric: {} | Range: {}", cluster_name, label, range_label),
        ts::kBold, styled);
  } else {
    out << ts::paint(fmt::format("Metric: {}", label), ts::kBoldUnderline, styled);
  }
  out << "\n\n";

  BoxTable table;
  std::vector<BoxCell> title{{"Node Name", ts::kBold}, {"Node UUID", ts::kBold}};
  // CPU adds one value column, the other kinds three; the N/A and average rows below must keep the
  // same counts.
  switch (kind) {
    case Kind::Memory:
      for (const char* t : {"Memory Used", "FS Cache", "Swap Used"})
        title.push_back({t, ts::kBold});
      break;
    case Kind::Load:
      for (const char* t : {"Load 1m", "Load 5m", "Load 15m"}) title.push_back({t, ts::kBold});
      break;
    case Kind::Cpu:
      title.push_back({"CPU Load %", ts::kBold});
      break;
  }
  title.push_back({"Status", ts::kBold});
  table.add_row(std::move(title));

  double sum = 0, cache_sum = 0, swap_sum = 0;
  size_t counted = 0;
  for (const auto& node : nodes) {
    std::vector<BoxCell> row{node.node_name, node.node_uuid};
    const json* point = last_point(reply, node.node_uuid);
    if (!point) {
      // Fills the value columns, then one more cell for the status. The continue keeps such nodes
      // out of the sums, so they do not pull the average down.
      for (int i = 0; i < (kind == Kind::Cpu ? 1 : 3); ++i) row.push_back("N/A");
      row.push_back("N/A");
      table.add_row(std::move(row));
      continue;
    }
    double status = 0;
    switch (kind) {
      case Kind::Cpu: {
        double cpu = number_or(*point, "cpu_load", 0);
        row.push_back(fmt::format("{:.1f}%", cpu));
        status = cpu;
        break;
      }
      case Kind::Memory: {
        // The hub reports free memory, so 37.5 free becomes 62.5 used, shown as MEDIUM. A missing
        // value falls back to 100 free, which is 0 used.
        double used = 100 - number_or(*point, "mem_free_pct", 100);
        double cache = number_or(*point, "mem_fs_cache", 0);
        double swap = number_or(*point, "swap_used", 0);
        row.push_back(fmt::format("{:.1f}%", used));
        row.push_back(format_byte_size(cache));
        row.push_back(format_byte_size(swap));
        status = used;
        cache_sum += cache;
        swap_sum += swap;
        break;
      }
      case Kind::Load: {
        double l1 = number_or(*point, "load_1", 0);
        row.push_back(fmt::format("{:.2f}", l1));
        row.push_back(fmt::format("{:.2f}", number_or(*point, "load_5", 0)));
        row.push_back(fmt::format("{:.2f}", number_or(*point, "load_15", 0)));
        // Scales the one-minute load to the status limits: 0.80 becomes 80 and so CRITICAL.
        status = l1 * 100;
        break;
      }
    }
    row.push_back(status_cell(status));
    table.add_row(std::move(row));
    sum += status;
    ++counted;
  }

  // Without this guard a cluster with no data would divide by zero; it gets no average row.
  if (counted > 0) {
    double n = static_cast<double>(counted);
    std::vector<BoxCell> avg{{"AVERAGE", ts::kBold}, {"-", ts::kBold}};
    switch (kind) {
      case Kind::Memory:
        avg.push_back({fmt::format("{:.1f}%", sum / n), ts::kBold});
        avg.push_back({format_byte_size(cache_sum / n), ts::kBold});
        avg.push_back({format_byte_size(swap_sum / n), ts::kBold});
        break;
      case Kind::Load:
        // Undoes the scaling by 100: loads 0.40 and 0.80 sum to 120, and 120 / 2 / 100 prints
        // 0.60.
        avg.push_back({fmt::format("{:.2f}", sum / n / 100), ts::kBold});
        // Only the one-minute load is summed, so the other two columns get a dash.
        avg.push_back({"-", ts::kBold});
        avg.push_back({"-", ts::kBold});
        break;
      case Kind::Cpu:
        avg.push_back({fmt::format("{:.1f}%", sum / n), ts::kBold});
        break;
    }
    avg.push_back({"SUMMARY", ts::kBold});
    table.add_row(std::move(avg));
  }
  out << table.render(styled) << "\n";
}

}  // namespace quarlohubctl

#pragma once
// The text report of `cluster metrics`: a heading and a box table with one row
// per node, a coloured status per node and an average row.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vavizeduzi/cluster_records.hpp"

namespace quarlohubctl {

// "512 B", "1.50 KB", "10.0 MB", "1024 TB".
std::string format_byte_size(double bytes);
// The range, marked when it came from the option's default.
std::string describe_default_range(const std::string& range, bool from_default);

// Writes the report of one metric ("cpu", "memory" or "load", any case; other
// texts report CPU). `cluster_heading` chooses the long heading. Never fails.
void print_cluster_metrics_table(std::ostream& out, const std::string& cluster_name,
                                 const std::vector<vavizeduzi::HubClientNode>& nodes,
                                 const nlohmann::json& reply, const std::string& range_label,
                                 const std::string& metric, bool cluster_heading, bool styled);

}  // namespace quarlohubctl

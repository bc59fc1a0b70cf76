#pragma once
// The node family's hardware report.

#include <ostream>

#include <nlohmann/json.hpp>

namespace quarlohubctl {

// The text report of a w_get_nodes_specs reply; missing or mistyped members
// print their defaults, so it never fails.
void print_node_specs(std::ostream& out, const nlohmann::json& specs);

}  // namespace quarlohubctl

#pragma once
// JSON output of the operator client: the whole value or a part cut out by a
// selector (a JSON pointer, or a ".a.b[].{x,y}" path), compact or pretty.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

struct JsonOutputOptions {
  std::optional<std::string> select;
  bool pretty = false;
  bool json_mode() const { return pretty || select.has_value(); }
};

namespace json_out {

// Checks the selector's form without a value; throws Error for one that
// print() would refuse whatever the value.
void check_selector(const std::optional<std::string>& select);
// The value the selector picks out of `value`; throws Error.
nlohmann::json select(const nlohmann::json& value, const std::optional<std::string>& select);
// The selected value as text, without the final newline.
std::string render(const JsonOutputOptions& opts, const nlohmann::json& value);
// render() and a newline on standard output; nothing is printed on error.
void print(const JsonOutputOptions& opts, const nlohmann::json& value);
nlohmann::json project(const nlohmann::json& value, const std::vector<std::string>& names);

}  // namespace json_out
}  // namespace vavizeduzi

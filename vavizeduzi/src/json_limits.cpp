// Parsing outside JSON with its nesting depth bounded, and the depth check of a
// value.

#include "vavizeduzi/json_limits.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"

namespace vavizeduzi {
namespace {

using nlohmann::json;

struct TooDeep {};

std::string too_deep(std::string_view source) {
  return fmt::format("{}: JSON nested deeper than {} levels", source, kMaxJsonDepth);
}

json parse_bounded(std::string_view text) {
  // The callback sees the number of enclosing containers at each opening.
  auto cb = [](int depth, json::parse_event_t ev, json&) {
    if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  return json::parse(text, cb);
}

}  // namespace

json parse_outside_json(std::string_view text, std::string_view source) {
  try {
    return parse_bounded(text);
  } catch (const TooDeep&) {
    throw Error(too_deep(source));
  } catch (const json::parse_error&) {
    // The parser's own message quotes the text (a reply may hold a token): name the place only.
    // Up to the fault the text is shallower than the limit, so the second parse is bounded too.
    parse_json_text(text);
    throw;
  }
}

json parse_outside_json_or_discarded(std::string_view text) {
  try {
    return parse_bounded(text);
  } catch (const TooDeep&) {
  } catch (const json::exception&) {
  }
  return json(json::value_t::discarded);
}

std::size_t json_depth(const json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& c : *j) {
      if (c.is_structured()) todo.emplace_back(&c, d + 1);
    }
  }
  return deepest;
}

void check_json_depth(const json& v, std::string_view source) {
  if (json_depth(v) > kMaxJsonDepth) throw Error(too_deep(source));
}

std::string json_kind_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("a string of {} bytes", v.get_ref<const std::string&>().size());
    case json::value_t::array:
      return fmt::format("an array of {} elements", v.size());
    case json::value_t::object:
      return fmt::format("an object of {} members", v.size());
    default:
      return "nothing";
  }
}

}  // namespace vavizeduzi

#include "vavizeduzi/clap_util.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"

namespace vavizeduzi::clap_util {
namespace {

// Decodes one code point at `i` (advancing it); nullopt on malformed input,
// overlong forms, surrogates and values above U+10FFFF.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_unsupported(char32_t c) {
  return c == 0x200D || c == 0x20E3 || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F1E6 && c <= 0x1F1FF) ||
         (c >= 0x1F300 && c <= 0x1FAFF);
}

struct Decoded {
  char32_t cp;
  size_t begin, end;
};

std::vector<Decoded> decode(std::string_view s) {
  std::vector<Decoded> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    auto cp = next_code_point(s, i);
    if (!cp) throw Error(std::string(kInvalidUtf8));
    out.push_back({*cp, begin, i});
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

std::unique_ptr<CLI::App> base_command() {
  auto app = std::make_unique<CLI::App>("", std::string(kCommandName));
  app->set_version_flag("-V,--version", std::string(kVersion));
  return app;
}

std::string check_supported_chars(std::string_view text) {
  auto cps = decode(text);
  size_t first = 0, last = cps.size();
  while (first < last && is_white_space(cps[first].cp)) ++first;
  while (last > first && is_white_space(cps[last - 1].cp)) --last;
  if (first == last) return {};
  for (size_t k = first; k < last; ++k) {
    if (is_unsupported(cps[k].cp)) throw Error(std::string(kUnsupportedChars));
  }
  return std::string(text.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

std::string validate_text(std::string_view text) { return check_supported_chars(text); }

std::string validate_instance_name(std::string_view text) {
  std::string name = check_supported_chars(text);
  if (name.empty()) throw Error("Instance name cannot be empty");
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) throw Error("Instance name must be alphanumeric only");
  }
  return name;
}

CLI::Validator checked(ValueCheck check) {
  return CLI::Validator(
      [check = std::move(check)](std::string& value) -> std::string {
        if (!is_valid_utf8(value)) return std::string(kInvalidUtf8);
        try {
          value = check(value);
          return {};
        } catch (const Error& e) {
          return fmt::format("invalid value '{}': {}", value, e.text());
        }
      },
      "");
}

CLI::Option* instance_arg(CLI::App& cmd, std::string& value) {
  value = std::string(kDefaultInstance);
  return cmd.add_option("--instance", value, "Instance name")
      ->default_str(std::string(kDefaultInstance))
      ->transform(checked(validate_instance_name));
}

CLI::Option* json_pretty_arg(CLI::App& cmd, bool& value) {
  value = false;
  cmd.fallthrough();
  return cmd.add_flag("-j", value, "Pretty-print JSON output");
}

CLI::Option* json_select_arg(CLI::App& cmd, std::optional<std::string>& value) {
  value.reset();
  cmd.fallthrough();
  return cmd
      .add_option_function<std::string>(
          "-J", [&value](const std::string& v) { value = v; },
          "jq-lite field selection (example: .clusters[].uuid)")
      ->type_name("PATH")
      ->transform(checked(validate_text));
}

}  // namespace vavizeduzi::clap_util

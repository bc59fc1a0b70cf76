// The common command definition and the strict text checks of argument values.

#include "vavizeduzi/clap_util.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"

namespace vavizeduzi::clap_util {
namespace {

// Covers emoji and the code points that build them: the zero-width joiner (200D), the keycap mark
// (20E3), variation selectors (FE00 to FE0F) and the regional indicators that pair up into flags.
// Both ends of each range are included.
bool is_unsupported(char32_t c) {
  return c == 0x200D || c == 0x20E3 || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F1E6 && c <= 0x1F1FF) ||
         (c >= 0x1F300 && c <= 0x1FAFF);
}

// One code point and the bytes it occupies, from begin up to but not including end.
struct Decoded {
  char32_t cp;
  size_t begin, end;
};

std::vector<Decoded> decode(std::string_view s) {
  std::vector<Decoded> out;
  size_t i = 0;
  while (i < s.size()) {
    Utf8Step st = utf8_next(s.substr(i));
    if (!st.valid) throw Error(std::string(kInvalidUtf8));
    out.push_back({st.cp, i, i + st.len});
    i += st.len;
  }
  return out;
}

}  // namespace

std::unique_ptr<CLI::App> base_command() {
  auto app = std::make_unique<CLI::App>("", std::string(kCommandName));
  app->set_version_flag("-V,--version", std::string(kVersion));
  return app;
}

// An empty result means parsing succeeded and the command should go on; otherwise the value is the
// exit status. CLI11's help and version signals derive from ParseError, so they must be caught
// first or they would end with 2 instead of 0. app.exit() prints the message, and its own return
// code is ignored.
std::optional<int> parse_or_exit_status(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

// Trims Unicode whitespace from both ends and refuses unsupported characters in what remains.
// Invalid UTF-8 throws even in the trimmed part, because decoding comes first. Text of whitespace
// alone gives an empty string, not an error.
std::string check_supported_chars(std::string_view text) {
  auto cps = decode(text);
  size_t first = 0, last = cps.size();
  while (first < last && is_unicode_ws(cps[first].cp)) ++first;
  while (last > first && is_unicode_ws(cps[last - 1].cp)) --last;
  if (first == last) return {};
  for (size_t k = first; k < last; ++k) {
    if (is_unsupported(cps[k].cp)) throw Error(std::string(kUnsupportedChars));
  }
  // Cuts by byte offset, not by character count: for a space, a two-byte letter and a space this
  // is substr(1, 2).
  return std::string(text.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

std::string validate_text(std::string_view text) {
  return check_supported_chars(text);
}

std::string validate_instance_name(std::string_view text) {
  std::string name = check_supported_chars(text);
  if (name.empty()) throw Error("Instance name cannot be empty");
  // Works on bytes; those of non-ASCII letters are 0x80 or higher and match no range, so such
  // letters are refused.
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) throw Error("Instance name must be alphanumeric only");
  }
  return name;
}

namespace {

// `shown` says whether a refused value is repeated in the message.
CLI::Validator checked_value(ValueCheck check, bool shown) {
  // CLI11 reads an empty return as success and any other text as the error message. Only Error is
  // turned into a message; other exceptions pass through. value is assigned only once check has
  // returned, so a refusal still quotes what was typed.
  return CLI::Validator(
      [check = std::move(check), shown](std::string& value) -> std::string {
        if (!is_valid_utf8(value)) return std::string(kInvalidUtf8);
        try {
          value = check(value);
          return {};
        } catch (const Error& e) {
          if (!shown) return fmt::format("invalid value (not shown): {}", e.text());
          return fmt::format("invalid value '{}': {}", printable(value), e.text());
        }
      },
      "");
}

}  // namespace

CLI::Validator checked(ValueCheck check) {
  return checked_value(std::move(check), true);
}

CLI::Validator checked_secret(ValueCheck check) {
  return checked_value(std::move(check), false);
}

// The option writes through the reference, so value must outlive the parse. It is preset because
// CLI11 leaves it untouched when --instance is absent.
CLI::Option* instance_arg(CLI::App& cmd, std::string& value) {
  value = std::string(kDefaultInstance);
  return cmd.add_option("--instance", value, "Instance name")
      ->default_str(std::string(kDefaultInstance))
      ->transform(checked(validate_instance_name));
}

// CLI11 subcommands inherit fallthrough when they are created, so call this before adding them if
// -j should also work after a subcommand's name.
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

// The strict value parsers of the command lines and the values the clients
// check: the first byte picks the parser, the rest is the text. A parser that
// accepts a number must accept its own decimal form back as the same number.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/value_checks.hpp"

using namespace vavizeduzi;
using namespace vavizeduzi::clap_util;

namespace {

// Aborts, which the fuzzer reports as a crash, when a parser breaks the round trip. If "007" is
// accepted as 7, then "7" must be accepted as 7 too.
template <class T>
void integer(Parsed<T> (*parse)(std::string_view), std::string_view s) {
  auto p = parse(s);
  if (!p.ok()) {
    // A refusal is fine, but it must carry a message.
    if (p.error().empty()) std::abort();
    return;
  }
  // to_string promotes 8-bit values to int, so 200 is written as "200" and not as a character.
  auto again = parse(std::to_string(p.value()));
  if (!again.ok() || again.value() != p.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An input of one byte gives the chosen parser an empty text.
  std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  // Only the project's error counts as a refusal; another exception type escapes and ends the run
  // as a finding.
  try {
    // Bytes 0 to 24 pick their own case, 25 falls to the default, and 26 starts again at case 0. A
    // new case needs a larger modulus as well, or it is never reached.
    switch (data[0] % 26) {
      case 0:
        integer(parse_u8, s);
        break;
      case 1:
        integer(parse_u16, s);
        break;
      case 2:
        integer(parse_u32, s);
        break;
      case 3:
        integer(parse_u64, s);
        break;
      case 4:
        integer(parse_i8, s);
        break;
      case 5:
        integer(parse_i16, s);
        break;
      case 6:
        integer(parse_i32, s);
        break;
      case 7:
        integer(parse_i64, s);
        break;
      // Not sent through `integer`: to_string prints six decimals, so a floating-point value need
      // not come back the same.
      case 8:
        (void)parse_f64(s);
        break;
      case 9:
        (void)validate_hub_url(s);
        break;
      case 10:
        (void)validate_registry_method(s);
        break;
      case 11:
        (void)validate_minutes_after_midnight(s);
        break;
      case 12:
        (void)validate_enable_disable(s);
        break;
      case 13:
        (void)validate_container_image(s);
        break;
      case 14:
        (void)validate_email(s);
        break;
      case 15:
        (void)validate_ip_address(s);
        break;
      case 16:
        (void)validate_metric(s);
        break;
      case 17:
        (void)validate_lmp_mode(s);
        break;
      case 18:
        (void)validate_day(s);
        break;
      case 19:
        (void)validate_scale_mode(s);
        break;
      case 20:
        (void)validate_mac_address(s);
        break;
      case 21:
        (void)parse_uuid_value(s);
        break;
      case 22:
        (void)parse_u64_value(s);
        break;
      case 23:
        (void)parse_u32_value(s);
        break;
      case 24:
        (void)parse_f64_value(s);
        break;
      default:
        (void)parse_bool_value(s);
        break;
    }
  } catch (const Error&) {
  }
  return 0;
}

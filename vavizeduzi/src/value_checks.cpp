// The operator client's argument value checks, one function per kind of value.

#include "vavizeduzi/value_checks.hpp"
#include "vavizeduzi/text.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/url_text.hpp"

namespace vavizeduzi::clap_util {
namespace {

std::string lower(std::string_view s) {
  return unicode_lower(s);
}

// Returns the lower-case word that matched, so callers get one spelling whatever the user typed:
// "CPU" gives "cpu". The error quotes the raw input.
std::string one_of(std::string_view raw, std::initializer_list<const char*> words,
                   std::string_view msg) {
  std::string v = lower(check_supported_chars(raw));
  for (const char* w : words) {
    if (v == w) return v;
  }
  throw Error(fmt::format("{}{}", msg, raw));
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string validate_hub_url(std::string_view raw) {
  std::string t = check_supported_chars(raw);
  // scheme ":" then, for the web schemes, "//" and a non-empty host.
  size_t colon = t.find(':');
  // The colon > 0 test comes before t[0] is read, which rules out an empty scheme and an empty
  // string.
  bool ok = colon != std::string::npos && colon > 0 &&
            std::isalpha(static_cast<unsigned char>(t[0])) &&
            std::all_of(t.begin(), t.begin() + long(colon), is_scheme_char);
  std::string scheme = ok ? t.substr(0, colon) : "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string host;
  if (ok && (scheme == "http" || scheme == "https")) {
    std::string rest = t.substr(colon + 1);
    ok = rest.rfind("//", 0) == 0;
    if (ok) {
      // With no path, find_first_of gives npos, and npos - 2 is still far beyond the end, so
      // substr takes all that is left. "//h:1/x" gives "h:1".
      std::string auth = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
      if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
      if (!auth.empty() && auth[0] == '[') {
        auto close = auth.find(']');
        ok = close != std::string::npos;
        host = ok ? auth.substr(0, close + 1) : "";
      } else {
        host = auth.substr(0, auth.find(':'));
      }
      // Userinfo and port are gone by now, so an authority of just ":443" leaves an empty host and
      // is refused.
      ok = ok && !host.empty() && host.find_first_of(" <>\\^`{|}") == std::string::npos;
    }
  }
  if (!ok) throw Error("Invalid url");
  // Schemes other than http and https skipped the host check and are refused here. A bracketed
  // host still has its brackets, as is_loopback_host needs for "[::1]".
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) {
    throw Error("Hub URL must use https (plain http is accepted only for a loopback host)");
  }
  if (t.back() != '/') t.push_back('/');
  return t;
}

std::string validate_registry_method(std::string_view raw) {
  std::string t = check_supported_chars(raw);
  if (lower(t) == "docker") return "docker";
  throw Error(fmt::format("Unsupported registry method '{}'. Supported: {}", t, "docker://"));
}

uint64_t validate_minutes_after_midnight(std::string_view raw) {
  auto r = parse_u64(raw);
  if (!r.ok()) throw Error(r.error());
  // The last minute of a day is 24 * 60 - 1 = 1439, so 1440 is the first value refused.
  if (r.value() >= 1440) {
    throw Error(fmt::format(
        "Invalid minutes after midnight: {}. Must be between 0 and 1439 (24 hours in minutes).",
        r.value()));
  }
  return r.value();
}

std::string validate_enable_disable(std::string_view raw) {
  return one_of(raw, {"enable", "disable"}, "Invalid value: ");
}
std::string validate_metric(std::string_view raw) {
  return one_of(raw, {"cpu", "memory", "load"}, "Invalid metric type: ");
}
std::string validate_lmp_mode(std::string_view raw) {
  return one_of(raw, {"default", "enable", "disable"}, "Invalid value: ");
}
std::string validate_scale_mode(std::string_view raw) {
  return one_of(raw, {"node", "cluster"}, "Invalid scaling mode: ");
}

// Only the start of the word is compared, so "Monday" and "MON" both return "mon".
std::string validate_day(std::string_view raw) {
  std::string v = lower(check_supported_chars(raw));
  for (const char* d : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}) {
    if (v.rfind(d, 0) == 0) return d;
  }
  throw Error(fmt::format("Invalid day: {}", raw));
}

std::string validate_container_image(std::string_view raw) {
  std::string t = check_supported_chars(raw);
  if (t.empty()) throw Error("Container image cannot be empty");
  if (t.size() == 1) throw Error("Container image must be at least 2 characters");
  // The pattern is built and compiled once, on the first call that gets this far, and reused
  // afterwards.
  static const RE2 re = [] {
    const std::string label = R"((?:[A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9]))";
    const std::string domain = fmt::format(R"({}(?:\.{})*)", label, label);
    const std::string ipv6 = R"(\[(?:[a-fA-F0-9:]+)\])";
    const std::string host = fmt::format("(?:localhost|{}|{})", domain, ipv6);
    const std::string registry = fmt::format("{}(?::[0-9]+)?", host);
    // Lower-case runs joined by one '.', one or two '_', or any number of '-'; a separator cannot
    // come first or last.
    const std::string component = R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)";
    const std::string repository = fmt::format("{}(?:/{})*", component, component);
    // One leading character plus up to 127 more, so a tag has at most 128.
    const std::string tag = R"([A-Za-z0-9_][A-Za-z0-9_.-]{0,127})";
    const std::string digest =
        R"([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[A-Fa-f0-9]{32,})";
    // Only the repository is required. "reg:5000/app:V1" splits into registry "reg:5000",
    // repository "app" and tag "V1", while in "app:5000", with no slash, 5000 is the tag.
    return fmt::format("^(?:{}/)?{}(?::{})?(?:@{})?$", registry, repository, tag, digest);
  }();
  if (!RE2::FullMatch(t, re)) {
    throw Error(
        "Invalid container image: expected [registry[:port]/]repository[:tag][@digest]; repository "
        "names must be "
        "lowercase and tags may include uppercase letters");
  }
  return t;
}

std::string validate_email(std::string_view raw) {
  std::string t = check_supported_chars(raw);
  auto fail = [] { return Error("Invalid email address"); };
  // Splits at the last '@'. An earlier one ends up in the local part, whose pattern does not allow
  // it.
  auto at = t.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= t.size()) throw fail();
  std::string local = t.substr(0, at), domain = t.substr(at + 1);
  // These limits count bytes, so a non-ASCII character uses up more than one.
  if (local.size() > 64 || domain.size() > 255) throw fail();
  // Local part: the characters of an unquoted address, dots not at the ends
  // nor doubled.
  static const RE2 local_re(
      R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~\x{80}-\x{10FFFF}-]+(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~\x{80}-\x{10FFFF}-]+)*$)");
  if (!RE2::FullMatch(local, local_re)) throw fail();
  if (domain.front() == '[' && domain.back() == ']') {
    std::string lit = domain.substr(1, domain.size() - 2);
    in6_addr a6;
    in_addr a4;
    if (lit.rfind("IPv6:", 0) == 0 && inet_pton(AF_INET6, lit.substr(5).c_str(), &a6) == 1)
      return t;
    if (inet_pton(AF_INET, lit.c_str(), &a4) == 1) return t;
    throw fail();
  }
  // Each label has 1 to 63 characters, 1 + 61 + 1 at the longest, and no hyphen at either end. RE2
  // matches UTF-8 code points here, so a non-ASCII letter counts once.
  static const RE2 label_re(
      R"(^(?:[A-Za-z0-9\x{80}-\x{10FFFF}](?:[A-Za-z0-9\x{80}-\x{10FFFF}-]{0,61}[A-Za-z0-9\x{80}-\x{10FFFF}])?)(?:\.[A-Za-z0-9\x{80}-\x{10FFFF}](?:[A-Za-z0-9\x{80}-\x{10FFFF}-]{0,61}[A-Za-z0-9\x{80}-\x{10FFFF}])?)*$)");
  if (!RE2::FullMatch(domain, label_re)) throw fail();
  return t;
}

// Accepts either address family without brackets and returns the text as entered, not a normalised
// form.
std::string validate_ip_address(std::string_view raw) {
  std::string t = check_supported_chars(raw);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1 || inet_pton(AF_INET6, t.c_str(), &a6) == 1) return t;
  throw Error(fmt::format("Invalid IP address: {}", t));
}

std::string validate_mac_address(std::string_view raw) {
  std::string t = check_supported_chars(raw);
  RE2 re("^([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}$");
  if (RE2::FullMatch(t, re)) return t;
  throw Error(fmt::format(
      "Invalid MAC address format: {}. Use format like AA:BB:CC:DD:EE:FF or AA-BB-CC-DD-EE-FF", t));
}

// Accepts 32 bare hex digits or the 36-character grouped form, the latter also after "urn:uuid:"
// or inside braces. The result is always grouped and lower case.
std::string parse_uuid_value(std::string_view raw) {
  std::string_view s = raw;
  if (s.rfind("urn:uuid:", 0) == 0)
    s.remove_prefix(9);
  else if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, s.size() - 2);
  std::string hex;
  bool grouped = s.size() == 36;
  if (grouped) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // A dash must stand at each of the four positions and nowhere else; both mistakes give the
      // same error, with the position counted from 1.
      if (dash_pos != (s[i] == '-'))
        throw Error(fmt::format("invalid group format at character {}", i + 1));
      if (!dash_pos) hex.push_back(s[i]);
    }
  } else if (s.size() == 32 && s.data() == raw.data()) {
    // The data() comparison holds only when no prefix or brace was removed, so the bare form is
    // accepted only on its own.
    hex = std::string(s);
  } else {
    throw Error(
        fmt::format("invalid length: expected length 32 for simple format, found {}", raw.size()));
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw Error(fmt::format("invalid character: found `{}`", c));
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  // Both branches leave exactly 32 digits, 36 - 4 or 32, so the 8-4-4-4-12 cuts stay in range.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string parse_u64_value(std::string_view raw) {
  auto r = parse_u64(raw);
  if (!r.ok()) throw Error(r.error());
  return std::to_string(r.value());
}

std::string parse_u32_value(std::string_view raw) {
  // Parsed as signed 64-bit so that -1 or 4294967296 reaches the range check and gets its message,
  // not a parse error.
  auto r = parse_i64(raw);
  if (!r.ok()) throw Error(r.error());
  if (r.value() < 0 || r.value() > 4294967295LL)
    throw Error(fmt::format("{} is not in 0..=4294967295", r.value()));
  return std::to_string(r.value());
}

std::string parse_f64_value(std::string_view raw) {
  auto r = parse_f64(raw);
  if (!r.ok()) throw Error(r.error());
  // fmt prints the shortest text that reads back as the same double.
  return fmt::format("{}", r.value());
}

// Case matters here, unlike in the word checks built on one_of: "True" is refused.
std::string parse_bool_value(std::string_view raw) {
  if (raw == "true" || raw == "false") return std::string(raw);
  throw Error(fmt::format("value was not a boolean; possible values: true, false"));
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("random number generator failed");
  // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and the
  // top two bits of byte 8 become 10. 0xFF turns into 0x4F and 0xBF; the other bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  // The 32 digits take the bare-form path, which adds the dashes.
  return parse_uuid_value(hex);
}

}  // namespace vavizeduzi::clap_util

// The argument value checks: accepted and refused values, emoji and bad UUIDs.

#include "vavizeduzi/value_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vavizeduzi/error.hpp"

using namespace vavizeduzi::clap_util;
using vavizeduzi::Error;

namespace {

using Check = std::function<std::string(std::string_view)>;

// Runs the argument checks through one shared signature: text in, normalized text out, or an Error
// thrown. A table drives each check with accepted and refused inputs, and the flag on the row says
// whether the expected string is a value or a message. Two further tests cover what the table does
// not spell out: the emoji refusal across the text checks, and malformed UUIDs.
struct Case {
  const char* name;
  // Lets rows hold plain functions and the `mins` adapter alike. The result is an owned string, so
  // it does not depend on the input staying alive.
  Check check;
  std::string input;
  std::string expected;  // the value, or the message when `refused`
  bool refused = false;
};

// Adapts the numeric minutes check to the `Check` signature. Going through an integer also
// normalizes the text: "+1439" comes back as "1439". An Error from the check passes straight
// through.
std::string mins(std::string_view s) {
  return std::to_string(validate_minutes_after_midnight(s));
}

// Written as UTF-8 bytes, this is the single code point U+1F600.
const std::string kEmoji = "\xF0\x9F\x98\x80";
// U+FE0F, the variation selector that asks for emoji presentation. It is invisible in most output,
// so a failing row may look like clean text.
const std::string kVs16 = "\xEF\xB8\x8F";
// Compared character for character with the thrown text, as is kBadImage, so a change of wording
// in the checks has to be made here too.
const std::string kUnsupported =
    "Input contains unsupported characters such as emoji or variation selectors";
const std::string kBadImage =
    "Invalid container image: expected [registry[:port]/]repository[:tag][@digest]; repository "
    "names must be "
    "lowercase and tags may include uppercase letters";
// A sha256 digest is 256 bits, which is 64 hexadecimal digits, and 'a' is a valid one. A different
// length would no longer be a well-formed digest for the image row.
const std::string kSha = std::string(64, 'a');

// The rows fix several rules that are easy to break. Word checks trim and lower-case what they
// accept (" CPU " gives "cpu"), but their messages quote the input untrimmed, so " on " keeps both
// blanks. Number checks do not trim at all: " 1" is an invalid digit. Image names and MAC
// addresses keep their case, and hub URLs gain a closing slash when they lack one.
TEST(ValueChecks, AcceptedAndRefusedValues) {
  const std::vector<Case> cases = {
      {"hub", validate_hub_url, " https://hub.example/api ", "https://hub.example/api/"},
      {"hub", validate_hub_url, "https://hub.example/", "https://hub.example/"},
      {"hub", validate_hub_url, "HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080/"},
      {"hub", validate_hub_url, "http://localhost/x", "http://localhost/x/"},
      {"hub", validate_hub_url, "http://[::1]:9/", "http://[::1]:9/"},
      {"hub", validate_hub_url, "hub.example.com", "Invalid url", true},
      {"hub", validate_hub_url, "https://", "Invalid url", true},
      {"hub", validate_hub_url, "http://hub.example.com/",
       "Hub URL must use https (plain http is accepted only for a loopback host)", true},
      {"hub", validate_hub_url, "http://127.0.0.1.evil.example/",
       "Hub URL must use https (plain http is accepted only for a loopback host)", true},
      {"hub", validate_hub_url, "ftp://hub.example/",
       "Hub URL must use https (plain http is accepted only for a loopback host)", true},
      {"hub", validate_hub_url, "https://h/" + kEmoji, kUnsupported, true},
      {"method", validate_registry_method, " DOCKER ", "docker"},
      {"method", validate_registry_method, "docker://",
       "Unsupported registry method 'docker://'. Supported: docker://", true},
      {"minutes", mins, "0", "0"},
      {"minutes", mins, "+1439", "1439"},
      {"minutes", mins, "1440",
       "Invalid minutes after midnight: 1440. Must be between 0 and 1439 (24 hours in minutes).",
       true},
      {"minutes", mins, "-1", "invalid digit found in string", true},
      {"minutes", mins, " 1", "invalid digit found in string", true},
      {"minutes", mins, "", "cannot parse integer from empty string", true},
      {"minutes", mins, "99999999999999999999", "number too large to fit in target type", true},
      {"enable", validate_enable_disable, " Enable ", "enable"},
      {"enable", validate_enable_disable, " on ", "Invalid value:  on ", true},
      {"metric", validate_metric, " CPU ", "cpu"},
      {"metric", validate_metric, "Load", "load"},
      {"metric", validate_metric, " disk ", "Invalid metric type:  disk ", true},
      {"lmp", validate_lmp_mode, "DEFAULT", "default"},
      {"lmp", validate_lmp_mode, "force", "Invalid value: force", true},
      {"scale", validate_scale_mode, " Node", "node"},
      {"scale", validate_scale_mode, "nodes ", "Invalid scaling mode: nodes ", true},
      {"day", validate_day, "Wednesday", "wed"},
      {"day", validate_day, "SUNDAY", "sun"},
      {"day", validate_day, "mon", "mon"},
      {"day", validate_day, "mo", "Invalid day: mo", true},
      {"day", validate_day, "", "Invalid day: ", true},
      {"image", validate_container_image, "nginx", "nginx"},
      {"image", validate_container_image, "library/nginx:1.25", "library/nginx:1.25"},
      {"image", validate_container_image, "Registry.Example:5000/team/app:V1.2-RC",
       "Registry.Example:5000/team/app:V1.2-RC"},
      {"image", validate_container_image, "app@sha256:" + kSha, "app@sha256:" + kSha},
      {"image", validate_container_image, "Nginx", kBadImage, true},
      {"image", validate_container_image, "a", "Container image must be at least 2 characters",
       true},
      {"image", validate_container_image, "   ", "Container image cannot be empty", true},
      {"image", validate_container_image, "nginx:", kBadImage, true},
      {"mac", validate_mac_address, "aa:BB-cc:dd-EE:ff", "aa:BB-cc:dd-EE:ff"},
      {"mac", validate_mac_address, "aabbccddeeff",
       "Invalid MAC address format: aabbccddeeff. Use format like AA:BB:CC:DD:EE:FF or "
       "AA-BB-CC-DD-EE-FF",
       true},
      {"ip", validate_ip_address, "::1", "::1"},
      {"ip", validate_ip_address, " 10.0.0.1 ", "10.0.0.1"},
      {"ip", validate_ip_address, "10.0.0.256", "Invalid IP address: 10.0.0.256", true},
      {"email", validate_email, "a@b", "a@b"},
      {"email", validate_email, " first.last@sub.example.org ", "first.last@sub.example.org"},
      {"email", validate_email, "x@[127.0.0.1]", "x@[127.0.0.1]"},
      {"email", validate_email, "@b", "Invalid email address", true},
      {"email", validate_email, "a@@b", "Invalid email address", true},
      {"email", validate_email, "a..b@c", "Invalid email address", true},
      {"email", validate_email, std::string(65, 'a') + "@b", "Invalid email address", true},
      {"email", validate_email, "a@b" + kVs16, kUnsupported, true},
      {"uuid", parse_uuid_value, "67E55044-10B1-426F-9247-BB680E5FE0C8",
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"uuid", parse_uuid_value, "67e5504410b1426f9247bb680e5fe0c8",
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"uuid", parse_uuid_value, "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"uuid", parse_uuid_value, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"u64", parse_u64_value, "+18446744073709551615", "18446744073709551615"},
      {"u64", parse_u64_value, "-1", "invalid digit found in string", true},
      {"u64", parse_u64_value, "18446744073709551616", "number too large to fit in target type",
       true},
      {"u32", parse_u32_value, "4294967295", "4294967295"},
      {"u32", parse_u32_value, "4294967296", "4294967296 is not in 0..=4294967295", true},
      {"f64", parse_f64_value, "1.0", "1"},
      {"f64", parse_f64_value, "2.5", "2.5"},
      {"f64", parse_f64_value, "", "cannot parse float from empty string", true},
      {"f64", parse_f64_value, "1,5", "invalid float literal", true},
      {"bool", parse_bool_value, "true", "true"},
      {"bool", parse_bool_value, "maybe", "value was not a boolean; possible values: true, false",
       true},
      {"bool", parse_bool_value, "True", "value was not a boolean; possible values: true, false",
       true},
  };
  for (const auto& c : cases) {
    // Names the row in each failure below, and the quotes make leading or trailing blanks visible.
    // The trace lasts for one pass of the loop.
    SCOPED_TRACE(std::string(c.name) + " '" + c.input + "'");
    try {
      std::string v = c.check(c.input);
      // Not fatal, so the remaining rows still run.
      EXPECT_FALSE(c.refused) << "accepted as " << v;
      // For a row marked `refused`, `expected` is a message; comparing it with the value would
      // only add a second, misleading failure.
      if (!c.refused) {
        EXPECT_EQ(v, c.expected);
      }
    } catch (const Error& e) {
      // Reports the unexpected refusal together with its text. The message is compared only when a
      // refusal was expected, for the same reason as in the accepting branch.
      EXPECT_TRUE(c.refused) << "refused: " << e.text();
      if (c.refused) {
        EXPECT_EQ(e.text(), c.expected);
      }
    }
  }
}

// Also fixes the order inside the checks: the character test has to come before the format test.
// Otherwise validate_day would answer "Invalid day: ..." here instead of the shared message.
TEST(ValueChecks, EmojiRefusedByEveryTextCheck) {
  // A new text check has to be added to this list by hand to be covered.
  const std::vector<Check> checks = {
      validate_hub_url, validate_registry_method, validate_enable_disable, validate_container_image,
      validate_email,   validate_ip_address,      validate_metric,         validate_lmp_mode,
      validate_day,     validate_scale_mode,      validate_mac_address};
  for (const auto& check : checks) {
    // Both stems are valid words for one of the checks, "mon" for validate_day and "docker" for
    // validate_registry_method, so there the added character is the only ground for refusal.
    for (const std::string& bad : {"mon" + kEmoji, "docker" + kVs16}) {
      try {
        check(bad);
        // Reached only when the check returned normally; a throw skips it.
        ADD_FAILURE() << "accepted " << bad;
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), kUnsupported);
      }
    }
  }
  // The minutes check takes no part in it: a plain integer error.
  EXPECT_THROW(validate_minutes_after_midnight("1" + kEmoji), Error);
}

// The inputs are, in order: empty, one digit short in the last group, an underscore for a hyphen,
// a letter outside a to f, and braces around the form without hyphens. Braces are accepted only
// around the hyphenated form. Just the exception type is checked, not its text.
TEST(ValueChecks, BadUuidsAreRefused) {
  for (const char* bad :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
        "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}"}) {
    EXPECT_THROW(parse_uuid_value(bad), Error) << bad;
  }
}

}  // namespace

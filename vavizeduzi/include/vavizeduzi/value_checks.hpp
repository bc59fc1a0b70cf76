#pragma once
// Value checks of the operator client's command-line arguments. Each takes the
// raw text and returns the value the handler reads, or throws Error with the
// refusal. All but the minutes check first trim Unicode white space and refuse
// emoji-class characters.

#include <cstdint>
#include <string>
#include <string_view>

namespace vavizeduzi::clap_util {

// An absolute URL, returned as typed (trimmed) with "/" appended when missing.
// Plain http is accepted only for a loopback host: the password and the token
// never cross the network in clear.
std::string validate_hub_url(std::string_view text);
std::string validate_registry_method(std::string_view text);
uint64_t validate_minutes_after_midnight(std::string_view text);
std::string validate_enable_disable(std::string_view text);
std::string validate_container_image(std::string_view text);
std::string validate_email(std::string_view text);
std::string validate_ip_address(std::string_view text);
std::string validate_metric(std::string_view text);
std::string validate_lmp_mode(std::string_view text);
std::string validate_day(std::string_view text);
std::string validate_scale_mode(std::string_view text);
std::string validate_mac_address(std::string_view text);

// Standard parsers; each returns the value in canonical text form.
std::string parse_uuid_value(std::string_view text);  // lower-case 8-4-4-4-12
std::string parse_u64_value(std::string_view text);
std::string parse_u32_value(std::string_view text);
std::string parse_f64_value(std::string_view text);
std::string parse_bool_value(std::string_view text);  // "true" or "false"

// A new random version-4 UUID in canonical form.
std::string new_uuid_v4();

}  // namespace vavizeduzi::clap_util

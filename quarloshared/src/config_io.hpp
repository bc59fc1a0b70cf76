#pragma once
// Small helpers of the configuration loaders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace quarloshared::config_io {

// The whole file as UTF-8 text. Throws vavizeduzi::Error with the system's
// error text, or "stream did not contain valid UTF-8".
std::string read_text_file(const std::string& path);

// A plain IPv4 or IPv6 address: no port, brackets or zone.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// True when `url` parses as an absolute URL whose text begins with "https://".
bool is_https_url(std::string_view url);

// The machine's host name, invalid UTF-8 replaced by U+FFFD. Throws on failure.
std::string machine_hostname();

}  // namespace quarloshared::config_io

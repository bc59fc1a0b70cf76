// The administration families' shared pieces: the token check, subcommand and
// argument set-up, required arguments and the printing of numbers and lines.

#include "quarlohubctl/admin_common.hpp"

#include <charconv>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlohubctl {

using vavizeduzi::Error;

// Turns arguments, hub replies and numbers into checked values or printable text for the command
// handlers. A missing token or argument is thrown as Error, while a missing reply member or a
// non-finite number becomes text instead. The token comes back as a reference into the client,
// which must outlive its use.
const std::string& require_token(const vavizeduzi::HubClient& c) {
  if (!c.token) throw Error(c.auth_message);
  return *c.token;
}

CLI::App* add_sub(CLI::App& cmd, const std::string& name, const std::string& help) {
  return cmd.add_subcommand(name, help);
}

CLI::Option* add(CLI::App& cmd, const vavizeduzi::clap_util::ArgDef& def) {
  return vavizeduzi::clap_util::add_arg(cmd, def);
}

std::string required_arg(const Matches& m, const std::string& id) {
  auto v = m.get_one(id);
  if (!v) throw Error(id + " is required");
  return *v;
}

// A reply that is not an object and a missing member both give "null", the same text as a member
// holding null. Invalid UTF-8 is replaced, since the default dump handler would throw.
std::string member_json_text(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key)) return "null";
  return reply[key].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string shortest_decimal(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  // The shortest round-trip form, then written out without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // stoi accepts the sign: 1e+21 has digits "1" and point 1 + 21 = 22, so 21 zeros follow; 1.5e-07
  // has digits "15" and point 1 - 7 = -6, giving 0.00000015.
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;
  for (char ch : mant) {
    if (ch == '.') {
      point = int(digits.size());
    } else {
      digits.push_back(ch);
    }
  }
  if (mant.find('.') == std::string::npos) point = int(digits.size());
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out = digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return neg ? "-" + out : out;
}

void print_line(std::string_view text) {
  std::cout << vavizeduzi::printable(text) << "\n";
}

}  // namespace quarlohubctl

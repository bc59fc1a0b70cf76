// The configuration loaders' helpers: file reads, IP address and host name checks,
// and HTTPS URLs.

#include "config_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarloshared/toml.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared::config_io {

// Gives the loaders file contents, parsed IP addresses, a yes or no on hub URLs, and the host
// name. The file and host name readers throw on system errors, while the address and URL checks
// report bad input through their return value. The URL check splits the text itself and passes the
// host to valid_host, which in turn uses parse_ip for bracketed and numeric hosts.
std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw vavizeduzi::Error(vavizeduzi::os_error_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      throw vavizeduzi::Error(vavizeduzi::os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two reads.
  if (!toml::valid_utf8(out)) throw vavizeduzi::Error("stream did not contain valid UTF-8");
  return out;
}

// The copy supplies the terminating zero that inet_pton needs and a string_view does not promise.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  std::string s(text);
  // A zone such as in fe80::1%eth0 has no place in the returned address, so the text is refused
  // and the zone is not dropped silently.
  if (s.find('%') != std::string::npos) return std::nullopt;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(buf, buf + 4, b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(buf, buf + 16, b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

namespace {

// Takes an unsigned char so that bytes from 0x80 up, parts of UTF-8 characters, are not mistaken
// for controls.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7f;
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A host of a special URL: a bracketed IPv6 address or a domain without
// forbidden code points (after percent-decoding). A domain whose last label is
// numeric must be a valid IPv4 address.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // A lone `[` fails here, so the host has at least two characters when size() - 2 is computed.
    if (host.back() != ']') return false;
    auto a = parse_ip(host.substr(1, host.size() - 2));
    return a && a->is_v6();
  }
  std::string decoded;
  for (size_t i = 0; i < host.size(); ++i) {
    // Only a complete escape is decoded: %41 becomes A. A broken one keeps its %, which the
    // character check below rejects, as it does a / that came from %2F.
    if (host[i] == '%' && i + 2 < host.size() + 0 && hex(host[i + 1]) >= 0 &&
        hex(host[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(host[i + 1]) * 16 + hex(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  if (decoded.empty() || !toml::valid_utf8(decoded)) return false;
  for (unsigned char c : decoded) {
    if (forbidden_host_char(c)) return false;
  }
  std::string_view d = decoded;
  // One closing dot marks a fully qualified name and is not a label, so `10.0.0.1.` is still
  // judged as an address.
  if (d.back() == '.') d.remove_suffix(1);
  auto dot = d.rfind('.');
  std::string_view last = dot == std::string_view::npos ? d : d.substr(dot + 1);
  bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  bool hexnum =
      last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  // With the last label 1, `10.0.1` counts as numeric and fails because it lacks a part; `0x7f`
  // fails likewise.
  if (numeric || hexnum) {
    // An IPv4 host in any of its number forms; only the plain dotted form is
    // accepted here, which is what a hub URL holds.
    return parse_ip(d).has_value() && parse_ip(d)->is_v4();
  }
  return true;
}

}  // namespace

bool is_https_url(std::string_view url) {
  if (url.substr(0, 8) != "https://") return false;
  // Leading and trailing blanks and controls are trimmed by URL parsing, tabs
  // and newlines removed anywhere.
  std::string s;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.pop_back();
  std::string_view rest = std::string_view(s).substr(8);
  // Special URLs skip any further slashes before the host.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  // The last @ ends the user part, so in `a@b@host` the host is `host`.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the address, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Leading zeros do not count: 00443 is 443, and 000 becomes 0. The length test runs before
    // stoul, so a very long number cannot make it throw.
    size_t first = port.find_first_not_of('0');
    std::string_view sig = first == std::string_view::npos ? "0" : port.substr(first);
    if (sig.size() > 5 || std::stoul(std::string(sig)) > 65535) return false;
  }
  return valid_host(host);
}

std::string machine_hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0)
    throw vavizeduzi::Error(vavizeduzi::os_error_text(errno));
  // A name that was cut to fit may lack its terminating zero, so the last byte is set before the
  // buffer is read as a string.
  buf[sizeof buf - 1] = 0;
  return vavizeduzi::from_utf8_lossy(std::string_view(buf));
}

}  // namespace quarloshared::config_io

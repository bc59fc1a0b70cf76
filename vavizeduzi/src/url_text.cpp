// A URL's authority and host, and whether the host is loopback.

#include "vavizeduzi/url_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vavizeduzi {
namespace {

// The span of the authority ("userinfo@host:port") after "://", or npos.
struct Authority {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
};

// Without "://" both ends stay npos, and callers test begin for that. The authority stops at the
// first '/', '?' or '#', so an '@' in a path or query is not taken for userinfo.
Authority authority_of(std::string_view url) {
  Authority a;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return a;
  a.begin = sep + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = url.size();
  return a;
}

}  // namespace

std::string url_host(std::string_view url) {
  Authority a = authority_of(url);
  if (a.begin == std::string_view::npos) return {};
  std::string_view auth = url.substr(a.begin, a.end - a.begin);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? std::string() : std::string(auth.substr(0, close + 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

bool is_loopback_host(std::string_view host_text) {
  std::string host(host_text);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

std::string url_without_userinfo(std::string_view url) {
  Authority a = authority_of(url);
  if (a.begin == std::string_view::npos) return std::string(url);
  std::string_view auth = url.substr(a.begin, a.end - a.begin);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, a.begin)) + std::string(url.substr(a.begin + at + 1));
}

}  // namespace vavizeduzi

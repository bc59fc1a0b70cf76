// Replacing a URL's user name and password.

#include "vavizeduzi/url_redact.hpp"

#include <fmt/format.h>

namespace vavizeduzi {

std::string redact_url_credentials(std::string_view url) {
  auto scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto auth_end = url.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto at = url.substr(start, auth_end - start).rfind('@');
  // Without a scheme only "user:pass@host" counts as credentials, so plain
  // addresses like "user@example" in free text stay readable.
  if (at == std::string_view::npos || (scheme_end == std::string_view::npos &&
                                       url.substr(start, at).find(':') == std::string_view::npos)) {
    return std::string(url);
  }
  return fmt::format("{}<redacted>{}", url.substr(0, start), url.substr(start + at));
}

}  // namespace vavizeduzi

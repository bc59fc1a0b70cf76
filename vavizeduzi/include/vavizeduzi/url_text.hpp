#pragma once
// Small readings of http(s) URL texts: the host, whether it is loopback, and
// the form of a URL that may be shown (no user name or password).

#include <string>
#include <string_view>

namespace vavizeduzi {

// The host of "scheme://[userinfo@]host[:port][/...]": an IPv6 address keeps
// its brackets. Empty when the text has no "//" authority.
std::string url_host(std::string_view url);

// "localhost", any 127.0.0.0/8 address or [::1] (letter case ignored).
bool is_loopback_host(std::string_view host);

// `url` without the "userinfo@" of its authority, so that messages and
// listings never show a password given inside a URL.
std::string url_without_userinfo(std::string_view url);

}  // namespace vavizeduzi

#pragma once
// URLs as they may be shown: in logs, error texts and record text forms.

#include <string>
#include <string_view>

namespace vavizeduzi {

// A URL with any user name and password replaced by "<redacted>".
std::string redact_url_credentials(std::string_view url);

}  // namespace vavizeduzi

#pragma once
// The check a web-access certificate and key pass before they are sent to the
// hub, and the reading of the two operator-named PEM files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlohubctl {

// The largest PEM section body, and the largest certificate or key file read.
inline constexpr size_t kMaxPemBytes = 10u * 1024 * 1024;

struct PemSection {
  std::string label;
  std::string der;
};

// The first section whose label is one of `labels`, sections read in order.
// Throws Error with the reader's message ("no items found", "missing section
// end marker: ...", "illegal section start: ...", "base64 decode error: ...",
// "PEM section exceeds maximum allowed size of 10 MB").
PemSection read_first_pem_section(std::string_view text,
                                  const std::vector<std::string_view>& labels);

// Throws Error with one of the check's messages; `now` is seconds since 1970.
void validate_ssl_cert_and_key(std::string_view cert_pem, std::string_view key_pem, int64_t now);
// The same at the system clock's current second.
void validate_ssl_cert_and_key(std::string_view cert_pem, std::string_view key_pem);

// Reads a regular file of at most kMaxPemBytes as UTF-8 text; FIFOs, devices
// and directories are refused without being read. Throws Error
// "Failed to read {what} file: {reason}".
std::string read_pem_file(const std::string& path, std::string_view what);

// --ssl-cert and --ssl-key as the set-web-access commands take them: both or
// neither. Fills `cert`/`key` with the checked texts when both are given.
struct CertKeyPair {
  std::string cert;
  std::string key;
};
bool load_cert_and_key(const std::optional<std::string>& cert_path,
                       const std::optional<std::string>& key_path, CertKeyPair& out);

}  // namespace quarlohubctl

// The web-access certificate check with OpenSSL: PEM sections decoded, the key's
// kind, the certificate's validity window and its pairing with the key.

#include "quarlohubctl/cert_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/time_util.hpp"

namespace quarlohubctl {

using vavizeduzi::Error;

namespace {

// Decides whether a PEM certificate and private key can be used together, and loads the pair from
// files. Text passes through a section reader and a strict base64 decoder to DER bytes, which
// OpenSSL then parses. The key is checked first, then the certificate's structure, dates and match
// with the key, so the first failure determines the message. Failures are thrown as Error, with
// the prefix added by the caller that knows which input was at fault. OpenSSL's error queue is
// cleared after use, so an old entry cannot explain a later failure.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Returns -1 for characters outside the alphabet, '=' included, so padding must be split off
// before decoding.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 of the concatenated body lines (white space between
// characters is allowed, as PEM bodies wrap).
std::string b64_decode(std::string_view in) {
  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    chars.push_back(c);
  }
  // At most two '=' count as padding; a third stays in the data and is refused there as an invalid
  // symbol.
  size_t pad = 0;
  while (pad < chars.size() && pad < 2 && chars[chars.size() - 1 - pad] == '=') ++pad;
  size_t data = chars.size() - pad;
  std::string out;
  out.reserve(data * 3 / 4);
  // Old bits may be shifted out of the top of this unsigned value without harm, since at most the
  // low 12 are still needed.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = b64_value(static_cast<unsigned char>(chars[i]));
    if (v < 0)
      throw Error("Invalid symbol " + std::to_string(static_cast<unsigned char>(chars[i])) +
                  ", offset " + std::to_string(i) + ".");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding may be left out, but when present it must bring the length to a multiple of 4.
  if (chars.size() % 4 != 0 && pad > 0) throw Error("Invalid padding");
  // A single left-over character carries 6 bits, too few for a byte.
  if (data % 4 == 1) throw Error("Invalid input length.");
  // Left-over bits must be zero, as a canonical encoder writes them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw Error("Invalid last symbol.");
  return out;
}

}  // namespace

// Skips text outside sections and returns the first section with a wanted label, so an "EC
// PARAMETERS" block before a key is passed over. Skipped sections are still decoded, so a damaged
// one fails the whole read.
PemSection read_first_pem_section(std::string_view text,
                                  const std::vector<std::string_view>& labels) {
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    // Steps over one line-end character; a CR LF pair therefore yields an extra empty line, which
    // changes nothing in a body.
    pos = end + 1;
    return true;
  };
  std::string_view line;
  while (next_line(line)) {
    if (!starts_with(line, "-----BEGIN ")) continue;
    std::string_view rest = line.substr(11);
    if (!ends_with(rest, "-----") || rest.size() < 5) {
      throw Error("illegal section start: " + vavizeduzi::from_utf8_lossy(line));
    }
    std::string label(rest.substr(0, rest.size() - 5));
    std::string end_marker = "-----END " + label + "-----";
    std::string body;
    bool closed = false;
    while (next_line(line)) {
      // The end line must match exactly and repeat the opening label; otherwise it is taken as
      // body text.
      if (line == end_marker) {
        closed = true;
        break;
      }
      body.append(line);
      // Tested as the body grows, so an oversized section stops before it is decoded.
      if (body.size() > kMaxPemBytes)
        throw Error("PEM section exceeds maximum allowed size of 10 MB");
    }
    if (!closed)
      throw Error("missing section end marker: " + vavizeduzi::from_utf8_lossy(end_marker));
    std::string der;
    try {
      der = b64_decode(body);
    } catch (const Error& e) {
      throw Error("base64 decode error: " + e.text());
    }
    for (auto want : labels) {
      if (label == want) return PemSection{label, std::move(der)};
    }
  }
  throw Error("no items found");
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the earliest queued error, then empties the queue; "invalid DER" stands in when OpenSSL
// gave no reason.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "invalid DER";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "invalid DER";
}

// A group can be reported under its OpenSSL or its NIST name, so both spellings of the two curves
// are accepted. A key without a group name fails the test.
bool signing_curve(const EVP_PKEY* k) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(k, name, sizeof(name), &len) != 1) return false;
  std::string_view n(name, len);
  return n == "prime256v1" || n == "P-256" || n == "secp384r1" || n == "P-384";
}

// The key as one the TLS layer can sign with: RSA, ECDSA on P-256 or P-384,
// or Ed25519 given as PKCS #8.
Pkey load_signing_key(const PemSection& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  const long n = static_cast<long>(key.der.size());
  Pkey k;
  // The label fixes the key type for the two traditional forms; the remaining label, "PRIVATE
  // KEY", leaves the type to be found from the DER and checked afterwards.
  if (key.label == "RSA PRIVATE KEY") {
    k.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
  } else if (key.label == "EC PRIVATE KEY") {
    k.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n));
    if (k && !signing_curve(k.get())) k.reset();
  } else {
    k.reset(d2i_AutoPrivateKey(nullptr, &p, n));
    if (k) {
      int id = EVP_PKEY_get_base_id(k.get());
      bool ok = id == EVP_PKEY_RSA || id == EVP_PKEY_ED25519 ||
                (id == EVP_PKEY_EC && signing_curve(k.get()));
      if (!ok) k.reset();
    }
  }
  // The d2i functions move p past what they consumed, so p short of the end means trailing bytes,
  // and the key is refused.
  if (k && p != reinterpret_cast<const unsigned char*>(key.der.data()) + n) k.reset();
  ERR_clear_error();
  if (!k) {
    throw Error(
        "Unsupported SSL private key: unexpected error: failed to parse private key as RSA, ECDSA, "
        "or EdDSA");
  }
  return k;
}

// X.509 times are in UTC, hence timegm, which ignores the local time zone.
int64_t asn1_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1)
    throw Error("Invalid X.509 certificate structure: Parsing Error: InvalidDate");
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

void validate_ssl_cert_and_key(std::string_view cert_pem, std::string_view key_pem, int64_t now) {
  PemSection cert;
  try {
    cert = read_first_pem_section(cert_pem, {"CERTIFICATE"});
  } catch (const Error& e) {
    throw Error("Invalid SSL certificate: " + e.text());
  }
  PemSection key;
  try {
    key = read_first_pem_section(key_pem, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"});
  } catch (const Error& e) {
    throw Error("Invalid SSL private key: " + e.text());
  }
  Pkey pkey = load_signing_key(key);

  const auto* p = reinterpret_cast<const unsigned char*>(cert.der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())), &X509_free);
  if (!x509) throw Error("Invalid X.509 certificate structure: Parsing Error: " + openssl_reason());
  // As with the key, the certificate must fill its DER exactly.
  if (p != reinterpret_cast<const unsigned char*>(cert.der.data()) + cert.der.size()) {
    throw Error("Invalid X.509 certificate structure: Parsing Error: trailing data");
  }
  int64_t not_before = asn1_seconds(X509_get0_notBefore(x509.get()));
  int64_t not_after = asn1_seconds(X509_get0_notAfter(x509.get()));
  // Both limits are inclusive: a certificate is accepted at the very second of not_before and of
  // not_after.
  if (now > not_after) throw Error("SSL certificate has expired");
  if (now < not_before) throw Error("SSL certificate is not yet valid");
  // A pair that no TLS handshake could use is refused as well.
  int match = X509_check_private_key(x509.get(), pkey.get());
  ERR_clear_error();
  if (match != 1) throw Error("SSL private key does not match the certificate");
}

void validate_ssl_cert_and_key(std::string_view cert_pem, std::string_view key_pem) {
  validate_ssl_cert_and_key(cert_pem, key_pem,
                            static_cast<int64_t>(vavizeduzi::time_util::unix_now_secs()));
}

// Reads a regular file of valid UTF-8 up to the PEM size limit; an empty file passes here and
// fails later as having no section.
std::string read_pem_file(const std::string& path, std::string_view what) {
  auto fail = [&](const std::string& reason) {
    return Error("Failed to read " + std::string(what) + " file: " + reason);
  };
  // Non-blocking, so a FIFO is refused at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw fail(Error::os(errno).text());
  // Closes the descriptor on every exit below, thrown errors included.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) throw fail(Error::os(errno).text());
  if (S_ISDIR(st.st_mode)) throw fail(Error::os(EISDIR).text());
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxPemBytes) throw fail("file is larger than 10 MB");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A read interrupted by a signal is repeated, not reported.
      if (errno == EINTR) continue;
      throw fail(Error::os(errno).text());
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after its size was taken.
    if (text.size() > kMaxPemBytes) throw fail("file is larger than 10 MB");
  }
  if (!vavizeduzi::is_valid_utf8(text)) throw fail("stream did not contain valid UTF-8");
  return text;
}

// Returns false with out unchanged when neither path is given, and true once a pair has passed the
// checks. If validation throws, out already holds the texts read, so callers should not use it
// then.
bool load_cert_and_key(const std::optional<std::string>& cert_path,
                       const std::optional<std::string>& key_path, CertKeyPair& out) {
  if (cert_path.has_value() != key_path.has_value()) {
    throw Error("Both SSL certificate and key must be provided if either is present");
  }
  if (!cert_path) return false;
  out.cert = read_pem_file(*cert_path, "ssl_cert");
  out.key = read_pem_file(*key_path, "ssl_key");
  validate_ssl_cert_and_key(out.cert, out.key);
  return true;
}

}  // namespace quarlohubctl

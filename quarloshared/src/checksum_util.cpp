// The SHA-256 of a file, read in blocks.

#include "quarloshared/checksum_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vavizeduzi/error.hpp"

namespace quarloshared {

using vavizeduzi::Error;

// Returns 64 lower-case hex characters; an empty file yields the digest of zero bytes. Failing to
// open or read throws instead of returning a partial digest.
std::string file_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(errno, fmt::format("Failed to open file for checksum: {}", path));
  // Holds the address of the local fd, which outlives it, and closes the file on every way out,
  // throws included.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
  unsigned char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) throw Error::os(errno, fmt::format("Failed to read file for checksum: {}", path));
    // Zero bytes means end of file; a short read is fine, since just the bytes received are
    // hashed.
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: 0xAF gives 10 and 15, so "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace quarloshared

// The certificate check over generated keys and certificates: key forms, PEM
// reader messages, structure, validity and pairing.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pem_material.hpp"
#include "quarlohubctl/cert_check.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/error.hpp"

using pem_test::KeyForm;
using quarlohubctl::validate_ssl_cert_and_key;

namespace {

// A fixed clock in epoch seconds lets the validity tests probe exact one-second boundaries.
constexpr int64_t kNow = 1800000000;

// Turns the outcome into a string, "ok" or the error text, so accepted and refused input can share
// one table. Exceptions other than vavizeduzi::Error pass through and fail the test.
std::string check(const std::string& cert, const std::string& key, int64_t now = kNow) {
  try {
    validate_ssl_cert_and_key(cert, key, now);
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "ok";
}

struct Pair {
  pem_test::Material key;
  std::string cert;
};

// The default window reaches an hour to either side of kNow, so tests about keys or PEM text are
// not disturbed by validity.
Pair valid_pair(KeyForm f, int64_t from = kNow - 3600, int64_t to = kNow + 3600) {
  // The key has to exist before the certificate, which is made from it, so cert starts empty and
  // is filled on the next line.
  Pair p{pem_test::make_key(f), {}};
  p.cert = pem_test::make_cert(p.key.key.get(), from, to);
  return p;
}

TEST(CertCheck, EveryUsableKeyFormPassesAndOthersAreUnsupported) {
  for (KeyForm f : {KeyForm::Pkcs1Rsa, KeyForm::Pkcs8Rsa, KeyForm::Sec1P256, KeyForm::Pkcs8P384,
                    KeyForm::Pkcs8Ed25519}) {
    auto p = valid_pair(f);
    // On failure this prints only the first 40 characters of the PEM, enough to recognise the key
    // form by its header.
    EXPECT_EQ(check(p.cert, p.key.key_pem), "ok") << static_cast<int>(f) << "\n"
                                                  << p.key.key_pem.substr(0, 40);
  }
  for (KeyForm f : {KeyForm::Sec1K256, KeyForm::Pkcs8Ed448}) {
    auto p = valid_pair(f);
    EXPECT_EQ(check(p.cert, p.key.key_pem),
              "Unsupported SSL private key: unexpected error: failed to parse private key as RSA, "
              "ECDSA, or EdDSA");
  }
  // An encrypted key is skipped like any other label, so no key is found.
  auto enc = valid_pair(KeyForm::EncryptedPkcs8);
  EXPECT_EQ(check(enc.cert, enc.key.key_pem), "Invalid SSL private key: no items found");
}

TEST(CertCheck, PemReaderMessages) {
  auto p = valid_pair(KeyForm::Sec1P256);
  const std::string& key = p.key.key_pem;
  std::string body = p.cert.substr(28, p.cert.size() - 28 - 26);  // between the BEGIN and END lines
  // Sections with other labels are skipped rather than refused, so a key given as the certificate
  // yields "no items found". Symbol 42 is the code of the inserted "*", and the oversized body is
  // one character above 10 * 1024 * 1024.
  struct Case {
    std::string cert, key, message;
  } cases[] = {
      {"", key, "Invalid SSL certificate: no items found"},
      {key, key, "Invalid SSL certificate: no items found"},
      {"-----BEGIN CERTIFICATE-----\n" + body, key,
       "Invalid SSL certificate: missing section end marker: -----END CERTIFICATE-----"},
      {"-----BEGIN CERTIFICATE\n" + body + "-----END CERTIFICATE-----\n", key,
       "Invalid SSL certificate: illegal section start: -----BEGIN CERTIFICATE"},
      {"-----BEGIN CERTIFICATE-----\n*" + body + "-----END CERTIFICATE-----\n", key,
       "Invalid SSL certificate: base64 decode error: Invalid symbol 42, offset 0."},
      {"-----BEGIN CERTIFICATE-----\n" + std::string(10 * 1024 * 1024 + 1, 'A') +
           "\n-----END CERTIFICATE-----\n",
       key, "Invalid SSL certificate: PEM section exceeds maximum allowed size of 10 MB"},
      {p.cert, "", "Invalid SSL private key: no items found"},
      {p.cert, p.cert, "Invalid SSL private key: no items found"},
      // Both bad: the certificate is reported.
      {"junk", "junk", "Invalid SSL certificate: no items found"},
      // A key section first, then the certificate, with CR LF line ends.
      {key + "\r\n" + p.cert, key, "ok"},
  };
  // The label is cut to 60 characters because one case carries a certificate text of more than ten
  // million.
  for (const auto& c : cases) EXPECT_EQ(check(c.cert, c.key), c.message) << c.cert.substr(0, 60);
}

TEST(CertCheck, StructureValidityAndPairing) {
  auto p = valid_pair(KeyForm::Pkcs8P384);
  // The base64 is well formed but its bytes are no certificate, so it passes the PEM reader and
  // fails at the structure check.
  std::string not_der =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(check(not_der, p.key.key_pem).rfind("Invalid X.509 certificate structure: ", 0), 0u);
  auto odd = valid_pair(KeyForm::Sec1K256);
  // With both inputs bad, the unsupported key is reported, which pins the key check ahead of the
  // certificate structure check.
  EXPECT_EQ(check(not_der, odd.key.key_pem).rfind("Unsupported SSL private key: ", 0), 0u);

  // notAfter is inside the window; one second later the certificate has expired.
  auto ends_now = valid_pair(KeyForm::Sec1P256, kNow - 10, kNow);
  EXPECT_EQ(check(ends_now.cert, ends_now.key.key_pem, kNow), "ok");
  EXPECT_EQ(check(ends_now.cert, ends_now.key.key_pem, kNow + 1), "SSL certificate has expired");
  EXPECT_EQ(check(ends_now.cert, ends_now.key.key_pem, kNow - 10), "ok");
  EXPECT_EQ(check(ends_now.cert, ends_now.key.key_pem, kNow - 11),
            "SSL certificate is not yet valid");
  // notBefore after notAfter, notAfter passed: expiry is tested first.
  auto inverted = valid_pair(KeyForm::Sec1P256, kNow + 100, kNow - 100);
  EXPECT_EQ(check(inverted.cert, inverted.key.key_pem), "SSL certificate has expired");
  // A chain is judged by its first certificate.
  auto old = valid_pair(KeyForm::Sec1P256, kNow - 100, kNow - 50);
  // The key belongs to the first certificate and the second is still valid at kNow, so only the
  // first one's expiry can cause this message.
  EXPECT_EQ(check(old.cert + ends_now.cert, old.key.key_pem), "SSL certificate has expired");

  // A key of another certificate could never serve TLS with it.
  auto other = valid_pair(KeyForm::Sec1P256);
  // Both keys are supported and the certificate is in date, so the check gets as far as pairing,
  // where a P-256 key meets a P-384 certificate.
  EXPECT_EQ(check(p.cert, other.key.key_pem), "SSL private key does not match the certificate");
  // The system clock is the default.
  auto today =
      valid_pair(KeyForm::Pkcs8Ed25519, std::time(nullptr) - 60, std::time(nullptr) + 3600);
  EXPECT_NO_THROW(validate_ssl_cert_and_key(today.cert, today.key.key_pem));
}

TEST(CertCheck, ReadsOnlyRegularFilesOfBoundedSize) {
  const testkit::TempDir tmp("qhctl-pem-");
  const std::string dir = tmp.string();
  std::string fifo = dir + "/fifo", big = dir + "/big", bad = dir + "/bad", good = dir + "/good";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that did not refuse it could hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit. The temporary stream closes at the end of the statement, so the data
  // is on file before it is read.
  std::ofstream(big) << std::string(10 * 1024 * 1024 + 1, 'A');
  std::ofstream(bad) << "\xff\xfe";
  std::ofstream(good) << "text";
  auto error_of = [](const std::string& path) {
    try {
      quarlohubctl::read_pem_file(path, "ssl_cert");
    } catch (const vavizeduzi::Error& e) {
      return e.text();
    }
    // The explicit std::string is needed because all returns of a lambda with a deduced type must
    // agree, and a bare literal would be a pointer.
    return std::string("ok");
  };
  EXPECT_EQ(error_of(fifo), "Failed to read ssl_cert file: not a regular file");
  // An endless device has no useful size to compare with the limit, so the file type has to be
  // tested as well.
  EXPECT_EQ(error_of("/dev/zero"), "Failed to read ssl_cert file: not a regular file");
  EXPECT_EQ(error_of(dir), "Failed to read ssl_cert file: Is a directory (os error 21)");
  EXPECT_EQ(error_of(dir + "/none"),
            "Failed to read ssl_cert file: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(big), "Failed to read ssl_cert file: file is larger than 10 MB");
  // The bytes 0xFF and 0xFE can never occur in UTF-8, so this small regular file is refused for
  // its content alone.
  EXPECT_EQ(error_of(bad), "Failed to read ssl_cert file: stream did not contain valid UTF-8");
  EXPECT_EQ(quarlohubctl::read_pem_file(good, "ssl_key"), "text");
}

}  // namespace

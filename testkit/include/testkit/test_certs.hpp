#pragma once
// A throw-away certificate authority and a server certificate signed by it, for
// TLS servers that tests start on loopback.

#include <string>
#include <vector>

namespace testkit {

struct TestCertificates {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // valid for 127.0.0.1, ::1 and localhost
  std::string server_key_pem;
};

// Generates a fresh CA and server certificate (P-256 keys, valid for a day
// around now), also valid for `extra_ip` when given. Throws
// std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::string& extra_ip = "");

enum class TestKeyKind { Rsa, Ec, Ed25519 };
// The PEM form of a private key: "RSA PRIVATE KEY" (PKCS#1, RSA only),
// "EC PRIVATE KEY" (SEC1, EC only) or "PRIVATE KEY" (PKCS#8, any kind).
enum class TestKeyFormat { Pkcs1, Sec1, Pkcs8 };

struct IssuedCertificate {
  std::string cert_pem;   // the leaf alone
  std::string chain_pem;  // the leaf followed by the intermediate when one signed it
  std::string key_pem;
};

// A root CA and an intermediate CA under it (P-256 keys, valid for a day
// around now), issuing server certificates for given names. Throws
// std::runtime_error when OpenSSL fails or a kind has no such key format.
class TestPki {
 public:
  TestPki();

  const std::string& root_pem() const { return root_pem_; }
  const std::string& intermediate_pem() const { return intermediate_pem_; }

  // A server certificate for `names` (host names, wildcards such as
  // "*.example.test", or IP addresses; the first is also the common name),
  // signed by the intermediate, or by the root when `via_intermediate` is false.
  IssuedCertificate issue(const std::vector<std::string>& names, TestKeyKind kind = TestKeyKind::Ec,
                          TestKeyFormat format = TestKeyFormat::Pkcs8,
                          bool via_intermediate = true) const;

 private:
  std::string root_pem_, root_key_pem_;
  std::string intermediate_pem_, intermediate_key_pem_;
};

}  // namespace testkit

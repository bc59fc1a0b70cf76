#pragma once
// A throw-away certificate authority and a server certificate signed by it, for
// TLS servers that tests start on loopback.

#include <string>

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

}  // namespace testkit

#pragma once
// Certificate and key files for the set-web-access commands: one good pair and
// one command-line tail per message of the certificate check.

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../pem_material.hpp"

namespace hubctl_test {

struct PemFiles {
  std::string cert, key, key_pem;
  struct Bad {
    std::vector<std::string> args;
    std::string error;  // the message's start
  };
  std::vector<Bad> bad;
};

inline PemFiles make_pem_files(const std::string& dir) {
  auto write = [&](const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    return p;
  };
  long now = static_cast<long>(std::time(nullptr));
  auto key = pem_test::make_key(pem_test::KeyForm::Pkcs1Rsa);
  auto other = pem_test::make_key(pem_test::KeyForm::Sec1P256);
  auto odd = pem_test::make_key(pem_test::KeyForm::Sec1K256);
  PemFiles f;
  f.cert = write("cert.pem", pem_test::make_cert(key.key.get(), now - 60, now + 3600));
  f.key = write("key.pem", key.key_pem);
  f.key_pem = key.key_pem;
  std::string expired =
      write("old.pem", pem_test::make_cert(key.key.get(), now - 7200, now - 3600));
  std::string future = write("new.pem", pem_test::make_cert(key.key.get(), now + 3600, now + 7200));
  std::string otherf = write("other.pem", other.key_pem), oddf = write("odd.pem", odd.key_pem);
  std::string empty = write("empty.pem", "");
  std::string notder =
      write("notder.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
  std::string fifo = dir + "/fifo";
  mkfifo(fifo.c_str(), 0600);
  const std::string both = "Both SSL certificate and key must be provided if either is present";
  f.bad = {
      {{"--ssl-cert", "/nonexistent"}, both},
      {{"--ssl-key", f.key}, both},
      {{"--ssl-cert", dir + "/none", "--ssl-key", f.key},
       "Failed to read ssl_cert file: No such file or directory (os error 2)"},
      {{"--ssl-cert", fifo, "--ssl-key", f.key},
       "Failed to read ssl_cert file: not a regular file"},
      {{"--ssl-cert", f.cert, "--ssl-key", "/dev/zero"},
       "Failed to read ssl_key file: not a regular file"},
      {{"--ssl-cert", empty, "--ssl-key", f.key}, "Invalid SSL certificate: no items found"},
      {{"--ssl-cert", f.cert, "--ssl-key", f.cert}, "Invalid SSL private key: no items found"},
      {{"--ssl-cert", f.cert, "--ssl-key", oddf},
       "Unsupported SSL private key: unexpected error: failed to parse private key as RSA, ECDSA, "
       "or EdDSA"},
      {{"--ssl-cert", notder, "--ssl-key", f.key},
       "Invalid X.509 certificate structure: Parsing Error: "},
      {{"--ssl-cert", expired, "--ssl-key", f.key}, "SSL certificate has expired"},
      {{"--ssl-cert", future, "--ssl-key", f.key}, "SSL certificate is not yet valid"},
      {{"--ssl-cert", f.cert, "--ssl-key", otherf},
       "SSL private key does not match the certificate"},
  };
  return f;
}

}  // namespace hubctl_test

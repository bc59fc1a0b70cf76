// The test PKI: keys in each format, and chains through the intermediate.

#include "testkit/test_certs.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace testkit {
namespace {

std::vector<X509*> read_certs(const std::string& pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(bio);
  return out;
}

// Whether `chain_pem` (leaf first) verifies against the root alone; the
// certificates after the leaf are offered as untrusted intermediates.
bool verifies(const std::string& root_pem, const std::string& chain_pem, const std::string& host) {
  auto roots = read_certs(root_pem);
  auto chain = read_certs(chain_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, roots.at(0));
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain.at(0), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An IP address is checked as one, anything else as a host name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (auto* c : roots) X509_free(c);
  for (auto* c : chain) X509_free(c);
  return ok;
}

size_t count_certs(const std::string& pem) {
  auto certs = read_certs(pem);
  for (auto* c : certs) X509_free(c);
  return certs.size();
}

bool key_matches(const IssuedCertificate& c) {
  BIO* bio = BIO_new_mem_buf(c.key_pem.data(), int(c.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto certs = read_certs(c.cert_pem);
  bool ok = key && certs.size() == 1 && X509_check_private_key(certs[0], key) == 1;
  EVP_PKEY_free(key);
  for (auto* x : certs) X509_free(x);
  return ok;
}

TEST(TestPki, KeysInEachFormatAndChainsThroughTheIntermediate) {
  TestPki pki;
  struct Case {
    TestKeyKind kind;
    TestKeyFormat format;
    const char* header;
  };
  const Case cases[] = {
      {TestKeyKind::Rsa, TestKeyFormat::Pkcs1, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {TestKeyKind::Rsa, TestKeyFormat::Pkcs8, "-----BEGIN PRIVATE KEY-----\n"},
      {TestKeyKind::Ec, TestKeyFormat::Sec1, "-----BEGIN EC PRIVATE KEY-----\n"},
      {TestKeyKind::Ec, TestKeyFormat::Pkcs8, "-----BEGIN PRIVATE KEY-----\n"},
      {TestKeyKind::Ed25519, TestKeyFormat::Pkcs8, "-----BEGIN PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + std::to_string(int(c.kind)));
    auto issued =
        pki.issue({"app.example.test", "*.svc.example.test", "10.9.8.7"}, c.kind, c.format);
    EXPECT_TRUE(issued.key_pem.starts_with(c.header)) << issued.key_pem.substr(0, 40);
    EXPECT_TRUE(key_matches(issued));
    EXPECT_EQ(count_certs(issued.chain_pem), 2u);
    EXPECT_TRUE(verifies(pki.root_pem(), issued.chain_pem, "app.example.test"));
    EXPECT_TRUE(verifies(pki.root_pem(), issued.chain_pem, "x.svc.example.test"));
    EXPECT_TRUE(verifies(pki.root_pem(), issued.chain_pem, "10.9.8.7"));
    EXPECT_FALSE(verifies(pki.root_pem(), issued.chain_pem, "other.example.test"));
    // The leaf alone does not reach the root: a server must send the chain.
    EXPECT_FALSE(verifies(pki.root_pem(), issued.cert_pem, "app.example.test"));
  }
  auto direct = pki.issue({"direct.example.test"}, TestKeyKind::Ec, TestKeyFormat::Sec1, false);
  EXPECT_EQ(direct.chain_pem, direct.cert_pem);
  EXPECT_TRUE(verifies(pki.root_pem(), direct.cert_pem, "direct.example.test"));

  EXPECT_THROW(pki.issue({"a"}, TestKeyKind::Ec, TestKeyFormat::Pkcs1), std::runtime_error);
  EXPECT_THROW(pki.issue({"a"}, TestKeyKind::Ed25519, TestKeyFormat::Sec1), std::runtime_error);
  EXPECT_THROW(pki.issue({}), std::runtime_error);
}

}  // namespace
}  // namespace testkit

// Test certificates made with OpenSSL: the throw-away CA and server certificate,
// and the PKI with every key kind and format.

#include "testkit/test_certs.hpp"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace testkit {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* cn, long serial) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return c;
}

std::string cert_pem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& extra_ip) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "quarlo test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  Key key = new_key();
  Cert srv = new_cert(key.get(), "localhost", 2);
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  add_ext(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  if (!extra_ip.empty() && extra_ip != "127.0.0.1") names += ",IP:" + extra_ip;
  add_ext(srv.get(), ca.get(), NID_subject_alt_name, names.c_str());
  add_ext(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(srv.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return {cert_pem(ca.get()), cert_pem(srv.get()), key_pem(key.get())};
}

namespace {

Key new_key_of(TestKeyKind kind) {
  Key k;
  switch (kind) {
    case TestKeyKind::Rsa:
      k.reset(EVP_RSA_gen(2048));
      break;
    case TestKeyKind::Ec:
      k.reset(EVP_EC_gen("P-256"));
      break;
    case TestKeyKind::Ed25519:
      k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
  }
  check(k != nullptr, "key generation");
  return k;
}

std::string key_pem_as(EVP_PKEY* k, TestKeyKind kind, TestKeyFormat format) {
  bool fits = format == TestKeyFormat::Pkcs8 ||
              (format == TestKeyFormat::Pkcs1 && kind == TestKeyKind::Rsa) ||
              (format == TestKeyFormat::Sec1 && kind == TestKeyKind::Ec);
  check(fits, "no such key format for this key kind");
  const char* structure = format == TestKeyFormat::Pkcs8 ? "PrivateKeyInfo" : "type-specific";
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(k, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  check(ctx != nullptr, "key encoder");
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  check(ok, "key encoding");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

Key read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  Key k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(k != nullptr, "key reading");
  return k;
}

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(c != nullptr, "certificate reading");
  return c;
}

// Ed25519 signs without a separate digest.
void sign(X509* c, EVP_PKEY* key, const char* what) {
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  check(X509_sign(c, key, md) > 0, what);
}

std::string alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!out.empty()) out += ",";
    out += (ec ? "DNS:" : "IP:") + n;
  }
  return out;
}

}  // namespace

TestPki::TestPki() {
  Key root_key = new_key();
  Cert root = new_cert(root_key.get(), "quarlo test root CA", 1);
  X509_set_issuer_name(root.get(), X509_get_subject_name(root.get()));
  add_ext(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(root.get(), root.get(), NID_subject_key_identifier, "hash");
  sign(root.get(), root_key.get(), "root signature");

  Key int_key = new_key();
  Cert inter = new_cert(int_key.get(), "quarlo test intermediate CA", 2);
  X509_set_issuer_name(inter.get(), X509_get_subject_name(root.get()));
  add_ext(inter.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_ext(inter.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(inter.get(), root.get(), NID_subject_key_identifier, "hash");
  add_ext(inter.get(), root.get(), NID_authority_key_identifier, "keyid:always");
  sign(inter.get(), root_key.get(), "intermediate signature");

  root_pem_ = cert_pem(root.get());
  root_key_pem_ = key_pem(root_key.get());
  intermediate_pem_ = cert_pem(inter.get());
  intermediate_key_pem_ = key_pem(int_key.get());
}

IssuedCertificate TestPki::issue(const std::vector<std::string>& names, TestKeyKind kind,
                                 TestKeyFormat format, bool via_intermediate) const {
  check(!names.empty(), "a certificate needs a name");
  Cert issuer = read_cert(via_intermediate ? intermediate_pem_ : root_pem_);
  Key issuer_key = read_key(via_intermediate ? intermediate_key_pem_ : root_key_pem_);
  static std::atomic<long> serial{100};

  Key key = new_key_of(kind);
  Cert leaf = new_cert(key.get(), names.front().c_str(), serial++);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(issuer.get()));
  add_ext(leaf.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), issuer.get(), NID_key_usage,
          kind == TestKeyKind::Rsa ? "critical,digitalSignature,keyEncipherment"
                                   : "critical,digitalSignature");
  add_ext(leaf.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), issuer.get(), NID_subject_alt_name, alt_names(names).c_str());
  add_ext(leaf.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  sign(leaf.get(), issuer_key.get(), "leaf signature");

  IssuedCertificate out;
  out.cert_pem = cert_pem(leaf.get());
  out.chain_pem = out.cert_pem + (via_intermediate ? intermediate_pem_ : std::string());
  out.key_pem = key_pem_as(key.get(), kind, format);
  return out;
}

}  // namespace testkit

/*
 * Makes fresh private keys as PEM text and signs certificates with them. A KeyForm goes to
 * make_key, which has generate create the key and then writes it in the encoding that the form
 * names. The resulting key can be passed to make_cert, which issues a certificate to itself. Both
 * writers collect their output in a memory BIO that bio_text turns into a string.
 */
#pragma once
// Keys and self-signed certificates made with OpenSSL for the certificate
// check's tests: every key form and any validity window.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace pem_test {

// Each value fixes both algorithm and encoding. A new one needs a case in generate, or that
// throws; make_key would write it as unencrypted PKCS#8 by default.
enum class KeyForm {
  Pkcs1Rsa,
  Pkcs8Rsa,
  Sec1P256,
  Pkcs8P384,
  Pkcs8Ed25519,
  Sec1K256,
  Pkcs8Ed448,
  EncryptedPkcs8
};

// Copies share one OpenSSL key, freed with the last of them.
struct Material {
  std::shared_ptr<EVP_PKEY> key;
  std::string key_pem;
};

// Takes ownership of the BIO. The text is copied first because data points into the BIO's own
// buffer.
inline std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::shared_ptr<EVP_PKEY> generate(KeyForm f) {
  EVP_PKEY* k = nullptr;
  switch (f) {
    case KeyForm::Pkcs1Rsa:
    case KeyForm::Pkcs8Rsa:
    case KeyForm::EncryptedPkcs8:
      // The function is variadic and reads the bit count as size_t, so a plain int would not do.
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyForm::Sec1P256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyForm::Pkcs8P384:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyForm::Sec1K256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
      break;
    case KeyForm::Pkcs8Ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyForm::Pkcs8Ed448:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
      break;
  }
  if (!k) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

inline Material make_key(KeyForm f) {
  Material m{generate(f), {}};
  BIO* b = BIO_new(BIO_s_mem());
  switch (f) {
    case KeyForm::Pkcs1Rsa:
    case KeyForm::Sec1P256:
    case KeyForm::Sec1K256:
      PEM_write_bio_PrivateKey_traditional(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::EncryptedPkcs8:
      // With no callback given, OpenSSL takes the last argument as the passphrase, a C string.
      PEM_write_bio_PKCS8PrivateKey(b, m.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                    const_cast<char*>("pw"));
      break;
    default:
      PEM_write_bio_PrivateKey(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
  }
  m.key_pem = bio_text(b);
  return m;
}

// A self-signed certificate for `key`, valid from `not_before` to `not_after`
// (seconds since 1970).
inline std::string make_cert(EVP_PKEY* key, int64_t not_before, int64_t not_after) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // X.509 versions count from zero: 2 means v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(not_after));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  int id = EVP_PKEY_get_base_id(key);
  // Ed25519 and Ed448 do their own hashing, and X509_sign fails if given a digest for them.
  bool no_digest = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
  if (X509_sign(x.get(), key, no_digest ? nullptr : EVP_sha256()) <= 0)
    throw std::runtime_error("signing failed");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x.get());
  return bio_text(b);
}

}  // namespace pem_test

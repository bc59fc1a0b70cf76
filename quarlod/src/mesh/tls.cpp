// The mesh's TLS set-up with OpenSSL: keys and certificate chains read from PEM,
// the listener's contexts with the choice by server name, the client context.

#include "quarlod/mesh/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>

#include "quarlod/mesh/state.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using vavizeduzi::Error;

namespace {

// The last error of OpenSSL's queue as text, the queue emptied.
std::string openssl_error_text() {
  unsigned long e = 0, last = 0;
  while ((e = ERR_get_error()) != 0) last = e;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr mem_bio(std::string_view text) {
  BioPtr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!b) throw Error("Could not allocate a memory buffer for PEM text");
  return b;
}

// An encrypted key must fail, not ask for a pass phrase on the terminal.
int no_passphrase(char*, int, int, void*) {
  return -1;
}

EVP_PKEY* read_private_key(std::string_view pem) {
  ERR_clear_error();
  auto bio = mem_bio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  if (key == nullptr)
    throw Error(fmt::format("Could not read private key: {}", openssl_error_text()));
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return key;
    default:
      EVP_PKEY_free(key);
      throw Error("Could not read private key: unsupported key type");
  }
}

// Every certificate of the text, in order; at least one.
std::vector<X509*> read_certificates(std::string_view pem) {
  ERR_clear_error();
  auto bio = mem_bio(pem);
  std::vector<X509*> out;
  for (;;) {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
    if (c == nullptr) break;
    out.push_back(c);
  }
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (out.empty() || !clean_end) {
    std::string why = out.empty() && clean_end ? "no certificate found" : openssl_error_text();
    for (X509* c : out) X509_free(c);
    throw Error(fmt::format("Could not read certificate: {}", why));
  }
  ERR_clear_error();
  return out;
}

// Calls `use(leaf, key, rest of the chain)`, which copies what it needs
// (references counted): the stack itself is ours to free.
template <class Use>
bool with_chain(const std::vector<X509*>& chain, Use use) {
  STACK_OF(X509)* rest = sk_X509_new_null();
  if (rest == nullptr) return false;
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i]);
  const bool ok = use(chain.front(), rest);
  sk_X509_free(rest);
  return ok;
}

// Whether the shared OpenSSL library context runs on the default provider
// alone, as a context of a loop's own does. Otherwise the configuration file
// set providers up, and every loop keeps to the shared context.
bool default_provider_only() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  bool only = true;
  auto check = [](OSSL_PROVIDER* p, void* only) {
    if (std::string_view(OSSL_PROVIDER_get0_name(p)) != "default")
      *static_cast<bool*>(only) = false;
    return 1;
  };
  OSSL_PROVIDER_do_all(nullptr, check, &only);
  return only;
}

}  // namespace

CertifiedKey::~CertifiedKey() {
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

CertifiedKeyRef CertifiedKey::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey);
  ck->key_ = read_private_key(key_pem);
  ck->chain_ = read_certificates(cert_pem);
  return ck;
}

bool CertifiedKey::use_on(SSL* ssl) const {
  return with_chain(chain_, [&](X509* leaf, STACK_OF(X509) * rest) {
    return SSL_use_cert_and_key(ssl, leaf, key_, rest, 1) == 1;
  });
}

bool CertifiedKey::use_on(SSL_CTX* ctx) const {
  return with_chain(chain_, [&](X509* leaf, STACK_OF(X509) * rest) {
    return SSL_CTX_use_cert_and_key(ctx, leaf, key_, rest, 1) == 1;
  });
}

CertifiedKeyRef CertifiedKey::in_context(OSSL_LIB_CTX* libctx) const {
  ERR_clear_error();
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey);
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key_, &der);
  if (len > 0) {
    const unsigned char* p = der;
    ck->key_ = d2i_AutoPrivateKey_ex(nullptr, &p, len, libctx, nullptr);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
  }
  if (ck->key_ == nullptr)
    throw Error(fmt::format("Could not copy private key: {}", openssl_error_text()));
  for (X509* c : chain_) {
    unsigned char* cder = nullptr;
    const int clen = i2d_X509(c, &cder);
    X509* x = clen > 0 ? X509_new_ex(libctx, nullptr) : nullptr;
    const unsigned char* p = cder;
    // A failed decode frees the certificate it was given.
    if (x != nullptr && d2i_X509(&x, &p, clen) == nullptr) x = nullptr;
    OPENSSL_free(cder);
    if (x == nullptr)
      throw Error(fmt::format("Could not copy certificate: {}", openssl_error_text()));
    ck->chain_.push_back(x);
  }
  return ck;
}

CertifiedKeyRef certified_key_of(const std::optional<std::string>& cert,
                                 const std::optional<std::string>& key) {
  if (cert && key) return CertifiedKey::from_pem(*cert, *key);
  if (key) EVP_PKEY_free(read_private_key(*key));
  if (cert) {
    for (X509* c : read_certificates(*cert)) X509_free(c);
  }
  return nullptr;
}

std::vector<OSSL_LIB_CTX*> loop_tls_libraries(size_t loops) {
  const bool own_libraries = default_provider_only();
  if (!own_libraries) {
    QLOG(
        "OpenSSL providers are set up by its configuration: mesh handshakes share one library "
        "context");
  }
  std::vector<OSSL_LIB_CTX*> out;
  for (size_t i = 0; i < loops; ++i) out.push_back(own_libraries ? OSSL_LIB_CTX_new() : nullptr);
  return out;
}

struct SyncResolverEntry {
  HostRegex host;
  HostRegex host_exclude;
  CertifiedKeyRef ssl;
};

struct SyncResolver {
  CertifiedKeyRef default_key;
  bool default_on_context = false;  // loaded on the TLS context, which every connection starts from
  std::vector<SyncResolverEntry> entries;

  CertifiedKeyRef resolve(const char* server_name) const {
    if (server_name == nullptr) return default_key;
    std::string_view name(server_name);
    for (const auto& e : entries) {
      if (!host_regex_matches(e.host, name)) continue;
      if (e.host_exclude && host_regex_matches(e.host_exclude, name)) continue;
      return e.ssl ? e.ssl : default_key;
    }
    return default_key;
  }
};

std::shared_ptr<const SyncResolver> build_sync_resolver_entries(const MeshRuntimeMap& map) {
  auto r = std::make_shared<SyncResolver>();
  r->default_key = map.ssl;
  for (const auto& e : map.entries) r->entries.push_back({e.host, e.host_exclude, e.ssl});
  return r;
}

namespace {

// The same choices, with every certificate and key copied into `library`.
SyncResolver resolver_in(const SyncResolver& r, OSSL_LIB_CTX* library) {
  SyncResolver out;
  if (r.default_key) out.default_key = r.default_key->in_context(library);
  for (const auto& e : r.entries) {
    out.entries.push_back({e.host, e.host_exclude, e.ssl ? e.ssl->in_context(library) : nullptr});
  }
  return out;
}

int resolve_certificate(SSL* ssl, void* arg) {
  const auto* resolver = static_cast<const SyncResolver*>(arg);
  CertifiedKeyRef key = resolver->resolve(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  // No certificate for the name: the handshake fails.
  if (!key) return 0;
  // Every connection starts with the default one, loaded on the context once.
  if (key == resolver->default_key && resolver->default_on_context) return 1;
  // Certificates sit in one slot per key type: the default one, left in its
  // slot, could still be chosen over this one.
  if (resolver->default_on_context) SSL_certs_clear(ssl);
  return key->use_on(ssl) ? 1 : 0;
}

std::shared_ptr<ssl::context> make_server_tls(std::shared_ptr<SyncResolver> resolver,
                                              OSSL_LIB_CTX* library) {
  SSL_CTX* made = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
  if (made == nullptr) {
    throw boost::system::system_error(static_cast<int>(ERR_get_error()),
                                      asio::error::get_ssl_category(), "context");
  }
  auto ctx = std::make_shared<ssl::context>(made);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  // Otherwise each handshake that chooses it loads it itself.
  resolver->default_on_context = resolver->default_key && resolver->default_key->use_on(native);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_cert_cb(native, resolve_certificate, const_cast<SyncResolver*>(resolver.get()));

  // The context keeps its resolver alive.
  auto* holder = new std::shared_ptr<const SyncResolver>(std::move(resolver));
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const SyncResolver>*>(ptr);
      });
  SSL_CTX_set_ex_data(native, index, holder);
  return ctx;
}

}  // namespace

std::vector<std::shared_ptr<ssl::context>> make_server_tls_per_loop(
    const SyncResolver& resolver, const std::vector<OSSL_LIB_CTX*>& libraries) {
  std::vector<std::shared_ptr<ssl::context>> out;
  std::array<unsigned char, 80> keys{};
  bool have_keys = false;
  for (size_t i = 0; i < libraries.size(); ++i) {
    OSSL_LIB_CTX* library = libraries[i];
    // Keys made in the shared context serve it as they are.
    auto own = std::make_shared<SyncResolver>(library ? resolver_in(resolver, library) : resolver);
    auto ctx = make_server_tls(std::move(own), library);
    SSL_CTX* native = ctx->native_handle();
    if (i == 0) {
      have_keys = SSL_CTX_get_tlsext_ticket_keys(native, keys.data(), keys.size()) == 1;
    } else if (have_keys) {
      SSL_CTX_set_tlsext_ticket_keys(native, keys.data(), keys.size());
    }
    out.push_back(std::move(ctx));
  }
  OPENSSL_cleanse(keys.data(), keys.size());
  return out;
}

ssl::context& target_tls_context() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    // Nodes present the units' certificates, chosen by host name and not made
    // for node addresses; the peers are checked by the cluster's own addresses.
    c->set_verify_mode(ssl::verify_none);
    SSL_CTX_set1_sigalgs_list(
        c->native_handle(),
        "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
        "rsa_pss_rsae_sha512:RSA+SHA512:RSA+SHA384:RSA+SHA256:ed25519:ed448");
    return c;
  }();
  return *ctx;
}

}  // namespace quarlod

#pragma once
// The mesh's TLS set-up: certificates with their keys, the server contexts
// of the HTTPS listener with the choice of certificate by server name, one
// OpenSSL library context per serving loop, and the client context towards
// HTTPS targets. Sessions themselves are in tls_session.hpp.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace boost::asio::ssl {
class context;
}

namespace quarlod {

struct MeshRuntimeMap;

// A certificate chain (leaf first, then every further certificate of the PEM
// text, so clients get the intermediates they need) and its private key.
// Immutable once built; shared between maps, copies and TLS listeners.
class CertifiedKey {
 public:
  // Throws vavizeduzi::Error when the key text holds no usable private key
  // (PKCS#1 RSA, SEC1 EC, PKCS#8 of RSA, EC or Ed25519) or the certificate
  // text holds no certificate.
  static std::shared_ptr<const CertifiedKey> from_pem(std::string_view cert_pem,
                                                      std::string_view key_pem);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  X509* leaf() const { return chain_.front(); }
  const std::vector<X509*>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }
  // Makes this certificate, its chain and key the ones `ssl` presents.
  bool use_on(SSL* ssl) const;
  // The same for every connection made from `ctx` that is not given another.
  bool use_on(SSL_CTX* ctx) const;
  // The same chain and key made again in `libctx`, for TLS contexts made in
  // it. Throws vavizeduzi::Error when they cannot be copied.
  std::shared_ptr<const CertifiedKey> in_context(OSSL_LIB_CTX* libctx) const;

 private:
  CertifiedKey() = default;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
};
using CertifiedKeyRef = std::shared_ptr<const CertifiedKey>;

// The certified key of an optional certificate and key text, null unless
// both are given. The key is read first, and a lone half is read too (so a
// bad one is still refused) and dropped. Throws as from_pem.
CertifiedKeyRef certified_key_of(const std::optional<std::string>& cert,
                                 const std::optional<std::string>& key);

// The OpenSSL library contexts of `loops` serving loops, one each. When the
// OpenSSL configuration sets providers up, every entry is null: all loops
// then keep to the shared context, which the configuration made.
std::vector<OSSL_LIB_CTX*> loop_tls_libraries(size_t loops);

// The certificate each handshake presents, chosen by the server name the
// client asks for, as the runtime map's entries and default name them.
struct SyncResolver;
std::shared_ptr<const SyncResolver> build_sync_resolver_entries(const MeshRuntimeMap& map);

// One server context per serving loop, each in the loop's library context
// (null: the shared one). All issue and take the same session tickets, so a
// client resumes its session on whichever loop serves it next.
std::vector<std::shared_ptr<boost::asio::ssl::context>> make_server_tls_per_loop(
    const SyncResolver& resolver, const std::vector<OSSL_LIB_CTX*>& libraries);

// The one client context for every TLS attempt towards a target: it is never
// changed after it is made.
boost::asio::ssl::context& target_tls_context();

}  // namespace quarlod

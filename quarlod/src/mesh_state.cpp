/*
 * Turns a configured mesh map into the form requests are routed by, and keeps the current one for
 * the process. MeshState::store takes a snapshot of the workloads, build_runtime_mesh_map compiles
 * the host patterns, reads the keys and lists the targets of each entry, and replace publishes the
 * result. Building comes before the swap, so a map that throws leaves the previous one in force.
 * The map is held twice: map_ under the mutex for snapshot, and current_ with a counter for
 * request threads, which read it without the mutex. install_mesh_state connects this to the map
 * slots and to a node API command.
 */
#include "quarlod/mesh_state.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "quarlod/node_api.hpp"
#include "quarlod/node_commands.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;
using quarloshared::MeshMap;
using tcp = asio::ip::tcp;
using vavizeduzi::Error;

namespace {

// The last error of OpenSSL's queue as text, the queue emptied.
std::string openssl_error_text() {
  // OpenSSL hands out its oldest error first, so the loop keeps the newest one while it empties
  // the queue.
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

// The BIO reads `text` in place and copies nothing, so the text must outlive it.
BioPtr mem_bio(std::string_view text) {
  BioPtr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!b) throw Error("Could not allocate a memory buffer for PEM text");
  return b;
}

// An encrypted key must fail, not ask for a pass phrase on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// The caller owns the returned key. The error queue is cleared first, so that an older failure on
// this thread cannot end up in the message.
EVP_PKEY* read_private_key(std::string_view pem) {
  ERR_clear_error();
  auto bio = mem_bio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  if (key == nullptr) throw Error(fmt::format("Could not read private key: {}", openssl_error_text()));
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return key;
    default:
      // The key is still a raw pointer here, so it has to be freed before the throw.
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
  // The loop always ends on an error, since PEM reading reports the end of the text as "no start
  // line". Any other error means a damaged block. Two good certificates followed by a broken one
  // therefore refuse the whole text, and both are freed before the throw.
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (out.empty() || !clean_end) {
    std::string why = out.empty() && clean_end ? "no certificate found" : openssl_error_text();
    for (X509* c : out) X509_free(c);
    throw Error(fmt::format("Could not read certificate: {}", why));
  }
  ERR_clear_error();
  return out;
}

// The certified key of an optional key and certificate text; the key is read
// first, and a lone half is read (so a bad one is still refused) and dropped.
CertifiedKeyRef certified_key_of(const std::optional<std::string>& cert, const std::optional<std::string>& key) {
  if (cert && key) return CertifiedKey::from_pem(*cert, *key);
  if (key) EVP_PKEY_free(read_private_key(*key));
  if (cert) {
    for (X509* c : read_certificates(*cert)) X509_free(c);
  }
  return nullptr;
}

// Returns null for a bad pattern and sets `error` only then. RE2's own logging is off because the
// caller logs the failure with the pattern.
HostRegex compile(const std::string& pattern, std::string* error) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

// Instances that have exited still count, as does the source of a migration; a status not listed
// here gives no target.
bool counts_as_local_target(UnitStatus s) {
  switch (s) {
    case UnitStatus::Scheduled:
    case UnitStatus::Installing:
    case UnitStatus::Running:
    case UnitStatus::ExitOk:
    case UnitStatus::ExitFailure:
    case UnitStatus::MigratingSrc:
      return true;
    default:
      return false;
  }
}

// "a.b.c.d:port" or "[v6]:port", as a socket address reads.
std::optional<tcp::endpoint> parse_socket_address(const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  // An IPv6 address is taken only in brackets: "[::1]" has 5 characters, and the 3 from index 1
  // give "::1". Without brackets the text must be IPv4. An address with a scope is refused.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    auto a = asio::ip::make_address_v6(ip.substr(1, ip.size() - 2), ec);
    if (ec || a.scope_id() != 0) return std::nullopt;
    return tcp::endpoint(a, port);
  }
  auto a = asio::ip::make_address_v4(ip, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, port);
}

json labels_json(const std::vector<MeshTarget>& t) { return mesh_target_labels(t); }

}  // namespace

CertifiedKey::~CertifiedKey() {
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

// The object owns the key before the certificates are read, so if they throw, its destructor frees
// the key. Key and certificate are not compared here; OpenSSL does that in use_on.
CertifiedKeyRef CertifiedKey::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey);
  ck->key_ = read_private_key(key_pem);
  ck->chain_ = read_certificates(cert_pem);
  return ck;
}

namespace {
// Calls `use(leaf, key, rest of the chain)`, which copies what it needs
// (references counted): the stack itself is ours to free.
template <class Use>
bool with_chain(const std::vector<X509*>& chain, Use use) {
  // The stack holds borrowed pointers: sk_X509_free releases the stack alone, and the certificates
  // stay with the chain. The chain must not be empty, which read_certificates ensures.
  STACK_OF(X509)* rest = sk_X509_new_null();
  if (rest == nullptr) return false;
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i]);
  const bool ok = use(chain.front(), rest);
  sk_X509_free(rest);
  return ok;
}
}  // namespace

// The final 1 lets the call replace a certificate and key already set. It fails if the key does
// not belong to the leaf.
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

// Makes a separate copy bound to `libctx` by writing the key and each certificate as DER and
// decoding them there. A throw part way frees what was copied, as `ck` already owns it.
CertifiedKeyRef CertifiedKey::in_context(OSSL_LIB_CTX* libctx) const {
  ERR_clear_error();
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey);
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key_, &der);
  if (len > 0) {
    // Decoding advances the pointer it is given, so a second one is used and `der` still marks the
    // start of the buffer to free. The key's buffer is wiped as it is freed.
    const unsigned char* p = der;
    ck->key_ = d2i_AutoPrivateKey_ex(nullptr, &p, len, libctx, nullptr);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
  }
  if (ck->key_ == nullptr) throw Error(fmt::format("Could not copy private key: {}", openssl_error_text()));
  for (X509* c : chain_) {
    unsigned char* cder = nullptr;
    const int clen = i2d_X509(c, &cder);
    X509* x = clen > 0 ? X509_new_ex(libctx, nullptr) : nullptr;
    const unsigned char* p = cder;
    // A failed decode frees the certificate it was given.
    if (x != nullptr && d2i_X509(&x, &p, clen) == nullptr) x = nullptr;
    OPENSSL_free(cder);
    if (x == nullptr) throw Error(fmt::format("Could not copy certificate: {}", openssl_error_text()));
    ck->chain_.push_back(x);
  }
  return ck;
}

// The match is unanchored and case-sensitive: the pattern "shop" also matches "myshop.example"
// unless it carries ^ and $. A null pattern matches nothing.
bool host_regex_matches(const HostRegex& re, std::string_view name) {
  return re && RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re);
}

// `re` must not be null. Entries without a compiled host never enter the map, and an exclusion is
// tested before it is passed here.
const std::string& host_regex_pattern(const HostRegex& re) { return re->pattern(); }

bool MeshRuntimeEntry::matches(std::string_view name) const {
  return host_regex_matches(host, name) && !(host_exclude && host_regex_matches(host_exclude, name));
}

// A bad host pattern drops just its own entry, whereas a bad key, certificate or default target
// throws and gives no map at all. Entries keep their order, which matters because a lookup takes
// the first match that has targets.
MeshRuntimeMap build_runtime_mesh_map(const quarloshared::ClusterCfg& cfg, MeshMap map,
                                      std::vector<WorkloadSnapshot> workloads) {
  MeshRuntimeMap out;
  for (auto& e : map.entries) {
    MeshRuntimeEntry r;
    std::string err;
    r.host = compile(e.hostname, &err);
    if (!r.host) {
      QLOG("Could not compile hostname regexp and therefore ignoring regexp '{}': {}", e.hostname, err);
      continue;
    }
    if (e.hostname_exclude && !e.hostname_exclude->empty()) {
      r.host_exclude = compile(*e.hostname_exclude, &err);
      if (!r.host_exclude) {
        QLOG("Could not compile hostname_exclude regexp and therefore ignoring regexp '{}': {}", *e.hostname_exclude,
             err);
        // The whole entry goes, not just its exclusion; otherwise it would match the very hosts it
        // was told to leave out.
        continue;
      }
    }
    r.ssl = certified_key_of(e.ssl_cert, e.ssl_key);
    for (const auto& node : cfg.nodes) {
      // A node beyond the end of the list counts as having no instances: with two counts, node
      // index 2 gives 0.
      const uint64_t count = node.index < e.instances_per_node.size() ? e.instances_per_node[node.index] : 0;
      if (count == 0) continue;
      if (node.index == cfg.local_node.index) {
        for (const auto& w : workloads) {
          // Local instances are reached over loopback, unencrypted, on the first port of each. One
          // without ports cannot be a target.
          if (quarloshared::join_with_slash(w.entry.unit) != e.id || !counts_as_local_target(w.entry.status)) continue;
          if (w.entry.ports.empty()) continue;
          r.local.push_back({tcp::endpoint(asio::ip::address_v4::loopback(), w.entry.ports.front()), false});
        }
      } else {
        // Other nodes are reached through TLS on port 443, one target per backend address.
        // node_balancing puts them in `pref` or `alt`, and a lookup tries `pref` first.
        for (const auto& a : node.backend_ips) {
          (e.node_balancing ? r.pref : r.alt).push_back({tcp::endpoint(a.address(), 443), true});
        }
      }
    }
    // Unlike the local targets, these are listed whatever their status or ports, so an entry can
    // name instances that receive no requests.
    for (const auto& w : workloads) {
      if (quarloshared::join_with_slash(w.entry.unit) != e.id) continue;
      r.instances.push_back(w.entry.unit.instance);
      r.unit_name = w.entry.unit.unit.unit_name;
    }
    // Plain HTTP needs the consent of both the entry and the whole map.
    r.allow_http = e.allow_http && map.allow_http;
    // The moves come last because e.id is compared with the workloads above.
    r.hostname = std::move(e.hostname);
    r.hostname_exclude = std::move(e.hostname_exclude);
    r.description = std::move(e.description);
    r.unit_id = std::move(e.id);
    out.entries.push_back(std::move(r));
  }
  // A default target needs both address and port; with one missing there is none, and no error.
  if (map.default_tgt_ip && map.default_tgt_port) {
    auto ep = parse_socket_address(*map.default_tgt_ip, *map.default_tgt_port);
    if (!ep) {
      throw Error(fmt::format("Could not read default target '{}:{}': invalid socket address syntax",
                              *map.default_tgt_ip, *map.default_tgt_port));
    }
    out.default_tgt = MeshTarget{*ep, map.default_tgt_is_ssl};
  }
  out.ssl = certified_key_of(map.ssl_cert, map.ssl_key);
  out.http_client_max = map.http_client_max;
  out.https_client_max = map.https_client_max;
  out.http_port = map.http_port;
  out.https_port = map.https_port;
  return out;
}

bool is_cluster_node_address(const std::vector<quarloshared::ClusterNodeAddrs>& nodes,
                             const asio::ip::address& ip) {
  for (const auto& n : nodes) {
    // Nodes in another state are passed over, so their addresses do not count as those of cluster
    // nodes.
    if (n.node_state != 1) continue;
    for (const auto& a : n.backend_ips) {
      if (a.address() == ip) return true;
    }
  }
  return false;
}

std::vector<std::string> mesh_target_labels(const std::vector<MeshTarget>& targets) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    out.push_back(fmt::format("{} ({})", quarloshared::sockaddr_text(t.addr), t.is_ssl ? "SSL" : "unencrypted"));
  }
  return out;
}

// The certified keys are left out of the answer. Without a map, the answer is an object with just
// "no_map".
json ctl_mesh_runtime_map_json(const std::optional<MeshRuntimeMap>& map) {
  if (!map) return json{{"no_map", true}};
  json entries = json::array();
  for (const auto& e : map->entries) {
    json o;
    o["host"] = host_regex_pattern(e.host);
    o["host_exclude"] = e.host_exclude ? json(host_regex_pattern(e.host_exclude)) : json(nullptr);
    o["hostname"] = e.hostname;
    o["hostname_exclude"] =
        e.hostname_exclude && !e.hostname_exclude->empty() ? json(*e.hostname_exclude) : json(nullptr);
    o["local"] = labels_json(e.local);
    o["pref"] = labels_json(e.pref);
    o["alt"] = labels_json(e.alt);
    o["allow_http"] = e.allow_http;
    o["description"] = e.description;
    o["unit_id"] = e.unit_id;
    o["unit_name"] = e.unit_name;
    o["instances"] = e.instances;
    entries.push_back(std::move(o));
  }
  json out;
  out["http_port"] = map->http_port ? json(*map->http_port) : json(nullptr);
  out["https_port"] = map->https_port;
  out["http_client_max"] = map->http_client_max;
  out["https_client_max"] = map->https_client_max;
  out["default_tgt"] =
      map->default_tgt ? json(mesh_target_labels({*map->default_tgt}).front()) : json(nullptr);
  out["map"] = std::move(entries);
  return out;
}

MeshState& MeshState::instance() {
  static auto* s = new MeshState;  // process-wide, never destroyed
  return *s;
}

asio::awaitable<void> MeshState::store(CfgRef cfg, MeshMap map) {
  std::vector<WorkloadSnapshot> workloads = co_await WorkloadTable::instance().snapshot();
  MeshRuntimeMap built = build_runtime_mesh_map(*cfg, std::move(map), std::move(workloads));
  co_await replace(std::move(built));
}

asio::awaitable<void> MeshState::replace(MeshRuntimeMap map) {
  // The lock is taken after the build and covers the swap alone. When two stores overlap, the one
  // that gets here last wins.
  auto g = co_await mu_.lock();
  if (map.http_port && *map.http_port == map.https_port) {
    QLOG("HTTP and HTTPS ports conflict (both {}), disabling HTTP listener", map.https_port);
  }
  std::optional<MeshRuntimeMap> old = std::exchange(map_, std::move(map));
  // The map is published before the counter rises. In the opposite order, a thread could note the
  // new count beside the old map and keep that map until the next store.
  current_.store(std::make_shared<const MeshRuntimeMap>(*map_), std::memory_order_release);
  stores_.fetch_add(1, std::memory_order_release);
  // The old map is destroyed at the end of the scope, after this unlock, so others do not wait for
  // its entries to be freed.
  g.unlock();
}

// Each thread keeps a reference to the map it last saw and reloads it when the counter has moved:
// a thread that noted 3 and now reads 4 fetches the map again. The pointer holds until this
// thread's next call, so do not keep it across a co_await. It is null before the first store.
const MeshRuntimeMap* MeshState::current_on_this_thread() const {
  struct Seen {
    const MeshState* of = nullptr;
    uint64_t stores = 0;
    std::shared_ptr<const MeshRuntimeMap> map;
  };
  thread_local Seen seen;
  // Read before the map: if a store slips in between, the newer map is noted under the older count
  // and merely loaded once more.
  const uint64_t stores = stores_.load(std::memory_order_acquire);
  if (stores != seen.stores || seen.of != this) {
    seen.map = current_.load(std::memory_order_acquire);
    seen.stores = stores;
    seen.of = this;
  }
  return seen.map.get();
}

// The caller gets its own copy, which later stores do not change and which may be kept across a
// co_await.
asio::awaitable<std::optional<MeshRuntimeMap>> MeshState::snapshot() {
  auto g = co_await mu_.lock();
  std::optional<MeshRuntimeMap> copy = map_;
  co_return copy;
}

asio::awaitable<std::optional<MeshRuntimeMap>> mesh_map_snapshot() { return MeshState::instance().snapshot(); }

void install_mesh_state() {
  MeshMapSlots slots;
  // The slot passes the map first and store takes the configuration first. These lambdas capture
  // nothing, so their coroutines do not depend on the lambda object after a suspension.
  slots.store = [](MeshMap map, CfgRef cfg) -> asio::awaitable<void> {
    co_await MeshState::instance().store(std::move(cfg), std::move(map));
  };
  slots.available = []() -> asio::awaitable<bool> {
    std::optional<MeshRuntimeMap> m = co_await mesh_map_snapshot();
    co_return m.has_value();
  };
  install_mesh_map_slots(std::move(slots));
  register_node_api_command("c_get_mesh_runtime_map", [](const json&, uint8_t, CfgRef) -> asio::awaitable<json> {
    std::optional<MeshRuntimeMap> m = co_await mesh_map_snapshot();
    co_return ctl_mesh_runtime_map_json(m);
  });
}

}  // namespace quarlod

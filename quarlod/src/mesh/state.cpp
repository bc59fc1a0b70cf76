// Builds the working form of an accepted mesh map (host patterns compiled,
// addresses and certificates read) and looks up a request's targets in it.

#include "quarlod/mesh/state.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "quarlod/guard/node_ports.hpp"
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

// Returns null and fills `error` if the pattern does not compile. RE2's own logging is off because
// the caller logs the failure with its context.
HostRegex compile(const std::string& pattern, std::string* error, bool any_case = false) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(!any_case);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

// A unit need not be Running to be listed as a target. The router tries targets in turn, so one
// that does not answer costs an attempt, not the request.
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
  // "[::1]" is read as "::1". A bare "::1" goes to the IPv4 parser below and is rejected, as is a
  // host name: nothing is resolved here.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    auto a = asio::ip::make_address_v6(ip.substr(1, ip.size() - 2), ec);
    // An address with a zone, such as "fe80::1%2", is refused.
    if (ec || a.scope_id() != 0) return std::nullopt;
    return tcp::endpoint(a, port);
  }
  auto a = asio::ip::make_address_v4(ip, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, port);
}

// Why the mesh must not forward to `t`, or empty: there any client of the
// mesh would reach this host's own services, or a node's API and block
// server, as this node (which is root). A unit's port is what it serves here.
std::string refusal(const quarloshared::ClusterCfg& cfg, const tcp::endpoint& t, bool unit_port) {
  // Units on this node are reached over loopback, so the own-address check would refuse them all;
  // the port check below applies to units and default target alike.
  if (!unit_port && is_this_host_only(t.address())) return "it is this host's own address";
  if (is_node_port(cfg, t.port())) return "it is a port of the nodes' own services";
  return {};
}

json labels_json(const std::vector<MeshTarget>& t) {
  return mesh_target_labels(t);
}

}  // namespace

bool host_regex_matches(const HostRegex& re, std::string_view name) {
  return re && RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re);
}

// `re` must not be null. Entries of a built map meet this for `host`, since those whose pattern
// failed to compile are left out.
const std::string& host_regex_pattern(const HostRegex& re) {
  return re->pattern();
}

bool MeshRuntimeEntry::matches(std::string_view name) const {
  return host_regex_matches(host, name) &&
         !(host_exclude && host_regex_matches(host_exclude, name));
}

// Entries keep the order of the map, which matters because the router takes the first matching
// entry that yields a target. Bad patterns and refused targets are logged and skipped; a default
// target that cannot be parsed throws, and no map results.
MeshRuntimeMap build_runtime_mesh_map(const quarloshared::ClusterCfg& cfg, MeshMap map,
                                      std::vector<WorkloadSnapshot> workloads) {
  MeshRuntimeMap out;
  for (auto& e : map.entries) {
    MeshRuntimeEntry r;
    std::string err;
    r.host = compile(e.hostname, &err);
    if (!r.host) {
      QLOG("Could not compile hostname regexp and therefore ignoring regexp '{}': {}", e.hostname,
           err);
      continue;
    }
    // An empty exclusion counts as none: compiled, it would match every name and shut out all
    // hosts.
    if (e.hostname_exclude && !e.hostname_exclude->empty()) {
      // Host names are written in any case: an exclusion that matched only
      // as written would let the same host in under another spelling.
      r.host_exclude = compile(*e.hostname_exclude, &err, true);
      if (!r.host_exclude) {
        QLOG("Could not compile hostname_exclude regexp and therefore ignoring regexp '{}': {}",
             *e.hostname_exclude, err);
        // The whole entry is dropped, not just its exclusion, since without it the entry would
        // serve hosts it was meant to keep out.
        continue;
      }
    }
    r.ssl = certified_key_of(e.ssl_cert, e.ssl_key);
    for (const auto& node : cfg.nodes) {
      // The list may be shorter than the node's index: index 2 with two counts gives 0. Beyond
      // zero or not, the count has no effect on the targets.
      const uint64_t count =
          node.index < e.instances_per_node.size() ? e.instances_per_node[node.index] : 0;
      if (count == 0) continue;
      if (node.index == cfg.local_node.index) {
        for (const auto& w : workloads) {
          if (quarloshared::join_with_slash(w.entry.unit) != e.id ||
              !counts_as_local_target(w.entry.status))
            continue;
          if (w.entry.ports.empty()) continue;
          // Only the unit's first port is a target, in plain HTTP.
          const tcp::endpoint local(asio::ip::address_v4::loopback(), w.entry.ports.front());
          if (std::string why = refusal(cfg, local, true); !why.empty()) {
            QLOG("Refusing target {} of unit {}: {}", quarloshared::sockaddr_text(local), e.id,
                 why);
            continue;
          }
          r.local.push_back({local, false});
        }
      } else {
        // Each back-end address of another node becomes a TLS target on port 443, whatever port
        // the address carries. The router tries `pref` before `alt`.
        for (const auto& a : node.backend_ips) {
          (e.node_balancing ? r.pref : r.alt).push_back({tcp::endpoint(a.address(), 443), true});
        }
      }
    }
    // Instances are listed whatever their status, so this may name units that gave no local
    // target.
    for (const auto& w : workloads) {
      if (quarloshared::join_with_slash(w.entry.unit) != e.id) continue;
      r.instances.push_back(w.entry.unit.instance);
      r.unit_name = w.entry.unit.unit.unit_name;
    }
    r.allow_http = e.allow_http && map.allow_http;
    // The moves come last because the loops above still compare and log e.id.
    r.hostname = std::move(e.hostname);
    r.hostname_exclude = std::move(e.hostname_exclude);
    r.description = std::move(e.description);
    r.unit_id = std::move(e.id);
    out.entries.push_back(std::move(r));
  }
  if (map.default_tgt_ip && map.default_tgt_port) {
    auto ep = parse_socket_address(*map.default_tgt_ip, *map.default_tgt_port);
    if (!ep) {
      throw Error(
          fmt::format("Could not read default target '{}:{}': invalid socket address syntax",
                      *map.default_tgt_ip, *map.default_tgt_port));
    }
    const std::string why = refusal(cfg, *ep, false);
    if (why.empty()) {
      out.default_tgt = MeshTarget{*ep, map.tgt_is_ssl()};
    } else {
      QLOG("Refusing default target {}: {}", quarloshared::sockaddr_text(*ep), why);
    }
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
    // The router believes the hop header only from an address found here, so nodes in another
    // state are treated as outside clients.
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
    out.push_back(fmt::format("{} ({})", quarloshared::sockaddr_text(t.addr),
                              t.is_ssl ? "SSL" : "unencrypted"));
  }
  return out;
}

json ctl_mesh_runtime_map_json(const std::optional<MeshRuntimeMap>& map) {
  // Tells "no map stored yet" apart from a stored map without entries.
  if (!map) return json{{"no_map", true}};
  json entries = json::array();
  for (const auto& e : map->entries) {
    json o;
    o["host"] = host_regex_pattern(e.host);
    o["host_exclude"] = e.host_exclude ? json(host_regex_pattern(e.host_exclude)) : json(nullptr);
    o["hostname"] = e.hostname;
    o["hostname_exclude"] = e.hostname_exclude && !e.hostname_exclude->empty()
                                ? json(*e.hostname_exclude)
                                : json(nullptr);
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

// If building throws, replace is not reached and the map in use stays.
asio::awaitable<void> MeshState::store(CfgRef cfg, MeshMap map) {
  std::vector<WorkloadSnapshot> workloads = co_await WorkloadTable::instance().snapshot();
  MeshRuntimeMap built = build_runtime_mesh_map(*cfg, std::move(map), std::move(workloads));
  co_await replace(std::move(built));
}

asio::awaitable<void> MeshState::replace(MeshRuntimeMap map) {
  auto g = co_await mu_.lock();
  if (map.http_port && *map.http_port == map.https_port) {
    QLOG("HTTP and HTTPS ports conflict (both {}), disabling HTTP listener", map.https_port);
  }
  // The old map is kept in a local so that it is released after the unlock, not while others wait
  // for the lock.
  std::optional<MeshRuntimeMap> old = std::exchange(map_, std::move(map));
  current_.store(std::make_shared<const MeshRuntimeMap>(*map_), std::memory_order_release);
  // Counted after the pointer is stored: a thread that sees the new count then also loads the new
  // map. The other way round, it could cache the old map under the new count and keep it until the
  // next store.
  stores_.fetch_add(1, std::memory_order_release);
  g.unlock();
}

// Takes no trip to the shared pointer while the count is unchanged. The result is null before the
// first store and is kept alive by this thread's cache only until its next call here, so a caller
// must copy what it needs before any co_await, as the router's lookup does.
const MeshRuntimeMap* MeshState::current_on_this_thread() const {
  struct Seen {
    const MeshState* of = nullptr;
    uint64_t stores = 0;
    std::shared_ptr<const MeshRuntimeMap> map;
  };
  thread_local Seen seen;
  const uint64_t stores = stores_.load(std::memory_order_acquire);
  if (stores != seen.stores || seen.of != this) {
    // A store landing between the two loads gives a newer map under the older count; the next call
    // merely loads again.
    seen.map = current_.load(std::memory_order_acquire);
    seen.stores = stores;
    seen.of = this;
  }
  return seen.map.get();
}

// The copy is the caller's own and may be kept across waits, unlike the pointer from
// current_on_this_thread.
asio::awaitable<std::optional<MeshRuntimeMap>> MeshState::snapshot() {
  auto g = co_await mu_.lock();
  std::optional<MeshRuntimeMap> copy = map_;
  co_return copy;
}

asio::awaitable<std::optional<MeshRuntimeMap>> mesh_map_snapshot() {
  return MeshState::instance().snapshot();
}

asio::awaitable<json> cmd_c_get_mesh_runtime_map(const json&, uint8_t, CfgRef) {
  std::optional<MeshRuntimeMap> m = co_await mesh_map_snapshot();
  co_return ctl_mesh_runtime_map_json(m);
}

}  // namespace quarlod

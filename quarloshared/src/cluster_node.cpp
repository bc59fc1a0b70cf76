// A node's socket addresses as text, the node's printed form, and the checks of
// the nodes' addresses.

#include "quarloshared/cluster_node.hpp"

#include <charconv>
#include <map>
#include <random>

#include <fmt/format.h>

#include "config_io.hpp"
#include "quarloshared/node_request.hpp"
#include "quarloshared/uuid.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

namespace {
// Turns the node sections read from the file into checked ClusterNodeAddrs records and renders
// addresses and nodes as text. parse_node_section handles one section at a time and appends to a
// list; check_node_addresses then compares the finished list across nodes, which a single section
// cannot do. Failures are thrown as vavizeduzi::Error naming the node's number. The digit buffer
// of this helper holds 10 characters, enough for the largest 32-bit value, 4294967295.
void append_decimal(std::string& out, unsigned v) {
  char digits[10];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}
}  // namespace

// IPv6 text contains colons itself, so brackets set the port apart: `[::1]:80`.
std::string sockaddr_text(const SockAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  // Written by hand: the mesh names every connection's scope with it, and
  // the library's text form goes through a formatted print.
  std::string out;
  out.reserve(21);
  const auto bytes = a.address().to_v4().to_bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back('.');
    append_decimal(out, bytes[i]);
  }
  out.push_back(':');
  append_decimal(out, a.port());
  return out;
}

std::string ClusterNodeAddrs::text() const {
  return fmt::format("{}/{} tags=0x{:x} {}", index, node_uuid, placement_tag_mask,
                     vavizeduzi::debug_str_list(placement_tag_names));
}

// Appends one record for a present section and nothing for a missing one, so a position in `nodes`
// is not a node number: with only node0 and node2 set, node2 sits at position 1. Use the record's
// index instead.
void parse_node_section(bool dev_mode, const std::optional<INodeFile>& table, uint8_t number,
                        std::vector<ClusterNodeAddrs>& nodes) {
  if (!table) return;
  const INodeFile& t = *table;
  // Besides reporting the mistake, this keeps the modulo by the number of backend addresses below
  // from dividing by zero.
  if (t.frontend_ips.empty() || t.backend_ips.empty()) {
    throw vavizeduzi::Error(fmt::format(
        "[node{}] must have at least node_uuid, one frontend and one backend address: {}", number,
        debug_text(t)));
  }
  if (!parse_uuid_v4(t.node_uuid)) {
    throw vavizeduzi::Error(
        fmt::format("[node{}] uuid must have a valid uuid v4: {}", number, t.node_uuid));
  }
  // In dev mode each node gets its own port, node 2 using kNodeApiPort + 2, so several nodes can
  // run on one address. Frontend and backend addresses get the same port.
  uint16_t port = static_cast<uint16_t>(kNodeApiPort + (dev_mode ? number : 0));
  auto addrs = [&](const std::vector<std::string>& texts) {
    std::vector<SockAddr> out;
    for (const auto& s : texts) {
      auto ip = config_io::parse_ip(s);
      if (!ip)
        throw vavizeduzi::Error(fmt::format("[node{}] can't parse ip address {}", number, s));
      out.emplace_back(*ip, port);
    }
    return out;
  };
  ClusterNodeAddrs rec;
  rec.frontend_ips = addrs(t.frontend_ips);
  rec.backend_ips = addrs(t.backend_ips);
  // backend_idx is 8 bits wide: more addresses could never all be tried.
  if (rec.backend_ips.size() > 255) {
    throw vavizeduzi::Error(
        fmt::format("[node{}] has {} backend addresses; at most 255 are supported", number,
                    rec.backend_ips.size()));
  }
  thread_local std::mt19937 rng{std::random_device{}()};
  // Picks a random backend address to start from: with 3 addresses the remainder is 0, 1 or 2. The
  // limit of 255 above keeps every index within 8 bits.
  rec.backend_idx = static_cast<uint8_t>((rng() & 0xff) % rec.backend_ips.size());
  rec.node_uuid = t.node_uuid;
  rec.placement_tag_names = t.placement_tag_names.value_or(std::vector<std::string>{});
  rec.placement_tag_mask = t.placement_tag_mask.value_or(0);
  rec.is_storage_server = t.is_storage_server;
  rec.index = number;
  rec.node_state = t.node_state;
  // Reached only after all checks have passed, so a section that throws leaves the list as it was.
  nodes.push_back(std::move(rec));
}

void check_node_addresses(const std::vector<ClusterNodeAddrs>& nodes, bool dev_mode) {
  std::map<boost::asio::ip::address, uint8_t> owner;
  for (const auto& n : nodes) {
    for (const auto* list : {&n.frontend_ips, &n.backend_ips}) {
      for (const auto& ep : *list) {
        const auto a = plain_address(ep.address());
        if (a.is_unspecified()) {
          throw vavizeduzi::Error(fmt::format(
              "[node{}] address {} is unspecified: each node needs addresses of its own", n.index,
              a.to_string()));
        }
        if (dev_mode) continue;
        // emplace keeps an existing entry, so `at` names the first node that listed the address.
        // One node may repeat an address, for example as both frontend and backend.
        auto [at, fresh] = owner.emplace(a, n.index);
        if (!fresh && at->second != n.index) {
          throw vavizeduzi::Error(fmt::format(
              "[node{}] and [node{}] share the address {}: each node needs addresses of its own",
              at->second, n.index, a.to_string()));
        }
      }
    }
  }
}

}  // namespace quarloshared

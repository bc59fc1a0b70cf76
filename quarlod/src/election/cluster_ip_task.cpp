// Keeps the cluster IP on the leader only: brought up when this node takes the
// lead (or again after a lease lapse), removed when it loses it or holds it
// without leading. Also drops an address left from an earlier start.

#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "quarlod/election/address_announce.hpp"
#include "quarlod/election/cluster_ip_task.hpp"
#include "quarlod/election/leadership.hpp"
#include "quarlod/election/lease_guard.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/task.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarloshared::InterfaceAddress;
using vavizeduzi::Error;

void log_cluster_ip_skipped() {
  QLOG("ClusterIPTask skipped: cluster_ip is not configured.");
}

std::string cluster_ip_interface_in(const std::vector<InterfaceAddress>& entries,
                                    const asio::ip::address& ip) {
  if (!ip.is_v4()) throw Error("Unsupported IP version for cluster IP: " + ip.to_string() + ".");
  const uint32_t target = ip.to_v4().to_uint();
  for (const auto& e : entries) {
    if ((e.flags & IFF_UP) == 0 || !e.ipv4 || !e.ipv4_netmask) continue;
    const uint32_t mask = ntohl(e.ipv4_netmask->s_addr);
    const uint32_t addr = ntohl(e.ipv4->s_addr);
    // A mask must be ones followed by zeros.
    if ((~mask & (~mask + 1)) != 0) throw Error("invalid netmask or subnet");
    const uint32_t network = addr & mask;
    const uint32_t broadcast = addr | ~mask;
    if (network <= target && target <= broadcast) return e.name;
  }
  throw Error("No suitable interface found for " + ip.to_string());
}

std::string cluster_ip_interface(const asio::ip::address& ip) {
  if (!ip.is_v4()) throw Error("Unsupported IP version for cluster IP: " + ip.to_string() + ".");
  return cluster_ip_interface_in(quarloshared::interface_addresses(), ip);
}

namespace {

// Runs ip with `args`; a failure to start it is `what` with the system error as cause.
asio::awaitable<quarloshared::Output> run_ip(std::vector<std::string> args, const char* what) {
  quarloshared::Command cmd("ip", std::move(args));
  quarloshared::Output out;
  try {
    out = co_await quarloshared::run_output(std::move(cmd));
  } catch (const Error& e) {
    throw e.context(what);
  }
  co_return out;
}

std::string lossy(const std::string& bytes) {
  // Invalid UTF-8 bytes become U+FFFD.
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    if (ok) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

asio::awaitable<void> bring_up(const asio::ip::address& ip) {
  const std::string dev = cluster_ip_interface(ip);
  QLOG("Bringing up cluster IP {} on {}", ip.to_string(), dev);
  // Through the lease's guard: added only while the lease holds, and removed
  // when it lapses whatever this task and the election loop are doing.
  const LeaseGuard::Address a{dev, in_addr{htonl(ip.to_v4().to_uint())}};
  if (auto err = cluster_ip_guard().add_if_held(a, vavizeduzi::clock().mono_now())) {
    QLOG("Failed to add cluster IP: {}", *err);
  }
  // Neighbours still map the address to the node that held it before: tell
  // them, in a task of its own so that the passes keep their pace. An address
  // left from an earlier leadership (the add then fails) is announced too.
  if (interface_holds(dev, ip.to_v4())) {
    auto announcing = quarloshared::spawn_scoped("cluster_ip", announce_address(dev, ip.to_v4()));
    (void)announcing;
  }
  co_return;
}

asio::awaitable<void> take_down(const asio::ip::address& ip) {
  const std::string dev = cluster_ip_interface(ip);
  std::vector<std::string> show{"-br", "addr", "show", "dev", dev};
  auto shown = co_await run_ip(std::move(show), "failed to run ip addr del");
  if (!shown.status.success())
    QLOG("Failed to check for cluster IP on device: {}", lossy(shown.err));
  if (lossy(shown.out).find(ip.to_string()) == std::string::npos) {
    QLOG("Cluster IP not currently configured...");
    co_return;
  }
  QLOG("Removing cluster IP {} from {}", ip.to_string(), dev);
  std::vector<std::string> del{"addr", "del", ip.to_string() + "/32", "dev", dev};
  auto out = co_await run_ip(std::move(del), "failed to run ip addr del");
  if (!out.status.success()) QLOG("Failed to remove cluster IP: {}", lossy(out.err));
}

std::string long_text_of(const std::exception& e) {
  if (auto* ve = dynamic_cast<const Error*>(&e)) return ve->long_text();
  return e.what();
}

// Whether this machine holds the address now; a failure to tell reads as no.
bool holds(const asio::ip::address& ip) {
  try {
    return interface_holds(cluster_ip_interface(ip), ip.to_v4());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

asio::awaitable<void> drop_left_over_cluster_ip(std::string instance,
                                                std::optional<uint8_t> node_index) {
  std::optional<asio::ip::address> ip;
  try {
    ip = quarloshared::read_cluster_config(instance, node_index).cluster_ip;
  } catch (const std::exception&) {
    // No usable configuration yet: the start reports it once it loads.
    co_return;
  }
  if (!ip || !holds(*ip)) co_return;
  QLOG("Dropping cluster IP {} left from an earlier start", ip->to_string());
  try {
    co_await take_down(*ip);
  } catch (const std::exception& e) {
    QLOG("Error removing cluster IP: {}", long_text_of(e));
  }
}

Task cluster_ip_task(CfgRef cfg, asio::ip::address cluster_ip) {
  const uint8_t own = cfg->local_node.index;
  co_await quarloshared::daemon_wait(1s);
  QLOG("ClusterIPTask started; managing IP {}", cluster_ip.to_string());
  std::optional<bool> previous;
  uint64_t drops = 0;
  for (;;) {
    auto st = co_await cluster_state_copy();
    const bool leader = records_self_as_leader(*st, own);
    if (leader && previous == leader && cluster_ip_guard().drops() != drops) {
      // The lease lapsed before this node's election loop had its turn, and
      // the guard took the address; the loop renewed the lease since.
      drops = cluster_ip_guard().drops();
      QLOG("Lease renewed after a lapse; bringing up cluster IP {} again", cluster_ip.to_string());
      try {
        co_await bring_up(cluster_ip);
      } catch (const std::exception& e) {
        QLOG("Error bringing up cluster IP: {}", long_text_of(e));
      }
    } else if (previous != leader) {
      if (leader) {
        drops = cluster_ip_guard().drops();
        QLOG("Node became leader; bringing up cluster IP {}", cluster_ip.to_string());
        try {
          co_await bring_up(cluster_ip);
        } catch (const std::exception& e) {
          QLOG("Error bringing up cluster IP: {}", long_text_of(e));
        }
      } else {
        QLOG("Node lost leadership; removing cluster IP {}", cluster_ip.to_string());
        try {
          co_await take_down(cluster_ip);
        } catch (const std::exception& e) {
          QLOG("Error removing cluster IP: {}", long_text_of(e));
        }
      }
      previous = leader;
    } else if (!leader && holds(cluster_ip)) {
      // Only the leader may hold it, whatever put it back or kept it.
      QLOG("Not leader but holding cluster IP {}; removing it", cluster_ip.to_string());
      try {
        co_await take_down(cluster_ip);
      } catch (const std::exception& e) {
        QLOG("Error removing cluster IP: {}", long_text_of(e));
      }
    }
    // A step down is followed at once: a new leader may be adding the address.
    co_await wait_while_leadership_is(own, leader, 2s);
  }
}

}  // namespace quarlod

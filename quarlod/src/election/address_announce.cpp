// Gratuitous ARP for an address that moved to this node, sent from a raw packet
// socket on the interface that holds it.

#include "quarlod/election/address_announce.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/network_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarlod {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vavizeduzi::Error;

namespace {

ifreq request_for(const std::string& dev) {
  if (dev.empty() || dev.size() >= IFNAMSIZ) throw Error("Invalid interface name " + dev);
  ifreq r{};
  std::memcpy(r.ifr_name, dev.data(), dev.size());
  return r;
}

}  // namespace

void send_gratuitous_arp(const std::string& dev, const asio::ip::address_v4& ip) {
  // Protocol 0: the socket only sends, it never queues the frames it sees.
  vavizeduzi::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw Error::os(errno, "Could not open a packet socket");
  ifreq r = request_for(dev);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &r) != 0)
    throw Error::os(errno, "Could not read the flags of " + dev);
  if ((r.ifr_flags & IFF_NOARP) != 0) throw Error(dev + " does not use ARP");
  r = request_for(dev);
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &r) != 0)
    throw Error::os(errno, "Could not read the hardware address of " + dev);
  if (r.ifr_hwaddr.sa_family != ARPHRD_ETHER) throw Error(dev + " is not an Ethernet interface");
  ether_arp arp{};
  arp.arp_hrd = htons(ARPHRD_ETHER);
  arp.arp_pro = htons(ETHERTYPE_IP);
  arp.arp_hln = ETH_ALEN;
  arp.arp_pln = 4;
  // A request whose sender and target are both the address: neighbours that
  // know the address take the new hardware address, and nobody answers it.
  arp.arp_op = htons(ARPOP_REQUEST);
  std::memcpy(arp.arp_sha, r.ifr_hwaddr.sa_data, ETH_ALEN);
  const auto bytes = ip.to_bytes();
  std::memcpy(arp.arp_spa, bytes.data(), 4);
  std::memcpy(arp.arp_tpa, bytes.data(), 4);
  const unsigned index = ::if_nametoindex(dev.c_str());
  if (index == 0) throw Error::os(errno, "Could not find the index of " + dev);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = static_cast<int>(index);
  to.sll_halen = ETH_ALEN;
  std::memset(to.sll_addr, 0xff, ETH_ALEN);
  if (::sendto(fd.get(), &arp, sizeof arp, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
      0) {
    throw Error::os(errno, "Could not send a gratuitous ARP on " + dev);
  }
}

bool interface_holds(const std::string& dev, const asio::ip::address_v4& ip) {
  const in_addr want{htonl(ip.to_uint())};
  for (const auto& e : quarloshared::interface_addresses()) {
    if (e.name == dev && e.ipv4 && e.ipv4->s_addr == want.s_addr) return true;
  }
  return false;
}

asio::awaitable<void> announce_address(std::string dev, asio::ip::address_v4 ip) {
  // One at once moves the traffic; the repeats cover a lost broadcast and a
  // link or switch port that is still coming up.
  constexpr int kCount = 5;
  QLOG("Announcing cluster IP {} on {} (gratuitous ARP)", ip.to_string(), dev);
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) co_await quarloshared::daemon_wait(1s);
    try {
      // Never for an address this node gave up meanwhile.
      if (!interface_holds(dev, ip)) co_return;
      send_gratuitous_arp(dev, ip);
    } catch (const Error& e) {
      QLOG("Failed to announce cluster IP {} on {}: {}", ip.to_string(), dev, e.chain_text());
      co_return;
    }
  }
}

}  // namespace quarlod

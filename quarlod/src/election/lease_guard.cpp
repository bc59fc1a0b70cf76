// The cluster IP guard: its own thread removes the address at the lease's lapse;
// and the netlink change that adds or removes an interface address.

#include "quarlod/election/lease_guard.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

// Ties an added interface address to a deadline: add_if_held records the address, hold_until moves
// the deadline, and once it passes the address is removed by the guard's thread or by a call to
// lapse_due. One mutex covers the deadline, the address and the change itself, so an add and a
// removal cannot interleave. Without its own thread the guard removes nothing until lapse or
// lapse_due is called. The change is passed in; cluster_ip_guard uses the netlink one below.
LeaseGuard::LeaseGuard(Change change, bool own_thread) : change_(std::move(change)) {
  if (own_thread) thread_ = std::thread([this] { run(); });
}

// Stops the thread without removing anything: an address still added stays on the interface.
LeaseGuard::~LeaseGuard() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LeaseGuard::hold_until(Time until) {
  {
    std::lock_guard lk(mu_);
    until_ = until;
  }
  // The thread may be asleep on the old deadline; waking it makes it take the new one, earlier or
  // later.
  cv_.notify_all();
}

void LeaseGuard::lapse() {
  std::lock_guard lk(mu_);
  // The earliest time makes later adds fail until hold_until is called again, and lets the next
  // line remove the address whatever the clock says.
  until_ = Time::min();
  lapse_due_locked(Time::min());
}

std::optional<std::string> LeaseGuard::add_if_held(const Address& a, Time now) {
  std::lock_guard lk(mu_);
  if (now >= until_) return std::string("the leader's lease does not hold");
  auto err = change_(true, a);
  // An address that was already there is taken on too, so the lapse removes it, though the caller
  // still gets the error text. The match is by text, so the change must report strerror's wording.
  if (!err || *err == std::strerror(EEXIST)) {
    added_ = a;
    cv_.notify_all();
  }
  return err;
}

void LeaseGuard::lapse_due(Time now) {
  std::lock_guard lk(mu_);
  lapse_due_locked(now);
}

uint64_t LeaseGuard::drops() const {
  std::lock_guard lk(mu_);
  return drops_;
}

void LeaseGuard::lapse_due_locked(Time now) {
  if (!added_ || now < until_) return;
  // Nothing allocated before the removal: the other threads may be stalled
  // holding the allocator's locks.
  const Address a = std::move(*added_);
  // Moving the value out leaves the optional engaged; without the reset a later pass would remove
  // the address again.
  added_.reset();
  ++drops_;
  auto err = change_(false, a);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.ip, text, sizeof text);
  if (err) {
    QLOG("Lease lapsed; failed to remove cluster IP {} from {}: {}", text, a.dev, *err);
  } else {
    QLOG("Lease lapsed; removed cluster IP {} from {}", text, a.dev);
  }
}

void LeaseGuard::run() {
  pthread_setname_np(pthread_self(), "lease_guard");
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (added_ && until_ != Time::max()) {
      cv_.wait_until(lk, until_);
    } else {
      cv_.wait(lk);
    }
    if (stop_) break;
    // Early or spurious wakes are harmless, as the deadline is compared again: woken at 12 with
    // the lease now held until 15, nothing is removed.
    lapse_due_locked(std::chrono::steady_clock::now());
  }
}

std::optional<std::string> change_interface_address(bool add, const LeaseGuard::Address& a) {
  const unsigned index = ::if_nametoindex(a.dev.c_str());
  if (index == 0) return vavizeduzi::os_error_text(errno);
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
    std::array<char, 64> attrs;
  } req{};
  req.nh.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  // NLM_F_ACK makes the kernel answer a success too, which the recv below waits for. NLM_F_EXCL
  // turns an existing address into EEXIST, which add_if_held looks for.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_INET;
  req.ifa.ifa_prefixlen = 32;
  req.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  req.ifa.ifa_index = index;
  // The length starts at 24 (16 of header, 8 of ifaddrmsg) and each attribute adds 8, so 40 bytes
  // are sent.
  size_t len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(sizeof(in_addr));
    std::memcpy(RTA_DATA(rta), &a.ip, sizeof(in_addr));
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  }
  req.nh.nlmsg_len = static_cast<uint32_t>(len);

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return vavizeduzi::os_error_text(errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::string> result;
  if (::sendto(fd, &req, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    result = vavizeduzi::os_error_text(errno);
  } else {
    alignas(nlmsghdr) std::array<char, 1024> buf{};
    ssize_t n;
    do {
      n = ::recv(fd, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      result = vavizeduzi::os_error_text(errno);
    } else {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
      if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != NLMSG_ERROR) {
        result = "unexpected answer from the kernel";
      } else {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An acknowledgement is also an NLMSG_ERROR message, with error 0; failures carry a
        // negative errno.
        if (e->error != 0) result = std::strerror(-e->error);
      }
    }
  }
  ::close(fd);
  return result;
}

LeaseGuard& cluster_ip_guard() {
  static auto* g = new LeaseGuard(change_interface_address);  // lives until the process ends
  return *g;
}

}  // namespace quarlod

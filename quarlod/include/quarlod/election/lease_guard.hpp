#pragma once
// The cluster IP on the leader's own lease clock. The election loop tells the
// guard until when its lease holds at every look; a thread of the guard's own,
// which takes no other work, removes the address the moment that time passes
// without a renewal. A leader whose loop is starved of processor time (or
// stuck behind other work on its executor) thus gives the address up on time:
// only the guard's one system call has to run within the two fifths of a
// follower's promise that the lease leaves over (leader_lease.hpp). The
// address is added only through the guard, under its lock and only while the
// lease holds, so an add can never land after the lapse.

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vavizeduzi/clock.hpp"

namespace quarlod {

class LeaseGuard {
 public:
  using Time = vavizeduzi::Clock::MonoTime;
  struct Address {
    std::string dev;
    in_addr ip{};
  };
  // Adds (true) or removes (false) the address; the error text on failure.
  // Runs under the guard's lock and must not throw.
  using Change = std::function<std::optional<std::string>(bool add, const Address&)>;

  // With `own_thread`, a thread removes the address at the lapse on the
  // steady clock; without, only lapse_due() does (tests with fake times).
  explicit LeaseGuard(Change change, bool own_thread = true);
  ~LeaseGuard();
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;

  // The lease holds until `until` (Time::max(): for good), replacing the
  // time given before.
  void hold_until(Time until);
  // The lease is gone: the address goes at once.
  void lapse();
  // Adds `a` when the lease holds at `now`; the error text otherwise. An
  // address already there counts as added, so the lapse removes it.
  std::optional<std::string> add_if_held(const Address& a, Time now);
  // Removes the added address when the lease has lapsed at `now`.
  void lapse_due(Time now);
  // How often a lapse removed the address.
  uint64_t drops() const;

 private:
  void lapse_due_locked(Time now);
  void run();

  Change change_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time until_ = Time::min();
  std::optional<Address> added_;
  uint64_t drops_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Adds or removes `a` as a /32 of its interface through the kernel's routing
// socket: no program to start, so it also runs on a starved machine.
std::optional<std::string> change_interface_address(bool add, const LeaseGuard::Address& a);

// The process-wide guard of the cluster IP, made on first use.
LeaseGuard& cluster_ip_guard();

}  // namespace quarlod

#pragma once
// Serving one accepted connection: on the HTTPS listener its TLS handshake,
// then its one request read and handed to the request path, the answer sent
// and the connection closed. Plain and TLS connections share one path; where
// they differ, an overload for each stream says how.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/async_sync.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quarlod {

// Counts a connection on its serving loop for as long as it is served.
class LoopShare {
 public:
  explicit LoopShare(std::atomic<size_t>& count) : count_(&count) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  LoopShare(LoopShare&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  LoopShare& operator=(LoopShare&&) = delete;
  ~LoopShare() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t>* count_;
};

// How many of one listener's places each client address holds. One address
// holds at most half of them (rounded up), so that it cannot take them all:
// slow clients from one address, each within the time limits, would
// otherwise keep every other client out for as long as the limits allow. A
// listener with a single place keeps it for whoever comes first.
class AddressShares : public std::enable_shared_from_this<AddressShares> {
 public:
  explicit AddressShares(uint64_t places) : share_(share_of(places)), places_(places) {}
  uint64_t share() const { return share_; }
  static uint64_t share_of(uint64_t places) { return places < 2 ? places : (places + 1) / 2; }

  // Counts a connection of one address for as long as it is served.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<AddressShares> owner, boost::asio::ip::address ip)
        : owner_(std::move(owner)), ip_(ip) {}
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_) owner_->give_back(ip_);
    }

   private:
    std::shared_ptr<AddressShares> owner_;
    boost::asio::ip::address ip_;
  };

  // A hold for one more connection from `ip`, or nothing when `ip` holds its share already.
  std::optional<Hold> take(const boost::asio::ip::address& ip) {
    if (share_ >= places_) return Hold();
    std::lock_guard<std::mutex> g(mu_);
    size_t& n = held_[ip];
    if (n >= share_) return std::nullopt;
    ++n;
    return Hold(shared_from_this(), ip);
  }

 private:
  void give_back(const boost::asio::ip::address& ip) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(ip);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

  const uint64_t share_;
  const uint64_t places_;
  std::mutex mu_;
  std::map<boost::asio::ip::address, size_t> held_;
};

// A connection's descriptor until its first wait joins it to its loop's
// reactor. Most plain connections are served by reads and writes that find
// the socket ready, and so cost neither the joining nor the leaving.
class Unjoined {
 public:
  explicit Unjoined(int fd) : fd_(fd) {}
  Unjoined(Unjoined&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Unjoined& operator=(Unjoined&&) = delete;
  ~Unjoined() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The stream, its socket given the descriptor if it has not got it yet.
  // Should the reactor refuse it, the stream stays closed and its operations fail.
  template <class Stream>
  Stream& join(Stream& s) {
    if (fd_ >= 0) {
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(s).socket().assign(boost::asio::ip::tcp::v4(), fd_, ec);
      if (!ec) fd_ = -1;
    }
    return s;
  }
  template <class Stream>
  int native(Stream& s) const {
    return fd_ >= 0 ? fd_ : boost::beast::get_lowest_layer(s).socket().native_handle();
  }
  template <class Stream>
  void close(Stream& s) {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
      return;
    }
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(s).socket().close(ec);
  }

 private:
  int fd_;
};

// Serves the connection on `fd` from `peer` on the loop of `io`: over TLS
// when `tls` is given. The permit of its listener's client limit, its
// address's hold and its count on the loop are held until it ends.
boost::asio::awaitable<void> mesh_serve_connection(Unjoined fd, boost::asio::any_io_executor io,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                                   CfgRef cfg,
                                                   quarloshared::AsyncSemaphore::Permit permit,
                                                   AddressShares::Hold hold, LoopShare share);

}  // namespace quarlod

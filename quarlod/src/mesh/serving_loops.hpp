#pragma once
// The mesh's own event loops, and which of them serves each accepted
// connection. They are the one place where the daemon is not one
// io_context: the mesh serves many short connections a second, each a chain
// of short waits (accept, request, back-end connect, answer, close), and on
// the daemon's shared runtime each wait would resume on whichever of its
// threads came next, handed between threads through one shared queue. Here
// each connection is served on one loop, one thread each, and stays on the
// loop that took it, so its waits resume on the thread they left.
//
// Each accepted connection is offered to the loop serving the fewest and, if
// that one is busy, to the next as well: the first of the two to come to it
// serves it, so a connection does not wait for a loop held up by a long
// handshake or taken off its processor while another is free. There is one
// serving loop for each processor but one, so that under full load the
// serving loops seldom wait for each other's turns on the processors; the
// listeners accept on loops of their own, two on four processors or more. A
// plain connection that comes while an accepting loop serves none, with no
// other waiting behind it, is served there, without waking another thread.
// Each loop makes its TLS handshakes in an OpenSSL library context of its
// own: in the shared one every algorithm a handshake looks up takes one lock
// and counts references on shared objects, which all loops would contend for.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/async_sync.hpp"

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace boost::asio::ssl {
class context;
}

namespace quarlod {

// What the connections of one listener share.
struct Entrance {
  std::vector<std::shared_ptr<boost::asio::ssl::context>>
      tls;  // one per serving loop; none for plain HTTP
  CfgRef cfg;
  // The listener's places held by each client address.
  std::shared_ptr<AddressShares> shares;
  // Each connection's logging scope is this and its peer's address, nested
  // under the listener's scope: the loops start them outside it.
  std::string scope_prefix;
};

// An accepted connection on its way to the loop that serves it.
struct Incoming {
  Unjoined fd;
  boost::asio::ip::tcp::endpoint peer;
  quarloshared::AsyncSemaphore::Permit permit;
  AddressShares::Hold hold;
  std::shared_ptr<const Entrance> entrance;
};

// An accepted connection offered to one or two loops: the first to come to it serves it.
struct Offer {
  explicit Offer(Incoming&& i) : in(std::move(i)) {}
  std::atomic<bool> taken{false};
  Incoming in;
};

// One single-threaded event loop.
class EventLoop {
 public:
  explicit EventLoop(size_t index = 0)
      : index_(index), io_(1), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Its place among the serving loops.
  size_t index() const { return index_; }
  std::atomic<size_t>& connections() { return connections_; }

  // Called on the acceptors' loop. Offers wait in the inbox, whose storage
  // is kept, and one posted call takes all that came meanwhile. An offer
  // counts among the loop's connections until the loop comes to it. The
  // offer, made on the acceptors' thread, is the one small block per
  // connection that a serving thread frees.
  void hand_over(std::shared_ptr<Offer> offer);

 private:
  void drain();

  size_t index_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<size_t> connections_{0};
  struct Pending {
    std::shared_ptr<Offer> offer;
    LoopShare share;
  };
  std::mutex inbox_mu_;
  std::vector<Pending> inbox_;
  bool drain_posted_ = false;
  std::vector<Pending> taken_;  // only on this loop's thread
  std::thread thread_;
};

// The loops serving the mesh's connections and the ones its listeners accept
// on. Made once, with the first listener, and kept for the process's life.
class MeshLoops {
 public:
  static MeshLoops& instance();

  // The loops that accept; the first also runs the listeners' own tasks.
  EventLoop& acceptor(size_t i = 0) { return *acceptors_[i]; }
  size_t acceptors() const { return acceptors_.size(); }
  size_t size() const { return loops_.size(); }
  // The OpenSSL library context of each serving loop; null (the shared one)
  // where it could not be made or the configuration sets providers up.
  const std::vector<OSSL_LIB_CTX*>& tls_libraries() const { return libraries_; }

  // The two loops with the fewest connections, the first of them on a tie;
  // the second is null when there is one loop. Under light load the
  // connections then go to the loop that served the last ones, likely still
  // awake and its processor not yet idle, rather than each to another loop
  // that must be woken.
  std::pair<EventLoop*, EventLoop*> least_loaded();

 private:
  MeshLoops(size_t n, size_t accepting);

  std::vector<std::unique_ptr<EventLoop>> acceptors_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<OSSL_LIB_CTX*> libraries_;
};

// Hands a connection accepted on `home` to the loop that will serve it. A
// plain connection that no other followed in the listener's queue (`alone`)
// is served on `home` itself if it serves none: under light load this wakes
// no other thread, and under load the accepting loop keeps to accepting.
// Handshakes with clients would hold up the accepts, so TLS goes elsewhere.
void place(EventLoop& home, const Entrance& entrance, std::shared_ptr<Offer> offer, bool alone);

}  // namespace quarlod

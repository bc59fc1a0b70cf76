// The mesh's own event loops and the hand-over of each accepted connection to
// one of them.

#include "serving_loops.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>

#include "quarlod/mesh/tls.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// Called from drain, so it runs on the loop's own thread. The descriptor, permit, hold and share
// all move into the connection's coroutine; the entrance stays in the offer, so `e` remains valid
// throughout the call.
void serve_incoming(EventLoop& loop, Incoming&& in, LoopShare share) {
  const Entrance& e = *in.entrance;
  std::shared_ptr<ssl::context> tls = e.tls.empty() ? nullptr : e.tls[loop.index()];
  quarloshared::spawn_borrowed(
      loop.executor(), e.scope_prefix + quarloshared::sockaddr_text(in.peer),
      mesh_serve_connection(std::move(in.fd), loop.executor(), in.peer, tls, e.cfg,
                            std::move(in.permit), std::move(in.hold), std::move(share)));
}

}  // namespace

void EventLoop::hand_over(std::shared_ptr<Offer> offer) {
  bool post = false;
  LoopShare share(connections_);
  {
    std::lock_guard<std::mutex> g(inbox_mu_);
    inbox_.push_back(Pending{std::move(offer), std::move(share)});
    // The flag and the inbox change under one lock: an offer either joins a drain that has yet to
    // swap the inbox or posts a new one, so none is left waiting.
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) asio::post(io_, [this] { drain(); });
}

void EventLoop::drain() {
  {
    std::lock_guard<std::mutex> g(inbox_mu_);
    // taken_ is empty here, so the swap empties the inbox and gives it back the storage of the
    // round before.
    taken_.swap(inbox_);
    drain_posted_ = false;
  }
  for (auto& p : taken_) {
    // An offer may sit in two loops' inboxes. The exchange returns false to just one of them,
    // which moves the connection out; the other must not touch `in`.
    if (!p.offer->taken.exchange(true, std::memory_order_acq_rel)) {
      serve_incoming(*this, std::move(p.offer->in), std::move(p.share));
    }
  }
  taken_.clear();
}

MeshLoops& MeshLoops::instance() {
  // With 8 processors this makes 7 serving and 2 accepting loops; with 1, or an unknown number,
  // one of each.
  static MeshLoops* loops = [] {
    const size_t processors = quarloshared::available_parallelism().value_or(1);
    return new MeshLoops(processors > 1 ? processors - 1 : 1, processors >= 4 ? 2 : 1);
  }();
  return *loops;
}

MeshLoops::MeshLoops(size_t n, size_t accepting) {
  // Before the first connection: every accept and back-end connect opens a descriptor.
  quarloshared::presize_descriptor_table();
  const size_t serving = std::max<size_t>(n, 1);
  loops_.reserve(serving);
  libraries_ = loop_tls_libraries(serving);
  for (size_t i = 0; i < serving; ++i) loops_.push_back(std::make_unique<EventLoop>(i));
  for (size_t i = 0; i < std::max<size_t>(accepting, 1); ++i)
    acceptors_.push_back(std::make_unique<EventLoop>());
}

std::pair<EventLoop*, EventLoop*> MeshLoops::least_loaded() {
  EventLoop* first = nullptr;
  EventLoop* second = nullptr;
  size_t first_count = std::numeric_limits<size_t>::max();
  size_t second_count = first_count;
  // Counts of 3, 1, 2 give the second loop first and the third loop second. The strict comparisons
  // keep the earlier loop on a tie.
  for (const auto& l : loops_) {
    const size_t c = l->connections().load(std::memory_order_relaxed);
    if (c < first_count) {
      second = std::exchange(first, l.get());
      second_count = std::exchange(first_count, c);
    } else if (c < second_count) {
      second = l.get();
      second_count = c;
    }
  }
  return {first, second};
}

void place(EventLoop& home, const Entrance& entrance, std::shared_ptr<Offer> offer, bool alone) {
  if (alone && entrance.tls.empty() && home.connections().load(std::memory_order_relaxed) == 0) {
    home.hand_over(std::move(offer));
    return;
  }
  // An idle loop takes the connection at once; a busy one may be held up,
  // so the next least loaded is offered it too.
  auto [first, second] = MeshLoops::instance().least_loaded();
  // The second loop gets a copy of the pointer before the first takes the original by move.
  if (second != nullptr && first->connections().load(std::memory_order_relaxed) > 0)
    second->hand_over(offer);
  first->hand_over(std::move(offer));
}

}  // namespace quarlod

// The mesh's two entrances: an HTTP and an HTTPS listener on all IPv4
// interfaces, opened once the node has its first mesh map, each serving at
// most its client limit of connections at once, one request per connection.
//
// Connections are served on event loops of their own, one thread each, beside
// the daemon's shared runtime: each connection stays on the loop that took
// it, so its many short waits (accept, request, back-end connect, answer,
// close) resume on the thread they left instead of being handed between
// threads through one shared queue. The listeners accept on loops of their
// own and offer each connection to the loop serving the fewest and, if that
// one is busy, to the next as well: the first of the two to come to it
// serves it, so a connection does not wait for a loop held up by a long
// handshake or taken off its processor while another is free. There is
// one serving loop for each processor but one, so that under full load the
// serving loops seldom wait for each other's turns on the processors. On
// four processors or more, two loops accept from the HTTP listener: one
// accepting thread, taking its turns among all the others, falls behind at
// tens of thousands of connections a second, and connections then wait in
// the listener's queue. TLS handshakes keep the HTTPS listener's rate far
// below that, and a second loop would only be woken for nothing there. A
// plain connection that comes while an accepting loop serves none, with no
// other waiting behind it, is served there, without waking another thread.
// Each loop makes its TLS handshakes in an OpenSSL library context of its
// own: in the shared one every algorithm a handshake looks up takes one lock
// and counts references on shared objects, which all loops would contend for.

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "quarlod/mesh/limits.hpp"
#include "quarlod/mesh/state.hpp"
#include "quarlod/mesh/tls.hpp"
#include "quarlod/mesh/tls_session.hpp"
#include "quarlod/mesh/wire_io.hpp"
#include "quarlod/mesh_json_log.hpp"
#include "quarlod/mesh/router.hpp"
#include "quarlod/task_set.hpp"
#include "quarloshared/async_sync.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Permit = quarloshared::AsyncSemaphore::Permit;
using Limiter = std::shared_ptr<quarloshared::AsyncSemaphore>;

namespace {

// The largest client limit a listener takes; a limit of 0 would serve nobody.
constexpr uint64_t kMaxClientLimit = (uint64_t{1} << 61) - 1;
// Pause after a failed accept (out of descriptors), so the loop neither spins
// nor floods the access log.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a closing connection waits for the client to stop sending.
constexpr std::chrono::seconds kLingerLimit{1};

// "Mon, 14 Dec 2026 04:30:00 GMT", made once a second on each thread:
// gmtime_r takes the process's one time zone lock.
const std::string& http_date_now() {
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != made_for) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    made_for = t;
  }
  return text;
}

// Counts a connection on its loop for as long as it is served.
class LoopShare {
 public:
  explicit LoopShare(std::atomic<size_t>& count) : count_(&count) { count_->fetch_add(1, std::memory_order_relaxed); }
  LoopShare(LoopShare&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  LoopShare& operator=(LoopShare&&) = delete;
  ~LoopShare() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t>* count_;
};

// What the connections of one listener share.
struct Entrance {
  std::vector<std::shared_ptr<ssl::context>> tls;  // one per serving loop; none for plain HTTP
  CfgRef cfg;
  // Each connection's logging scope is this and its peer's address, nested
  // under the listener's scope: the loops start them outside it.
  std::string scope_prefix;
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
      beast::error_code ec;
      beast::get_lowest_layer(s).socket().assign(tcp::v4(), fd_, ec);
      if (!ec) fd_ = -1;
    }
    return s;
  }
  template <class Stream>
  int native(Stream& s) const {
    return fd_ >= 0 ? fd_ : beast::get_lowest_layer(s).socket().native_handle();
  }
  template <class Stream>
  void close(Stream& s) {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
      return;
    }
    beast::error_code ec;
    beast::get_lowest_layer(s).socket().close(ec);
  }

 private:
  int fd_;
};

// An accepted connection on its way to the loop that serves it.
struct Incoming {
  Unjoined fd;
  tcp::endpoint peer;
  Permit permit;
  std::shared_ptr<const Entrance> entrance;
};

// An accepted connection offered to one or two loops: the first to come to it serves it.
struct Offer {
  explicit Offer(Incoming&& i) : in(std::move(i)) {}
  std::atomic<bool> taken{false};
  Incoming in;
};

class EventLoop;
void serve_incoming(EventLoop& loop, Incoming&& in, LoopShare share);

// One single-threaded event loop.
class EventLoop {
 public:
  explicit EventLoop(size_t index = 0)
      : index_(index), io_(1), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Its place among the serving loops.
  size_t index() const { return index_; }
  std::atomic<size_t>& connections() { return connections_; }

  // Called on the acceptors' loop. Offers wait in the inbox, whose storage
  // is kept, and one posted call takes all that came meanwhile. An offer
  // counts among the loop's connections until the loop comes to it. The
  // offer, made on the acceptors' thread, is the one small block per
  // connection that a serving thread frees.
  void hand_over(std::shared_ptr<Offer> offer) {
    bool post = false;
    LoopShare share(connections_);
    {
      std::lock_guard<std::mutex> g(inbox_mu_);
      inbox_.push_back(Pending{std::move(offer), std::move(share)});
      post = !drain_posted_;
      drain_posted_ = true;
    }
    if (post) asio::post(io_, [this] { drain(); });
  }

 private:
  void drain() {
    {
      std::lock_guard<std::mutex> g(inbox_mu_);
      taken_.swap(inbox_);
      drain_posted_ = false;
    }
    for (auto& p : taken_) {
      if (!p.offer->taken.exchange(true, std::memory_order_acq_rel)) {
        serve_incoming(*this, std::move(p.offer->in), std::move(p.share));
      }
    }
    taken_.clear();
  }

  size_t index_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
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

// The loops serving the mesh's connections and the one its listeners accept
// on. Made once, with the first listener, and kept for the process's life.
class MeshLoops {
 public:
  static MeshLoops& instance() {
    static MeshLoops* loops = [] {
      const size_t processors = quarloshared::available_parallelism().value_or(1);
      return new MeshLoops(processors > 1 ? processors - 1 : 1, processors >= 4 ? 2 : 1);
    }();
    return *loops;
  }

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
  std::pair<EventLoop*, EventLoop*> least_loaded() {
    EventLoop* first = nullptr;
    EventLoop* second = nullptr;
    size_t first_count = std::numeric_limits<size_t>::max();
    size_t second_count = first_count;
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

 private:
  MeshLoops(size_t n, size_t accepting) {
    // Before the first connection: every accept and back-end connect opens a descriptor.
    quarloshared::presize_descriptor_table();
    const size_t serving = std::max<size_t>(n, 1);
    loops_.reserve(serving);
    libraries_ = loop_tls_libraries(serving);
    for (size_t i = 0; i < serving; ++i) loops_.push_back(std::make_unique<EventLoop>(i));
    for (size_t i = 0; i < std::max<size_t>(accepting, 1); ++i) acceptors_.push_back(std::make_unique<EventLoop>());
  }

  std::vector<std::unique_ptr<EventLoop>> acceptors_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<OSSL_LIB_CTX*> libraries_;
};

Limiter make_limiter(uint64_t limit) {
  return std::make_shared<quarloshared::AsyncSemaphore>(std::clamp<uint64_t>(limit, 1, kMaxClientLimit));
}

asio::awaitable<void> record(std::string error, std::optional<std::string> source_ip) {
  const std::optional<std::string> none;
  co_await log_mesh_json(std::move(error), std::move(source_ip), none, none);
}

bool is_expect_continue(const MeshRequestHead& head) {
  auto it = head.find(http::field::expect);
  if (it == head.end()) return false;
  std::string v(it->value());
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "100-continue";
}

// Closes the connection after its one response, letting what the client
// still sends drain first so the response is not lost to a reset.
template <class Stream>
asio::awaitable<void> close_gently(Stream& s, Unjoined& fd) {
  auto& tcp_layer = beast::get_lowest_layer(fd.join(s));
  beast::error_code ec;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
  tcp_layer.expires_after(kLingerLimit);
  std::array<char, 4096> sink;
  size_t drained = 0;
  while (!ec && drained < (64u << 10)) {
    drained += co_await tcp_layer.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  tcp_layer.socket().close(ec);
}

using tcp_cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

// Bytes the TLS layer has already taken from the socket but not handed on.
size_t tls_pending(beast::tcp_stream&) { return 0; }
size_t tls_pending(TlsSession& s) { return s.pending(); }

// Serves the connection's one request. Returns whether the connection may be
// closed at once: the client announced it sends nothing more and nothing of
// it is left unread, so there is nothing to drain.
template <class Stream>
asio::awaitable<bool> serve_one_request(Stream& s, Unjoined& fd, tcp::endpoint peer, const CfgRef& cfg,
                                        bool is_https, Clock::time_point header_deadline) {
  // The client's address as records write it, made only for a record.
  auto src = [&peer]() -> std::optional<std::string> { return mesh_ip_text(peer.address()); };
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  // The body's own limit is checked when it is read, after the routing.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(64 << 10);
  beast::error_code ec;
  // Whether the socket held nothing more after the request's last read.
  bool drained = false;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) ec = read_ready_header(fd.native(s), buf, parser, drained);
  if (!ec && !parser.is_header_done()) {
    drained = false;
    beast::get_lowest_layer(s).expires_at(header_deadline);
    co_await http::async_read_header(fd.join(s), buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    // A client that goes away before sending anything is no failure.
    if (!(ec == http::error::end_of_stream && buf.size() == 0)) {
      std::string what = fmt::format("Failed to serve connection: {}", ec.message());
      std::optional<std::string> from = src();
      co_await record(std::move(what), std::move(from));
    }
    co_return false;
  }
  beast::get_lowest_layer(s).expires_never();
  const bool client_closes = !parser.get().keep_alive();

  MeshRequestContext ctx;
  // The body is read into the parser's message; its head is not read again.
  const bool expects_continue = is_expect_continue(parser.get().base());
  ctx.head = std::move(parser.get().base());
  ctx.client = peer;
  ctx.cfg = cfg;
  ctx.is_https = is_https;
  ctx.limit = scaled_limit(kMeshRequestLimit);
  // A request whose head says it has no body is complete. Otherwise its
  // body is read once, when the routing asks for it.
  if (!parser.is_done()) {
    ctx.read_body = [&](Clock::time_point deadline) -> asio::awaitable<MeshBody> {
      MeshBody out;
      if (parser.content_length() && *parser.content_length() > kMeshMaxRequestBody) {
        out.too_large = true;
        co_return out;
      }
      if (expects_continue) {
        http::response<http::empty_body> interim{http::status::continue_, 11};
        beast::error_code wec;
        beast::get_lowest_layer(s).expires_at(deadline);
        co_await http::async_write(fd.join(s), interim, asio::redirect_error(asio::use_awaitable, wec));
      }
      parser.body_limit(kMeshMaxRequestBody);
      drained = false;
      const auto idle = scaled_limit(kMeshBodyIdleLimit);
      while (!parser.is_done()) {
        beast::error_code rec;
        beast::get_lowest_layer(s).expires_at(std::min(Clock::now() + idle, deadline));
        co_await http::async_read_some(fd.join(s), buf, parser, asio::redirect_error(asio::use_awaitable, rec));
        if (rec == http::error::body_limit) {
          out.too_large = true;
          co_return out;
        }
        if (rec) {
          out.error = rec.message();
          co_return out;
        }
      }
      beast::get_lowest_layer(s).expires_never();
      out.data = std::move(parser.get().body());
      co_return out;
    };
  }
  MeshResponse res = co_await mesh_request_with_timeout(std::move(ctx));
  // One request per connection.
  res.keep_alive(false);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, http_date_now());
  // The connection ends after this response. Held back until the close, its
  // last segment leaves with the FIN: a client that reads the response before
  // the FIN arrives closes first and keeps the connection's TIME-WAIT state,
  // one of its local ports, for a minute.
  WireMessage wire(res);
  bool sent = false;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) sent = wire.send_ready(fd.native(s), ec, true);
  if (!sent && !ec) {
    beast::error_code cec;
    beast::get_lowest_layer(fd.join(s)).socket().set_option(tcp_cork(true), cec);
    beast::get_lowest_layer(s).expires_after(scaled_limit(kMeshRequestLimit));
    co_await asio::async_write(s, wire.rest(), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    std::string what = fmt::format("Failed to serve connection: {}", ec.message());
    std::optional<std::string> from = src();
    co_await record(std::move(what), std::move(from));
    co_return false;
  }
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) co_await send_close_notify(s);
  if (!client_closes || !parser.is_done() || buf.size() != 0 || tls_pending(s) != 0) co_return false;
  // A client that announced the close and whose request ended a read that
  // emptied the socket has nothing more on its way.
  if (drained) co_return true;
  int unread = 0;
  co_return ::ioctl(fd.native(s), FIONREAD, &unread) == 0 && unread == 0;
}

asio::awaitable<void> mesh_serve_connection(Unjoined fd, asio::any_io_executor io, tcp::endpoint peer,
                                            std::shared_ptr<ssl::context> tls, CfgRef cfg, Permit permit,
                                            LoopShare share) {
  Permit held = std::move(permit);
  LoopShare counted = std::move(share);
  const auto header_deadline = Clock::now() + scaled_limit(kMeshHeaderLimit);
  if (!tls) {
    // No delay is needed here: the response is held back and leaves whole with the close.
    beast::tcp_stream s(io);
    if (co_await serve_one_request(s, fd, peer, cfg, false, header_deadline)) {
      fd.close(s);
    } else {
      co_await close_gently(s, fd);
    }
    co_return;
  }
  // The TLS handshake's last flight and the response go out as separate
  // small writes: held back until the client acknowledges the first, the
  // response would wait for the client's delayed acknowledgement.
  beast::error_code ec;
  TlsSession s(io, tls->native_handle());
  beast::get_lowest_layer(fd.join(s)).socket().set_option(tcp::no_delay(true), ec);
  beast::get_lowest_layer(s).expires_at(header_deadline);
  co_await s.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The TLS layer may report the expiry under another error: the clock decides.
    const bool late = ec == beast::error::timeout || Clock::now() >= header_deadline;
    std::string what = late ? std::string("Timeout on accepting connection")
                                                   : fmt::format("Unable to accept a connection: {}", ec.message());
    std::optional<std::string> from = mesh_ip_text(peer.address());
    co_await record(std::move(what), std::move(from));
    fd.close(s);
    co_return;
  }
  if (co_await serve_one_request(s, fd, peer, cfg, true, header_deadline)) {
    fd.close(s);
  } else {
    co_await close_gently(s, fd);
  }
}

void serve_incoming(EventLoop& loop, Incoming&& in, LoopShare share) {
  const Entrance& e = *in.entrance;
  std::shared_ptr<ssl::context> tls = e.tls.empty() ? nullptr : e.tls[loop.index()];
  quarloshared::spawn_borrowed(loop.executor(), e.scope_prefix + quarloshared::sockaddr_text(in.peer),
                               mesh_serve_connection(std::move(in.fd), loop.executor(), in.peer, tls, e.cfg,
                                                     std::move(in.permit), std::move(share)));
}

// Hands a connection accepted on `home` to the loop that will serve it. A
// plain connection that no other followed in the listener's queue (`alone`)
// is served on `home` itself if it serves none: under light load this wakes
// no other thread, and under load the accepting loop keeps to accepting.
// Handshakes with clients would hold up the accepts, so TLS goes elsewhere.
void place(EventLoop& home, const Entrance& entrance, std::shared_ptr<Offer> offer, bool alone) {
  if (alone && entrance.tls.empty() && home.connections().load(std::memory_order_relaxed) == 0) {
    home.hand_over(std::move(offer));
    return;
  }
  // An idle loop takes the connection at once; a busy one may be held up,
  // so the next least loaded is offered it too.
  auto [first, second] = MeshLoops::instance().least_loaded();
  if (second != nullptr && first->connections().load(std::memory_order_relaxed) > 0) second->hand_over(offer);
  first->hand_over(std::move(offer));
}

// Takes the connections waiting on the listener one after the other, and
// waits for more only once none is left. `home` is the accepting loop this
// runs on. Each connection is placed once the next accept shows whether
// another was waiting behind it.
asio::awaitable<void> mesh_accept_loop(tcp::acceptor& acceptor, EventLoop& home, Limiter limiter,
                                       std::shared_ptr<const Entrance> entrance) {
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  std::shared_ptr<Offer> last;  // accepted, not yet placed
  size_t in_a_row = 0;
  for (;;) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (last) place(home, *entrance, std::move(last), true);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        in_a_row = 0;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      if (!acceptor.is_open()) co_return;
      std::string what = fmt::format("Unable to accept a connection: {}", std::system_category().message(err));
      co_await record(std::move(what), std::nullopt);
      co_await quarloshared::sleep_for(kAcceptPause);
      continue;
    }
    Unjoined conn(fd);
    peer.resize(len);
    // Placed before the wait for a permit, which only a served connection can return.
    if (last) place(home, *entrance, std::move(last), false);
    Permit permit = co_await limiter->acquire();
    last = std::make_shared<Offer>(Incoming{std::move(conn), peer, std::move(permit), entrance});
    // The other listener on this loop gets its turn now and then.
    if (++in_a_row == 64) {
      in_a_row = 0;
      place(home, *entrance, std::move(last), false);
      auto ex = acceptor.get_executor();
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

// Accepts from a duplicate of a listener's descriptor on another accepting loop.
asio::awaitable<void> accept_from_duplicate(int fd, EventLoop& home, Limiter limiter,
                                            std::shared_ptr<const Entrance> entrance) {
  tcp::acceptor acceptor(home.executor());
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  co_await mesh_accept_loop(acceptor, home, std::move(limiter), std::move(entrance));
}

// Accepts from the listener on this loop and, for plain HTTP, on each other
// accepting loop through a duplicate of its descriptor: the kernel gives each
// waiting connection to one of them, and wakes each that sleeps.
asio::awaitable<void> accept_from_listener(tcp::acceptor& acceptor, Limiter limiter,
                                          std::vector<std::shared_ptr<ssl::context>> tls, CfgRef cfg) {
  auto& loops = MeshLoops::instance();
  std::string scope_prefix = quarloshared::scoped_name(tls.empty() ? "http-" : "https-");
  const auto entrance =
      std::make_shared<const Entrance>(Entrance{std::move(tls), std::move(cfg), std::move(scope_prefix)});
  const size_t accepting = entrance->tls.empty() ? loops.acceptors() : 1;
  for (size_t i = 1; i < accepting; ++i) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // the first loop accepts alone
    quarloshared::spawn_borrowed(loops.acceptor(i).executor(), quarloshared::scoped_name("accept"),
                                 accept_from_duplicate(fd, loops.acceptor(i), limiter, entrance));
  }
  co_await mesh_accept_loop(acceptor, loops.acceptor(), std::move(limiter), entrance);
}

bool open_listener(tcp::acceptor& acceptor, uint16_t port) {
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::any(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

Task mesh_http_listener(CfgRef cfg) {
  auto& state = MeshState::instance();
  std::optional<uint16_t> port;
  uint16_t https_port = 0;
  {
    auto g = co_await state.lock();
    port = state.map()->http_port;
    https_port = state.map()->https_port;
  }
  if (!port || *port == https_port) co_return;
  if (co_await quarloshared::port_in_use(*port)) {
    QLOG("HTTP Mesh not starting due to http port taken: {}", *port);
    co_return;
  }
  Limiter limiter;
  {
    auto g = co_await state.lock();
    limiter = make_limiter(state.map()->http_client_max);
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (!open_listener(acceptor, *port)) co_return;
  QLOG("HTTP Mesh listening on http://{}/", fmt::format("0.0.0.0:{}", *port));
  co_await accept_from_listener(acceptor, limiter, {}, cfg);
}

Task mesh_https_listener(CfgRef cfg) {
  auto& state = MeshState::instance();
  uint16_t port = 0;
  Limiter limiter;
  std::shared_ptr<const SyncResolver> resolver;
  {
    auto g = co_await state.lock();
    port = state.map()->https_port;
    if (quarloshared::port_in_use_now(port)) {
      QLOG("SSL Mesh not starting due to https port taken: {}", port);
      co_return;
    }
    limiter = make_limiter(state.map()->https_client_max);
    resolver = build_sync_resolver_entries(*state.map());
  }
  auto tls = make_server_tls_per_loop(*resolver, MeshLoops::instance().tls_libraries());
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (!open_listener(acceptor, port)) co_return;
  QLOG("SSL Mesh listening on https://{}/", fmt::format("0.0.0.0:{}", port));
  co_await accept_from_listener(acceptor, limiter, tls, cfg);
}

// Runs a listener. One that fails (its TLS set-up, say) ends alone and says why.
Task run_listener(Task listener, std::string_view name) {
  std::optional<std::string> failure;
  try {
    co_await std::move(listener);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) QLOG("{} Mesh listener failed: {}", name, *failure);
}

}  // namespace

Task mesh_task(CfgRef cfg) {
  auto& state = MeshState::instance();
  for (;;) {
    {
      auto g = co_await state.lock();
      if (state.map()) break;
    }
    co_await quarloshared::sleep_for(std::chrono::milliseconds(100));
  }
  QLOG("Received initial mesh map, stating http & https mesh");
  auto accept_on = MeshLoops::instance().acceptor().executor();
  auto http_listener = quarloshared::spawn_scoped(accept_on, "http", run_listener(mesh_http_listener(cfg), "HTTP"));
  auto https_listener =
      quarloshared::spawn_scoped(accept_on, "https", run_listener(mesh_https_listener(cfg), "SSL"));
  co_await http_listener.join();
  co_await https_listener.join();
}

}  // namespace quarlod

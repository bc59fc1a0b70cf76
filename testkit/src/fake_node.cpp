// The fake node API server: scripted replies per command, the last one repeating,
// and the requests it got.

#include "testkit/fake_node.hpp"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

namespace {

// Takes the next scripted entry; the last one stays.
template <typename T>
T next_of(std::deque<T>& q) {
  T v = q.front();
  // Callers check that the queue is not empty first. With A and B scripted, successive calls yield
  // A, B, B, B.
  if (q.size() > 1) q.pop_front();
  return v;
}

// Handles one request per connection. The socket and the callback are taken by value, so the
// coroutine frame owns them across every suspension.
asio::awaitable<void> serve(asio::ip::tcp::socket sock,
                            std::function<FakeNode::Reply(const FakeNode::Request&)> answer) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(sock, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  FakeNode::Request r;
  std::string target(req.target());
  // Drops the leading slash, so "/get_node_stats" is looked up as "get_node_stats"; a query string
  // would stay part of the command.
  r.command = target.empty() ? target : target.substr(1);
  // With exceptions off, a malformed or empty body parses to a discarded value, which is recorded
  // as null and still gets a reply.
  r.body = json::parse(req.body(), nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  r.peer = sock.remote_endpoint(ec).address().to_string();
  FakeNode::Reply reply = answer(r);
  // The wait comes after answer(), so the request is already recorded and the script advanced
  // while the client is waiting. Only this coroutine suspends; other connections go on being
  // served.
  if (reply.delay.count() > 0) {
    asio::steady_timer t(sock.get_executor(), reply.delay);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = reply.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace

FakeNode::FakeNode(const std::string& ip) : acceptor_(io_) {
  // Port 0 lets the system pick a free port; the real one is known only after bind and is read
  // back through local_endpoint().
  asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  endpoint_ = acceptor_.local_endpoint();
  // Queued before the thread starts, so that run() finds work and does not return at once.
  accept_loop_start();
  thread_ = std::thread([this] { io_.run(); });
}

FakeNode::~FakeNode() {
  stop();
}

void FakeNode::accept_loop_start() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          beast::error_code ec;
          auto sock =
              co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          // Each connection gets its own coroutine, so a delayed reply does not hold up the next
          // accept.
          asio::co_spawn(io_,
                         serve(std::move(sock), [this](const Request& r) { return answer(r); }),
                         asio::detached);
        }
      },
      asio::detached);
}

void FakeNode::stop() {
  {
    std::lock_guard lk(mu_);
    // Makes a repeated call harmless, such as an explicit stop() followed by the destructor.
    if (stopped_) return;
    stopped_ = true;
  }
  io_.stop();
  // Joining first means the io thread no longer uses the acceptor when it is closed below.
  if (thread_.joinable()) thread_.join();
  beast::error_code ec;
  acceptor_.close(ec);
}

FakeNode::Reply FakeNode::answer(const Request& r) {
  std::lock_guard lk(mu_);
  requests_.push_back(r);
  // A script overrides the built-in replies, even for get_node_stats; an empty one falls through
  // to them.
  if (auto it = scripted_.find(r.command); it != scripted_.end() && !it->second.empty()) {
    return next_of(it->second);
  }
  if (r.command == "get_node_stats") {
    if (stats_.empty()) return refuse("No statistics scripted");
    return ok({{"stats", next_of(stats_)}});
  }
  if (r.command == "request_free_migration_port") return ok({{"port", 12010}});
  return ok();
}

void FakeNode::script_stats(std::vector<json> stats) {
  std::lock_guard lk(mu_);
  stats_.assign(stats.begin(), stats.end());
}

void FakeNode::script(const std::string& command, std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  // Replaces what was left of an earlier script instead of appending to it.
  scripted_[command].assign(replies.begin(), replies.end());
}

FakeNode::Reply FakeNode::ok(json members, std::chrono::milliseconds delay) {
  members["_status"] = "OK";
  return Reply{200, members.dump(), delay};
}

FakeNode::Reply FakeNode::refuse(const std::string& error) {
  // A refusal still travels as HTTP 200; the error member, without "_status", marks it.
  return Reply{200, json{{"error", error}}.dump(), {}};
}

FakeNode::Reply FakeNode::status(unsigned code, std::string body) {
  return Reply{code, std::move(body), {}};
}

std::vector<FakeNode::Request> FakeNode::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<FakeNode::Request> FakeNode::requests(const std::string& command) const {
  std::vector<Request> out;
  // Filters a snapshot, since requests() locks and copies.
  for (auto& r : requests())
    if (r.command == command) out.push_back(r);
  return out;
}

std::vector<std::string> FakeNode::commands() const {
  std::vector<std::string> out;
  for (auto& r : requests()) out.push_back(r.command);
  return out;
}

void FakeNode::clear_requests() {
  std::lock_guard lk(mu_);
  // Scripts keep their current position; only the record is emptied.
  requests_.clear();
}

}  // namespace testkit

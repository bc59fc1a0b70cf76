// The sample hub program: serves the hub API over HTTPS from the in-memory
// state of testkit::SampleHub (one project, one cluster).
//
//   quarlo-sample-hub --setup FILE --dir DIR [--listen IP] [--port N]
//
// FILE holds SampleHubSetup's JSON form. The certificate is signed by a test
// CA made at start, written to DIR/ca.pem; every call is logged as one line
// (time, method, outcome) in DIR/calls.log. Once it serves it prints one JSON
// line on standard output: {"ca_file":..., "https_port":N}.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testkit/hub_program.hpp"
#include "testkit/sample_hub.hpp"
#include "testkit/test_certs.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Serves JSON calls over TLS from one io_context that only main's thread runs, so handling a call
// and logging it never overlap with another and neither global needs a lock. For each request a
// session parses the body, hands it to the hub, logs the outcome and writes the reply, until the
// client is done or an error ends the connection. main must fill both globals before io.run, since
// sessions use them unchecked.
std::unique_ptr<testkit::SampleHub> g_hub;
std::ofstream g_calls;

// The reply must be an object, as json::value throws on other types. The body may be anything: one
// that did not parse is no object, so its line just lacks the node part. Times are UTC.
void log_call(const std::string& method, const json& body, const json& reply) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&now));
  g_calls << stamp << " " << method;
  if (body.is_object() && body.contains("_node") && body["_node"].is_string()) {
    g_calls << " node " << body["_node"].get<std::string>();
  }
  if (reply.value("_status", "") == "OK") {
    g_calls << " OK\n";
  } else {
    g_calls << " ERR " << reply.value("error", "") << "\n";
  }
  // Flushed per call, so that someone following the log sees the line at once.
  g_calls.flush();
}

asio::awaitable<void> session(tcp::socket sock, asio::ssl::context& ctx) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), ctx);
  // The limit covers the handshake, so a client that connects and says nothing is dropped after 30
  // s.
  stream.next_layer().expires_after(std::chrono::seconds(30));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next round then finds here.
  beast::flat_buffer buf;
  for (;;) {
    // One limit for the whole round: waiting for the request, reading it and writing the reply.
    stream.next_layer().expires_after(std::chrono::seconds(120));
    // A parser takes a single message, hence a new one each round.
    http::request_parser<http::string_body> parser;
    // 64 MiB in place of Beast's 1 MiB default for requests; a larger body makes the read fail and
    // ends the session.
    parser.body_limit(64u << 20);
    auto [ec, n] =
        co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto req = parser.release();
    const std::string method = testkit::hub_method_of(req.target());
    // With exceptions off, bad or empty input gives a discarded value, which is answered below
    // without reaching the hub.
    json body = json::parse(req.body(), nullptr, false);
    json reply = body.is_discarded()
                     ? json{{"_status", "ERR"}, {"error", "the request body is not JSON"}}
                     : g_hub->handle(method, body);
    log_call(method, body, reply);
    // The HTTP status is 200 for failed calls too; the outcome is in the reply's _status.
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    res.body() = reply.dump();
    // Sets Content-Length from the body, so it has to follow the assignment above.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  // Bounds the wait for the peer's half of the TLS shutdown.
  stream.next_layer().expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

int main(int argc, char** argv) {
  std::string setup_file, dir, listen = "127.0.0.1";
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--setup")
      setup_file = argv[i + 1];
    else if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--listen")
      listen = argv[i + 1];
    else if (a == "--port")
      port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
  }
  if (setup_file.empty() || dir.empty()) {
    std::cerr << "usage: quarlo-sample-hub --setup FILE --dir DIR [--listen IP] [--port N]\n";
    return 2;
  }
  try {
    std::ifstream in(setup_file);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that cannot be read leaves the text empty; parse then throws and the program exits
    // with 1.
    g_hub = std::make_unique<testkit::SampleHub>(
        testkit::SampleHubSetup::from_json(json::parse(ss.str())));
    g_calls.open(dir + "/calls.log", std::ios::app);

    auto certs = testkit::make_test_certificates(listen);
    const std::string ca_file = dir + "/ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is printed below.
    std::ofstream(ca_file) << certs.ca_cert_pem;
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(certs.server_cert_pem));
    tls.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    // Binds and listens at once; clients that connect before io.run wait in the backlog. Port 0
    // lets the system choose, which is why the printed port comes from local_endpoint.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(listen), port));
    asio::co_spawn(io,
                   testkit::accept_each(
                       acc, [&tls](tcp::socket s) { return session(std::move(s), tls); },
                       std::chrono::milliseconds(100)),
                   asio::detached);
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // Stopping makes io.run return without waiting for open sessions, and the exit status is 0.
    signals.async_wait([&](auto, int) { io.stop(); });
    std::cout << json{{"ca_file", ca_file}, {"https_port", acc.local_endpoint().port()}}.dump()
              << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "quarlo-sample-hub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// A scripted stand-in for the hub, for tests only. Serves the hub API on
// 127.0.0.1 over plain HTTP and over HTTPS with a certificate of a test CA it
// makes itself. Every request is answered from the script file and recorded,
// in arrival order, as one JSON line in the record file.
//
//   quarlo-test-hub --dir DIR [--listen IP]
//
// --listen: the IPv4 address to serve on (default 127.0.0.1); the
// certificate is valid for it too.
//
// On start it writes DIR/ca.pem and prints one JSON line on standard output:
//   {"ca_file":..., "http_port":N, "https_port":M, "record_file":..., "script_file":...}
//
// Script (DIR/script.json, re-read on every request): an object mapping a method
// name (the last path segment of the request URL) to a reply or to an array of
// replies (the n-th call gets the n-th reply, later calls the last one). A reply:
//   {"json": VALUE}            status 200 (or "status") with VALUE as the body
//   {"status": 502}            that status, empty body
//   {"body": "text"}           the raw text as the body (status 200 or "status")
//   {"hang": true}             never answers
//   {"by": "MEMBER", "cases": {VALUE: reply, ...}, "default": reply}
//                              the reply chosen by the request body's MEMBER (a
//                              text as it is, any other value as compact JSON)
//   {"store_chunk": true}      a log chunk upload: decodes "data" (Base64) and
//                              writes it at "offset" of DIR/uploads/{"filename"},
//                              then answers {"_status": "OK", "new_known_length":
//                              offset plus the chunk's length}
//   {"by_filename": {NAME: reply or [replies], ...}, "default": reply}
//                              chosen by the request body's "filename" (the
//                              n-th call for that name gets the n-th reply),
//                              "default" for other names
// A method without a script entry gets {"_status": "ERR", "error": "..."}.
// An entry named "METHOD@NODE" answers only requests whose body has that
// "_node", ahead of the entry for METHOD: one hub serves several nodes.
//
// Record (DIR/requests.jsonl), one object per request: "method", "target",
// "scheme", "content_type", and "body" (the parsed JSON, or null with the raw
// text in "raw" when it is not JSON); "raw_body" always holds the body's bytes as
// received (when they are valid UTF-8).

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/evp.h>

#include "testkit/hub_program.hpp"
#include "testkit/test_certs.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

std::string g_dir;
std::string g_listen = "127.0.0.1";
std::map<std::string, size_t> g_calls;
std::map<std::string, size_t> g_file_calls;

json read_script() {
  std::ifstream in(g_dir + "/script.json");
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json s = json::parse(ss.str(), nullptr, false);
  return s.is_object() ? s : json::object();
}

void record(const json& entry) {
  std::ofstream out(g_dir + "/requests.jsonl", std::ios::app);
  out << entry.dump() << "\n";
  out.flush();
}

// A reply chosen by a member of the request body.
json pick_by_member(const json& r, const json& body) {
  std::string key;
  if (body.is_object() && body.contains(r["by"].get<std::string>())) {
    const json& v = body[r["by"].get<std::string>()];
    key = v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (r.contains("cases") && r["cases"].contains(key)) return r["cases"][key];
  if (r.contains("default")) return r["default"];
  return {{"json", {{"_status", "ERR"}, {"error", "test hub: no case for " + key}}}};
}

// The reply spec for this call of `method` from `node`; counts the call.
json reply_for(const std::string& method, const std::string& node, const json& body) {
  json script = read_script();
  const std::string key =
      !node.empty() && script.contains(method + "@" + node) ? method + "@" + node : method;
  size_t n = g_calls[key]++;
  if (!script.contains(key)) {
    return {{"json", {{"_status", "ERR"}, {"error", "test hub: no reply scripted for " + method}}}};
  }
  json r = script[key];
  if (r.is_array()) {
    if (r.empty()) return json::object();
    r = r[std::min(n, r.size() - 1)];
  }
  if (r.is_object() && r.contains("by") && r["by"].is_string()) return pick_by_member(r, body);
  return r;
}

// Stores one uploaded chunk; the reply body, or an error reply.
json store_chunk(const json& body) {
  if (!body.is_object() || !body.contains("filename") || !body["filename"].is_string() ||
      !body.contains("offset") || !body["offset"].is_number_unsigned() || !body.contains("data") ||
      !body["data"].is_string()) {
    return {{"_status", "ERR"}, {"error", "test hub: malformed chunk"}};
  }
  std::string name = body["filename"];
  std::filesystem::path rel(name);
  if (name.empty() || rel.is_absolute())
    return {{"_status", "ERR"}, {"error", "test hub: bad filename"}};
  for (auto& part : rel) {
    if (part == "..") return {{"_status", "ERR"}, {"error", "test hub: bad filename"}};
  }
  std::string data = body["data"];
  std::string bytes(data.size() / 4 * 3 + 3, '\0');
  int n = data.empty() ? 0
                       : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<int>(data.size()));
  if (n < 0 || data.size() % 4 != 0) return {{"_status", "ERR"}, {"error", "test hub: bad base64"}};
  // EVP_DecodeBlock counts the padding as data.
  size_t len = static_cast<size_t>(n);
  if (data.size() >= 1 && data[data.size() - 1] == '=') --len;
  if (data.size() >= 2 && data[data.size() - 2] == '=') --len;
  std::filesystem::path target = std::filesystem::path(g_dir) / "uploads" / rel;
  std::filesystem::create_directories(target.parent_path());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  uint64_t offset = body["offset"];
  if (fd < 0 ||
      ::pwrite(fd, bytes.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) {
    if (fd >= 0) ::close(fd);
    return {{"_status", "ERR"}, {"error", "test hub: cannot store chunk"}};
  }
  ::close(fd);
  return {{"_status", "OK"}, {"new_known_length", offset + len}};
}

template <typename Stream>
asio::awaitable<void> serve(Stream& stream, const char* scheme) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    auto [ec, n] =
        co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto req = parser.release();
    std::string method = testkit::hub_method_of(req.target());
    json entry = {{"method", method},
                  {"target", std::string(req.target())},
                  {"scheme", scheme},
                  {"http_method", std::string(req.method_string())},
                  {"content_type", std::string(req[http::field::content_type])}};
    json body = json::parse(req.body(), nullptr, false);
    try {
      json raw = req.body();
      (void)raw.dump();  // throws for bytes that are not UTF-8
      entry["raw_body"] = std::move(raw);
    } catch (const json::exception&) {
    }
    if (body.is_discarded()) {
      entry["body"] = nullptr;
      entry["raw"] = req.body();
    } else {
      entry["body"] = body;
    }
    std::string node;
    if (body.is_object() && body.contains("_node") && body["_node"].is_string())
      node = body["_node"];
    json spec = reply_for(method, node, body);
    record(entry);
    if (spec.value("hang", false)) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (spec.contains("by_filename")) {
      json chosen = spec.value("default", json::object());
      if (body.is_object() && body.contains("filename") && body["filename"].is_string() &&
          spec["by_filename"].contains(body["filename"].get<std::string>())) {
        std::string name = body["filename"];
        chosen = spec["by_filename"][name];
        if (chosen.is_array()) {
          size_t n = g_file_calls[method + "/" + name]++;
          chosen = chosen.empty() ? json::object() : chosen[std::min(n, chosen.size() - 1)];
        }
      }
      spec = chosen;
    }
    if (spec.value("store_chunk", false)) spec = {{"json", store_chunk(body)}};
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(spec.value("status", 200)));
    res.keep_alive(req.keep_alive());
    if (spec.contains("json")) {
      res.set(http::field::content_type, "application/json");
      res.body() = spec["json"].dump();
    } else if (spec.contains("body")) {
      res.set(http::field::content_type, "text/plain");
      res.body() = spec["body"].get<std::string>();
    }
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> plain_session(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  co_await serve(stream, "http");
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> tls_session(tcp::socket sock, asio::ssl::context& ctx) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), ctx);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve(stream, "https");
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") g_dir = argv[i + 1];
    if (std::string(argv[i]) == "--listen") g_listen = argv[i + 1];
  }
  if (g_dir.empty()) {
    std::cerr << "usage: quarlo-test-hub --dir DIR\n";
    return 2;
  }
  try {
    auto certs = testkit::make_test_certificates(g_listen);
    std::string ca_file = g_dir + "/ca.pem";
    std::ofstream(ca_file) << certs.ca_cert_pem;

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(certs.server_cert_pem));
    tls.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);

    auto loopback = asio::ip::make_address(g_listen);
    tcp::acceptor http_acc(io, tcp::endpoint(loopback, 0));
    tcp::acceptor https_acc(io, tcp::endpoint(loopback, 0));
    asio::co_spawn(io, testkit::accept_each(http_acc, plain_session, std::nullopt), asio::detached);
    asio::co_spawn(io,
                   testkit::accept_each(
                       https_acc, [&tls](tcp::socket s) { return tls_session(std::move(s), tls); },
                       std::nullopt),
                   asio::detached);

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](auto, int) { io.stop(); });

    json hello = {{"ca_file", ca_file},
                  {"http_port", http_acc.local_endpoint().port()},
                  {"https_port", https_acc.local_endpoint().port()},
                  {"record_file", g_dir + "/requests.jsonl"},
                  {"script_file", g_dir + "/script.json"}};
    std::cout << hello.dump() << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "quarlo-test-hub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

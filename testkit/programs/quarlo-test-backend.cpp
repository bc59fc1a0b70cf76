// A scripted HTTP/1 back end for the mesh's tests: plain or TLS, one thread
// per connection, answers scripted per path, every request recorded as it was
// received (header names in their received case, body length and digest).
//
//   quarlo-test-backend [--port N] [--name NAME] [--script FILE] [--record FILE]
//                       [--tls-cert FILE --tls-key FILE]
//
// The port defaults to $QUARLO_PORT_0 and the name to $QUARLO_ID, so a
// command unit runs it as is. The script (read again for every request) is a
// JSON object from "NAME PATH", PATH (without query), "NAME *" or "*" (looked
// up in this order) to an answer:
//   status (200), reason, headers {name: value}, body (default "NAME METHOD PATH\n"),
//   body_size (N bytes of 'x' instead), chunked (send the body chunked),
//   delay_ms (wait before answering), silence (never answer),
//   cut_after (announce the whole body, send N bytes of it, then close),
//   upgrade (answer 101 Switching Protocols and close).
// Each record is one JSON line: name, method, target, version, headers
// [[name, value], ...], body, body_len, body_sha256, tls, sni.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Accepts connections in main and gives each a detached thread running serve, which reads a
// request, records it and answers it in turn until one of these steps ends the connection. Io lets
// the same code run over plain sockets and TLS, and Reader carries bytes read past one request
// over to the next. main sets the options and the TLS context before the first accept, so the
// threads read them without a lock. The record file is written by all of them and has a mutex.
struct Options {
  int port = 0;
  std::string name = "backend";
  std::string script;
  std::string record;
  std::string tls_cert;
  std::string tls_key;
};

Options g_opts;
SSL_CTX* g_tls = nullptr;
std::mutex g_record_mu;

// Borrows both handles; serve frees them. A null ssl means a plain connection.
struct Io {
  int fd = -1;
  SSL* ssl = nullptr;
  // Folds end of stream and error into -1, so callers only test for a positive count.
  long read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  // Loops because a send may take only part: if 4 of 10 bytes go out, the remaining 6 are tried
  // next. On false, some of the data may already have been sent.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also drops a trailing carriage return. A string of only spaces and tabs gives an empty one.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A missing or malformed script counts as an empty one, so requests then get the default answer.
json read_script() {
  if (g_opts.script.empty()) return json::object();
  std::ifstream in(g_opts.script);
  if (!in) return json::object();
  try {
    return json::parse(in);
  } catch (...) {
    return json::object();
  }
}

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // `name` must be in lower case, since only the stored name is lowered. The first of several
  // equal headers wins.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == name) return v;
    }
    return std::nullopt;
  }
};

// Buffered reading from the connection.
struct Reader {
  Io& io;
  std::string buf;
  bool fill() {
    char tmp[16384];
    long n = io.read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Returns the text before the next CRLF and drops the CRLF; what follows stays in buf.
  std::optional<std::string> line() {
    for (;;) {
      auto p = buf.find("\r\n");
      if (p != std::string::npos) {
        std::string l = buf.substr(0, p);
        buf.erase(0, p + 2);
        return l;
      }
      // Gives up once more than 1 MiB is buffered without a line end, or when the connection ends.
      if (buf.size() > (1 << 20) || !fill()) return std::nullopt;
    }
  }
  // Takes exactly n bytes, or nothing if the connection ends first; n = 0 returns an empty string
  // without reading.
  std::optional<std::string> bytes(size_t n) {
    while (buf.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
};

// Returns nothing both when the client closes between requests and when a message breaks off;
// serve then closes without an answer. A request with neither body header gets an empty body.
std::optional<Request> read_request(Reader& r) {
  auto first = r.line();
  if (!first) return std::nullopt;
  Request req;
  std::istringstream fl(*first);
  fl >> req.method >> req.target >> req.version;
  for (;;) {
    auto l = r.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(l->substr(0, colon), trim(l->substr(colon + 1)));
  }
  // Tested before Content-Length, so chunked framing wins when both are present.
  if (auto te = req.header("transfer-encoding");
      te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      auto sz = r.line();
      if (!sz) return std::nullopt;
      // strtoul stops at the first character that is not a hex digit, which skips chunk
      // extensions: "1a;x=1" gives 26.
      size_t n = std::strtoul(sz->c_str(), nullptr, 16);
      if (n == 0) {
        // Reads past trailer lines to the blank one, so they are not taken for the next request.
        while (auto t = r.line()) {
          if (t->empty()) break;
        }
        break;
      }
      auto chunk = r.bytes(n);
      // The extra line() consumes the CRLF that follows the chunk's data.
      if (!chunk || !r.line()) return std::nullopt;
      req.body += *chunk;
    }
  } else if (auto cl = req.header("content-length")) {
    auto b = r.bytes(std::strtoull(cl->c_str(), nullptr, 10));
    if (!b) return std::nullopt;
    req.body = *b;
  }
  return req;
}

void record(const Request& req, Io& io) {
  if (g_opts.record.empty()) return;
  json h = json::array();
  for (const auto& [n, v] : req.headers) h.push_back({n, v});
  json rec = {{"name", g_opts.name},
              {"method", req.method},
              {"target", req.target},
              {"version", req.version},
              {"headers", h},
              {"body", req.body},
              {"body_len", req.body.size()},
              {"body_sha256", sha256_hex(req.body)},
              {"tls", io.ssl != nullptr}};
  const char* sni = io.ssl ? SSL_get_servername(io.ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  rec["sni"] = sni ? json(sni) : json(nullptr);
  // Bytes that are not valid UTF-8 are replaced rather than making dump throw. The length and
  // digest come from the raw body, so they still hold when the recorded text differs.
  std::string line = rec.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lk(g_record_mu);
  // Opened in append mode and closed again for each record; the lock keeps lines of different
  // threads from mixing.
  std::ofstream(g_opts.record, std::ios::app) << line << std::flush;
}

// Answers one request; false when the connection must end.
bool answer(const Request& req, Io& io) {
  std::string path = req.target.substr(0, req.target.find('?'));
  json script = read_script();
  json a = json::object();
  // The first key present wins, even over a more detailed entry further on. With no match `a`
  // stays an empty object and every field takes its default.
  for (const auto& key : {g_opts.name + " " + path, path, g_opts.name + " *", std::string("*")}) {
    if (script.contains(key)) {
      a = script[key];
      break;
    }
  }
  // Comes first, so it also delays an upgrade. Only this connection's thread sleeps.
  if (a.value("delay_ms", 0) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(a.value("delay_ms", 0)));
  // Keeps reading and discarding so that the thread notices when the client closes, and ends then.
  if (a.value("silence", false)) {
    char sink[4096];
    while (io.read(sink, sizeof sink) > 0) {
    }
    return false;
  }
  if (a.value("upgrade", false)) {
    io.write_all(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    return false;
  }
  const int status = a.value("status", 200);
  std::string body =
      a.contains("body_size")
          ? std::string(a["body_size"].get<size_t>(), 'x')
          : a.value("body", fmt::format("{} {} {}\n", g_opts.name, req.method, path));
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", status, a.value("reason", std::string("Scripted")));
  // Only the request's Connection header decides this; the HTTP version is not looked at.
  bool close = lower(req.header("connection").value_or("")) == "close";
  if (a.contains("headers")) {
    for (auto& [n, v] : a["headers"].items())
      head += fmt::format("{}: {}\r\n", n, v.get<std::string>());
  }
  // These answers end after the head. For HEAD and 304 the Content-Length still gives the size of
  // the body that is left out.
  const bool no_body = req.method == "HEAD" || status == 204 || status == 304;
  const bool chunked = a.value("chunked", false);
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (status != 204) {
    head += fmt::format("Content-Length: {}\r\n", body.size());
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!io.write_all(head)) return false;
  if (no_body) return !close;
  // The head is already out with the full length: body_size 100 and cut_after 10 announce 100
  // bytes and send 10. Returning false then closes the connection.
  if (a.contains("cut_after")) {
    io.write_all(std::string_view(body).substr(0, a["cut_after"].get<size_t>()));
    return false;
  }
  if (chunked) {
    // The body goes as a single chunk, "hello" as 5, CRLF, hello, CRLF. An empty body skips this,
    // because a chunk of size 0 is the end marker sent below.
    if (!body.empty() && !io.write_all(fmt::format("{:x}\r\n{}\r\n", body.size(), body)))
      return false;
    if (!io.write_all("0\r\n\r\n")) return false;
  } else if (!io.write_all(body)) {
    return false;
  }
  return !close;
}

// Owns fd and closes it on both ways out.
void serve(int fd) {
  int one = 1;
  // Head and body are separate writes; without this the second could be held back until the first
  // is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Io io{fd, nullptr};
  if (g_tls) {
    io.ssl = SSL_new(g_tls);
    SSL_set_fd(io.ssl, fd);
    // The handshake runs in this thread, so a slow client does not hold up accept.
    if (SSL_accept(io.ssl) != 1) {
      SSL_free(io.ssl);
      ::close(fd);
      return;
    }
  }
  Reader r{io, {}};
  for (;;) {
    auto req = read_request(r);
    if (!req) break;
    // Recorded before answering, so a client that has its answer can already find the request in
    // the file.
    record(*req, io);
    if (!answer(*req, io)) break;
  }
  if (io.ssl) {
    // Sends the TLS close notice, so it must precede both SSL_free and the close of the socket.
    SSL_shutdown(io.ssl);
    SSL_free(io.ssl);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // SSL_write has no counterpart to MSG_NOSIGNAL, so without this a client that hung up could kill
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // The environment is read before the options, so that --port and --name override it.
  if (const char* p = std::getenv("QUARLO_PORT_0")) g_opts.port = std::atoi(p);
  if (const char* id = std::getenv("QUARLO_ID")) g_opts.name = id;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      g_opts.port = std::atoi(v.c_str());
    else if (k == "--name")
      g_opts.name = v;
    else if (k == "--script")
      g_opts.script = v;
    else if (k == "--record")
      g_opts.record = v;
    else if (k == "--tls-cert")
      g_opts.tls_cert = v;
    else if (k == "--tls-key")
      g_opts.tls_key = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // Text that is not a number becomes 0 in atoi and ends here too.
  if (g_opts.port <= 0 || g_opts.port > 65535) {
    std::fprintf(stderr, "no port: give --port or QUARLO_PORT_0\n");
    return 2;
  }
  // Without a certificate g_tls stays null, and serve speaks plain HTTP.
  if (!g_opts.tls_cert.empty()) {
    g_tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(g_tls, g_opts.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_tls, g_opts.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 2;
    }
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted back end bind its port while old connections are still in TIME_WAIT.
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(g_opts.port));
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(lfd, 512) != 0) {
    std::perror("bind");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}

// The download test server: plain or TLS connections on their own threads, the
// scripted answers per path, and the requests recorded.

#include "testkit/image_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace testkit {

// One accepted connection, plain or TLS.
struct ImageServer::Conn {
  // Owned by this struct: the destructor closes it, and -1 means there is nothing to close.
  int fd = -1;
  // Null on a plain connection; read_some and send_all test it to choose between OpenSSL and the
  // raw socket calls.
  SSL* ssl = nullptr;

  ~Conn() {
    // TLS is ended before the descriptor is closed, because SSL_shutdown still writes its closing
    // alert through that descriptor.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }

  ssize_t read_some(char* buf, size_t n) {
    if (!ssl) return ::recv(fd, buf, n, 0);
    // SSL_read reports both the end of the stream and errors as zero or less, and both become -1
    // here. A plain recv keeps 0 for the end, so callers must stop on anything not above zero.
    int r = SSL_read(ssl, buf, int(n));
    return r > 0 ? r : -1;
  }

  // One send may take only part of the text, so the sent bytes are cut off the front until none
  // are left. False means the connection failed, perhaps after some bytes had gone out; an empty
  // text succeeds without a call.
  bool send_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, s.data(), int(s.size()))
                      : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
};

namespace {

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. Five bytes give 4 * 2 + 1 = 9, and the resize below cuts
  // that to 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::string ImageServer::sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, so the result is 64 lowercase hex digits.
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

ImageServer::ImageServer(std::string listen_ip, std::optional<Tls> tls)
    : ip_(std::move(listen_ip)) {
  if (tls) {
    // A client that leaves mid-answer must not kill the test with SIGPIPE
    // (OpenSSL writes with write(2)).
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), int(tls->cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), int(tls->key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the local ones are freed
    // below whether or not this worked. The free calls accept null, which a failed parse leaves
    // behind.
    bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("image server: bad certificate or key");
    }
    ssl_ctx_ = ctx;
  }
  // No byte is ever written to this pipe: closing its write end in the destructor is the signal
  // that ends hold().
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("image server: pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("image server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back below for
  // url().
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip_.c_str(), &sa.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("image server: cannot listen on " + ip_);
  }
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, since loop() needs the listening socket, the stop pipe and the TLS context in
  // place.
  thread_ = std::thread([this] { loop(); });
}

ImageServer::~ImageServer() {
  {
    // Set before the shutdown below wakes accept4, so that loop() finds the flag when it returns
    // from the call.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Only loop() adds to conns_, so once it has ended the list can be walked without the lock.
  thread_.join();
  // Wakes the connections held in a stall.
  ::close(stop_pipe_[1]);
  for (auto& t : conns_) t.join();
  ::close(stop_pipe_[0]);
  ::close(listen_fd_);
  // The connection threads use the context and the read end of the pipe, so both are released only
  // after the joins.
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void ImageServer::route(const std::string& path, Route r) {
  std::lock_guard lk(mu_);
  // A path has one route at a time, the latest. Its count in served_ is kept, so a new route with
  // fail_times 2 on a path already asked for twice does not fail at all.
  std::erase_if(routes_, [&](const auto& p) { return p.first == path; });
  routes_.emplace_back(path, std::move(r));
}

std::string ImageServer::serve(const std::string& path, std::string content) {
  // Taken before the content is moved into the route.
  std::string digest = sha256_hex(content);
  Route r;
  r.body = std::move(content);
  route(path, std::move(r));
  return digest;
}

std::string ImageServer::url(const std::string& path) const {
  return (ssl_ctx_ ? "https://" : "http://") + ip_ + ":" + std::to_string(port_) + path;
}

std::vector<ImageServer::Request> ImageServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t ImageServer::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    // The query is ignored: a request for "/a?x=1" counts for "/a".
    return r.target.substr(0, r.target.find('?')) == path;
  }));
}

void ImageServer::loop() {
  for (;;) {
    // Waits without the lock, so running connections can still record their requests.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] {
      Conn c;
      c.fd = fd;
      // A client that goes quiet mid-request cannot hold the thread for ever.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (ssl_ctx_) {
        c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(c.ssl, fd);
        // After a failed handshake the session is freed and cleared here, so that ~Conn skips
        // SSL_shutdown and only closes the descriptor.
        if (SSL_accept(c.ssl) != 1) {
          ERR_clear_error();
          SSL_free(c.ssl);
          c.ssl = nullptr;
          return;
        }
      }
      answer(c);
    });
  }
}

// Holds a stalled answer open until the client leaves or the server stops.
void ImageServer::hold(Conn& c) {
  // A client that closes makes its socket readable, and closing the write end raises a hang-up on
  // the pipe. Either one ends the wait, which has no time limit of its own.
  pollfd p[2] = {{c.fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

void ImageServer::answer(Conn& c) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line after the headers, or stops once 64 KiB have come in; a request
  // body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = c.read_some(buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, size_t(n));
  }
  Request req;
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // The index rests on the line break before each header line. The blank line at the end brings it
  // to the last two characters, which stops the loop.
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.rfind("authorization:", 0) == 0) {
      // 14 is the length of "authorization:". The value is cut from the original line, not the
      // lowercased one, because base64 is case-sensitive.
      req.authorization = line.substr(14);
      req.authorization.erase(0, req.authorization.find_first_not_of(' '));
    }
    at = end;
  }
  const std::string path = req.target.substr(0, req.target.find('?'));

  std::optional<Route> r;
  int seen = 0;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    for (auto& [p, route] : routes_) {
      // A copy, so the answer can go on without the lock even if route() replaces the entry
      // meanwhile.
      if (p == path) r = route;
    }
    auto it = std::find_if(served_.begin(), served_.end(),
                           [&](const auto& s) { return s.first == path; });
    if (it == served_.end()) {
      served_.emplace_back(path, 1);
    } else {
      // The number of earlier requests for this path: 0 for the first, then 1, 2 and so on.
      // Requests answered with 404 or 401 count too.
      seen = it->second++;
    }
  }
  // The length is separate from the body, so that a stalled or cut answer can promise more bytes
  // than it sends.
  auto reply = [&](int status, const std::string& extra, std::string_view body, size_t length) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                    extra + "\r\n";
    if (c.send_all(h)) c.send_all(body);
  };
  if (!r) return reply(404, "", "no such file\n", 13);
  if (r->basic_auth &&
      req.authorization != "Basic " + base64(r->basic_auth->first + ":" + r->basic_auth->second)) {
    return reply(401, "WWW-Authenticate: Basic realm=\"images\"\r\n", "", 0);
  }
  // With fail_times 2, requests with seen 0 and 1 fail and the third goes on. Stalls use the same
  // count: fail_times 1 and stall_times 2 give one failure, then one stall.
  if (seen < r->fail_times) return reply(r->fail_status, "", "", 0);
  if (!r->redirect_to.empty()) {
    // A target starting with "/" is on this server and becomes a full URL; others are sent as they
    // are.
    std::string to = r->redirect_to.rfind("/", 0) == 0 ? url(r->redirect_to) : r->redirect_to;
    return reply(302, "Location: " + to + "\r\n", "", 0);
  }
  std::string_view body = r->body;
  if (seen < r->stall_times) {
    reply(r->status, "", body.substr(0, r->stall_after), r->body.size());
    return hold(c);
  }
  // The header below still gives the full length, so the client sees the connection close too
  // early.
  if (r->cut_after) body = body.substr(0, *r->cut_after);
  reply(r->status, "", body, r->body.size());
}

}  // namespace testkit

// The server side of the mesh's TLS sessions against a plain OpenSSL client:
// data larger than the socket's buffers both ways, the close_notify at the
// end, and peers that cut, stay silent or speak no TLS.

#include "mesh/tls_session.hpp"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "testkit/test_certs.hpp"

namespace quarlod {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs a server coroutine against a blocking OpenSSL client, one connection per call of serve_one
// and each end on its own thread, then checks the error codes and byte counts both ends leave
// behind. The sessions share one server context, built from test certificates at first use and
// kept for the rest of the process. Test bodies write their results into locals captured by
// reference; reading them is sound only after serve_one returns, because by then the client thread
// is joined.
SSL_CTX* server_context() {
  static SSL_CTX* ctx = [] {
    const auto certs = testkit::make_test_certificates();
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads straight from the caller's bytes without copying them, so certs has to
    // outlive both PEM reads.
    BIO* cert = BIO_new_mem_buf(certs.server_cert_pem.data(),
                                static_cast<int>(certs.server_cert_pem.size()));
    BIO* key =
        BIO_new_mem_buf(certs.server_key_pem.data(), static_cast<int>(certs.server_key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(c, x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(c, k), 1);
    // The context took its own references to the certificate and the key, so these local ones can
    // go.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    return c;
  }();
  return ctx;
}

// A blocking TLS client on its own thread.
struct Client {
  // The connect completes once the kernel queues the connection, before the server accepts it. A
  // client context does not verify the server by default, so the test certificate needs no trust
  // store here.
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  // SSL_set_fd leaves the descriptor in the caller's ownership, so SSL_free does not close it. An
  // fd of -1 means that it was closed earlier.
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool handshake() { return SSL_connect(ssl) == 1; }
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

// Runs `serve` on a session for one accepted connection while `client` runs
// on a thread of its own against the listener's port.
void serve_one(const std::function<asio::awaitable<void>(TlsSession&)>& serve,
               const std::function<void(uint16_t)>& client) {
  asio::io_context io(1);
  // Port 0 lets the system choose a free port. The acceptor listens before the client thread
  // starts, so an early connect waits in the queue.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread peer(client, acceptor.local_endpoint().port());
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
        TlsSession s(io.get_executor(), server_context());
        s.next_layer().socket() = std::move(sock);
        // Bounds what serve does on the socket, so that a stuck peer gives an error and not a hung
        // test; serve may set a shorter limit.
        s.next_layer().expires_after(10s);
        co_await serve(s);
      },
      asio::use_future);
  // Returns when the coroutine is over. Its session and socket are destroyed by then, which lets a
  // client still reading see the end, so the join after it can finish.
  io.run();
  peer.join();
  // Rethrows whatever escaped from serve.
  done.get();
}

TEST(MeshTlsSession, CarriesMoreThanTheSocketsHoldBothWaysAndEndsWithCloseNotify) {
  constexpr size_t kUp = 3 << 20, kDown = 16 << 20;
  size_t up_read = 0;
  bool up_intact = true;
  beast::error_code hs, wrote, shut;
  size_t down_read = 0;
  int last_read = -1, last_error = -1;
  serve_one(
      [&](TlsSession& s) -> asio::awaitable<void> {
        co_await s.async_handshake(asio::redirect_error(asio::use_awaitable, hs));
        std::string buf(70000, '\0');
        while (up_read < kUp) {
          beast::error_code ec;
          const size_t n = co_await s.async_read_some(
              asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          // The expected byte depends on its position in the whole stream, not in this buffer. As
          // 251 is no divisor of the usual block sizes, a lost block shows: 16384 missing bytes
          // would shift the pattern by 69.
          for (size_t i = 0; i < n; ++i)
            up_intact = up_intact && buf[i] == static_cast<char>((up_read + i) % 251);
          up_read += n;
        }
        // Small pieces go as one record; then more than the socket takes at once.
        std::string head = "head", small(9996, 's'), body(kDown - 10000, 'b');
        // The two pieces make 4 + 9996 = 10000 bytes, which with the body's kDown - 10000 come to
        // exactly kDown.
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(small)};
        co_await asio::async_write(s, pieces, asio::redirect_error(asio::use_awaitable, wrote));
        if (!wrote)
          co_await asio::async_write(s, asio::buffer(body),
                                     asio::redirect_error(asio::use_awaitable, wrote));
        // The client never calls SSL_shutdown, so shut has to stay clear without a close_notify in
        // return.
        co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, shut));
      },
      [&](uint16_t port) {
        Client c(port);
        ASSERT_TRUE(c.handshake());
        std::string out(kUp, '\0');
        for (size_t i = 0; i < kUp; ++i) out[i] = static_cast<char>(i % 251);
        size_t w = 0;
        // On a blocking socket this returns 1 only after the whole 3 MiB is written, so the server
        // must be reading meanwhile.
        ASSERT_EQ(SSL_write_ex(c.ssl, out.data(), out.size(), &w), 1);
        // Not read yet: the server's answer fills the socket and waits.
        std::this_thread::sleep_for(300ms);
        std::string in(1 << 16, '\0');
        for (;;) {
          size_t n = 0;
          last_read = SSL_read_ex(c.ssl, in.data(), in.size(), &n);
          if (last_read != 1) break;
          down_read += n;
        }
        // Has to follow the failed read on the same thread, since it also looks at that thread's
        // OpenSSL error queue.
        last_error = SSL_get_error(c.ssl, last_read);
      });
  EXPECT_FALSE(hs) << hs.message();
  EXPECT_EQ(up_read, kUp);
  EXPECT_TRUE(up_intact);
  EXPECT_FALSE(wrote) << wrote.message();
  EXPECT_FALSE(shut) << shut.message();
  EXPECT_EQ(down_read, kDown);
  // Reported only for a received close_notify; a bare end of the TCP stream gives another error.
  EXPECT_EQ(last_error, SSL_ERROR_ZERO_RETURN);
}

TEST(MeshTlsSession, CutSilentAndForeignPeersEndTheSessionWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(Client&)> peer;
    bool handshake_fails;
    std::function<bool(const beast::error_code&)> expected;
  };
  const std::vector<Case> cases = {
      {"cut after the handshake",
       [](Client& c) {
         ASSERT_TRUE(c.handshake());
         ::shutdown(c.fd, SHUT_WR);
         // Reads on until the server closes. Closing with unread data could send a reset, and the
         // server would then see that instead of a truncated stream.
         char b[4096];
         while (::recv(c.fd, b, sizeof b, 0) > 0) {
         }
       },
       false, [](const beast::error_code& ec) { return ec == asio::ssl::error::stream_truncated; }},
      {"silent", [](Client&) { std::this_thread::sleep_for(600ms); }, true,
       [](const beast::error_code& ec) { return ec == beast::error::timeout; }},
      {"plain HTTP",
       [](Client& c) {
         const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         EXPECT_EQ(::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(req.size()));
         char b[256];
         while (::recv(c.fd, b, sizeof b, 0) > 0) {
         }
       },
       true,
       [](const beast::error_code& ec) {
         // Any error from the TLS library passes; the exact reason is left open.
         return ec.category() == asio::error::get_ssl_category();
       }},
  };
  for (const auto& c : cases) {
    beast::error_code got;
    bool in_handshake = false;
    serve_one(
        [&](TlsSession& s) -> asio::awaitable<void> {
          // Replaces the 10 s limit from serve_one. The silent peer sleeps for 600 ms, so this
          // limit runs out while its connection is still open.
          s.next_layer().expires_after(300ms);
          co_await s.async_handshake(asio::redirect_error(asio::use_awaitable, got));
          // Kept apart because the read below overwrites got.
          in_handshake = static_cast<bool>(got);
          if (got) co_return;
          std::array<char, 100> buf;
          co_await s.async_read_some(asio::buffer(buf),
                                     asio::redirect_error(asio::use_awaitable, got));
        },
        [&](uint16_t port) {
          Client client(port);
          // The descriptor is closed right after the peer's part and set to -1, so the destructor
          // cannot close the same number again after another thread has reused it.
          c.peer(client);
          ::close(std::exchange(client.fd, -1));
        });
    EXPECT_TRUE(c.expected(got)) << c.name << ": " << got.message();
    EXPECT_EQ(in_handshake, c.handshake_fails) << c.name;
  }
}

}  // namespace
}  // namespace quarlod

#pragma once
// A server's TLS session on an accepted connection, for the mesh's HTTPS
// clients. Its records pass through two memory buffers: the incoming one is
// filled by reads that take what the socket holds now, the outgoing one is
// emptied by sends that go at once. Only a read that finds nothing, or a send
// the socket cannot take whole, goes through the TCP stream's waiting,
// time-limited operations. Asio's TLS stream makes each step of a session
// such an operation and gives each connection four record-sized buffers,
// which took a few per cent of an HTTPS request's processor time.
// send_close_notify ends a session, this one or a client's towards a target.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace quarlod {

class TlsSession {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  TlsSession(const executor_type& ex, SSL_CTX* ctx) : tcp_(ex), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
      BIO_free(in_);
      BIO_free(out_);
      SSL_free(std::exchange(ssl_, nullptr));
      return;
    }
    // An empty buffer means "try again once more has come", not the end.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsSession() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return tcp_; }
  SSL* native_handle() { return ssl_; }

  // Bytes taken from the socket and not handed on yet.
  size_t pending() const {
    if (ssl_ == nullptr) return 0;
    return static_cast<size_t>(std::max(0, SSL_pending(ssl_))) + BIO_ctrl_pending(in_);
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run(std::forward<Token>(token), [](SSL* s, size_t&) { return SSL_do_handshake(s); });
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    return run(std::forward<Token>(token), [b](SSL* s, size_t& n) {
      return b.size() == 0 ? 1 : SSL_read_ex(s, b.data(), b.size(), &n);
    });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    // Small pieces go out as one record, not a record each.
    const size_t total = boost::asio::buffer_size(buffers);
    if (b.size() < total && total <= kJoinedWrite) {
      joined_.resize(total);
      boost::asio::buffer_copy(boost::asio::buffer(joined_), buffers);
      b = boost::asio::buffer(joined_);
    }
    return run(std::forward<Token>(token), [b](SSL* s, size_t& n) {
      return b.size() == 0 ? 1 : SSL_write_ex(s, b.data(), b.size(), &n);
    });
  }

  // Sends the session's close_notify alert without waiting for the peer's:
  // the connection is closed next.
  template <class Token>
  auto async_shutdown(Token&& token) {
    if (ssl_ != nullptr) SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
    return run(std::forward<Token>(token), [](SSL* s, size_t&) { return SSL_shutdown(s); });
  }

 private:
  static constexpr size_t kJoinedWrite = 16 << 10;

  // One TLS call, retried as the socket brings what it lacks, its output
  // sent before each wait and before it completes. It completes through
  // its executor, never within the call that starts it.
  template <class Call>
  struct Op {
    Op(TlsSession& session, Call c) : s(session), call(std::move(c)) {}
    TlsSession& s;
    Call call;
    enum State { kStart, kReading, kWriting, kPosted } state = kStart;
    int error = SSL_ERROR_NONE;
    size_t done = 0;
    boost::beast::error_code final_ec;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, size_t got = 0) {
      bool call_next = true;
      switch (state) {
        case kPosted:
          return self.complete(final_ec, done);
        case kReading:
          if (ec) return finish(self, ec == boost::asio::error::eof ? truncated() : ec, true);
          if (!s.feed(got)) return finish(self, boost::asio::error::no_memory, true);
          break;
        case kWriting:
          if (ec) return finish(self, ec, true);
          s.sent_all();
          if (!wants_input(self, true)) return;
          call_next = false;
          break;
        case kStart:
          if (s.ssl_ == nullptr) return finish(self, boost::asio::error::no_memory, false);
          break;
      }
      const bool waited = state != kStart;
      for (;; call_next = true) {
        if (call_next) {
          ERR_clear_error();
          done = 0;
          const int result = call(s.ssl_, done);
          error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl_, result);
          if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) {
            const unsigned long code = ERR_get_error();
            // An alert the session owes the peer still goes, as far as the socket takes it now.
            boost::beast::error_code ignored;
            if (s.take_output()) s.send_ready(ignored);
            if (code == 0) return finish(self, truncated(), waited);
            return finish(self,
                          boost::beast::error_code(static_cast<int>(code),
                                                   boost::asio::error::get_ssl_category()),
                          waited);
          }
          if (!s.take_output()) return finish(self, boost::asio::error::no_memory, waited);
          boost::beast::error_code wec;
          if (!s.send_ready(wec)) return finish(self, wec, waited);
          if (s.unsent() > 0) {
            state = kWriting;
            boost::asio::async_write(
                s.tcp_, boost::asio::buffer(s.out_data_.data() + s.out_sent_, s.unsent()),
                std::move(self));
            return;
          }
          if (!wants_input(self, waited)) return;
        }
        // Take what the socket holds, or wait for it.
        boost::beast::error_code rec;
        const size_t n = s.recv_ready(rec);
        if (rec) return finish(self, rec == boost::asio::error::eof ? truncated() : rec, waited);
        if (n == 0) {
          state = kReading;
          s.tcp_.async_read_some(boost::asio::buffer(s.in_data_), std::move(self));
          return;
        }
        if (!s.feed(n)) return finish(self, boost::asio::error::no_memory, waited);
      }
    }

    // Once the call's output is sent: completes, or returns true when the
    // call wants more input.
    template <class Self>
    bool wants_input(Self& self, bool waited) {
      if (error == SSL_ERROR_NONE) {
        finish(self, {}, waited);
        return false;
      }
      if (error == SSL_ERROR_WANT_READ) return true;
      if (error == SSL_ERROR_ZERO_RETURN) {
        finish(self, boost::asio::error::eof, waited);
        return false;
      }
      finish(self, boost::asio::error::operation_not_supported, waited);
      return false;
    }

    template <class Self>
    void finish(Self& self, boost::beast::error_code ec, bool waited) {
      if (ec) done = 0;
      if (waited) {
        self.complete(ec, done);
        return;
      }
      final_ec = ec;
      state = kPosted;
      boost::asio::post(s.tcp_.get_executor(), std::move(self));
    }

    static boost::beast::error_code truncated() {
      return boost::asio::ssl::error::stream_truncated;
    }
  };

  template <class Token, class Call>
  auto run(Token&& token, Call call) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, size_t)>(
        Op<Call>(*this, std::move(call)), token, tcp_);
  }

  int fd() { return tcp_.socket().native_handle(); }

  // Hands `n` bytes read into the incoming buffer to the session.
  bool feed(size_t n) {
    return n == 0 || BIO_write(in_, in_data_.data(), static_cast<int>(n)) == static_cast<int>(n);
  }

  // Moves what the session wrote into the outgoing data.
  bool take_output() {
    const size_t n = BIO_ctrl_pending(out_);
    if (n == 0) return true;
    const size_t at = out_data_.size();
    out_data_.resize(at + n);
    return BIO_read(out_, out_data_.data() + at, static_cast<int>(n)) == static_cast<int>(n);
  }

  size_t unsent() const { return out_data_.size() - out_sent_; }
  void sent_all() {
    out_data_.clear();
    out_sent_ = 0;
  }

  // Sends what the socket takes now. False on a failed send.
  bool send_ready(boost::beast::error_code& ec) {
    while (unsent() > 0) {
      const ssize_t n =
          ::send(fd(), out_data_.data() + out_sent_, unsent(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_sent_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      ec.assign(n < 0 ? errno : EPIPE, boost::system::system_category());
      return false;
    }
    sent_all();
    return true;
  }

  // Reads what the socket holds now into the incoming buffer: its size, 0
  // when it holds nothing, or an error (eof at the end of the stream).
  size_t recv_ready(boost::beast::error_code& ec) {
    for (;;) {
      const ssize_t n = ::recv(fd(), in_data_.data(), in_data_.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  boost::beast::tcp_stream tcp_;
  SSL* ssl_;
  BIO* in_ = nullptr;   // owned by the session
  BIO* out_ = nullptr;  // owned by the session
  std::string out_data_;
  size_t out_sent_ = 0;
  std::string joined_;
  std::array<char, 4096> in_data_;
};

// Ends the TLS session on `s` with its close_notify alert, so that a peer
// reading to the end can tell the end from a cut. The peer's own alert is
// not awaited: the connection is closed next. Within the time limit already
// set on the stream's socket.
template <class TlsStream>
boost::asio::awaitable<void> send_close_notify(TlsStream& s) {
  SSL* ssl = s.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  boost::beast::error_code ec;
  co_await s.async_shutdown(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace quarlod

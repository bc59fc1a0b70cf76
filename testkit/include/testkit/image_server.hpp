#pragma once
// A small HTTP or HTTPS server for download tests: serves scripted answers
// per path (content, status, failures before success, redirect, basic
// authentication, a body cut short, a body that stalls) and records every
// request it received. Each connection gets its own thread and is closed after
// its answer; a stalled one is held until the client leaves or the server stops.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

class ImageServer {
 public:
  struct Route {
    std::string body;
    int status = 200;
    // The first `fail_times` requests of the path get `fail_status` instead.
    int fail_times = 0;
    int fail_status = 503;
    // A 302 to this location (a path of this server or a whole URL).
    std::string redirect_to;
    // Requires these credentials as basic authentication, else 401.
    std::optional<std::pair<std::string, std::string>> basic_auth;
    // Announces the whole body but closes the connection after this many bytes.
    std::optional<size_t> cut_after;
    // The first `stall_times` requests of the path get the head and
    // `stall_after` bytes of the body, then nothing more.
    int stall_times = 0;
    size_t stall_after = 0;
  };
  // A certificate and key (PEM) that make the server speak HTTPS.
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  struct Request {
    std::string target;         // as sent, query included
    std::string authorization;  // the header's value, or empty
  };

  // Listens on `listen_ip` (of the caller's network namespace) at a free port;
  // HTTPS when `tls` is given.
  explicit ImageServer(std::string listen_ip = "127.0.0.1", std::optional<Tls> tls = std::nullopt);
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // Routes match the request's path without its query.
  void route(const std::string& path, Route r);
  // A plain 200 with `content`; returns its SHA-256 in lower-case hex.
  std::string serve(const std::string& path, std::string content);

  // "http://{ip}:{port}{path}", or https.
  std::string url(const std::string& path) const;
  std::vector<Request> requests() const;
  size_t count(const std::string& path) const;

  static std::string sha256_hex(std::string_view bytes);

 private:
  struct Conn;
  void loop();
  void answer(Conn& c);
  void hold(Conn& c);

  std::string ip_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  void* ssl_ctx_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Route>> routes_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, int>> served_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

}  // namespace testkit

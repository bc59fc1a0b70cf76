#pragma once
// A small HTTP server for download tests: serves scripted answers per path
// (content, status, failures before success, redirect, basic authentication,
// a body cut short) and records every request it received. One connection at
// a time, each closed after its answer.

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
  };
  struct Request {
    std::string target;         // as sent, query included
    std::string authorization;  // the header's value, or empty
  };

  // Listens on `listen_ip` (of the caller's network namespace) at a free port.
  explicit ImageServer(std::string listen_ip = "127.0.0.1");
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // Routes match the request's path without its query.
  void route(const std::string& path, Route r);
  // A plain 200 with `content`; returns its SHA-256 in lower-case hex.
  std::string serve(const std::string& path, std::string content);

  // "http://{ip}:{port}{path}".
  std::string url(const std::string& path) const;
  std::vector<Request> requests() const;
  size_t count(const std::string& path) const;

  static std::string sha256_hex(std::string_view bytes);

 private:
  void loop();
  void answer(int fd);

  std::string ip_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Route>> routes_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, int>> served_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testkit

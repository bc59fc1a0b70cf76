#pragma once
// Helpers of the mesh's tests: a raw socket client, curl and openssl runs,
// command units that run the scripted test back end, and the back end's
// records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarloshared/hub_unit.hpp"
#include "quarloshared/mesh_map.hpp"
#include "testkit/shell.hpp"

namespace mesh_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using testkit::shell_quote;
using testkit::slurp;

// A TCP connection to ip:port, from the address `from` if one is given, or -1.
inline int connect_to(const std::string& ip, uint16_t port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &b.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Slow requests on connected sockets: each gets the head of a POST whose body
// then comes one byte per `every` (within the pause allowed between pieces)
// until this ends. The sockets stay the caller's.
class SlowBodies {
 public:
  SlowBodies(std::vector<int> fds, std::chrono::milliseconds every)
      : fds_(std::move(fds)), thread_([this, every] {
          const std::string head =
              "POST /slow HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: 1000\r\n\r\n";
          for (int fd : fds_) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          while (!stop_) {
            std::this_thread::sleep_for(every);
            for (int fd : fds_) ::send(fd, "x", 1, MSG_NOSIGNAL);
          }
        }) {}
  ~SlowBodies() {
    stop_ = true;
    thread_.join();
  }
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline bool port_open(const std::string& ip, uint16_t port) {
  int fd = connect_to(ip, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Everything the peer sends until it closes, or until `limit` passes.
inline std::string read_until_close(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `pieces` as they are, `pause` apart, and returns everything that comes back.
inline std::string raw_exchange_pieces(const std::string& ip, uint16_t port,
                                       const std::vector<std::string>& pieces,
                                       std::chrono::milliseconds pause,
                                       std::chrono::milliseconds limit = 20s) {
  int fd = connect_to(ip, port);
  if (fd < 0) return {};
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string out = read_until_close(fd, limit);
  ::close(fd);
  return out;
}

// Sends `request` as it is and returns everything that comes back.
inline std::string raw_exchange(const std::string& ip, uint16_t port, const std::string& request,
                                std::chrono::milliseconds limit = 20s) {
  return raw_exchange_pieces(ip, port, {request}, 0ms, limit);
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// Splits an HTTP/1 response (the last one, after interim ones) into its parts.
inline Reply parse_reply(const std::string& raw) {
  Reply r;
  size_t start = 0;
  for (;;) {
    auto end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) return r;
    std::istringstream head(raw.substr(start, end - start));
    std::string line;
    std::getline(head, line);
    r.status = line.size() > 12 ? std::atoi(line.substr(9, 3).c_str()) : 0;
    r.headers.clear();
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto c = line.find(':');
      if (c == std::string::npos) continue;
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, c), v);
    }
    start = end + 4;
    if (r.status >= 200 || r.status == 101) break;
  }
  r.body = raw.substr(start);
  return r;
}

// Runs curl with `args` (already quoted) and reads status, headers and body.
inline Reply curl(const std::string& args, const std::string& prefix = "") {
  int status = 0;
  std::string raw = testkit::command_output(
      prefix + "curl -sS -i --max-time 30 " + args + " 2>/dev/null", &status);
  return parse_reply(raw);
}

// The SHA-256 fingerprint of the certificate a TLS server presents at
// ip:port for `server_name` (none: no server name), or empty when the
// handshake fails.
inline std::string served_fingerprint(const std::string& ip, uint16_t port,
                                      const std::optional<std::string>& server_name,
                                      const std::string& prefix = "") {
  std::string sni =
      server_name ? "-servername " + shell_quote(*server_name) : std::string("-noservername");
  return testkit::command_output(
      prefix + "timeout 10 openssl s_client -connect " + ip + ":" + std::to_string(port) + " " +
      sni + " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
}

inline std::string pem_fingerprint(const std::string& pem) {
  return testkit::command_output("printf '%s' " + shell_quote(pem) +
                                 " | openssl x509 -noout -fingerprint -sha256");
}

// The JSON lines of a file.
inline std::vector<json> json_lines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(json::parse(l));
  }
  return out;
}

inline std::string backend_program() {
  return std::string(QUARLO_BUILD_DIR) + "/testbin/quarlo-test-backend";
}

// A command unit that runs the back end on its QUARLO_PORT_0 with the given
// script and record files; its instances are named by QUARLO_ID.
inline quarloshared::RuntimeUnit backend_unit(const std::string& uuid, const std::string& name,
                                              uint64_t instance, uint8_t node_index,
                                              const fs::path& script, const fs::path& record) {
  quarloshared::RuntimeUnit ru;
  ru.unit.unit_uuid = uuid;
  ru.unit.unit_name = name;
  ru.unit.unit_type = quarloshared::UnitType::Cmd;
  ru.unit.version = 1;
  ru.unit.per_cluster_cnt = 1;
  ru.unit.per_node_cnt = 1;
  ru.unit.details = {
      {"cmd", backend_program() + " --script " + script.string() + " --record " + record.string()}};
  ru.instance = instance;
  ru.node_index = node_index;
  return ru;
}

inline quarloshared::MeshMapEntry mesh_entry(const std::string& uuid, const std::string& hostname,
                                             std::vector<uint64_t> counts) {
  quarloshared::MeshMapEntry e;
  e.id = uuid + "/1";
  e.hostname = hostname;
  e.instances_per_node = std::move(counts);
  e.allow_http = true;
  e.description = "unit " + uuid.substr(0, 4);
  return e;
}

}  // namespace mesh_test

namespace mesh_test {

// The back end run by the test itself (a default target), ended with the test.
class BackendProcess {
 public:
  BackendProcess(std::vector<std::string> args, const std::string& netns_prefix = "") {
    std::vector<std::string> argv;
    if (!netns_prefix.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns_prefix};
    argv.push_back(backend_program());
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      ::_exit(127);
    }
  }
  ~BackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace mesh_test

// The mesh under load against nginx as a reverse proxy, in one run.
//
// A one-node cluster; the node's mesh gets a map whose default target is a
// small back end (nginx answering a fixed 128-byte body, two workers) on the
// test's side of the bridge. nginx runs in the node's network namespace too
// (worker_processes auto, upstream without keep-alive: a new back-end
// connection per request, as the mesh makes), with the same certificate, and
// proxies to the same back end. wrk, from the test's namespace, loads each
// over HTTP and HTTPS, first with "Connection: close" (the mesh ends every
// connection after one response, so this is the like-for-like figure), then
// with keep-alive, printed beside. Prints requests/s, p50, p99, the servers' CPU time and context
// switches per request, wrk's own CPU time per request, and the ratios: of
// the median rounds, and round by round.
//
// wrk keeps its connections busy, so the faster server gets the more load,
// and wrk times a request from its first byte sent: a server that leaves wrk
// less to do per connection (a quicker connect, no TIME-WAIT state to keep)
// draws requests faster and shows the longer waits. Then both serve HTTP at
// one fixed rate, 3/4 of the lower throughput, a new connection per request
// on a schedule that does not wait for answers, timed from the scheduled
// start to the whole answer: the like-for-like latency.
//
//   bench_mesh [seconds per wrk run, default 5] [connections, default 50] [rounds, default 3]
//              [only the rows whose "proto mode" holds this text, e.g. "https close"]
// Needs root, nginx and wrk (scripts/deps.sh installs both). Build it in
// Release: cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUARLO_BENCH=ON.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/cluster.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_certs.hpp"
#include "testkit/test_util.hpp"
#include "wrk_report.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Cluster;
using namespace std::chrono_literals;

constexpr const char* kBackendAddr = "10.77.0.1:18181";
constexpr const char* kHost = "bench.example.test";

// A wrk run with what the server spent on it.
struct WrkRun : bench::WrkResult {
  double cpu_ms_per_request = 0;         // the server's CPU time (user + system) over its requests
  double switches_per_request = 0;       // the server's context switches over its requests
  double client_cpu_ms_per_request = 0;  // wrk's own CPU time over the requests
};

// The sum of `of` over a process and its direct children (the daemon alone,
// or nginx's master and its workers), each given as its /proc entry's name.
template <class Of>
double over_process_and_children(pid_t pid, Of of) {
  const std::string self = std::to_string(pid);
  double total = of(self);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + self + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;) total += of(child);
  }
  return total;
}

// CPU seconds (user + system) used so far, every thread counted.
double cpu_seconds(pid_t pid) {
  return over_process_and_children(pid, [](const std::string& pid_text) {
    return std::max(0.0, bench::process_cpu_ms(std::stoi(pid_text))) / 1000;
  });
}

// Context switches (voluntary and not) so far, of every thread.
double context_switches(pid_t pid) {
  return over_process_and_children(pid, [](const std::string& pid_text) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + pid_text + "/task", ec)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos)
          total += std::atof(line.c_str() + line.find(':') + 1);
      }
    }
    return total;
  });
}

// wrk's threads: it refuses more threads than connections.
int wrk_threads(int connections) {
  return std::min(4, connections);
}

// A wrk run against `url`, with the CPU time and context switches of `server`.
WrkRun wrk(const std::string& url, bool close, int seconds, int connections, pid_t server) {
  const double cpu_before = cpu_seconds(server);
  const double switches_before = context_switches(server);
  std::string cmd = "wrk -t" + std::to_string(wrk_threads(connections)) + " -c" +
                    std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency -H 'Host: " + kHost + "'" +
                    (close ? " -H 'Connection: close'" : "") + " " + url + " 2>&1";
  const double client_before = bench::children_cpu_ms();
  std::string out = testkit::command_output(cmd);
  const double client_used = (bench::children_cpu_ms() - client_before) / 1000;
  const double cpu_used = cpu_seconds(server) - cpu_before;
  const double switches = context_switches(server) - switches_before;
  WrkRun r{bench::read_wrk_report(out, url)};
  if (r.requests > 0) {
    r.cpu_ms_per_request = cpu_used * 1000 / static_cast<double>(r.requests);
    r.switches_per_request = switches / static_cast<double>(r.requests);
    r.client_cpu_ms_per_request = client_used * 1000 / static_cast<double>(r.requests);
  }
  return r;
}

// The median of `v`, and its least and greatest values.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The round with the median `key`, figures of one run kept together.
template <class Run, class Key>
Run median_by(std::vector<Run> runs, Key key) {
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return key(a) < key(b); });
  return runs[runs.size() / 2];
}

void write_nginx_conf(const fs::path& dir, const std::string& workers, const std::string& servers) {
  fs::create_directories(dir);
  std::ofstream conf(dir / "nginx.conf");
  conf << "worker_processes " << workers << ";\npid " << (dir / "nginx.pid").string()
       << ";\nerror_log " << (dir / "error.log").string()
       << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << t << "_temp_path " << (dir / t).string() << ";\n";
  }
  conf << servers << "}\n";
}

std::vector<std::string> nginx_args(const fs::path& dir) {
  return {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string(), "-g", "daemon off;"};
}

bool wait_for(const std::string& url) {
  return Cluster::wait_until(
      [&] {
        return testkit::command_output("curl -sk -o /dev/null -w '%{http_code}' -H 'Host: " +
                                       std::string(kHost) + "' " + url) == "200";
      },
      20s);
}

// A load of fixed rate, independent of the answers: each of `threads`
// threads opens a new connection for every request at its scheduled time,
// whether or not earlier ones were answered. Latency runs from the scheduled
// time, through connect, to the whole answer, so a server that falls behind
// is charged for its backlog. HTTP only.
struct OpenLoopResult {
  double rps = 0;
  double p50 = 0, p99 = 0, p999 = 0;
  long errors = 0;
};

OpenLoopResult open_loop(const std::string& ip, uint16_t port, double rate, int seconds,
                         int threads = 4) {
  using Ns = int64_t;
  auto now_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Ns>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  const std::string request =
      std::string("GET / HTTP/1.1\r\nHost: ") + kHost + "\r\nConnection: close\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  // The first second warms both sides up (new sockets' memory, the servers' own caches) and is not
  // counted.
  const Ns start = now_ns() + 50'000'000;
  const Ns counted_from = start + 1'000'000'000;
  const Ns interval = static_cast<Ns>(1e9 * threads / rate);
  const Ns end = counted_from + static_cast<Ns>(seconds) * 1'000'000'000;
  struct Out {
    std::vector<Ns> latencies;
    long errors = 0;
  };
  std::vector<Out> outs(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      struct Conn {
        Ns due = 0;
        bool sent = false;
        std::string in;
      };
      Out& out = outs[t];
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::unordered_map<int, Conn> conns;
      auto fail = [&](int fd) {
        ++out.errors;
        ::close(fd);
        conns.erase(fd);
      };
      Ns next = start + interval * t / threads;
      std::array<epoll_event, 64> evs;
      while (next < end || !conns.empty()) {
        const Ns now = now_ns();
        if (now > end + 5'000'000'000LL) {
          // Still unanswered 5 s after the last was due.
          for (const auto& entry : conns) {
            ++out.errors;
            ::close(entry.first);
          }
          break;
        }
        while (next < end && next <= now) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          const auto* addr = reinterpret_cast<const sockaddr*>(&to);
          if (fd < 0 || (::connect(fd, addr, sizeof to) != 0 && errno != EINPROGRESS)) {
            ++out.errors;
            if (fd >= 0) ::close(fd);
          } else {
            conns[fd] = Conn{next, false, {}};
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          }
          next += interval;
        }
        const Ns wait = next < end ? next - now_ns() : 10'000'000;
        // To the nanosecond: a timeout in whole milliseconds would have the thread spin between
        // requests.
        const Ns w = std::max<Ns>(0, wait);
        const timespec ts{static_cast<time_t>(w / 1'000'000'000),
                          static_cast<long>(w % 1'000'000'000)};
        const int n = ::epoll_pwait2(ep, evs.data(), static_cast<int>(evs.size()), &ts, nullptr);
        for (int i = 0; i < n; ++i) {
          const int fd = evs[i].data.fd;
          auto it = conns.find(fd);
          if (it == conns.end()) continue;
          Conn& c = it->second;
          if (!c.sent) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || ::write(fd, request.data(), request.size()) !=
                                static_cast<ssize_t>(request.size())) {
              fail(fd);
              continue;
            }
            c.sent = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
            continue;
          }
          char buf[4096];
          const ssize_t got = ::read(fd, buf, sizeof buf);
          if (got < 0 && errno == EAGAIN) continue;
          if (got > 0) c.in.append(buf, static_cast<size_t>(got));
          // Whole once the head and the body its Content-Length gives are in.
          const auto head_end = c.in.find("\r\n\r\n");
          bool whole = false;
          if (head_end != std::string::npos) {
            std::string head = c.in.substr(0, head_end);
            for (auto& ch : head)
              ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const auto cl = head.find("content-length:");
            whole = cl != std::string::npos &&
                    c.in.size() >= head_end + 4 + std::strtoul(head.c_str() + cl + 15, nullptr, 10);
          }
          if (whole) {
            if (c.in.starts_with("HTTP/1.1 200")) {
              if (c.due >= counted_from) out.latencies.push_back(now_ns() - c.due);
              ::close(fd);
              conns.erase(fd);
            } else {
              fail(fd);
            }
          } else if (got <= 0) {
            fail(fd);
          }
        }
      }
      ::close(ep);
    });
  }
  for (auto& w : workers) w.join();
  std::vector<Ns> all;
  OpenLoopResult r;
  for (auto& o : outs) {
    all.insert(all.end(), o.latencies.begin(), o.latencies.end());
    r.errors += o.errors;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    if (all.empty()) return 0.0;
    return static_cast<double>(all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))]) /
           1e6;
  };
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p50 = at(0.50);
  r.p99 = at(0.99);
  r.p999 = at(0.999);
  return r;
}

// Round `round` runs the mesh first if it is even, nginx first otherwise, so
// that neither always inherits the other's closing connections.
template <class Mesh, class Nginx>
void in_turn(int round, Mesh run_mesh, Nginx run_nginx) {
  if (round % 2 == 0) {
    run_mesh();
    run_nginx();
  } else {
    run_nginx();
    run_mesh();
  }
}

struct Args {
  int seconds = 5, connections = 50, rounds = 3;
  // Only the rows whose "proto mode" (e.g. "https close") contains this text.
  std::string only;
};

// The node, the back end and nginx as a proxy beside the mesh; all of it is
// ended and removed however the benchmark leaves (members end in reverse).
struct Bench {
  explicit Bench(const testkit::ClusterOptions& o) : c(o) {}
  Cluster c;
  std::optional<testkit::TempDir> dir;
  bench::Child backend, nginx;
  std::string ip, mesh_http, mesh_https, nginx_http, nginx_https;
};

bool set_up(Bench& b, const fs::path& start_ns) {
  Cluster& c = b.c;
  // No hub pass gets as far as pushing a map of its own: the benchmark's map stays.
  c.hub().script("c_get_cluster_units", testkit::TestHub::reply_status(503));
  c.start(0);
  if (!Cluster::wait_until([&] { return c.request(0, "_ver").has_value(); }, 60s)) {
    std::fprintf(stderr, "the node did not come up\n");
    return false;
  }

  // Both proxies open a fresh back-end connection per request from this
  // namespace: with the kernel's defaults the closed ones soon fill the port
  // range and every connect searches it. Proxy hosts are tuned so (reuse of
  // ports in TIME-WAIT, the wide range); it holds for both proxies alike.
  if (std::system(
          ("ip netns exec " + c.netns(0) +
           " sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range='10240 65535'")
              .c_str()) != 0) {
    std::fprintf(stderr, "cannot tune the node's namespace\n");
    return false;
  }
  // wrk, in this process's own namespace, opens a connection per request too,
  // and keeps the TIME-WAIT state of those it closes first: load generators are
  // tuned the same way, so that neither server is measured through the
  // client's search for a free port.
  if (fs::read_symlink("/proc/self/ns/net") == start_ns ||
      std::system(
          "sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range='10240 65535'") != 0) {
    std::fprintf(stderr, "cannot tune the client's namespace\n");
    return false;
  }

  const fs::path dir = b.dir.emplace("bench-mesh-").path();
  testkit::TestPki pki;
  auto cert = pki.issue({kHost, Cluster::node_ip(0)});
  std::ofstream(dir / "chain.pem") << cert.chain_pem;
  std::ofstream(dir / "key.pem") << cert.key_pem;

  // The back end: a fixed small answer. Both nginx servers queue as many
  // connections as the mesh's listeners do: at nginx's default of 511, a pause
  // of some 20 ms at the fixed rate below overflows the queue, and the dropped
  // connection waits a second for the client to try again.
  write_nginx_conf(dir / "backend", "2",
                   std::string("  server {\n    listen ") + kBackendAddr +
                       " backlog=4096;\n    location / { default_type text/plain; return 200 '" +
                       std::string(127, 'x') + "\\n'; }\n  }\n");
  bench::SpawnOptions graceful;
  graceful.stop_signal = SIGQUIT;
  b.backend = bench::Child(nginx_args(dir / "backend"), graceful);
  if (!b.backend) {
    std::fprintf(stderr, "cannot start nginx\n");
    return false;
  }

  const json map = {{"allow_http", true},        {"http_port", 80},
                    {"https_port", 443},         {"http_client_max", 4096},
                    {"https_client_max", 4096},  {"ssl_cert", cert.chain_pem},
                    {"ssl_key", cert.key_pem},   {"default_tgt_ip", "10.77.0.1"},
                    {"default_tgt_port", 18181}, {"default_tgt_is_ssl", false},
                    {"entries", json::array()}};
  auto pushed = c.request(0, "push_mesh_map", {{"mesh_map", map}});
  if (!pushed || pushed->value("_status", "") != "OK") {
    std::fprintf(stderr, "push_mesh_map failed: %s\n",
                 pushed ? pushed->dump().c_str() : "no reply");
    return false;
  }

  // nginx as the reverse proxy, in the node's namespace, as its users set it up.
  std::string proxy =
      std::string("  upstream backend { server ") + kBackendAddr + "; }\n" +
      "  ssl_protocols TLSv1.2 TLSv1.3;\n"
      "  ssl_session_cache shared:SSL:10m;\n"
      "  server {\n    listen 8080 backlog=4096;\n    listen 8443 ssl backlog=4096;\n"
      "    ssl_certificate " +
      (dir / "chain.pem").string() +
      ";\n"
      "    ssl_certificate_key " +
      (dir / "key.pem").string() +
      ";\n"
      "    location / { proxy_pass http://backend; }\n  }\n";
  write_nginx_conf(dir / "proxy", "auto", proxy);
  std::vector<std::string> args{"ip", "netns", "exec", c.netns(0)};
  for (auto& a : nginx_args(dir / "proxy")) args.push_back(a);
  b.nginx = bench::Child(args, graceful);
  if (!b.nginx) {
    std::fprintf(stderr, "cannot start nginx\n");
    return false;
  }

  b.ip = Cluster::node_ip(0);
  b.mesh_http = "http://" + b.ip + "/";
  b.mesh_https = "https://" + b.ip + "/";
  b.nginx_http = "http://" + b.ip + ":8080/";
  b.nginx_https = "https://" + b.ip + ":8443/";
  for (const auto& u : {b.mesh_http, b.mesh_https, b.nginx_http, b.nginx_https}) {
    if (!wait_for(u)) {
      std::fprintf(stderr, "%s does not answer 200\n%s\n", u.c_str(), c.log(0).c_str());
      return false;
    }
  }
  return true;
}

struct Row {
  const char* proto;
  const char* mode;
  WrkRun mesh, nginx;
  // mesh/nginx within each round, where both met the same state of the machine.
  Spread rps_paired, p99_paired;
};

// Both at one rate, below what either serves, so that neither is measured
// through how much load its own speed lets wrk put on it.
struct SameRate {
  double rate = 0;
  OpenLoopResult mesh, nginx;
};

struct Results {
  std::vector<Row> rows;
  std::optional<SameRate> same;
};

Results measure(const Bench& b, const Args& a) {
  Results res;
  for (bool close : {true, false}) {
    for (const char* proto : {"http", "https"}) {
      bool tls = std::string(proto) == "https";
      Row r{proto, close ? "close" : "keep-alive", {}, {}, {}, {}};
      if ((std::string(r.proto) + " " + r.mode).find(a.only) == std::string::npos) continue;
      // The median round counts.
      std::vector<WrkRun> mesh, ngx;
      for (int i = 0; i < a.rounds; ++i) {
        in_turn(
            i,
            [&] {
              mesh.push_back(wrk(tls ? b.mesh_https : b.mesh_http, close, a.seconds, a.connections,
                                 b.c.pid(0)));
            },
            [&] {
              ngx.push_back(wrk(tls ? b.nginx_https : b.nginx_http, close, a.seconds, a.connections,
                                b.nginx.pid()));
            });
        // Each round as it ends, so the spread behind the median shows.
        std::fprintf(
            stderr,
            "%s %s round %d: mesh %.1f req/s p99 %.2f ms %.3f CPU ms/req %.2f switches/req, "
            "nginx %.1f req/s p99 %.2f ms %.3f CPU ms/req %.2f switches/req\n",
            r.proto, r.mode, i + 1, mesh.back().rps, mesh.back().p99_ms(),
            mesh.back().cpu_ms_per_request, mesh.back().switches_per_request, ngx.back().rps,
            ngx.back().p99_ms(), ngx.back().cpu_ms_per_request, ngx.back().switches_per_request);
      }
      auto rps = [](const WrkRun& w) { return w.rps; };
      r.mesh = median_by(mesh, rps);
      r.nginx = median_by(ngx, rps);
      std::vector<double> rps_ratio, p99_ratio;
      for (int i = 0; i < a.rounds; ++i) {
        if (ngx[i].rps > 0) rps_ratio.push_back(mesh[i].rps / ngx[i].rps);
        if (ngx[i].p99_ms() > 0) p99_ratio.push_back(mesh[i].p99_ms() / ngx[i].p99_ms());
      }
      r.rps_paired = spread_of(rps_ratio);
      r.p99_paired = spread_of(p99_ratio);
      res.rows.push_back(r);
    }
  }
  for (const auto& r : res.rows) {
    if (std::string(r.proto) != "http" || std::string(r.mode) != "close" || r.nginx.rps <= 0)
      continue;
    auto& same = res.same.emplace();
    same.rate = 0.75 * std::min(r.mesh.rps, r.nginx.rps);
    std::vector<OpenLoopResult> mesh, ngx;
    for (int i = 0; i < a.rounds; ++i) {
      in_turn(
          i, [&] { mesh.push_back(open_loop(b.ip, 80, same.rate, a.seconds)); },
          [&] { ngx.push_back(open_loop(b.ip, 8080, same.rate, a.seconds)); });
      std::fprintf(stderr,
                   "http close at one rate, round %d: mesh p50 %.2f p99 %.2f p99.9 %.2f ms, "
                   "nginx p50 %.2f p99 %.2f p99.9 %.2f ms\n",
                   i + 1, mesh.back().p50, mesh.back().p99, mesh.back().p999, ngx.back().p50,
                   ngx.back().p99, ngx.back().p999);
    }
    auto p99 = [](const OpenLoopResult& o) { return o.p99; };
    same.mesh = median_by(mesh, p99);
    same.nginx = median_by(ngx, p99);
  }
  return res;
}

void report(const Results& res, const Args& a) {
  std::printf(
      "mesh against nginx as reverse proxy to one small back end (wrk -t%d -c%d, %d s each, median "
      "of %d "
      "rounds, %u CPUs)\n",
      wrk_threads(a.connections), a.connections, a.seconds, a.rounds,
      std::thread::hardware_concurrency());
  std::printf("%-6s %-11s %-6s %12s %9s %9s %8s %13s %13s %13s\n", "proto", "client", "server",
              "requests/s", "p50 ms", "p99 ms", "errors", "CPU ms/req", "switches/req",
              "wrk CPU ms/req");
  for (const auto& r : res.rows) {
    for (const auto& [name, w] : {std::pair{"mesh", r.mesh}, std::pair{"nginx", r.nginx}}) {
      std::printf("%-6s %-11s %-6s %12.1f %9.2f %9.2f %8ld %13.3f %13.2f %13.3f\n", r.proto, r.mode,
                  name, w.rps, w.p50_ms(), w.p99_ms(), w.errors, w.cpu_ms_per_request,
                  w.switches_per_request, w.client_cpu_ms_per_request);
    }
  }
  std::printf(
      "\nratios mesh/nginx (requests/s: higher is better; p99, CPU/req and switches/req: lower is "
      "better)\n");
  for (const auto& r : res.rows) {
    std::printf(
        "%-6s %-11s requests/s %.3f   p99 %.3f   CPU/req %.3f   switches/req %.3f%s\n", r.proto,
        r.mode, r.nginx.rps > 0 ? r.mesh.rps / r.nginx.rps : 0,
        r.nginx.p99_ms() > 0 ? r.mesh.p99_ms() / r.nginx.p99_ms() : 0,
        r.nginx.cpu_ms_per_request > 0 ? r.mesh.cpu_ms_per_request / r.nginx.cpu_ms_per_request : 0,
        r.nginx.switches_per_request > 0
            ? r.mesh.switches_per_request / r.nginx.switches_per_request
            : 0,
        std::string(r.mode) == "close" ? ""
                                       : "   (the mesh closes every connection; nginx keeps it)");
  }
  std::printf("\nratios mesh/nginx round by round: median (lowest - highest)\n");
  for (const auto& r : res.rows) {
    std::printf("%-6s %-11s requests/s %.3f (%.3f - %.3f)   p99 %.3f (%.3f - %.3f)\n", r.proto,
                r.mode, r.rps_paired.median, r.rps_paired.low, r.rps_paired.high,
                r.p99_paired.median, r.p99_paired.low, r.p99_paired.high);
  }
  if (const auto& same = res.same) {
    std::printf(
        "\nhttp close at one fixed rate, %.0f requests/s (3/4 of the lower throughput above), a "
        "new connection "
        "per request on schedule;\nlatency from the scheduled start through connect to the whole "
        "answer "
        "(median of %d rounds by p99)\n",
        same->rate, a.rounds);
    std::printf("%-6s %12s %9s %9s %9s %8s\n", "server", "requests/s", "p50 ms", "p99 ms",
                "p99.9 ms", "errors");
    for (const auto& [name, o] : {std::pair{"mesh", same->mesh}, std::pair{"nginx", same->nginx}}) {
      std::printf("%-6s %12.1f %9.2f %9.2f %9.2f %8ld\n", name, o.rps, o.p50, o.p99, o.p999,
                  o.errors);
    }
    std::printf("ratios mesh/nginx: p50 %.3f   p99 %.3f   p99.9 %.3f\n",
                same->mesh.p50 / same->nginx.p50, same->mesh.p99 / same->nginx.p99,
                same->mesh.p999 / same->nginx.p999);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_mesh needs root (network namespaces)\n");
    return 1;
  }
  // The fixed-rate load opens its connections in this process's threads:
  // its descriptor table is grown before any thread starts.
  quarloshared::presize_descriptor_table();
  Args a;
  if (argc > 1) a.seconds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) a.connections = std::max(1, std::atoi(argv[2]));
  if (argc > 3) a.rounds = std::max(1, std::atoi(argv[3]));
  if (argc > 4) a.only = argv[4];

  testkit::ClusterOptions o;
  o.nodes = 1;
  o.time_scale = 1;
  o.cluster_ip = false;
  // The namespace this process starts in: the host's, never tuned.
  const fs::path start_ns = fs::read_symlink("/proc/self/ns/net");
  Bench b(o);
  if (!set_up(b, start_ns)) return 1;
  Results res = measure(b, a);
  b.nginx.end();
  b.backend.end();
  report(res, a);
  return 0;
}

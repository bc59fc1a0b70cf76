// The node API under load, and the cluster's failover time.
//
// Part 1: a one-node cluster (it leads alone, so load cannot start an
// election); wrk POSTs at 10 connections to `_ver` and to `get_node_stats`,
// and to nginx answering the same POST with the same bytes (`return 200`),
// in one run; prints requests/s, latency percentiles and the ratios.
//
// Part 2: a three-node cluster at real time; after SIGKILL of the leader,
// the time until c_get_leader names the successor everywhere, until the hub
// sees the successor's first c_get_cluster_units, and until node requests to
// the cluster IP are answered, beside the successor's silence limit.
//
//   bench_node_api [seconds per wrk run, default 5]
// Needs root, nginx and wrk (scripts/deps.sh installs both).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "testkit/cluster.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"
#include "wrk_report.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Cluster;
using namespace std::chrono_literals;

using bench::WrkResult;

WrkResult wrk(const std::string& netns, const std::string& url, const std::string& lua,
              int seconds) {
  std::string out = testkit::command_output("ip netns exec " + netns + " wrk -t2 -c10 -d" +
                                            std::to_string(seconds) + "s --latency -s " + lua +
                                            " " + url + " 2>&1");
  return bench::read_wrk_report(out, url);
}

std::string write_lua(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / (name + ".lua");
  std::string escaped;
  for (char ch : body) {
    if (ch == '\\' || ch == '"') escaped += '\\';
    escaped += ch;
  }
  std::ofstream(p) << "wrk.method = \"POST\"\nwrk.body = \"" << escaped
                   << "\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  return p.string();
}

bench::Child start_nginx(const std::string& netns, const fs::path& dir, const std::string& listen,
                         const std::vector<std::pair<std::string, std::string>>& routes) {
  std::ofstream conf(dir / "nginx.conf");
  conf << "worker_processes auto;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
       << (dir / "error.log").string()
       << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << t << "_temp_path " << (dir / t).string() << ";\n";
  }
  conf << "  server {\n    listen " << listen << ";\n";
  for (const auto& [path, body] : routes) {
    std::string escaped;
    for (char ch : body) {
      if (ch == '\'' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    conf << "    location = " << path << " { default_type application/json; return 200 '" << escaped
         << "'; }\n";
  }
  conf << "  }\n}\n";
  conf.close();
  std::string c = (dir / "nginx.conf").string(), p = dir.string();
  std::vector<std::string> args{"ip", "netns", "exec", netns, "nginx",      "-c",
                                c,    "-p",    p,      "-g",  "daemon off;"};
  bench::SpawnOptions graceful;
  graceful.stop_signal = SIGQUIT;
  return bench::Child(args, graceful);
}

bool load_part(int seconds) {
  testkit::ClusterOptions o;
  o.nodes = 1;
  o.time_scale = 1;
  o.cluster_ip = false;
  Cluster c(o);
  c.start(0);
  if (!Cluster::wait_until(
          [&] { return c.request(0, "c_get_leader").value_or(json())["leader_index"] == 0; },
          60s)) {
    std::fprintf(stderr, "the node did not come up\n");
    return false;
  }
  testkit::TempDir scratch("bench-node-api-");
  const fs::path& dir = scratch.path();
  const json auth = {{"node_uuid", Cluster::node_uuid(0)}, {"cluster_uuid", Cluster::kClusterUuid}};
  const std::string body = auth.dump();
  // The bytes each command answers with, for nginx to send back alike.
  auto ver = c.request(0, "_ver");
  auto stats = c.request(0, "get_node_stats");
  const std::string ver_reply = ver ? ver->dump(2) + "\n" : "{}";
  const std::string stats_reply = stats ? stats->dump(2) + "\n" : "{}";
  // wrk and nginx run in the node's own network namespace: the node takes
  // requests naming it only from its own addresses, and both servers are
  // then reached the same way.
  const std::string ns = c.netns(0);
  const std::string peer = Cluster::node_ip(0) + ":18080";
  bench::Child nginx =
      start_nginx(ns, dir, peer, {{"/_ver", ver_reply}, {"/get_node_stats", stats_reply}});
  if (!nginx) {
    std::fprintf(stderr, "cannot start nginx\n");
    return false;
  }
  std::this_thread::sleep_for(500ms);
  const std::string lua = write_lua(dir, "post", body);
  const std::string node = "http://" + Cluster::node_ip(0) + ":12000";

  struct Row {
    const char* name;
    WrkResult ours, peer;
  };
  std::vector<Row> rows;
  for (const char* cmd : {"/_ver", "/get_node_stats"}) {
    Row r{cmd, wrk(ns, node + cmd, lua, seconds), wrk(ns, "http://" + peer + cmd, lua, seconds)};
    rows.push_back(r);
  }
  nginx.end();

  std::printf("node API under wrk (10 connections, 2 threads, %d s each)\n", seconds);
  std::printf("%-16s %-7s %12s %10s %10s %10s\n", "command", "server", "requests/s", "p50", "p90",
              "p99");
  for (const auto& r : rows) {
    std::printf("%-16s %-7s %12.1f %10s %10s %10s\n", r.name, "quarlod", r.ours.rps,
                r.ours.p50.c_str(), r.ours.p90.c_str(), r.ours.p99.c_str());
    std::printf("%-16s %-7s %12.1f %10s %10s %10s\n", r.name, "nginx", r.peer.rps,
                r.peer.p50.c_str(), r.peer.p90.c_str(), r.peer.p99.c_str());
    std::printf("%-16s ratio quarlod/nginx requests/s: %.3f\n", r.name,
                r.peer.rps > 0 ? r.ours.rps / r.peer.rps : 0);
  }
  return true;
}

void failover_part() {
  testkit::ClusterOptions o;
  o.time_scale = 1;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  std::optional<size_t> leader;
  // Every follower reaches the cluster IP first, so each holds a neighbour
  // entry for it that the fail-over makes stale.
  auto followers_reach_ip = [&] {
    for (size_t i = 0; i < c.size(); ++i) {
      if (i != *leader && !c.request_at(Cluster::kClusterIp, "_ver", json::object(), i).has_value())
        return false;
    }
    return true;
  };
  if (!Cluster::wait_until([&] { return (leader = c.agreed_leader()).has_value(); }, 120s) ||
      !Cluster::wait_until(followers_reach_ip, 60s)) {
    std::fprintf(stderr, "no leader elected\n");
    std::exit(1);
  }
  const auto fetches_before = c.hub().requests("c_get_cluster_units").size();
  const auto t0 = std::chrono::steady_clock::now();
  // A dead machine: no process, and no kernel answering for its addresses.
  c.kill(*leader);
  c.link_down(*leader);
  std::optional<double> named, fetched, answered;
  size_t successor = *leader;
  auto secs = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  Cluster::wait_until(
      [&] {
        if (!named) {
          auto l = c.agreed_leader();
          if (l && *l != *leader) {
            named = secs();
            successor = *l;
          }
        }
        if (named && !fetched) {
          auto reqs = c.hub().requests("c_get_cluster_units");
          for (size_t i = fetches_before; i < reqs.size(); ++i) {
            if (reqs[i]["body"].value("_node", "") == Cluster::node_uuid(successor))
              fetched = secs();
          }
        }
        // Asked by the node that neither died nor took the address over: a
        // node's requests leave from its own namespace.
        if (named && !answered) {
          const size_t bystander = 3 - *leader - successor;
          if (c.request_at(Cluster::kClusterIp, "_ver", json::object(), bystander, 300ms))
            answered = secs();
        }
        return named && fetched && answered;
      },
      120s);
  if (!fetched || !answered) {
    std::string log = c.log(successor);
    std::fprintf(stderr, "successor's log (end):\n%s\n",
                 log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
  }
  std::printf("\nfailover after SIGKILL of leader %zu (three nodes, real time)\n", *leader);
  std::printf("successor: node %zu, its silence limit %zu s\n", successor, 10 + 3 * successor);
  std::printf("c_get_leader names the successor everywhere: %.2f s\n", named.value_or(-1));
  std::printf("successor's first c_get_cluster_units:      %.2f s\n", fetched.value_or(-1));
  std::printf("cluster IP answers node requests:           %.2f s\n", answered.value_or(-1));
  if (named && answered) {
    std::printf("cluster IP answers after the successor is named: %.2f s (goal: within 1 s)\n",
                *answered - *named);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool failover_only = argc > 2 && std::string(argv[2]) == "failover";
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_node_api needs root (network namespaces)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!failover_only && !load_part(seconds)) return 1;
  failover_part();
  return 0;
}

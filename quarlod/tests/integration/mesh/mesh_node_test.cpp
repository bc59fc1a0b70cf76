// One real quarlod's mesh: its listeners, certificate choice and request
// path, with command units running the scripted back end as local targets,
// and curl, openssl and a raw socket as clients. Maps are pushed with
// push_mesh_map as the leader pushes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon_fixture.hpp"
#include "mesh_fixture.hpp"
#include "testkit/test_certs.hpp"

namespace quarlod_test {
namespace {

using mesh_test::curl;
using mesh_test::json_lines;
using mesh_test::raw_exchange;
using quarloshared::MeshMap;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kWeb = "3b8f6c2a-5d1e-4f7a-9b0c-00000000a001";

class MeshNode : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    script_ = tmp_ / "script.json";
    records_ = tmp_ / "records.jsonl";
    write_script(json::object());
  }

  void start_node(json cfg = {}) {
    if (cfg.is_null()) cfg = cluster_cfg_json();
    // A serving node: its address 127.0.0.1 counts as a cluster node's.
    cfg["node0"]["node_state"] = 1;
    provision(cfg);
    start();
    ASSERT_TRUE(wait_until([&] { return mesh_test::port_open("127.0.0.1", 12000); }, 60s))
        << daemon_stdout();
  }

  void write_script(const json& s) const { std::ofstream(script_) << s.dump(); }

  // openssl s_client's outcome of a TLS 1.2 handshake on port 443 ("New, ..."
  // or "Reused, ..."), saving the session or offering the saved one.
  std::string tls12_session(const char* sess_flag, const std::string& server_name_flag = "") const {
    return testkit::command_output("timeout 10 openssl s_client -tls1_2 -connect 127.0.0.1:443 " +
                                   server_name_flag + " " + sess_flag + " " +
                                   (tmp_ / "session.pem").string() +
                                   " </dev/null 2>/dev/null | grep -E '^(New|Reused), '");
  }

  // A node API call as node 0 itself; the reply object.
  json node_api(const std::string& command, json members = json::object()) const {
    members["node_uuid"] = kNodeUuid;
    members["cluster_uuid"] = kClusterUuid;
    std::string body = members.dump();
    std::string raw = raw_exchange(
        "127.0.0.1", 12000,
        fmt::format("POST /{} HTTP/1.1\r\nHost: n\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    command, body.size(), body));
    auto reply = mesh_test::parse_reply(raw);
    return reply.body.empty() ? json() : json::parse(reply.body, nullptr, false);
  }

  void push(const MeshMap& m) const {
    json r = node_api("push_mesh_map", {{"mesh_map", m.to_json()}});
    ASSERT_EQ(r.value("_status", ""), "OK") << r.dump();
  }

  // Schedules instances 0..count-1 of the back-end unit `uuid` on this node.
  void schedule_backends(const std::string& uuid, uint64_t count) const {
    for (uint64_t i = 0; i < count; ++i) {
      auto ru = mesh_test::backend_unit(uuid, "web", i, 0, script_, records_);
      json r = node_api("schedule_unit", {{"unit", ru.to_json()}});
      ASSERT_EQ(r.value("_status", ""), "OK") << r.dump();
    }
  }
  // Waits until every local target of the stored map accepts connections.
  void wait_local_targets() const {
    auto shown = node_api("c_get_mesh_runtime_map");
    for (const auto& e : shown["map"]) {
      for (const auto& label : e["local"]) {
        const std::string l = label.get<std::string>();
        const auto port = static_cast<uint16_t>(std::stoi(l.substr(l.find(':') + 1)));
        ASSERT_TRUE(wait_until([&] { return mesh_test::port_open("127.0.0.1", port); }, 20s))
            << l << log_text();
      }
    }
  }

  std::vector<json> records() const {
    std::vector<json> out;
    std::error_code ec;
    if (!fs::exists(log_dir() / "mesh", ec)) return out;
    for (auto& e : fs::directory_iterator(log_dir() / "mesh")) {
      for (auto& j : json_lines(e.path())) out.push_back(j);
    }
    return out;
  }
  // Waits for a record whose error contains `needle`; the first such.
  std::optional<json> wait_record(const std::string& needle,
                                  std::chrono::milliseconds limit = 10s) const {
    std::optional<json> found;
    wait_until(
        [&] {
          for (auto& r : records()) {
            if (r["error"].get<std::string>().find(needle) != std::string::npos) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::vector<json> backend_requests() const { return json_lines(records_); }

  fs::path script_, records_;
};

MeshMap base_map() {
  MeshMap m;
  m.allow_http = true;
  m.http_port = 80;
  m.https_port = 443;
  return m;
}

TEST_F(MeshNode, ListenersOpenOnTheFirstMapAndKeepItsPorts) {
  start_node();
  EXPECT_EQ(node_api("c_get_mesh_runtime_map").value("no_map", false), true);
  EXPECT_EQ(node_api("get_node_stats")["stats"]["mesh_map_available"], false);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mesh_test::port_open("127.0.0.1", 443));
  EXPECT_FALSE(mesh_test::port_open("127.0.0.1", 80));
  // The first number after `key` in the daemon's /proc/PID/<file>.
  auto proc_number = [&](const std::string& file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    }
    return -1L;
  };
  // The descriptor table is grown to the limit (at most 65536) before the
  // first connection: growing it under load would stall every accept.
  const long table_wanted = std::min(proc_number("limits", "Max open files"), 65536L);
  EXPECT_LT(proc_number("status", "FDSize:"), table_wanted);

  push(base_map());
  ASSERT_TRUE(wait_until([&] { return !grep(log_text(), "SSL Mesh listening").empty(); }, 10s))
      << log_text();
  ASSERT_TRUE(wait_until([&] { return !grep(log_text(), "HTTP Mesh listening").empty(); }, 10s))
      << log_text();
  EXPECT_GE(proc_number("status", "FDSize:"), table_wanted);
  const auto lines = lines_of(log_text());
  auto index_of = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return lines.size();
  };
  const size_t got = index_of("]: Received initial mesh map, stating http & https mesh");
  ASSERT_LT(got, lines.size());
  EXPECT_LT(got, index_of("]: HTTP Mesh listening on http://0.0.0.0:80/"));
  EXPECT_LT(got, index_of("]: SSL Mesh listening on https://0.0.0.0:443/"));
  EXPECT_THAT(lines[index_of("HTTP Mesh listening")], HasSubstr("mesh/http-"));
  EXPECT_EQ(node_api("get_node_stats")["stats"]["mesh_map_available"], true);

  // A later map moves no listener; the control reply shows the later map.
  MeshMap later = base_map();
  later.https_port = 8443;
  later.http_port = std::nullopt;
  push(later);
  auto shown = node_api("c_get_mesh_runtime_map");
  EXPECT_EQ(shown["https_port"], 8443);
  EXPECT_EQ(shown["http_port"], nullptr);
  EXPECT_TRUE(mesh_test::port_open("127.0.0.1", 443));
  EXPECT_TRUE(mesh_test::port_open("127.0.0.1", 80));
  EXPECT_FALSE(mesh_test::port_open("127.0.0.1", 8443));

  // A map the node cannot read leaves the stored one as it was.
  MeshMap bad = base_map();
  bad.default_tgt_ip = "::1";
  bad.default_tgt_port = 80;
  EXPECT_EQ(node_api("push_mesh_map", {{"mesh_map", bad.to_json()}}).value("error", ""),
            "Invalid Request");
  EXPECT_EQ(node_api("c_get_mesh_runtime_map")["https_port"], 8443);
}

// An address of the test's network namespace that is not loopback, where the
// default target server (listening on every address) is reached: the mesh
// forwards to nothing else on its own host but its units.
std::string default_target_address() {
  const char* ip = "10.7.0.9";
  // Added once per namespace; a second add fails harmlessly.
  [[maybe_unused]] int rc = std::system("ip addr add 10.7.0.9/32 dev lo 2>/dev/null");
  return ip;
}

// The instance name QUARLO_ID of the web unit's instance i.
std::string web(int i) {
  return std::string(kWeb) + "-i" + std::to_string(i) + "v1";
}

std::string https(const std::string& host, const std::string& path, const std::string& extra = "") {
  return "-k " + extra + " -H " + mesh_test::shell_quote("Host: " + host) + " " +
         mesh_test::shell_quote("https://127.0.0.1" + path);
}
std::string plain(const std::string& host, const std::string& path, const std::string& extra = "") {
  return extra + " -H " + mesh_test::shell_quote("Host: " + host) + " " +
         mesh_test::shell_quote("http://127.0.0.1" + path);
}

TEST_F(MeshNode, RequestsAreRoutedForwardedAndRecorded) {
  json cfg = cluster_cfg_json();
  cfg["localmanagementpages"] = {{"urls", {"http://10.0.0.9/"}}};
  start_node(cfg);
  const fs::path dflt_records = tmp_ / "default.jsonl";
  mesh_test::BackendProcess dflt(
      {"--port", "9000", "--name", "dflt", "--record", dflt_records.string()});
  schedule_backends(kWeb, 2);
  json script = {{web(0) + " /flaky", {{"status", 503}}},
                 {web(0) + " /cut", {{"body_size", 100000}, {"cut_after", 10}}},
                 {web(0) + " /s101", {{"upgrade", true}}},
                 {"/down", {{"status", 503}}}};
  for (int code : {206, 404, 409, 410, 429, 500})
    script[web(0) + " /s" + std::to_string(code)] = {{"status", code}};
  write_script(script);

  const auto certs = testkit::make_test_certificates();
  MeshMap m = base_map();
  // Plain HTTP only where a request falls through to the default target.
  m.allow_http = false;
  m.ssl_cert = certs.server_cert_pem;
  m.ssl_key = certs.server_key_pem;
  m.default_tgt_ip = default_target_address();
  m.default_tgt_port = 9000;
  m.entries = {mesh_test::mesh_entry(kWeb, "^web\\.test$", {2})};
  push(m);
  wait_local_targets();
  ASSERT_TRUE(wait_until([&] {
    return mesh_test::port_open("127.0.0.1", 443) && mesh_test::port_open("127.0.0.1", 9000);
  }));

  // The probe, whatever the host; only GET.
  auto probe = curl(plain("any.where", "/", "-H 'quarlo_reply: 1'"));
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "Hello Cloudflare!");
  EXPECT_EQ(curl(plain("any.where", "/", "-X POST -H 'quarlo_reply: 1'")).body, "dflt POST /\n");

  // The host routes on its name alone; a request from a node address starts at the local instances.
  auto hit = curl(https("web.test:8080", "/x?y=1"));
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, web(0) + " GET /x\n");
  EXPECT_TRUE(hit.header("Date").has_value());
  EXPECT_EQ(hit.header("Connection"), "close");
  // A client outside the cluster reaches a unit that runs on this node alone.
  auto outside = curl(https("web.test", "/x", "--interface 127.0.0.2"));
  EXPECT_EQ(outside.status, 200);
  EXPECT_EQ(outside.body, web(0) + " GET /x\n");
  // Names are matched as written.
  EXPECT_EQ(curl(https("WEB.test", "/x")).body, "dflt GET /x\n");
  // An absolute-form target is routed by its authority, and the target is told that host, not
  // the one the Host field names.
  auto absolute = mesh_test::parse_reply(raw_exchange(
      "127.0.0.1", 80, "GET http://me@abs.test:8080/abs HTTP/1.1\r\nHost: web.test\r\n\r\n"));
  EXPECT_EQ(absolute.status, 200);
  json abs_seen;
  for (auto& r : json_lines(dflt_records)) {
    if (r["target"].get<std::string>().find("/abs") != std::string::npos) abs_seen = r;
  }
  EXPECT_THAT(abs_seen["headers"].dump(), HasSubstr(R"(["Host","abs.test:8080"])"));
  EXPECT_THAT(abs_seen["headers"].dump(), Not(HasSubstr("web.test")));

  // CONNECT is refused before anything else, even for the local host name.
  auto connect = mesh_test::parse_reply(raw_exchange(
      "127.0.0.1", 80, "CONNECT quarlo.local:443 HTTP/1.1\r\nHost: quarlo.local:443\r\n\r\n"));
  EXPECT_EQ(connect.status, 405);
  EXPECT_EQ(connect.body, "Not Allowed");
  auto rec = wait_record("Request method CONNECT is not supported");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->dump(), json({{"error", "Request method CONNECT is not supported"},
                               {"requested_hostname", "quarlo.local"},
                               {"source_ip", "127.0.0.1"},
                               {"target_ip", nullptr},
                               {"timestamp_seconds", (*rec)["timestamp_seconds"]}})
                             .dump());

  // Two Host fields, whatever their names and case: refused, and nothing is forwarded.
  for (const char* hosts :
       {"Host: elsewhere\r\nHost: web.test", "Host: elsewhere\r\nhost: elsewhere"}) {
    auto dup = mesh_test::parse_reply(
        raw_exchange("127.0.0.1", 80, std::string("GET /dup HTTP/1.1\r\n") + hosts + "\r\n\r\n"));
    EXPECT_EQ(dup.status, 400) << hosts;
    EXPECT_EQ(dup.body, "Bad Request") << hosts;
  }
  rec = wait_record("Request with more than one Host header");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["requested_hostname"], nullptr);

  // The node's own pages under the local host name, over plain HTTP too.
  auto status = curl(plain("quarlo.local", "/status?x=1"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(status.body, HasSubstr("Quarlo Status"));
  EXPECT_THAT(curl(plain("quarlo.local", "/Status")).body, HasSubstr("Local Management Pages"));
  EXPECT_EQ(curl(plain("QUARLO.local", "/status")).body, "dflt GET /status\n");

  // Plain HTTP to an entry without it is redirected, query dropped; the default target is not.
  auto redirect = curl(plain("web.test", "/a/b?q=1"));
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header("Location"), "https://web.test:443/a/b");
  EXPECT_EQ(redirect.body, "Permanent Redirect");
  EXPECT_EQ(curl(plain("elsewhere", "/a")).body, "dflt GET /a\n");

  // Fail-over: the same body and headers reach the next instance; hop headers never travel.
  auto moved =
      curl(https("web.test", "/flaky",
                 "-X PUT --data-binary payload-123 -H 'X-Mixed-Case: Value' "
                 "-H 'Connection: keep-alive, X-Drop' -H 'X-Drop: 1' -H 'Keep-Alive: timeout=5' "
                 "-H 'TE: trailers'"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, web(1) + " PUT /flaky\n");
  std::vector<json> seen;
  for (auto& r : backend_requests()) {
    if (r["target"] == "/flaky") seen.push_back(r);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["name"], web(0));
  EXPECT_EQ(seen[1]["name"], web(1));
  EXPECT_EQ(seen[0]["headers"], seen[1]["headers"]);
  EXPECT_EQ(seen[0]["body"], "payload-123");
  EXPECT_EQ(seen[1]["body"], "payload-123");
  EXPECT_THAT(seen[0]["headers"].dump(), HasSubstr(R"(["X-Mixed-Case","Value"])"));
  for (const char* gone : {"X-Drop", "Keep-Alive", "TE", "Quarlo-Mesh-Hop"}) {
    EXPECT_THAT(seen[0]["headers"].dump(), Not(HasSubstr(std::string("\"") + gone + "\""))) << gone;
  }
  // The client's connection options stay behind; the mesh announces its own close.
  EXPECT_THAT(seen[0]["headers"].dump(), HasSubstr(R"(["Connection","close"])"));
  EXPECT_THAT(seen[0]["headers"].dump(), Not(HasSubstr("keep-alive")));
  rec = wait_record("Received Status Code");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["error"],
            "Trying next target server. Received Status Code: 503 Service Unavailable");
  EXPECT_EQ((*rec)["target_ip"], "127.0.0.1");
  EXPECT_EQ((*rec)["requested_hostname"], "web.test");

  // Final answers below 500 pass; 101 and server errors move a GET on, not a POST.
  struct Case {
    std::string method, path;
    int status;
    std::string from;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/s206", 206, web(0)},
                                         {"GET", "/s404", 404, web(0)},
                                         {"GET", "/s409", 409, web(0)},
                                         {"GET", "/s410", 410, web(0)},
                                         {"GET", "/s429", 429, web(0)},
                                         {"GET", "/s101", 200, web(1)},
                                         {"GET", "/s500", 200, web(1)},
                                         {"POST", "/s500", 500, web(0)},
                                         {"GET", "/cut", 200, web(1)}}) {
    auto r = curl(https("web.test", c.path, "-X " + c.method));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(r.body, ::testing::StartsWith(c.from)) << c.method << " " << c.path;
  }
  int posts = 0;
  for (auto& r : backend_requests()) posts += r["target"] == "/s500" && r["method"] == "POST";
  EXPECT_EQ(posts, 1);
  ASSERT_TRUE(wait_record("Mesh Http Backend failed: "));
  ASSERT_TRUE(wait_record("Trying next target server. Received an error: "));

  // Every target failing.
  auto down = curl(https("web.test", "/down"));
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "All backend servers failed");
  rec = wait_record("All mesh targets failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["target_ip"], nullptr);

  // A body over the cap is refused before it is read.
  auto big = mesh_test::parse_reply(
      raw_exchange("127.0.0.1", 80,
                   "POST /up HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: 40000000\r\n\r\nabc"));
  EXPECT_EQ(big.status, 413);
  ASSERT_TRUE(wait_record("Request body larger than 33554432 bytes"));

  // One request per connection: a second one on the same connection gets no answer.
  const std::string two =
      "GET /one HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET /two HTTP/1.1\r\nHost: elsewhere\r\n\r\n";
  std::string raw = raw_exchange("127.0.0.1", 80, two);
  EXPECT_THAT(raw, HasSubstr("dflt GET /one"));
  EXPECT_THAT(raw, Not(HasSubstr("/two")));

  // A request that arrives in pieces, its header split and its body late, is read whole;
  // a malformed one gets no answer and is recorded.
  const std::string pieced = mesh_test::raw_exchange_pieces(
      "127.0.0.1", 80,
      {"POST /pieces HT", "TP/1.1\r\nHost: elsewhere\r\nContent-Length: 5\r\n",
       "Connection: close\r\n\r\nab", "cde"},
      150ms);
  EXPECT_EQ(mesh_test::parse_reply(pieced).body, "dflt POST /pieces\n");
  json got;
  for (auto& r : json_lines(dflt_records)) {
    if (r["target"] == "/pieces") got = r;
  }
  EXPECT_EQ(got.value("body", ""), "abcde");
  EXPECT_EQ(raw_exchange("127.0.0.1", 80, "GET / HTTP/1.1\r\nBad Header\r\n\r\n"), "");
  ASSERT_TRUE(wait_record("Failed to serve connection: bad field"));

  // Without a default target an unknown name finds nothing.
  m.default_tgt_ip.reset();
  push(m);
  auto none = curl(https("nowhere.test", "/"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Not Found");
  ASSERT_TRUE(wait_record("Unknown Target for 'nowhere.test' and no default tgt"));
  int to_default = 0;
  for (auto& r : json_lines(dflt_records))
    to_default += r["target"] == "/two" || r["target"] == "/dup";
  EXPECT_EQ(to_default, 0);
}

TEST_F(MeshNode, SilentTargetEndsAtTheTimeLimit) {
  // 600 s become 3 s.
  time_scale_ = 0.005;
  start_node();
  schedule_backends(kWeb, 1);
  write_script({{"/quiet", {{"silence", true}}}});
  MeshMap m = base_map();
  m.entries = {mesh_test::mesh_entry(kWeb, "web", {1})};
  push(m);
  wait_local_targets();
  ASSERT_TRUE(wait_until([&] { return mesh_test::port_open("127.0.0.1", 80); }));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = curl(plain("web", "/quiet"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(r.status, 504);
  auto rec = wait_record("Mesh request timed-out");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["requested_hostname"], nullptr);
  EXPECT_EQ((*rec)["source_ip"], "127.0.0.1");
}

// Slow bodies from one address, each within the limits, hold half of a
// listener's places; further connections from it are closed at once, and
// another address is served meanwhile.
TEST_F(MeshNode, OneAddressHoldsAtMostHalfOfTheClientLimit) {
  start_node();
  mesh_test::BackendProcess dflt({"--port", "9000", "--name", "dflt"});
  MeshMap m = base_map();
  m.http_client_max = 10;
  m.default_tgt_ip = default_target_address();
  m.default_tgt_port = 9000;
  push(m);
  ASSERT_TRUE(wait_until([&] {
    return mesh_test::port_open("127.0.0.1", 80) && mesh_test::port_open("127.0.0.1", 9000);
  }));

  // A byte every 400 ms: under the pause allowed between pieces (a second at this time scale).
  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    int fd = mesh_test::connect_to("127.0.0.1", 80, "127.0.0.2");
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::optional<mesh_test::SlowBodies> trickle(std::in_place, slow, 400ms);
  std::this_thread::sleep_for(1500ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto other = curl(plain("elsewhere", "/other", "--max-time 5 --interface 127.0.0.3"));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The ones past the share were closed at accept; the rest are still read.
  int closed = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    char c;
    closed += ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  trickle.reset();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "dflt GET /other\n");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(closed, 5);
}

TEST_F(MeshNode, HttpsChoosesCertificatesByServerNameAndServesItsClientLimit) {
  start_node();
  const auto d = testkit::make_test_certificates(), a = testkit::make_test_certificates(),
             e = testkit::make_test_certificates();
  MeshMap m = base_map();
  m.https_client_max = 1;
  m.ssl_cert = d.server_cert_pem + d.ca_cert_pem;
  m.ssl_key = d.server_key_pem;
  auto app = mesh_test::mesh_entry(kWeb, "^app\\.test$", {0});
  app.ssl_cert = a.server_cert_pem;
  app.ssl_key = a.server_key_pem;
  auto bare = mesh_test::mesh_entry(kWeb, "^plain\\.test$", {0});
  auto ex = mesh_test::mesh_entry(kWeb, "example", {0});
  ex.hostname_exclude = "^admin\\.";
  ex.ssl_cert = e.server_cert_pem;
  ex.ssl_key = e.server_key_pem;
  // Through an intermediate, with an Ed25519 key: a client that trusts only the root verifies it.
  const testkit::TestPki pki;
  const auto chained = pki.issue({"chain.test"}, testkit::TestKeyKind::Ed25519);
  auto chain = mesh_test::mesh_entry(kWeb, "^chain\\.test$", {0});
  chain.ssl_cert = chained.chain_pem;
  chain.ssl_key = chained.key_pem;
  std::ofstream(tmp_ / "root.pem") << pki.root_pem();
  m.entries = {app, bare, ex, chain};
  push(m);
  // Not a connect probe: at this limit a probe is a client, and holds the only
  // place while the first fetch comes.
  ASSERT_TRUE(wait_until([&] {
    return !grep(log_text(), "SSL Mesh listening on https://0.0.0.0:443/").empty();
  })) << log_text();

  const std::string fd = mesh_test::pem_fingerprint(d.server_cert_pem),
                    fa = mesh_test::pem_fingerprint(a.server_cert_pem),
                    fe = mesh_test::pem_fingerprint(e.server_cert_pem);
  ASSERT_THAT(fd, HasSubstr("Fingerprint"));
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"app.test", fa},      {"plain.test", fd},    {"www.example", fe},
      {"admin.example", fd}, {"ADMIN.example", fd}, {std::nullopt, fd}};
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(mesh_test::served_fingerprint("127.0.0.1", 443, name), want)
        << name.value_or("(no name)");
  }
  // How the node ended a connection that served no certificate.
  if (HasFailure()) {
    wait_record("accept", 5s);
    for (const auto& r : records()) ADD_FAILURE() << "mesh record: " << r.dump();
  }
  EXPECT_THAT(testkit::command_output(
                  "timeout 10 openssl s_client -connect 127.0.0.1:443 -servername chain.test "
                  "-CAfile " +
                  (tmp_ / "root.pem").string() + " -verify_return_error </dev/null 2>&1"),
              HasSubstr("Verify return code: 0 (ok)"));
  // The whole chain is served.
  EXPECT_THAT(testkit::command_output(
                  "timeout 10 openssl s_client -showcerts -connect 127.0.0.1:443 -noservername "
                  "</dev/null 2>/dev/null | grep -c 'BEGIN CERTIFICATE'"),
              HasSubstr("2"));
  // The answer ends with the session's close_notify: the client can tell its end from a cut.
  EXPECT_THAT(testkit::command_output(
                  "printf 'GET / HTTP/1.1\\r\\nHost: app.test\\r\\n\\r\\n' | timeout 10 openssl "
                  "s_client -connect 127.0.0.1:443 -servername app.test -msg -ign_eof 2>&1"),
              HasSubstr("<<< TLS 1.3, Alert [length 0002], warning close_notify"));
  // A session is resumed whichever loop serves the next connection. Silent
  // plain connections, made first, hold the first loops: a connection goes
  // to the first loop serving fewest.
  ASSERT_TRUE(wait_until([&] { return mesh_test::port_open("127.0.0.1", 80); }));
  EXPECT_THAT(tls12_session("-sess_out", "-servername app.test"), HasSubstr("New, TLSv1.2"));
  for (int i = 0; i < 4; ++i) {
    std::vector<int> holding;
    for (int k = 0; k < i; ++k) holding.push_back(mesh_test::connect_to("127.0.0.1", 80));
    EXPECT_THAT(tls12_session("-sess_in", "-servername app.test"), HasSubstr("Reused, TLSv1.2"))
        << i;
    for (int h : holding) {
      if (h >= 0) ::close(h);
    }
  }
  // Without providers of the configuration's own, each loop has a library context.
  EXPECT_THAT(daemon_stdout(), Not(HasSubstr("mesh handshakes share one library context")));

  // One client at a time: a silent client holds the only place until its limit
  // (a second at this time scale) ends it with a record.
  const int idle = mesh_test::connect_to("127.0.0.1", 443);
  ASSERT_GE(idle, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  std::chrono::steady_clock::time_point served;
  std::thread second([&] {
    EXPECT_EQ(mesh_test::served_fingerprint("127.0.0.1", 443, std::string("app.test")), fa);
    served = std::chrono::steady_clock::now();
  });
  EXPECT_EQ(mesh_test::read_until_close(idle, 10s), "");
  const auto closed = std::chrono::steady_clock::now();
  ::close(idle);
  second.join();
  EXPECT_GE(closed - t0, 900ms);
  EXPECT_GE(served, closed - 50ms);
  auto rec = wait_record("Timeout on accepting connection");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["source_ip"], "127.0.0.1");
  EXPECT_EQ((*rec)["requested_hostname"], nullptr);
}

enum class HttpPort { Absent, SameAsHttps, Taken };

class MeshHttpPort : public MeshNode, public ::testing::WithParamInterface<HttpPort> {};

// Providers set up in the OpenSSL configuration file: the mesh keeps to the
// shared library context, and still serves and resumes.
TEST_F(MeshNode, HttpsIsServedWhenTheConfigurationSetsProvidersUp) {
  std::ofstream(tmp_ / "openssl.cnf")
      << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
         "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
         "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n";
  extra_env_.push_back("OPENSSL_CONF=" + (tmp_ / "openssl.cnf").string());
  start_node();
  const auto d = testkit::make_test_certificates();
  MeshMap m = base_map();
  m.ssl_cert = d.server_cert_pem;
  m.ssl_key = d.server_key_pem;
  push(m);
  ASSERT_TRUE(wait_until([&] { return mesh_test::port_open("127.0.0.1", 443); }));
  EXPECT_EQ(mesh_test::served_fingerprint("127.0.0.1", 443, std::nullopt),
            mesh_test::pem_fingerprint(d.server_cert_pem));
  EXPECT_THAT(tls12_session("-sess_out"), HasSubstr("New, TLSv1.2"));
  EXPECT_THAT(tls12_session("-sess_in"), HasSubstr("Reused, TLSv1.2"));
  EXPECT_THAT(daemon_stdout(), HasSubstr("mesh handshakes share one library context"));
}

// A configuration whose providers hold no TLS cipher: the HTTPS listener
// cannot make its context, says so, and the HTTP listener serves on.
TEST_F(MeshNode, HttpsSetUpFailureIsLogged) {
  std::ofstream(tmp_ / "openssl.cnf")
      << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
         "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n";
  extra_env_.push_back("OPENSSL_CONF=" + (tmp_ / "openssl.cnf").string());
  start_node();
  push(base_map());
  ASSERT_TRUE(
      wait_until([&] { return !grep(log_text(), "SSL Mesh listener failed: ").empty(); }, 10s))
      << log_text();
  EXPECT_THAT(grep(log_text(), "]: SSL Mesh listener failed: "), Contains(HasSubstr("no ciphers")));
  EXPECT_THAT(grep(log_text(), "SSL Mesh listening"), IsEmpty());
  EXPECT_EQ(curl(plain("any.where", "/", "-H 'quarlo_reply: 1'")).body, "Hello Cloudflare!");
}

TEST_P(MeshHttpPort, OnlyTheHttpsListenerOpens) {
  int holder = -1;
  if (GetParam() == HttpPort::Taken) {
    holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
  }
  start_node();
  MeshMap m = base_map();
  if (GetParam() == HttpPort::Absent) m.http_port = std::nullopt;
  if (GetParam() == HttpPort::SameAsHttps) m.http_port = 443;
  push(m);
  ASSERT_TRUE(wait_until([&] {
    return !grep(log_text(), "SSL Mesh listening on https://0.0.0.0:443/").empty();
  })) << log_text();
  std::this_thread::sleep_for(200ms);
  const std::string log = log_text();
  EXPECT_THAT(grep(log, "HTTP Mesh listening"), IsEmpty());
  switch (GetParam()) {
    case HttpPort::Absent:
      EXPECT_THAT(grep(log, "HTTP Mesh"), IsEmpty());
      EXPECT_THAT(grep(log, "ports conflict"), IsEmpty());
      EXPECT_FALSE(mesh_test::port_open("127.0.0.1", 80));
      break;
    case HttpPort::SameAsHttps:
      EXPECT_THAT(grep(log, "]: HTTP and HTTPS ports conflict (both 443), disabling HTTP listener"),
                  Not(IsEmpty()));
      break;
    case HttpPort::Taken:
      EXPECT_THAT(grep(log, "]: HTTP Mesh not starting due to http port taken: 80"),
                  Not(IsEmpty()));
      ::close(holder);
      break;
  }
  // Without any certificate a handshake fails, and says so in the record.
  EXPECT_EQ(mesh_test::served_fingerprint("127.0.0.1", 443, std::nullopt), "");
  ASSERT_TRUE(wait_record("Unable to accept a connection: "));
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshHttpPort,
                         ::testing::Values(HttpPort::Absent, HttpPort::SameAsHttps,
                                           HttpPort::Taken));

}  // namespace
}  // namespace quarlod_test

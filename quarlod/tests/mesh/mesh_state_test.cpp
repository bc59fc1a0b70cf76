// The node's runtime form of a mesh map, and the pure parts of the request
// path: host, path, probe and which answers pass through.

#include "quarlod/mesh/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include "quarlod/mesh/router.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/test_certs.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using quarloshared::ClusterCfg;
using quarloshared::ClusterNodeAddrs;
using quarloshared::MeshMap;
using quarloshared::MeshMapEntry;
using quarloshared::UnitType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace asio = boost::asio;

constexpr const char* kUnit = "9d0c6a4e-1111-4a2b-8c3d-000000000001";

ClusterNodeAddrs node(uint8_t index, std::vector<std::string> backend, uint8_t state = 1) {
  ClusterNodeAddrs n;
  n.index = index;
  n.node_state = state;
  n.node_uuid = "node-" + std::to_string(index);
  for (auto& b : backend) n.backend_ips.emplace_back(asio::ip::make_address(b), 12000);
  n.frontend_ips.emplace_back(asio::ip::make_address("192.0.2." + std::to_string(index + 1)),
                              12000);
  return n;
}

// Three nodes; this one is node 1. Node 0 has two backend addresses.
ClusterCfg three_nodes() {
  ClusterCfg c;
  c.nodes = {node(0, {"10.0.0.1", "10.1.0.1"}), node(1, {"10.0.0.2"}), node(2, {"10.0.0.3"}, 0)};
  c.local_node = c.nodes[1];
  return c;
}

WorkloadSnapshot workload(const std::string& uuid, uint64_t instance, UnitStatus status,
                          uint16_t port, UnitType type = UnitType::Cmd) {
  WorkloadSnapshot w;
  w.entry.unit.unit.unit_uuid = uuid;
  w.entry.unit.unit.unit_name = "web";
  w.entry.unit.unit.unit_type = type;
  w.entry.unit.instance = instance;
  w.entry.ports = {port};
  w.entry.status = status;
  return w;
}

MeshMapEntry entry(std::string hostname, std::vector<uint64_t> counts, bool balancing = false) {
  MeshMapEntry e;
  e.id = std::string(kUnit) + "/1";
  e.hostname = std::move(hostname);
  e.instances_per_node = std::move(counts);
  e.node_balancing = balancing;
  e.allow_http = true;
  e.description = "d";
  return e;
}

MeshMap map_of(std::vector<MeshMapEntry> entries) {
  MeshMap m;
  m.allow_http = true;
  m.entries = std::move(entries);
  return m;
}

std::vector<std::string> labels(const std::vector<MeshTarget>& t) {
  return mesh_target_labels(t);
}

// The HTTPS port of a map read in place; 0 for none.
int state_port(const MeshRuntimeMap* m) {
  return m ? m->https_port : 0;
}

TEST(MeshRuntimeMap, TargetsFollowPlacementStatusAndBalancing) {
  const std::vector<WorkloadSnapshot> wl = {
      workload(kUnit, 0, UnitStatus::Running, 42000),
      workload(kUnit, 1, UnitStatus::RemoveRequested, 42001),
      workload(kUnit, 2, UnitStatus::ExitFailure, 42002),
      workload(kUnit, 3, UnitStatus::MigratingDst, 42003),
      workload(kUnit, 4, UnitStatus::MigratingSrc, 42004),
      workload("other", 0, UnitStatus::Running, 42005),
      workload(kUnit, 5, UnitStatus::Running, 42006, UnitType::Container)};
  struct Case {
    std::vector<uint64_t> counts;
    bool balancing;
    std::vector<std::string> local, pref, alt;
  };
  const std::vector<std::string> mine = {"127.0.0.1:42000 (unencrypted)",
                                         "127.0.0.1:42002 (unencrypted)",
                                         "127.0.0.1:42004 (unencrypted)"};
  const std::vector<std::string> node0 = {"10.0.0.1:443 (SSL)", "10.1.0.1:443 (SSL)"};
  const std::vector<Case> cases = {
      {{1, 1, 0}, false, mine, {}, node0},
      {{1, 1, 0}, true, mine, node0, {}},
      // No instance placed here: no local target whatever the table holds.
      {{2, 0, 0}, false, {}, {}, node0},
      // A count list shorter than the node list counts the rest as 0.
      {{0, 3}, false, mine, {}, {}},
      // Node 2 is not serving (node_state 0) but the leader placed one there.
      {{0, 0, 1}, true, {}, {"10.0.0.3:443 (SSL)"}, {}},
  };
  for (const auto& c : cases) {
    MeshRuntimeMap m = build_runtime_mesh_map(
        three_nodes(), map_of({entry("^web\\.", c.counts, c.balancing)}), wl);
    ASSERT_EQ(m.entries.size(), 1u);
    const auto& e = m.entries[0];
    EXPECT_EQ(labels(e.local), c.local);
    EXPECT_EQ(labels(e.pref), c.pref);
    EXPECT_EQ(labels(e.alt), c.alt);
    // Every workload of the unit, whatever its status, is listed.
    EXPECT_THAT(e.instances, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(e.unit_name, "web");
  }
}

TEST(MeshRuntimeMap, BadExpressionsDropTheirEntryOnly) {
  auto bad_host = entry("(", {1, 1, 0});
  auto bad_exclude = entry("^b\\.", {1, 1, 0});
  bad_exclude.hostname_exclude = "[";
  auto empty_exclude = entry("^c\\.", {1, 1, 0});
  empty_exclude.hostname_exclude = "";
  auto excluded = entry("example", {1, 1, 0});
  excluded.hostname_exclude = "^admin\\.";
  ::testing::internal::CaptureStdout();
  MeshRuntimeMap m = build_runtime_mesh_map(
      three_nodes(), map_of({bad_host, bad_exclude, empty_exclude, excluded}), {});
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      log,
      HasSubstr(
          "Could not compile hostname regexp and therefore ignoring regexp '(': missing ): ("));
  EXPECT_THAT(
      log,
      HasSubstr("Could not compile hostname_exclude regexp and therefore ignoring regexp '['"));
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].hostname, "^c\\.");
  EXPECT_EQ(m.entries[0].host_exclude, nullptr);
  // Unanchored expressions match anywhere; a unit's own expression as written,
  // its exclusion in every case.
  EXPECT_TRUE(m.entries[1].matches("www.example.org"));
  EXPECT_FALSE(m.entries[1].matches("admin.example.org"));
  EXPECT_FALSE(m.entries[1].matches("WWW.EXAMPLE.ORG"));
  for (const char* spelled : {"ADMIN.example.org", "Admin.example.org", "aDmIn.example.net"}) {
    EXPECT_FALSE(m.entries[1].matches(spelled)) << spelled;
  }
  EXPECT_TRUE(m.entries[0].matches("c.x"));
  EXPECT_FALSE(m.entries[0].matches("abc.x"));
}

TEST(MeshRuntimeMap, DefaultTargetReadsAsSocketAddress) {
  struct Case {
    std::string ip;
    std::optional<std::string> label;
  };
  for (const auto& c : std::vector<Case>{{"10.2.3.4", "10.2.3.4:8080 (unencrypted)"},
                                         {"[2001:db8::5]", "[2001:db8::5]:8080 (unencrypted)"},
                                         {"::1", std::nullopt},
                                         {"host.example", std::nullopt}}) {
    MeshMap m = map_of({});
    m.default_tgt_ip = c.ip;
    m.default_tgt_port = 8080;
    if (c.label) {
      MeshRuntimeMap r = build_runtime_mesh_map(three_nodes(), m, {});
      ASSERT_TRUE(r.default_tgt) << c.ip;
      EXPECT_EQ(labels({*r.default_tgt}), std::vector<std::string>{*c.label});
    } else {
      EXPECT_THROW(build_runtime_mesh_map(three_nodes(), m, {}), vavizeduzi::Error) << c.ip;
    }
  }
  MeshMap no_port = map_of({});
  no_port.default_tgt_ip = "10.2.3.4";
  EXPECT_FALSE(build_runtime_mesh_map(three_nodes(), no_port, {}).default_tgt);
}

// A target on this host or on a node's own port would hand any mesh client
// this host's services, or a node API and block server, as this node.
TEST(MeshRuntimeMap, TargetsOnThisHostOrANodePortAreRefused) {
  struct Case {
    std::string ip;
    uint16_t port;
    const char* why;  // nullptr: taken
  };
  const char* host = "it is this host's own address";
  const char* node_port = "it is a port of the nodes' own services";
  const std::vector<Case> cases = {
      {"10.2.3.4", 8080, nullptr},
      {"10.2.3.4", 12110, nullptr},
      {"[::ffff:10.2.3.4]", 8080, nullptr},
      {"127.0.0.1", 12000, host},
      {"127.0.0.1", 8080, host},
      {"127.9.8.7", 80, host},
      {"0.0.0.0", 8080, host},
      {"[::1]", 8080, host},
      {"[::]", 8080, host},
      {"[::ffff:127.0.0.1]", 8080, host},
      {"[::ffff:0.0.0.0]", 8080, host},
      {"10.0.0.1", 12000, node_port},
      {"10.2.3.4", 12000, node_port},
      {"10.2.3.4", 14990, node_port},
      {"10.2.3.4", 12010, node_port},
      {"10.2.3.4", 12109, node_port},
      {"[2001:db8::5]", 12000, node_port},
  };
  for (const auto& c : cases) {
    MeshMap m = map_of({});
    m.default_tgt_ip = c.ip;
    m.default_tgt_port = c.port;
    ::testing::internal::CaptureStdout();
    MeshRuntimeMap r = build_runtime_mesh_map(three_nodes(), m, {});
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.default_tgt.has_value(), c.why == nullptr) << c.ip << ":" << c.port;
    if (c.why) {
      EXPECT_THAT(log, HasSubstr("Refusing default target ")) << c.ip;
      EXPECT_THAT(log, HasSubstr(std::string(":") + std::to_string(c.port) + ": " + c.why)) << c.ip;
    } else {
      EXPECT_EQ(log, "") << c.ip;
    }
  }

  // In development mode the API port of every node index, listed yet or not.
  ClusterCfg dev_mode = three_nodes();
  dev_mode.dev_port_range = quarloshared::PortRange{20000, 20100};
  MeshMap last = map_of({});
  last.default_tgt_ip = "10.2.3.4";
  last.default_tgt_port = 12007;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(build_runtime_mesh_map(dev_mode, last, {}).default_tgt);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(node_port));
  EXPECT_TRUE(build_runtime_mesh_map(three_nodes(), last, {}).default_tgt);

  // A unit instance here whose port is a node's: its target goes, the others stay.
  ClusterCfg dev = three_nodes();
  dev.nodes[2].backend_ips.front() =
      quarloshared::SockAddr(asio::ip::make_address("10.0.0.3"), 12002);
  ::testing::internal::CaptureStdout();
  MeshRuntimeMap r = build_runtime_mesh_map(dev, map_of({entry("^web\\.", {0, 2, 0})}),
                                            {workload(kUnit, 0, UnitStatus::Running, 12002),
                                             workload(kUnit, 1, UnitStatus::Running, 42001),
                                             workload(kUnit, 2, UnitStatus::Running, 14990)});
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(labels(r.entries[0].local), std::vector<std::string>{"127.0.0.1:42001 (unencrypted)"});
  EXPECT_THAT(log, HasSubstr("Refusing target 127.0.0.1:12002 of unit " + std::string(kUnit) +
                             "/1: " + node_port));
  EXPECT_THAT(log, HasSubstr("Refusing target 127.0.0.1:14990 of unit "));
}

TEST(MeshRuntimeMap, CertificatesKeepTheirChainAndBadKeysRejectTheMap) {
  const auto certs = testkit::make_test_certificates();
  MeshMap m = map_of({});
  m.ssl_cert = certs.server_cert_pem + certs.ca_cert_pem;
  m.ssl_key = certs.server_key_pem;
  MeshRuntimeMap r = build_runtime_mesh_map(three_nodes(), m, {});
  ASSERT_TRUE(r.ssl);
  // The whole chain is served, not only its first certificate.
  EXPECT_EQ(r.ssl->chain().size(), 2u);

  MeshMap half = map_of({});
  half.ssl_cert = certs.server_cert_pem;
  EXPECT_FALSE(build_runtime_mesh_map(three_nodes(), half, {}).ssl);

  MeshMap no_key = m;
  no_key.ssl_key = certs.server_cert_pem;
  EXPECT_THROW(build_runtime_mesh_map(three_nodes(), no_key, {}), vavizeduzi::Error);
  MeshMap no_cert = m;
  no_cert.ssl_cert = "not a certificate";
  EXPECT_THROW(build_runtime_mesh_map(three_nodes(), no_cert, {}), vavizeduzi::Error);
  // An entry's bad key rejects the whole map as well.
  auto e = entry("x", {0, 1, 0});
  e.ssl_cert = certs.server_cert_pem;
  e.ssl_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_THROW(build_runtime_mesh_map(three_nodes(), map_of({e}), {}), vavizeduzi::Error);
}

TEST(MeshRuntimeMap, ReadsEveryKeyKindInEachPemForm) {
  const testkit::TestPki pki;
  using testkit::TestKeyFormat;
  using testkit::TestKeyKind;
  for (auto [kind, format] : std::vector<std::pair<TestKeyKind, TestKeyFormat>>{
           {TestKeyKind::Rsa, TestKeyFormat::Pkcs1},
           {TestKeyKind::Rsa, TestKeyFormat::Pkcs8},
           {TestKeyKind::Ec, TestKeyFormat::Sec1},
           {TestKeyKind::Ec, TestKeyFormat::Pkcs8},
           {TestKeyKind::Ed25519, TestKeyFormat::Pkcs8}}) {
    const auto issued = pki.issue({"app.test"}, kind, format);
    auto e = entry("app", {0, 1, 0});
    e.ssl_cert = issued.chain_pem;
    e.ssl_key = issued.key_pem;
    MeshRuntimeMap r = build_runtime_mesh_map(three_nodes(), map_of({e}), {});
    ASSERT_TRUE(r.entries.at(0).ssl) << static_cast<int>(kind) << "/" << static_cast<int>(format);
    const CertifiedKey& read = *r.entries[0].ssl;
    EXPECT_EQ(read.chain().size(), 2u);

    // Copied into another library context, it is the same chain and key, and
    // a TLS context made there takes it.
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> library(OSSL_LIB_CTX_new(),
                                                                        OSSL_LIB_CTX_free);
    auto copy = read.in_context(library.get());
    EXPECT_EQ(EVP_PKEY_eq(copy->key(), read.key()), 1);
    ASSERT_EQ(copy->chain().size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(X509_cmp(copy->chain()[i], read.chain()[i]), 0) << i;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(
        SSL_CTX_new_ex(library.get(), nullptr, TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(tls);
    EXPECT_TRUE(copy->use_on(tls.get()));
    EXPECT_EQ(SSL_CTX_check_private_key(tls.get()), 1);
  }
}

TEST(MeshRuntimeMap, ClusterNodeAddressesAreServingBackendAddresses) {
  const auto cfg = three_nodes();
  auto is = [&](const char* ip) {
    return is_cluster_node_address(cfg.nodes, asio::ip::make_address(ip));
  };
  EXPECT_TRUE(is("10.0.0.1"));
  EXPECT_TRUE(is("10.1.0.1"));
  EXPECT_FALSE(is("10.0.0.3"));   // node_state 0
  EXPECT_FALSE(is("192.0.2.1"));  // frontend only
  EXPECT_FALSE(is("::ffff:10.0.0.1"));
}

TEST(MeshRuntimeMap, ControlReplyListsTheStoredMap) {
  EXPECT_EQ(ctl_mesh_runtime_map_json(std::nullopt), nlohmann::json({{"no_map", true}}));
  auto e = entry("^web\\.", {1, 1, 0});
  e.hostname_exclude = "";
  MeshMap m = map_of({e});
  m.http_port = std::nullopt;
  m.default_tgt_ip = "10.9.9.9";
  m.default_tgt_port = 81;
  m.default_tgt_is_ssl = true;
  auto r =
      build_runtime_mesh_map(three_nodes(), m, {workload(kUnit, 7, UnitStatus::Running, 42000)});
  auto j = ctl_mesh_runtime_map_json(r);
  EXPECT_EQ(
      j.dump(),
      R"x({"default_tgt":"10.9.9.9:81 (SSL)","http_client_max":10,"http_port":null,"https_client_max":10,)x"
      R"x("https_port":443,"map":[{"allow_http":true,"alt":["10.0.0.1:443 (SSL)","10.1.0.1:443 (SSL)"],)x"
      R"x("description":"d","host":"^web\\.","host_exclude":null,"hostname":"^web\\.","hostname_exclude":null,)x"
      R"x("instances":[7],"local":["127.0.0.1:42000 (unencrypted)"],"pref":[],)x"
      R"x("unit_id":"9d0c6a4e-1111-4a2b-8c3d-000000000001/1","unit_name":"web"}]})x");
}

// The request path reads the stored map through a copy kept per thread: a
// thread that read an older map must see the new one at its next read.
TEST(MeshRuntimeMap, EveryThreadReadsEachStoredMapAtItsNextRead) {
  quarloshared::Runtime rt(2);
  auto& state = MeshState::instance();
  auto port = [] { return state_port(MeshState::instance().current_on_this_thread()); };
  EXPECT_EQ(port(), 0);  // nothing stored yet
  MeshRuntimeMap first;
  first.https_port = 1001;
  rt.block_on(state.replace(std::move(first)));
  EXPECT_EQ(port(), 1001);

  std::promise<void> read_once, stored;
  auto read_once_f = read_once.get_future();
  auto stored_f = stored.get_future();
  int before = -1, after = -1;
  std::thread reader([&] {
    before = port();
    read_once.set_value();
    stored_f.wait();
    after = port();
  });
  read_once_f.wait();
  MeshRuntimeMap second;
  second.https_port = 1002;
  rt.block_on(state.replace(std::move(second)));
  stored.set_value();
  reader.join();
  EXPECT_EQ(before, 1001);
  EXPECT_EQ(after, 1002);
  EXPECT_EQ(port(), 1002);
}

MeshRequestHead head(http::verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> fields) {
  MeshRequestHead h;
  h.method(method);
  h.target(target);
  h.version(11);
  for (auto& [n, v] : fields) h.insert(n, v);
  return h;
}

TEST(MeshRequestPath, HostComesFromAuthorityThenHostHeader) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"/a", {{"Host", "app.example:8443"}}, "app.example"},
      {"/a", {}, "localhost"},
      {"http://user@in.example:81/x", {{"Host", "other"}}, "in.example"},
      {"http://[fe80::1]:81/x", {}, "[fe80::1]"},
      {"in.example:443", {}, "in.example"},
      {"/a", {{"Host", "bad\x01name"}}, "localhost"},
      {"/a", {{"host", "Caps.Example"}}, "Caps.Example"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_host(head(http::verb::get, c.target, c.fields)), c.host) << c.target;
  EXPECT_EQ(request_path("/a/b?q=1"), "/a/b");
  EXPECT_EQ(request_path("http://h:1?q"), "/");
  EXPECT_EQ(request_path("http://h:1/p/q?x"), "/p/q");
  EXPECT_EQ(request_path(""), "/");
}

TEST(MeshRequestPath, ProbeAnswersOnlyGetWithTheExactValue) {
  EXPECT_TRUE(probe_reply(head(http::verb::get, "/", {{"QUARLO_REPLY", "1"}})));
  EXPECT_EQ(probe_reply(head(http::verb::get, "/", {{"quarlo_reply", "1"}}))->body(),
            "Hello Cloudflare!");
  EXPECT_FALSE(probe_reply(head(http::verb::post, "/", {{"quarlo_reply", "1"}})));
  EXPECT_FALSE(probe_reply(head(http::verb::get, "/", {{"quarlo_reply", "2"}})));
  EXPECT_FALSE(probe_reply(head(http::verb::get, "/", {})));
}

TEST(MeshRequestPath, FinalAnswersBelow500PassAndServerErrorsOnlyStopUnrepeatableRequests) {
  for (unsigned s : {200u, 204u, 206u, 304u, 404u, 409u, 410u, 429u, 499u}) {
    EXPECT_TRUE(mesh_passes_through(s, true)) << s;
  }
  for (unsigned s : {100u, 101u, 500u, 502u, 503u}) EXPECT_FALSE(mesh_passes_through(s, true)) << s;
  EXPECT_TRUE(mesh_passes_through(503, false));
  EXPECT_FALSE(mesh_passes_through(101, false));
  EXPECT_EQ(mesh_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(mesh_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quarlod

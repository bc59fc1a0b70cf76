// The node's own pages: their templates filled in, the pages' scripts run on the
// values, and which host, path and client get which page.

#include "quarlod/mesh/pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "quarloshared/runtime.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace quarlod {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarloshared::IClusterNotesFile;
using quarloshared::NodeStats;
using ::testing::HasSubstr;
using testkit::FakeNode;

NodeStats stats_of(uint8_t index, uint64_t uptime = 0) {
  NodeStats s;
  s.node_uuid = "node-" + std::to_string(index);
  s.node_index = index;
  s.cpu_pct = 10 + index;
  s.mem_pct = 50;
  s.uptime = uptime;
  return s;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The array of a script statement "const <name> = [...];" read back as JSON,
// as the browser reads it.
json script_array(const std::string& page, const std::string& name) {
  std::string head = "const " + name + " = ";
  size_t start = page.find(head);
  EXPECT_NE(start, std::string::npos) << name;
  start += head.size();
  size_t end = page.find("];\n", start);
  return json::parse(page.substr(start, end + 1 - start));
}

std::string page_script(const std::string& page) {
  size_t start = page.find("<script>") + 8;
  return page.substr(start, page.find("</script>") - start);
}

// Runs a page's script under node.js against a small stand-in for the DOM and
// returns what `report` (JavaScript) prints as JSON.
json run_page_script(const std::string& page, const std::string& report) {
  static const char* kDom = R"JS(
class El {
  constructor(tag) { this.tag = tag; this.children = []; this.className = ""; this.id = ""; this.dataset = {};
                     this.attrs = {}; this.text = null; this.html = null; this.handlers = {}; this.src = null; }
  appendChild(c) { this.children.push(c); return c; }
  set textContent(v) { this.text = String(v); }
  set innerHTML(v) { this.html = String(v); }
  setAttribute(k, v) { this.attrs[k] = v; }
  addEventListener(ev, fn) { this.handlers[ev] = fn; }
  get classList() {
    const el = this;
    return { toggle(name, on) {
      const set = new Set(el.className.split(" ").filter(Boolean));
      if (on) set.add(name); else set.delete(name);
      el.className = [...set].join(" ");
    } };
  }
}
const byId = {};
for (const id of ["cluster-notes", "refresh-button", "tabBar", "contentArea"]) byId[id] = new El("div");
const tbody = new El("tbody");
function all(el) { return [el, ...el.children.flatMap(all)]; }
const document = {
  createElement: (t) => new El(t),
  getElementById: (id) => byId[id],
  querySelector: (sel) => sel === ".status-table tbody" ? tbody : null,
  querySelectorAll: (sel) => Object.values(byId).flatMap(all).filter(
      (e) => e.className.split(" ").some((c) => c === "tab" || c === "tab-content")),
};
const window = { location: { reload() {} } };
)JS";
  const testkit::TempDir dir("/tmp/meshpages");
  {
    std::ofstream f(dir / "page.js");
    f << kDom << page_script(page) << "\nconsole.log(JSON.stringify((() => {" << report
      << "})()));\n";
  }
  return json::parse(testkit::command_output("node " + (dir / "page.js").string() + " 2>&1"));
}

bool have_node() {
  return std::system("node --version >/dev/null 2>&1") == 0;
}

TEST(MeshPages, NodeRowKeepsItsKeyOrder) {
  EXPECT_EQ(status_node_row(stats_of(2, 61)),
            R"({"index":2,"uuid":"node-2","cpu":12,"memory":50,"uptime":61})");
}

TEST(MeshPages, NotesFollowTheFixedOrderAndSkipEmptyFields) {
  IClusterNotesFile only_phone;
  only_phone.site_phone_number = "+41 1";
  only_phone.site_id = "";
  EXPECT_EQ(status_notes_html(only_phone),
            std::vector<std::string>{R"({"title":"Site Phone Number","content":"+41 1"})"});

  IClusterNotesFile all;
  all.site_phone_number = "6";
  all.cluster_address = "5";
  all.site_contact = "4";
  all.site_id = "3";
  all.access_policy = "2";
  all.additional_notes = "1";
  std::vector<std::string> titles;
  for (const auto& n : status_notes_html(all)) titles.push_back(json::parse(n)["title"]);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Additional Notes", "Access Policy", "Site Id",
                                      "Site Contact", "Cluster Address", "Site Phone Number"}));
  EXPECT_TRUE(status_notes_html(IClusterNotesFile{}).empty());
}

// Site texts cannot leave the script or turn into markup: "<", ">" and "&"
// are \u escapes in the page and come back unchanged as JSON.
TEST(MeshPages, SiteTextsStayInsideTheScript) {
  const std::string hostile = "</script><img src=x onerror=alert(1)>&amp; \"q\" \\ \n";
  IClusterNotesFile notes;
  notes.additional_notes = hostile;
  notes.site_id = std::string("bad \xff utf-8");
  std::string status = render_status_page({stats_of(0)}, notes);
  std::string lmp = lmp_page({"http://10.0.0.1/</script>?a=1&b=2"});

  for (const std::string* page : {&status, &lmp}) {
    EXPECT_EQ(count(*page, "</script>"), 1u);
    EXPECT_EQ(count(*page, "<script>"), 1u);
    std::string script = page_script(*page);
    std::string arrays = script.substr(0, script.find("];\n\n") + 3);
    EXPECT_EQ(arrays.find_first_of("<>&"), std::string::npos) << arrays;
  }
  json n = script_array(status, "notes");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]["content"], hostile);
  EXPECT_EQ(n[1]["content"], "bad \xef\xbf\xbd utf-8");  // an invalid byte becomes U+FFFD
  EXPECT_EQ(script_array(lmp, "tabs")[1]["url"], "http://10.0.0.1/</script>?a=1&b=2");
}

TEST(MeshPages, StatusPageListsArrivedNodesInIndexOrder) {
  std::string page =
      render_status_page({stats_of(0, 90061), std::nullopt, stats_of(2, 2592000)}, std::nullopt);
  EXPECT_THAT(page, HasSubstr("<title>Quarlo Status</title>"));
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(const nodes = [{"index":0,"uuid":"node-0","cpu":10,"memory":50,"uptime":90061}, )"
          R"({"index":2,"uuid":"node-2","cpu":12,"memory":50,"uptime":2592000}];)"));
  EXPECT_THAT(page, HasSubstr("const notes = [];"));
  EXPECT_EQ(page.find("{{REPLACE_"), std::string::npos);
}

// What the browser shows: cells, durations, and notes as plain text.
TEST(MeshPages, StatusScriptFillsTableAndNotes) {
  ASSERT_TRUE(have_node()) << "node.js is missing: scripts/deps.sh installs it";
  IClusterNotesFile notes;
  notes.access_policy = "<b>staff only</b>";
  notes.site_contact = "ops";
  NodeStats missing_uptime = stats_of(3, 0);
  std::string page = render_status_page(
      {stats_of(0, 90061), stats_of(1, 2592000 + 7200), stats_of(2, 59), missing_uptime}, notes);
  json out = run_page_script(page, R"JS(
    return { rows: tbody.children.map((tr) => tr.children.map((td) => td.text)),
             notes: byId["cluster-notes"].children.map((c) => [c.tag, c.className, c.text, c.html]) };)JS");
  EXPECT_EQ(out["rows"], json::parse(R"([["0","node-0","10%","50%","1d 1h 1m 1s"],
                                         ["1","node-1","11%","50%","1mo 2h"],
                                         ["2","node-2","12%","50%","59s"],
                                         ["3","node-3","13%","50%","0s"]])"));
  EXPECT_EQ(out["notes"], json::parse(R"([["h2","section-header","Cluster Notes",null],
                                          ["h3","subsection-header","Access Policy",null],
                                          ["div","user-note","<b>staff only</b>",null],
                                          ["h3","subsection-header","Site Contact",null],
                                          ["div","user-note","ops",null]])"));

  json none = run_page_script(
      render_status_page({}, std::nullopt),
      R"JS(return [tbody.children.length, byId["cluster-notes"].children.length];)JS");
  EXPECT_EQ(none, json::parse("[0,0]"));
}

TEST(MeshPages, LocalManagementTabs) {
  std::string empty = lmp_page({});
  EXPECT_THAT(empty, HasSubstr("<title>Local Management Pages</title>"));
  json tabs = script_array(empty, "tabs");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["id"], "tab-0");
  EXPECT_EQ(tabs[0]["url"], "http://quarlo.local/status");
  EXPECT_EQ(std::string(tabs[0]["url"]).size(), 26u);
  std::string icon = tabs[0]["icon"];
  const std::string prefix = R"(<img src="data:image/svg+xml;base64,)";
  ASSERT_TRUE(icon.starts_with(prefix)) << icon;
  EXPECT_EQ(icon.find('"', prefix.size()) - prefix.size(), 1468u);
  EXPECT_THAT(icon, HasSubstr(R"(alt="Logo" style="height:24px; width:auto;")"));

  std::string two = lmp_page({"https://10.1.1.1:8443/ui", "http://192.168.1.2/"});
  // The objects keep id, icon, url in this order.
  EXPECT_THAT(two, HasSubstr(R"(, {"id":"tab-1","icon":"\u003csvg class=\"tab-icon\")"));
  tabs = script_array(two, "tabs");
  ASSERT_EQ(tabs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(tabs[i]["id"], "tab-" + std::to_string(i));
    EXPECT_THAT(std::string(tabs[i]["icon"]),
                HasSubstr(R"(viewBox="0 -960 960 960" width="24px")"));
  }
  EXPECT_EQ(tabs[2]["url"], "http://192.168.1.2/");

  ASSERT_TRUE(have_node()) << "node.js is missing: scripts/deps.sh installs it";
  json out = run_page_script(two, R"JS(
    const bar = byId["tabBar"].children, area = byId["contentArea"].children;
    const state = () => [bar.map((b) => b.className), area.map((c) => c.className)];
    const before = state();
    bar[2].handlers.click();
    return { before, after: state(), ids: area.map((c) => c.id),
             frames: area.map((c) => [c.children[0].src, c.children[0].attrs.sandbox]) };)JS");
  EXPECT_EQ(out["ids"], json::parse(R"(["tab-0","tab-1","tab-2"])"));
  EXPECT_EQ(out["before"], json::parse(R"([["tab active","tab","tab"],
                                           ["tab-content active","tab-content","tab-content"]])"));
  EXPECT_EQ(out["after"], json::parse(R"([["tab","tab","tab active"],
                                          ["tab-content","tab-content","tab-content active"]])"));
  EXPECT_EQ(out["frames"][0][0], "http://quarlo.local/status");
  EXPECT_EQ(out["frames"][2][1], "allow-same-origin allow-scripts allow-forms allow-presentation");
}

TEST(MeshPages, OnlyNearbyClientsSeeThePages) {
  struct Case {
    const char* ip;
    bool node;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},       {"127.9.9.9", false, true},
      {"10.2.3.4", false, true},        {"172.16.0.1", false, true},
      {"172.31.255.1", false, true},    {"172.32.0.1", false, false},
      {"192.168.7.7", false, true},     {"169.254.1.1", false, true},
      {"8.8.8.8", false, false},        {"100.64.0.1", false, false},
      {"8.8.8.8", true, true},          {"::1", false, true},
      {"fe80::1", false, true},         {"fd00::5", false, true},
      {"2001:db8::1", false, false},    {"::ffff:10.0.0.1", false, true},
      {"::ffff:8.8.8.8", false, false}, {"2001:db8::1", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_client_allowed(boost::asio::ip::make_address(c.ip), c.node), c.allowed)
        << c.ip << " " << c.node;
  }
}

// The page reply as the request path gets it, with real node API peers: one
// node is down and left out, the others are asked over the network.
TEST(MeshPages, PageReplyChoosesByHostPathAndClient) {
  quarloshared::Runtime rt{2};
  std::vector<std::unique_ptr<FakeNode>> apis;
  auto c = std::make_shared<quarloshared::ClusterCfg>();
  c->cluster_uuid = "cluster-1";
  c->local_node.node_uuid = "node-0";
  for (uint8_t i = 0; i < 3; ++i) {
    apis.push_back(std::make_unique<FakeNode>());
    apis.back()->script_stats({stats_of(i, 100 + i).to_json()});
    quarloshared::ClusterNodeAddrs a;
    a.index = i;
    a.node_uuid = "node-" + std::to_string(i);
    a.backend_ips.push_back(apis.back()->endpoint());
    c->nodes.push_back(a);
  }
  apis[1]->stop();
  c->lmp = std::vector<std::string>{"http://10.0.0.9/"};
  CfgRef cfg = c;

  auto reply = [&](CfgRef cf, std::string host, std::string target, const char* ip = "127.0.0.1") {
    return rt.block_on(
        mesh_page_reply(cf, host, target, 11, boost::asio::ip::make_address(ip), false));
  };
  ::testing::internal::CaptureStdout();  // node 1's failure is logged
  auto status = reply(cfg, "quarlo.local", "/status?refresh=1");
  auto absolute = reply(cfg, "quarlo.local", "http://quarlo.local/status");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status && absolute);
  EXPECT_EQ(status->result_int(), 200);
  EXPECT_EQ(status->version(), 11u);
  EXPECT_EQ((*status)[boost::beast::http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ((*status)[boost::beast::http::field::content_length],
            std::to_string(status->body().size()));
  json nodes = script_array(status->body(), "nodes");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["index"], 0);
  EXPECT_EQ(nodes[1]["index"], 2);
  EXPECT_EQ(nodes[1]["uptime"], 102);
  EXPECT_THAT(absolute->body(), HasSubstr("<title>Quarlo Status</title>"));

  for (const char* target : {"/", "/Status", "/status/x", "", "http://quarlo.local"}) {
    auto r = reply(cfg, "quarlo.local", target);
    ASSERT_TRUE(r) << target;
    EXPECT_THAT(r->body(), HasSubstr("<title>Local Management Pages</title>")) << target;
  }
  EXPECT_EQ(reply(cfg, "Quarlo.local", "/status"), std::nullopt);
  EXPECT_EQ(reply(cfg, "quarlo.local.", "/status"), std::nullopt);
  EXPECT_EQ(reply(cfg, "quarlo.local", "/status", "203.0.113.5"), std::nullopt);
  auto no_list = std::make_shared<quarloshared::ClusterCfg>(*c);
  no_list->lmp.reset();
  EXPECT_EQ(reply(no_list, "quarlo.local", "/"), std::nullopt);
  auto empty_list = std::make_shared<quarloshared::ClusterCfg>(*c);
  empty_list->lmp = std::vector<std::string>{};
  EXPECT_EQ(script_array(reply(empty_list, "quarlo.local", "/")->body(), "tabs").size(), 1u);
}

}  // namespace
}  // namespace quarlod

// The port guard's rule texts: what each chain takes, refuses and drops.

#include "quarlod/guard/port_guard.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlod/node_api/migration_commands.hpp"

namespace {

using quarloshared::ClusterCfg;
using quarloshared::ClusterNodeAddrs;
using quarloshared::SockAddr;

SockAddr at(const char* ip, uint16_t port) {
  return SockAddr(boost::asio::ip::make_address(ip), port);
}

// Node 0 (this one) at 10.0.0.1 with a second, front-end address 192.168.5.1;
// node 1 at 10.0.0.2; the cluster IP 10.0.0.100; node 0 serves a block server.
ClusterCfg two_nodes() {
  ClusterCfg cfg;
  cfg.instance = "guard-test";
  const char* backend[] = {"10.0.0.1", "10.0.0.2"};
  for (uint8_t i = 0; i < 2; ++i) {
    ClusterNodeAddrs n;
    n.index = i;
    n.backend_ips.push_back(at(backend[i], 12000));
    if (i == 0) n.frontend_ips.push_back(at("192.168.5.1", 12000));
    cfg.nodes.push_back(n);
  }
  cfg.local_node = cfg.nodes[0];
  cfg.cluster_ip = boost::asio::ip::make_address("10.0.0.100");
  quarloshared::BlockserverCfg bs;
  bs.listen_addrs.push_back(at("10.0.0.1", 14990));
  cfg.blockserver = bs;
  return cfg;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(PortGuardRules, EachChainTakesRefusesAndDropsWhatItShould) {
  const ClusterCfg cfg = two_nodes();
  const std::string rules = quarlod::port_guard_rules(cfg, false);
  const std::string in = quarlod::port_guard_chain(cfg.instance, "in");
  const std::string out = quarlod::port_guard_chain(cfg.instance, "out");
  const std::string fwd = quarlod::port_guard_chain(cfg.instance, "fwd");
  const std::string mig = quarlod::port_guard_chain(cfg.instance, "mig");
  const std::string guarded = "-p tcp -m multiport --dports 12000,12010:12109,14990";
  const std::string migration = "-p tcp -m multiport --dports 12010:12109";
  const std::string reset = "-j REJECT --reject-with tcp-reset";
  struct Case {
    const char* what;
    std::string line;
    bool present;
  };
  const std::vector<Case> cases{
      // Receiving side: the node API and block server at loopback and the listed addresses only.
      {"own ports at loopback",
       "-A " + in + " -p tcp -m multiport --dports 12000,14990 -i lo -j RETURN", true},
      {"node API at the back-end address",
       "-A " + in + " -p tcp --dport 12000 -d 10.0.0.1/32 -j RETURN", true},
      {"node API at the front-end address",
       "-A " + in + " -p tcp --dport 12000 -d 192.168.5.1/32 -j RETURN", true},
      {"node API at the cluster IP",
       "-A " + in + " -p tcp --dport 12000 -d 10.0.0.100/32 -j RETURN", true},
      {"node API at another node's address",
       "-A " + in + " -p tcp --dport 12000 -d 10.0.0.2/32 -j RETURN", false},
      {"block server from another node at a listed address",
       "-A " + in + " -p tcp -m multiport --dports 14990 -d 10.0.0.1/32 -s 10.0.0.2/32 -j RETURN",
       true},
      {"block server from anyone", "-A " + in + " -p tcp -m multiport --dports 14990 -j RETURN",
       false},
      {"block server from whoever holds the cluster IP",
       "-A " + in + " -p tcp -m multiport --dports 14990 -d 10.0.0.1/32 -s 10.0.0.100/32 -j RETURN",
       false},
      // The migration ports: new connections refused but where a waiting listener opened one
      // (marked in the mangle table), so answers to this node's own connections pass.
      {"migration ports no listener opened",
       "-A " + in + " " + migration + " --syn -m mark ! --mark 0x100000/0x100000 " + reset, true},
      {"any packet to the migration ports", "-A " + in + " " + migration + " -j " + mig, false},
      {"own ports anywhere else", "-A " + in + " -p tcp -m multiport --dports 12000,14990 " + reset,
       true},
      // Sending side: the migration ports as every other node port.
      {"root sends", "-A " + out + " " + guarded + " --syn -m owner --uid-owner 0 -j RETURN", true},
      // Wherever they go: a node this one does not know yet is a node too.
      {"others anywhere", "-A " + out + " " + guarded + " --syn " + reset, true},
      {"others only at a listed node",
       "-A " + out + " " + guarded + " --syn -d 10.0.0.2/32 " + reset, false},
      {"containers' new connections anywhere", "-A " + fwd + " " + guarded + " --syn -j DROP",
       true},
      {"any packet of containers", "-A " + fwd + " " + guarded + " -j DROP", false},
      {"containers only at a listed node", "-A " + fwd + " " + guarded + " -d 10.0.0.2/32 -j DROP",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_line(rules, c.line), c.present) << c.what << "\n" << rules;
  // The migration ports are decided first, the listeners' chain is jumped to from the mangle table.
  EXPECT_EQ(rules.find("-A " + in + " "), rules.find("-A " + in + " " + migration + " --syn"))
      << rules;
  EXPECT_LT(rules.find("*mangle"), rules.find("-I INPUT 1 -j " + mig)) << rules;
  // Nothing of IPv6 to guard.
  EXPECT_EQ(quarlod::port_guard_rules(cfg, true), "");
}

// Where a node's address falls: an IPv4 address written as IPv6 is IPv4 on
// the wire; in development mode every node's API port is guarded, known or not.
TEST(PortGuardRules, AddressesAreSortedByWhatTheyAreOnTheWire) {
  ClusterCfg cfg = two_nodes();
  cfg.nodes[1].backend_ips = {at("::ffff:10.0.0.2", 12000)};
  cfg.nodes[0].backend_ips = {at("::ffff:10.0.0.1", 12000)};
  cfg.local_node = cfg.nodes[0];
  const std::string v4 = quarlod::port_guard_rules(cfg, false);
  const std::string in = quarlod::port_guard_chain(cfg.instance, "in");
  EXPECT_TRUE(has_line(v4, "-A " + in +
                               " -p tcp -m multiport --dports 14990 -d 10.0.0.1/32 -s "
                               "10.0.0.2/32 -j RETURN"))
      << v4;
  EXPECT_TRUE(has_line(v4, "-A " + in + " -p tcp --dport 12000 -d 10.0.0.1/32 -j RETURN")) << v4;
  EXPECT_EQ(quarlod::port_guard_rules(cfg, true), "");

  cfg.dev_port_range = quarloshared::PortRange{20000, 21000};
  const std::string dev = quarlod::port_guard_rules(cfg, false);
  EXPECT_NE(dev.find("--dports 12000:12007,12010:12109,14990 --syn -j REJECT"), std::string::npos)
      << dev;
}

// multiport takes at most 15 entries, a range counting twice: more ports make more rules.
TEST(PortGuardRules, ManyPortsAreSplitIntoListsMultiportTakes) {
  ClusterCfg cfg = two_nodes();
  for (uint8_t i = 2; i < 12; ++i) {
    ClusterNodeAddrs n;
    n.index = i;
    n.backend_ips.push_back(at(("10.0.0." + std::to_string(i + 1)).c_str(), 13000 + i));
    n.frontend_ips.push_back(at(("10.0.1." + std::to_string(i + 1)).c_str(), 13100 + i));
    cfg.nodes.push_back(n);
  }
  const std::string out = quarlod::port_guard_chain(cfg.instance, "out");
  const std::string root = "-A " + out + " -p tcp -m multiport --dports ";
  const std::string tail = " --syn -m owner --uid-owner 0 -j RETURN";
  std::string all;
  int rules = 0;
  for (const auto& l : lines(quarlod::port_guard_rules(cfg, false))) {
    if (l.rfind(root, 0) != 0 || l.size() < tail.size() ||
        l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string list = l.substr(root.size(), l.size() - root.size() - tail.size());
    int weight = 0;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
      weight += item.find(':') == std::string::npos ? 1 : 2;
    EXPECT_LE(weight, 15) << l;
    all += (all.empty() ? "" : ",") + list;
    ++rules;
  }
  EXPECT_EQ(rules, 2);
  std::string want = "12000,12010:12109";
  for (int i = 2; i < 12; ++i) want += "," + std::to_string(13000 + i);
  for (int i = 2; i < 12; ++i) want += "," + std::to_string(13100 + i);
  want += ",14990";
  EXPECT_EQ(all, want);
}

// One restore replaces the chains: their declarations empty them, and each
// jump is put first, one in place moved rather than doubled.
TEST(PortGuardRules, OneRestoreReplacesTheChainsAndTheirJumps) {
  const ClusterCfg cfg = two_nodes();
  const std::string in = quarlod::port_guard_chain(cfg.instance, "in");
  const std::string out = quarlod::port_guard_chain(cfg.instance, "out");
  const std::string fwd = quarlod::port_guard_chain(cfg.instance, "fwd");
  const std::string mig = quarlod::port_guard_chain(cfg.instance, "mig");
  const std::string fresh = quarlod::port_guard_rules(cfg, false);
  quarlod::GuardInPlace present;
  present.in = present.out = present.fwd = present.mig = present.mig_jump = true;
  const std::string again = quarlod::port_guard_rules(cfg, false, present);
  for (const std::string* r : {&fresh, &again}) {
    EXPECT_TRUE(has_line(*r, ":" + in + " - [0:0]"));
    EXPECT_TRUE(has_line(*r, ":" + out + " - [0:0]"));
    EXPECT_TRUE(has_line(*r, ":" + fwd + " - [0:0]"));
    EXPECT_TRUE(has_line(*r, "-I INPUT 1 -j " + in));
    EXPECT_TRUE(has_line(*r, "-I OUTPUT 1 -j " + out));
    EXPECT_TRUE(has_line(*r, "-I FORWARD 1 -j " + fwd));
    EXPECT_TRUE(has_line(*r, "-I INPUT 1 -j " + mig));
    EXPECT_EQ(r->find("-X "), std::string::npos) << "no chain is dropped on the way";
  }
  EXPECT_EQ(fresh.find("-D "), std::string::npos);
  const auto moved = "-D INPUT -j " + in + "\n-I INPUT 1 -j " + in + "\n";
  EXPECT_NE(again.find(moved), std::string::npos) << again;
  EXPECT_TRUE(has_line(again, "-D OUTPUT -j " + out));
  EXPECT_TRUE(has_line(again, "-D FORWARD -j " + fwd));

  // The listeners' chain is made once: a later start keeps the rules of the
  // listeners still waiting.
  EXPECT_TRUE(has_line(fresh, ":" + mig + " - [0:0]"));
  EXPECT_FALSE(has_line(again, ":" + mig + " - [0:0]")) << again;
  EXPECT_TRUE(has_line(again, "-D INPUT -j " + mig));
}

// Before its configuration, a start refuses the senders at the default ports
// (and those of the cluster file on disk): the output and forward chains
// alone, the receiving side left as it is.
TEST(PortGuardRules, TheEarlyGuardRefusesTheSendersAtTheDefaultPorts) {
  const std::string out = quarlod::port_guard_chain("early", "out");
  const std::string fwd = quarlod::port_guard_chain("early", "fwd");
  const std::string mout = quarlod::port_guard_chain("early", "mout");
  const std::string reset = "-j REJECT --reject-with tcp-reset";
  struct Case {
    const char* what;
    bool dev;
    std::vector<const char*> nodes;
    std::string ports;
  } cases[] = {
      {"defaults", false, {}, "12000,12010:12109,14990"},
      {"development mode", true, {}, "12000:12007,12010:12109,14990"},
      {"nodes of the file on disk", false, {"10.0.0.2"}, "12000,12010:12109,14990"},
  };
  for (const auto& c : cases) {
    std::vector<boost::asio::ip::address> nodes;
    for (const char* n : c.nodes) nodes.push_back(boost::asio::ip::make_address(n));
    const std::string r = quarlod::early_guard_rules("early", quarlod::default_node_ports(c.dev),
                                                     nodes, false, quarlod::GuardInPlace{});
    const std::string m = "-p tcp -m multiport --dports " + c.ports;
    EXPECT_TRUE(has_line(r, "-A " + out + " " + m + " --syn -m owner --uid-owner 0 -j RETURN"))
        << c.what << "\n"
        << r;
    EXPECT_TRUE(has_line(r, "-A " + out + " " + m + " --syn " + reset)) << c.what << "\n" << r;
    EXPECT_TRUE(has_line(r, "-A " + fwd + " " + m + " --syn -j DROP")) << c.what << "\n" << r;
    EXPECT_TRUE(has_line(r, "-I OUTPUT 1 -j " + out)) << c.what;
    EXPECT_TRUE(has_line(r, "-I FORWARD 1 -j " + fwd)) << c.what;
    EXPECT_EQ(has_line(r, "-A " + out +
                              " -p tcp --syn -d 10.0.0.2/32 -m owner ! --uid-owner 0 -j " + mout),
              !c.nodes.empty())
        << c.what << "\n"
        << r;
    EXPECT_EQ(r.find(quarlod::port_guard_chain("early", "in")), std::string::npos) << c.what;
    EXPECT_EQ(r.find("INPUT"), std::string::npos) << c.what;
  }
}

// The guarded ports join what the kernel keeps from the local port range; what
// was reserved stays.
TEST(PortGuardRules, ReservedPortsAreAddedToWhatIsThere) {
  const quarlod::NodePorts ports = quarlod::default_node_ports(false);
  struct Case {
    std::string now, want;
  } cases[] = {
      {"", "12000,12010-12109,14990"},
      {"\n", "12000,12010-12109,14990"},
      {"8080,12000,30000-30010", "8080,12000,12010-12109,14990,30000-30010"},
      // Touching and overlapping ranges are written as one.
      {"12001-12009,12100-12200", "12000-12200,14990"},
      {"12000,12010-12109,14990", "12000,12010-12109,14990"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quarlod::reserved_ports_text(c.now, ports), c.want) << c.now;
}

}  // namespace

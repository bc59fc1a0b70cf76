// Undoing a VM's start: its QMP registration, its tap devices, and br0 once no
// other VM's tap is on it.

#include "vm/teardown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quarloshared/child.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/qmp.hpp"

namespace vm {

namespace {

// Cleanup here is best effort: each external command goes through run_ignoring(), which turns an
// Error into an empty optional, and exit codes are not examined, so one failed step does not stop
// the next and a teardown can be repeated. vm_teardown() runs the table removal and the network
// cleanup side by side; the network part handles one interface at a time.
asio::awaitable<std::optional<quarloshared::Output>> run_ignoring(std::vector<std::string> argv) {
  quarloshared::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  try {
    co_return co_await quarloshared::run_output(std::move(cmd));
  } catch (const vavizeduzi::Error&) {
    co_return std::nullopt;
  }
}

// Text ending in a line feed yields a last empty string: "a\n" gives "a" and "", so callers have
// to skip blank lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// "5: eth0@if4: <BROADCAST,...> mtu ..." or "5: eth0 state UP ..." -> "eth0".
std::string port_name(const std::string& line) {
  auto colon = line.find(": ");
  if (colon == std::string::npos) return {};
  std::string rest = line.substr(colon + 2);
  auto end = rest.find_first_of(" :");
  std::string name = rest.substr(0, end);
  if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
  return name;
}

}  // namespace

asio::awaitable<void> vm_network_teardown(std::string name, std::vector<VmNetwork> networks) {
  for (std::size_t k = 0; k < networks.size(); ++k) {
    const VmNetwork& n = networks[k];
    // The tap name is built from the position in networks, so the list must have the order used at
    // start.
    std::string tap = vm_tap_name(name, k);
    if (n.use_ovs) {
      {
        std::vector<std::string> argv = {"ovs-vsctl", "del-port", n.host_interface, tap};
        co_await run_ignoring(std::move(argv));
      }
      continue;
    }
    {
      std::vector<std::string> argv = {"ip", "link", "del", tap};
      co_await run_ignoring(std::move(argv));
    }
    std::vector<std::string> show_ports = {"bridge", "link", "show", "master", "br0"};
    auto ports = co_await run_ignoring(std::move(show_ports));
    if (!ports) continue;
    std::vector<std::string> lines = lines_of(ports->out);
    // This interface's own tap was deleted above, so that it is not counted. For a VM with two
    // taps on br0, the first round still finds the second tap and keeps the bridge; the second
    // round finds 0 and, if no other VM is attached, goes on to remove it.
    int vm_taps = 0;
    for (const auto& l : lines)
      if (!blank(l) && l.find("vm") != std::string::npos && l.find('n') != std::string::npos)
        ++vm_taps;
    if (vm_taps != 0) continue;
    for (const auto& l : lines) {
      if (blank(l)) continue;
      std::string port = port_name(l);
      if (port.empty()) continue;
      std::vector<std::string> argv = {"ip", "link", "set", port, "nomaster"};
      co_await run_ignoring(std::move(argv));
    }
    {
      std::vector<std::string> argv = {"ip", "link", "del", "br0"};
      co_await run_ignoring(std::move(argv));
    }
  }
}

asio::awaitable<void> vm_teardown(std::string name, std::vector<VmNetwork> networks) {
  using namespace asio::experimental::awaitable_operators;
  // Takes its own copy of name, so this must come before the next line moves name away.
  auto remove = VmTable::instance().remove(name);
  auto net = vm_network_teardown(std::move(name), std::move(networks));
  co_await (std::move(remove) && std::move(net));
}

}  // namespace vm

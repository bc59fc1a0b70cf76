// The test block server's command line: the options the daemon passes and the
// test-only ones (control and trace files, version numbering), checked.

#include <string>
#include <vector>

#include "testkit/test_block_server.hpp"
#include "vavizeduzi/error.hpp"

namespace testkit {

// Turns the command line into BlockServerOptions in one pass, then checks that the required
// options were given. Each flag takes the argument after it as its value, whatever that looks
// like. A repeated flag replaces the earlier value, except --listen, which adds an address. The
// first problem met throws, so no partly filled options are returned.
BlockServerOptions parse_block_server_args(const std::vector<std::string>& args) {
  BlockServerOptions o;
  bool have_engine = false, have_path = false, have_uuid = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw vavizeduzi::Error("missing value for " + a);
      // Moves `i` onto the value, so the loop's own step goes on to the next flag. `a` still
      // refers to the flag.
      return args[++i];
    };
    if (a == "--engine") {
      o.engine = value();
      have_engine = true;
    } else if (a == "--path") {
      o.path = value();
      have_path = true;
    } else if (a == "--listen") {
      const std::string& v = value();
      auto addr = quarlofs::SocketAddr::parse(v);
      if (!addr) throw vavizeduzi::Error("invalid listen address '" + v + "'");
      o.listen.push_back(*addr);
    } else if (a == "--uuid") {
      o.uuid = value();
      have_uuid = true;
    } else if (a == "--meta-path") {
      o.meta_path = value();
    } else if (a == "--control") {
      o.control_file = value();
    } else if (a == "--trace") {
      o.trace_file = value();
    } else if (a == "--version-numbering") {
      const std::string& v = value();
      if (v == "count")
        o.numbering = BlockServerOptions::Numbering::Count;
      else if (v == "clock")
        o.numbering = BlockServerOptions::Numbering::Clock;
      else
        throw vavizeduzi::Error("--version-numbering takes count or clock, not '" + v + "'");
    } else {
      throw vavizeduzi::Error("unknown argument '" + a + "'");
    }
  }
  if (!have_engine) throw vavizeduzi::Error("--engine is required");
  if (!have_path || o.path.empty()) throw vavizeduzi::Error("--path is required");
  // An empty uuid passes, unlike an empty path: Hello then skips its uuid check.
  if (!have_uuid) throw vavizeduzi::Error("--uuid is required");
  if (o.listen.empty()) throw vavizeduzi::Error("at least one --listen is required");
  return o;
}

}  // namespace testkit

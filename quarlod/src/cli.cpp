// The daemon's command line: node index and instance name.

#include "quarlod/cli.hpp"

#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"

namespace quarlod {

namespace clap_util = vavizeduzi::clap_util;

// The option's callback keeps a reference to `out`, so `out` must outlive the returned app and any
// parse run on it.
std::unique_ptr<CLI::App> daemon_cli_command(DaemonArgs& out) {
  auto app = clap_util::base_command();
  clap_util::instance_arg(*app, out.instance);
  // The callback runs only when -n is given, so this clears an index left from an earlier use of
  // `out`.
  out.node_index.reset();
  app->add_option_function<std::string>(
         "-n,--node",
         [&out](const std::string& s) { out.node_index = vavizeduzi::parse_u8(s).value(); },
         "Index of the node to connect to")
      ->transform(clap_util::checked([](std::string_view s) {
        // The transform runs before the callback above, which can therefore call value() without a
        // check of its own; the text itself passes through unchanged.
        auto v = vavizeduzi::parse_u8(s);
        if (!v.ok()) throw vavizeduzi::Error(v.error());
        return std::string(s);
      }));
  clap_util::json_pretty_arg(*app, out.json_pretty);
  clap_util::json_select_arg(*app, out.json_select);
  return app;
}

std::optional<int> parse_daemon_args(int argc, const char* const* argv, DaemonArgs& out) {
  auto app = daemon_cli_command(out);
  return vavizeduzi::clap_util::parse_or_exit_status(*app, argc, argv);
}

}  // namespace quarlod

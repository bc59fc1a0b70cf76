#include "quarlohubctl/cli.hpp"

#include <iostream>
#include <map>

namespace quarlohubctl {
namespace {
std::map<const CLI::Option*, std::string>& ids() {
  static std::map<const CLI::Option*, std::string> m;
  return m;
}
}  // namespace

CLI::Option* with_id(CLI::Option* opt, const std::string& id) {
  ids()[opt] = id;
  return opt;
}

CLI::Option* add_positional(CLI::App& cmd, const std::string& id, const std::string& help,
                            vavizeduzi::clap_util::ValueCheck check) {
  auto* o = cmd.add_option(id, help)->required()->transform(vavizeduzi::clap_util::checked(std::move(check)));
  return with_id(o, id);
}

const CLI::Option* Matches::find(const std::string& id) const {
  for (const CLI::Option* o : app_->get_options()) {
    auto it = ids().find(o);
    if (it != ids().end() && it->second == id) return o;
  }
  return nullptr;
}

std::optional<std::string> Matches::get_one(const std::string& id) const {
  const CLI::Option* o = find(id);
  if (!o || o->results().empty()) return std::nullopt;
  return o->results().back();
}

std::vector<std::string> Matches::get_many(const std::string& id) const {
  const CLI::Option* o = find(id);
  if (!o) return {};
  return o->results();
}

bool Matches::flag(const std::string& id) const {
  const CLI::Option* o = find(id);
  return o && o->count() > 0;
}

std::optional<Matches> Matches::subcommand() const {
  auto subs = app_->get_subcommands();
  if (subs.empty()) return std::nullopt;
  return Matches(subs.front());
}

void print_family_help(const std::string& name, void (*build)(CLI::App&)) {
  CLI::App app("", name);
  build(app);
  std::cout << app.help() << std::flush;
}

}  // namespace quarlohubctl

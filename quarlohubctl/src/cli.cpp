// The command tree's plumbing: the program name, options named by id, secrets read
// with the terminal's echo off, and the parsed values read back by id.

#include "quarlohubctl/cli.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "vavizeduzi/clap_args.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"

namespace quarlohubctl {

namespace {
std::string& program_name_store() {
  static std::string name = "quarlohubctl";
  return name;
}
}  // namespace

void set_program_name(const char* argv0) {
  std::string_view a = argv0 ? argv0 : "";
  if (auto slash = a.rfind('/'); slash != std::string_view::npos) a.remove_prefix(slash + 1);
  if (!a.empty()) program_name_store() = std::string(a);
}

const std::string& program_name() {
  return program_name_store();
}

CLI::Option* with_id(CLI::Option* opt, const std::string& id) {
  vavizeduzi::clap_util::set_arg_id(opt, id);
  return opt;
}

CLI::Option* add_positional(CLI::App& cmd, const std::string& id, const std::string& help,
                            vavizeduzi::clap_util::ValueCheck check) {
  auto* o = cmd.add_option(id, help)->required()->transform(
      vavizeduzi::clap_util::checked(std::move(check)));
  return with_id(o, id);
}

CLI::Option* add_secret_positional(CLI::App& cmd, const std::string& id, const std::string& help,
                                   vavizeduzi::clap_util::ValueCheck check) {
  auto* o = cmd.add_option(id, help)->required()->transform(
      vavizeduzi::clap_util::checked_secret(std::move(check)));
  return with_id(o, id);
}

namespace {

// A terminal's modes as they were before echo was turned off, for the signal
// handler to put back: a Ctrl-C while the password is typed must not leave the
// user's terminal without echo.
termios g_saved_modes;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_modes_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off on a terminal standard input for as long as it lives; the line end
// is still echoed (ECHONL), so later output starts on a line of its own.
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved_modes) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restore_modes_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
      sigaction(kRestoreSignals[i], &sa, &old_[i]);
    termios quiet = g_saved_modes;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) restore_handlers();
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
      sigaction(kRestoreSignals[i], &old_[i], nullptr);
  }
  struct sigaction old_[std::size(kRestoreSignals)]{};
  bool active_ = false;
};

}  // namespace

std::string secret_or_stdin(const Matches& m, const std::string& id) {
  std::string p = *m.get_one(id);
  if (p != "-") return p;
  std::string line;
  bool got = false;
  {
    EchoOff quiet;
    got = static_cast<bool>(std::getline(std::cin, line));
  }
  if (!got) throw vavizeduzi::Error("No password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

const CLI::Option* Matches::find(const std::string& id) const {
  for (const CLI::Option* o : app_->get_options()) {
    if (vavizeduzi::clap_util::arg_id(o) == id) return o;
  }
  return nullptr;
}

std::optional<std::string> Matches::get_one(const std::string& id) const {
  const CLI::Option* o = find(id);
  if (!o) return std::nullopt;
  // An absent argument reads as its (checked) default, if it has one.
  if (o->results().empty())
    return o->count() > 0 ? std::nullopt : vavizeduzi::clap_util::arg_default(o);
  return o->results().back();
}

std::optional<uint64_t> Matches::get_u64(const std::string& id) const {
  auto t = get_one(id);
  if (!t) return std::nullopt;
  auto n = vavizeduzi::parse_u64(*t);
  if (!n.ok()) throw vavizeduzi::Error(n.error());
  return n.value();
}

std::optional<double> Matches::get_f64(const std::string& id) const {
  auto t = get_one(id);
  if (!t) return std::nullopt;
  auto n = vavizeduzi::parse_f64(*t);
  if (!n.ok()) throw vavizeduzi::Error(n.error());
  return n.value();
}

std::optional<bool> Matches::get_bool(const std::string& id) const {
  auto t = get_one(id);
  if (!t) return std::nullopt;
  return *t == "true";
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
  std::cout << app.help(program_name()) << std::flush;
}

}  // namespace quarlohubctl

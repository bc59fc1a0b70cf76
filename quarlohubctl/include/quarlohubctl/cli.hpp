#pragma once
// The command tree of quarlohubctl on CLI11, with arguments read back by id
// after parsing. Values are checked (and normalised) by our own value checks
// while parsing; handlers read the checked texts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/json_out.hpp"

namespace quarlohubctl {

// The name the program was started under (the last part of argv[0]), used in
// usage lines; "quarlohubctl" until set.
void set_program_name(const char* argv0);
const std::string& program_name();

// Gives `opt` the id that handlers read it by.
CLI::Option* with_id(CLI::Option* opt, const std::string& id);

// A required positional argument with a value check.
CLI::Option* add_positional(CLI::App& cmd, const std::string& id, const std::string& help,
                            vavizeduzi::clap_util::ValueCheck check);
// The same for a secret: a refused value is not echoed.
CLI::Option* add_secret_positional(CLI::App& cmd, const std::string& id, const std::string& help,
                                   vavizeduzi::clap_util::ValueCheck check);

// The parsed arguments of one command.
class Matches {
 public:
  explicit Matches(const CLI::App* app) : app_(app) {}
  std::optional<std::string> get_one(const std::string& id) const;
  std::vector<std::string> get_many(const std::string& id) const;
  // Values of the u64/u32, f64 and bool parsers, from their checked texts.
  std::optional<uint64_t> get_u64(const std::string& id) const;
  std::optional<double> get_f64(const std::string& id) const;
  std::optional<bool> get_bool(const std::string& id) const;
  bool flag(const std::string& id) const;
  // The chosen subcommand, if any.
  std::optional<Matches> subcommand() const;
  std::string name() const { return app_->get_name(); }
  const CLI::App* app() const { return app_; }

 private:
  const CLI::Option* find(const std::string& id) const;
  const CLI::App* app_;
};

// The secret argument `id`, or for "-" one line of standard input (without
// its line end), read with echo off on a terminal: an argument shows in the
// process list and the shell's history.
std::string secret_or_stdin(const Matches& m, const std::string& id);

// Prints the help of a freshly built family command on standard output, its
// usage line under the program's name.
void print_family_help(const std::string& name, void (*build)(CLI::App&));

}  // namespace quarlohubctl

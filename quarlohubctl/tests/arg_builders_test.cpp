// The command tree's argument definitions, parsed values and defaults,
// positionals and repeated values.

#include <gtest/gtest.h>

#include "quarlohubctl/cli.hpp"
#include "vavizeduzi/clap_args.hpp"

namespace cu = vavizeduzi::clap_util;
using quarlohubctl::Matches;

namespace {

// Parses `args` (after the program name) against a command holding `defs`.
struct Parsed {
  // Must be declared before m, whose initialiser calls app.get(); members are initialised in
  // declaration order.
  std::unique_ptr<CLI::App> app = std::make_unique<CLI::App>("", "t");
  // Stays empty when parsing succeeds, so the tests compare it with "" to tell success from
  // refusal.
  std::string error;
  Matches m{app.get()};

  Parsed(const std::vector<cu::ArgDef>& defs, std::vector<std::string> args) {
    for (const auto& d : defs) cu::add_arg(*app, d);
    // CLI11's vector overload of parse expects the arguments in reverse order: {"--active",
    // "false"} has to be passed as {"false", "--active"}.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
      app->parse(rev);
    } catch (const CLI::ParseError& e) {
      // Only CLI11's own parse errors are recorded; another exception type would escape the
      // constructor and fail the test.
      error = e.what();
    }
  }
};

TEST(ArgBuilders, DefinitionsFollowTheTable) {
  auto a = cu::arg_active(true);
  EXPECT_EQ(a.id, "active");
  EXPECT_EQ(a.long_name, "active");
  EXPECT_EQ(a.short_name, 'a');
  EXPECT_EQ(a.default_value, "true");
  EXPECT_EQ(a.parser_name, "bool");
  EXPECT_FALSE(a.required);
  EXPECT_EQ(cu::arg_active(false).default_value, "false");
  EXPECT_TRUE(cu::arg_active(true).same_as(a));
  // The two definitions differ in their default, so same_as has to take default_value into
  // account.
  EXPECT_FALSE(cu::arg_active(false).same_as(a));

  EXPECT_EQ(cu::arg_method().help, "Registry methods supported: docker");
  EXPECT_TRUE(cu::arg_method().positional());
  EXPECT_EQ(cu::arg_set_registry().value_name, "CONTAINER_REGISTRY_UUID");
  // Two builders share one id under different value names, so code reading the value uses the same
  // key for either.
  EXPECT_EQ(cu::arg_set_registry().id, cu::arg_container_registry_uuid().id);
  EXPECT_EQ(cu::arg_unit_version().value_name, "VERSION");
  EXPECT_EQ(cu::arg_workload_uuids().id, "workload_uuid");
  EXPECT_EQ(cu::arg_cluster_opt().long_name, "cluster");
  // An _opt suffix does not by itself mean optional: this one is required, while for
  // arg_comment_opt the bool argument decides.
  EXPECT_TRUE(cu::arg_cluster_opt().required);
  EXPECT_TRUE(cu::arg_mode().required);
  EXPECT_TRUE(cu::arg_comment_opt(true).required);
  EXPECT_FALSE(cu::arg_comment_opt(false).required);
  auto n = cu::arg_name_opt("Cluster name", false);
  EXPECT_EQ(n.help, "Cluster name");
  EXPECT_EQ(n.short_name, 'n');
  EXPECT_EQ(cu::arg_urgent().action, cu::ArgAction::SetTrue);
  EXPECT_EQ(cu::arg_workload_type().parser_name, "u32");
}

TEST(ArgBuilders, ParsedValuesAndDefaults) {
  const std::vector<cu::ArgDef> defs = {cu::arg_active(true),
                                        cu::arg_node_scale(),
                                        cu::arg_range(),
                                        cu::arg_set_env(),
                                        cu::arg_unset_env(),
                                        cu::arg_urgent(),
                                        cu::arg_description("Description")};
  {
    // With no arguments, defaults pass through the typed getters ("true" becomes a bool), and
    // options without a default give an empty list, a false flag or an empty optional.
    Parsed p(defs, {});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.m.get_bool("active"), true);
    EXPECT_EQ(p.m.get_f64("node_scale"), 1.0);
    EXPECT_EQ(p.m.get_one("range"), "5m");
    EXPECT_TRUE(p.m.get_many("set-env").empty());
    EXPECT_FALSE(p.m.flag("urgent"));
    EXPECT_FALSE(p.m.get_one("description"));
  }
  {
    // The short and long spellings of set-env feed one list in command-line order, giving A=1 then
    // B=2. Blanks around the description and range values are trimmed.
    Parsed p(defs, {"--active", "false", "-n", "2.5", "-e", "A=1", "--set-env", "B=2", "-x", "C",
                    "-x", "D", "-U", "-d", "  words  ", "-r", " 1d "});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.m.get_bool("active"), false);
    EXPECT_EQ(p.m.get_f64("node_scale"), 2.5);
    EXPECT_EQ(p.m.get_many("set-env"), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(p.m.get_many("unset-env"), (std::vector<std::string>{"C", "D"}));
    EXPECT_TRUE(p.m.flag("urgent"));
    EXPECT_EQ(p.m.get_one("description"), "words");
    EXPECT_EQ(p.m.get_one("range"), "1d");
  }
  {
    // A bare -d is accepted: flag() reports that the option was present even though no text came
    // with it.
    Parsed p(defs, {"-d"});
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.m.flag("description"));
  }
  EXPECT_NE(Parsed(defs, {"--active", "maybe"}).error, "");
  EXPECT_NE(Parsed(defs, {"-r", "1d", "-r", "5m"}).error,
            "");  // a second value for a single-valued option
  EXPECT_NE(Parsed(defs, {"--bogus"}).error, "");
}

TEST(ArgBuilders, PositionalsAndManyValues) {
  // One UUID is in upper case and the other in braces; both must come out in lower case without
  // braces.
  const char* u1 = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const char* u2 = "{6f9619ff-8b86-d011-b42d-00c04fc964fe}";
  {
    // The first positional takes one value and the second takes the rest. Repeating u1 shows that
    // the same UUID may appear in both.
    Parsed p({cu::arg_workload_uuid(), cu::arg_unit_uuids()}, {u1, u1, u2});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.m.get_one("workload_uuid"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(p.m.get_many("unit_uuids"),
              (std::vector<std::string>{"6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                        "6f9619ff-8b86-d011-b42d-00c04fc964fe"}));
  }
  // The single value goes to workload_uuid, which leaves the required unit_uuids empty and makes
  // the parse fail.
  EXPECT_NE(Parsed({cu::arg_workload_uuid(), cu::arg_unit_uuids()}, {u1}).error, "");
  {
    Parsed p({cu::arg_variables("Variables")}, {"A", "B", "C"});
    EXPECT_EQ(p.m.get_many("variables"), (std::vector<std::string>{"A", "B", "C"}));
  }
  EXPECT_NE(Parsed({cu::arg_variables("Variables")}, {}).error, "");

  // Every parser of the table is wired to its builder.
  struct Case {
    cu::ArgDef def;
    std::string given, want;
  };
  // Each value is read back in normalised form: "DOCKER" is lowered, the hub URL gains a final
  // slash and "+7" loses its sign. 4294967295 is the largest 32-bit unsigned value.
  for (const auto& c : std::vector<Case>{
           {cu::arg_method(), "DOCKER", "docker"},
           {cu::arg_hub_url(), "https://hub.example", "https://hub.example/"},
           {cu::arg_scale_mode(), " Node ", "node"},
           {cu::arg_enabled(), "Enable", "enable"},
           {cu::arg_container_image(), " nginx:1.2 ", "nginx:1.2"},
           {cu::arg_email(), "a@b", "a@b"},
           {cu::arg_cnt("Count"), "+7", "7"},
           {cu::arg_workload_type(), "4294967295", "4294967295"},
           {cu::arg_scale("Scale"), "true", "true"},
       }) {
    Parsed p({c.def}, {c.given});
    EXPECT_EQ(p.error, "") << c.def.id;
    EXPECT_EQ(p.m.get_one(c.def.id), c.want) << c.def.id;
  }
  // These must be refused, so the want field is unused. 4294967296 is one past the 32-bit range,
  // and "True" fails because scale is case-sensitive, unlike the method above.
  for (const auto& c : std::vector<Case>{{cu::arg_cnt("Count"), "-1", ""},
                                         {cu::arg_workload_type(), "4294967296", ""},
                                         {cu::arg_scale("Scale"), "True", ""},
                                         {cu::arg_node_uuid(), "not-a-uuid", ""}}) {
    EXPECT_NE(Parsed({c.def}, {c.given}).error, "") << c.def.id;
  }
  // Mode is a named option, not a positional, so it cannot share the loops above, which pass a
  // bare value.
  Parsed m({cu::arg_mode()}, {"--mode", "DEFAULT"});
  EXPECT_EQ(m.m.get_one("mode"), "default");
  EXPECT_NE(Parsed({cu::arg_mode()}, {}).error, "");
}

TEST(ArgBuilders, ValueParserConstructors) {
  // Each constructor returns a callable, hence the second pair of parentheses. 1439 is the last
  // minute of a day, 24 * 60 - 1.
  EXPECT_EQ(cu::minutes_after_midnight_value_parser()("+1439"), "1439");
  EXPECT_EQ(cu::day_value_parser()(" Monday "), "mon");
  // Mixed separators and letter case are accepted, and the address is returned unchanged.
  EXPECT_EQ(cu::mac_address_value_parser()("aa:BB-cc:dd:ee:ff"), "aa:BB-cc:dd:ee:ff");
  EXPECT_EQ(cu::text_value_parser()("  x "), "x");
}

}  // namespace

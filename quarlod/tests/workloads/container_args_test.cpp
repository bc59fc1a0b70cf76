// The pieces of a container's command line that need no podman.

#include <gtest/gtest.h>

#include "quarlod/workloads/proc_mon_task_container.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

// Checks the text rules for what reaches a container's command line: mount paths, the host name,
// the lines of the variables file and the arguments as they are logged. The functions are called
// directly on literals; a refusal shows as a thrown error, an accepted value as the returned text
// or as no error at all.
TEST(ContainerArgs, MountPathsMustBeAbsoluteWithoutVolumeOptions) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/data", true},    {"/a b/c-d.e", true},  {"data", false}, {"", false},
               {"/data:U", false}, {"/data:ro,z", false}, {"/a,b", false}, {"../etc", false}};
  // Blanks inside a path are fine. A colon or comma is refused because podman's volume syntax uses
  // them to separate the options, so /data:U would carry an option along.
  for (const auto& c : cases) {
    std::string err;
    try {
      check_container_mount_path(c.path);
    } catch (const vavizeduzi::Error& e) {
      err = e.what();
    }
    if (c.ok) {
      EXPECT_EQ(err, "") << c.path;
    } else {
      EXPECT_EQ(err, std::string("Invalid container mount path \"") + c.path +
                         "\": it must be absolute and hold no ':' or ','")
          << c.path;
    }
  }
}

TEST(ContainerArgs, HostNameIsCutToSixtyThreeCharacters) {
  std::string name = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e000a-i0v12";  // 42 bytes
  // 42 + 1 + 4 = 47 characters, under the limit, so nothing is cut.
  EXPECT_EQ(container_host_name(name, "node"), name + "@node");
  std::string host(40, 'h');
  // 42 + 1 + 40 = 83 characters, so the cut leaves 20 of the host's 40.
  EXPECT_EQ(container_host_name(name, host), (name + "@" + host).substr(0, 63));
  // Characters, not bytes: twenty two-byte letters stay whole.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xc3\xa9";
  std::string cut = container_host_name(name, wide);
  // The name and the @ take 43 of the 63 characters, leaving 20 letters or 40 bytes. Counting
  // bytes would have kept just 10 letters.
  EXPECT_EQ(cut, name + "@" + wide.substr(0, 40));
}

TEST(ContainerArgs, VariablesFileTakesEveryPairOneLineCanCarry) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // nullptr: refused
  } cases[] = {{"A", "1", "A=1"},
               {"TOKEN", "x=y = z", "TOKEN=x=y = z"},
               {"S", " a\tb\rc ", "S= a\tb\rc "},
               {"E", "", "E="},
               {"PEM", "-----BEGIN\nabc", nullptr},
               {"CR", "ends\r", nullptr},
               {"#C", "1", nullptr},
               {"", "1", nullptr}};
  // A line break in a value would start a new line in the file, and a leading # would turn the
  // line into a comment. A carriage return is accepted inside a value but not at its end.
  for (const auto& c : cases) {
    if (c.line) {
      EXPECT_EQ(check_env_pair(c.name, c.value), c.line) << c.name;
    } else {
      EXPECT_THROW(check_env_pair(c.name, c.value), vavizeduzi::Error) << c.name;
    }
  }
  try {
    // The message names the variable and leaves out its value.
    check_env_pair("PEM", "a\nb");
  } catch (const vavizeduzi::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Variable \"PEM\" cannot be passed to a container: it holds a line break");
  }
}

TEST(ContainerArgs, LoggedArgumentsHideVariableValues) {
  std::vector<std::string> args{"run",           "-e", "QUARLO_ID=x", "-e",
                                "TOKEN=abc=def", "-p", "1:2",         "img"};
  // Only the argument after -e is altered, from its first = on, so abc=def vanishes whole while
  // 1:2 after -p stays readable.
  EXPECT_EQ(redacted_args(args, " ", false),
            "run -e QUARLO_ID=<redacted> -e TOKEN=<redacted> -p 1:2 img");
  // The second parameter is the separator and the third puts each argument in quotes.
  EXPECT_EQ(redacted_args({"-e", "A=1"}, ", ", true), "\"-e\", \"A=<redacted>\"");
}

}  // namespace
}  // namespace quarlod

// Command unit argument lists: the shell word rules, errors, and run-as users
// checked, prefixed and run for real.

#include "quarloshared/split_command_line.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

using Words = std::vector<std::string>;

// Checks how a command line is cut into an argument list, and how a run-as user turns that list
// into a setpriv call. error_of gives the error text, or a marker when nothing is thrown, so that
// a missing error also fails the comparison. The first tests look at the returned words alone,
// while the last one hands them to run(), which starts the program and collects its output, to
// show that user, environment and directory come out right.
std::string error_of(std::string_view cmd, std::optional<std::string> user = std::nullopt) {
  try {
    split_command_line(cmd, user);
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<no error>";
}

TEST(SplitCommandLine, ShellWordRules) {
  // Cases worth knowing: touching quoted pieces join into one word, and empty quotes still make a
  // word. In double quotes a backslash stays before a plain letter such as q. A backslash before a
  // line feed removes both, and at the very end of the text it is kept. A # starts a comment only
  // at the beginning of a word, and quotes inside the comment are not looked at.
  const std::vector<std::pair<std::string, Words>> cases = {
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"('it''s')", {"its"}},
      {R"(a\ b)", {"a b"}},
      {R"("a\$b")", {"a$b"}},
      {R"("a\qb")", {"a\\qb"}},
      {R"("a\"b\\c\`d")", {"a\"b\\c`d"}},
      {"'a\\b'", {"a\\b"}},
      {" \t\nx\t\ty \n", {"x", "y"}},
      {"a\rb\vc", {"a\rb\vc"}},  // only blank, tab and line feed separate
      {"pre'mid'\"post\"x", {"premidpostx"}},
      {"a '' \"\" b", {"a", "", "", "b"}},
      {"ab\\\ncd", {"abcd"}},
      {"\"ab\\\ncd\"", {"abcd"}},
      {"echo a#b # comment \"unclosed\nnext", {"echo", "a#b", "next"}},
      {"x\\#y \\#z", {"x#y", "#z"}},
      {"tail\\", {"tail\\"}},
      {"a \\", {"a", "\\"}},
      {"/bin/prog --flag=\"v w\" 'x y'", {"/bin/prog", "--flag=v w", "x y"}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(split_command_line(in), want);
  }
}

TEST(SplitCommandLine, Errors) {
  EXPECT_EQ(error_of("a \"b c"), "missing closing quote");
  EXPECT_EQ(error_of("a 'b"), "missing closing quote");
  // The last quote is escaped and belongs to the word, so the string is still open at the end.
  EXPECT_EQ(error_of("\"ab\\\""), "missing closing quote");
  EXPECT_EQ(error_of(""), "Failed to parse cmd ");
  // Text without any word is an error too, and it is quoted back unchanged, blanks included.
  EXPECT_EQ(error_of("  \t "), "Failed to parse cmd   \t ");
  EXPECT_EQ(error_of("# only a comment"), "Failed to parse cmd # only a comment");
}

TEST(SplitCommandLine, RunAsUserNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  // A $ is accepted at the end but not in the middle. The last two names differ by one letter and
  // mark the length limit.
  for (auto c : {Case{"app", true}, Case{"_svc", true}, Case{"a-b_9", true}, Case{"host$", true},
                 Case{"-c", false}, Case{"--help", false}, Case{"", false}, Case{"Root", false},
                 Case{"9lives", false}, Case{"a b", false}, Case{"a$b", false}, Case{"a/b", false},
                 Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
                 Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_user_name(c.name), c.valid);
  }
  // A name of the wrong form is refused with its own message, distinct from that for a well-formed
  // name without an account.
  EXPECT_EQ(error_of("id", "-c"), "Invalid run-as user name \"-c\"");
  EXPECT_EQ(error_of("id", "nosuchuserxq"), "Unknown run-as user nosuchuserxq");
  // The command text is checked before the user.
  EXPECT_EQ(error_of("", "-c"), "Failed to parse cmd ");
}

TEST(SplitCommandLine, RunAsPrefixesSetpriv) {
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr) << "this test needs the user nobody";
  Words got = split_command_line("prog 'a b'", "nobody");
  // The -- ends setpriv's own options, so a program or argument that begins with a dash is not
  // taken for one of them.
  Words want = {"setpriv",
                "--reuid=" + std::to_string(pw->pw_uid),
                "--regid=" + std::to_string(pw->pw_gid),
                "--init-groups",
                "--",
                "prog",
                "a b"};
  EXPECT_EQ(got, want);
}

// Runs argv with `env` in `cwd` and returns its standard output; fails the test
// unless it exits with status 0.
std::string run(const Words& argv, const Words& env, const std::string& cwd) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy at descriptor 1 loses the close-on-exec flag, while both original pipe ends close
  // when the program starts.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  // The search for argv[0] uses this process's PATH, not the one in env; env is what the started
  // program sees.
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before reading, or the loop would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(rc, 0) << "could not start " << a[0];
  int status = 0;
  // After a failed start there is no child to wait for; status stays 0 and just the check on rc
  // fails.
  if (rc == 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return out;
}

TEST(SplitCommandLine, RunAsRunsTheBinaryAsThatUserKeepingEnvAndCwd) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr) << "this test needs the user nobody";
  const uid_t uid = pw->pw_uid;
  auto dir = std::filesystem::temp_directory_path() /
             ("split-cmd-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directory(dir);
  // Set explicitly because the umask may have narrowed the mode, and the user nobody must be able
  // to enter the directory.
  chmod(dir.c_str(), 0755);

  // The single quotes keep $(...) and $UNIT_VAR as plain text through the split; the started sh
  // expands them as the new user.
  Words argv = split_command_line(R"(sh -c 'echo "$(id -u) $(pwd) $UNIT_VAR"')", "nobody");
  std::string out =
      run(argv, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "UNIT_VAR=kept value"}, dir.string());
  EXPECT_EQ(out, std::to_string(uid) + " " + dir.string() + " kept value\n");

  // A plain binary with arguments, not a script path.
  out = run(split_command_line("id -u -n", "nobody"), {"PATH=/usr/bin:/bin"}, dir.string());
  EXPECT_EQ(out, std::string(pw->pw_name) + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarloshared

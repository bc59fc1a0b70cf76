// Command units with the real process monitor: real child processes, their
// environment, exits and restarts, removal and vanished entries.

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>

#include "runtime_fixture.hpp"

namespace quarlod_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kU1 = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e01";
constexpr const char* kU2 = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e02";
constexpr const char* kU3 = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e03";
constexpr const char* kU4 = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e04";

using CmdUnits = RuntimeFixture;

nlohmann::json cmd(const std::string& text) {
  return {{"cmd", text}};
}

TEST_F(CmdUnits, RunsWithItsEnvironmentAsRunAsUserAndRestartsAfterExitOk) {
  fs::path out = tmp_ / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  fs::permissions(tmp_, fs::perms::others_exec, fs::perm_options::add);
  // A file left from a previous run of the instance is wiped before the start.
  fs::path eph = "/var/lib/" + instance_ + "/ephemeral/units/" + std::string(kU1) + ".2";
  fs::create_directories(eph);
  std::ofstream(eph / "stale") << "x";

  // The program itself copies its environment: a shell would reorder it. The
  // copy is writable, so each restart writes it again.
  RuntimeUnit ru =
      make_unit(kU1, UnitType::Cmd,
                cmd("cp --no-preserve=mode /proc/self/environ " + (out / "environ").string()), 2);
  ru.unit.run_as = "nobody";
  ru.unit.unit_env_vars =
      std::map<std::string, std::string>{{"QUARLO_PORT_0", "mine"}, {"ZED", "z"}};
  std::string name = add(ru);
  RuntimeUnit where = make_unit(
      kU2, UnitType::Cmd,
      cmd("sh -c 'pwd > " + (out / "pwd").string() + "; id -u > " + (out / "uid").string() + "'"));
  where.unit.run_as = "nobody";
  std::string where_name = add(where);
  start_monitor();

  ASSERT_TRUE(log_has("Unit " + name + " exited OK with status: exit status: 0")) << log();
  ASSERT_TRUE(log_has("Workload " + name + " ENDED, restarting...")) << log();
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("proc_mon-"));
  EXPECT_THAT(text, HasSubstr("Starting CMD unit " + name + " with ports = [42000]"));
  EXPECT_THAT(text, HasSubstr("proc_mon/cmd-"));
  // The port stays the entry's while it waits for its restart.
  EXPECT_THAT(used_ports(), ElementsAre(42000, 42001));

  std::string base = "/var/lib/" + instance_;
  const std::vector<std::string> expected{
      "QUARLO_ID=" + name,
      "QUARLO_NODENAME=node-a",
      "QUARLO_NODEIDX=0",
      "QUARLO_EPHEMERAL=" + eph.string(),
      "QUARLO_PERSISTENT=" + base + "/cluster-storage/units/" + kU1 + ".2",
      "QUARLO_SHARED=" + base + "/cluster-storage/units/" + kU1,
      "QUARLO_PORT_0=mine",
      "ZED=z"};
  std::vector<std::string> vars;
  // Read between two restarts' copies.
  eventually(
      [&] {
        vars.clear();
        std::istringstream env(slurp(out / "environ"));
        for (std::string v; std::getline(env, v, '\0');) {
          // What the test runner's environment holds (QUARLO_TEST_*, build settings) passes through
          // as it is.
          const auto eq = v.find('=');
          const char* own =
              eq == std::string::npos ? nullptr : std::getenv(v.substr(0, eq).c_str());
          const bool runner = own != nullptr && v.compare(eq + 1, std::string::npos, own) == 0;
          if ((v.rfind("QUARLO_", 0) == 0 && !runner) || v.rfind("ZED=", 0) == 0) vars.push_back(v);
        }
        return vars == expected;
      },
      5s);
  EXPECT_EQ(vars, expected);
  // A restart runs the unit again to its end, its copy written over the first.
  EXPECT_TRUE(log_count("Unit " + name + " exited OK with status: exit status: 0", 2)) << log();
  ASSERT_TRUE(log_has("Unit " + where_name + " exited OK")) << log();
  // The unit restarts after each exit and truncates its files again: read them when both are whole.
  const std::string pwd = "/var/lib/" + instance_ + "/ephemeral/units/" + kU2 + ".0\n";
  // Check what the same look read: a read after it may meet the next restart's empty file.
  std::string seen_pwd;
  std::string seen_uid;
  eventually(
      [&] {
        seen_pwd = slurp(out / "pwd");
        seen_uid = slurp(out / "uid");
        return seen_pwd == pwd && seen_uid == "65534\n";
      },
      5s);
  EXPECT_EQ(seen_pwd, pwd);
  EXPECT_EQ(seen_uid, "65534\n");
  EXPECT_FALSE(fs::exists(eph / "stale"));
}

TEST_F(CmdUnits, NonZeroExitIsAFailureThatRestarts) {
  std::string name = add(make_unit(kU1, UnitType::Cmd, cmd("sh -c 'exit 3'")));
  start_monitor();
  ASSERT_TRUE(
      log_has("Unit " + name + " exited Unexpected with status: exit status: 3 output=\"\""))
      << log();
  ASSERT_TRUE(log_has("Workload " + name + " FAILED, restarting...")) << log();
  EXPECT_THAT(log(), HasSubstr("[quarlod/src/proc_mon_task:"));
}

TEST_F(CmdUnits, UnstartableUnitsAreLoggedEveryPassAndKeepTheirStatus) {
  std::string missing = add(make_unit(kU1, UnitType::Cmd, cmd("/nonexistent/prog --x")));
  std::string quote = add(make_unit(kU2, UnitType::Cmd, cmd("echo 'abc")));
  std::string none = add(make_unit(kU3, UnitType::None, cmd("true")));
  std::string no_cmd = add(make_unit(kU4, UnitType::Cmd, nlohmann::json::object()));
  start_monitor();

  const std::vector<std::string> lines{
      "[quarlod/src/proc_mon_task_cmd:",
      "Failed to start cmd '/nonexistent/prog --x': Err(Os { code: 2, kind: NotFound, message: "
      "\"No such file or "
      "directory\" })",
      "Could not start new cmd Some(\"missing closing quote\")",
      "Could not start unit " + none + " with type None",
      "Failed to parse hub unit cmd json: Some(\"missing cmd\")",
  };
  for (const auto& l : lines) EXPECT_TRUE(log_count(l, 2)) << l << "\n" << log();
  for (const auto& n : {missing, quote, none, no_cmd})
    EXPECT_EQ(status(n), UnitStatus::Scheduled) << n;
  EXPECT_EQ(used_ports().size(), 4u);
}

TEST_F(CmdUnits, RemovalEndsAProgramThatIgnoresSigtermAndItsChildren) {
  fs::path pids = tmp_ / "pids";
  std::string script = "trap \"\" TERM; sleep 600 & echo $$ $! > " + pids.string() + ".tmp; mv " +
                       pids.string() + ".tmp " + pids.string() + "; while :; do sleep 0.05; done";
  std::string name = add(make_unit(kU1, UnitType::Cmd, cmd("sh -c '" + script + "'")));
  start_monitor();
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); })) << log();
  ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::Running; }));
  pid_t shell = 0, child = 0;
  std::istringstream(slurp(pids)) >> shell >> child;
  ASSERT_TRUE(process_alive(shell) && process_alive(child));

  request_removal(name);
  ASSERT_TRUE(log_has("Exit Requested: complete " + name)) << log();
  EXPECT_THAT(log(), HasSubstr("Exit Requested: quitting " + name));
  EXPECT_FALSE(has_entry(name));
  EXPECT_TRUE(used_ports().empty());
  EXPECT_TRUE(eventually([&] { return !process_alive(shell) && !process_alive(child); }, 5s));
}

// The pids in the files {dir}/held.* that the port holder below writes, one per start.
std::vector<pid_t> holders(const fs::path& dir) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("held.", 0) == 0 && f.find(".tmp") == std::string::npos)
      out.push_back(std::stoi(slurp(e.path())));
  }
  return out;
}

TEST_F(CmdUnits, GroupLeftBehindByAnEndedUnitIsStoppedBeforeItsPortIsUsedAgain) {
  // A background child that holds the unit's port, ignores SIGTERM and
  // outlives the shell that started it, which exits at once.
  fs::path holder = tmp_ / "holder.pl";
  std::ofstream(holder)
      << "use IO::Socket::INET; $SIG{TERM} = 'IGNORE';\n"
         "my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $ENV{QUARLO_PORT_0},"
         " Listen => 1) or exit 7;\n"
         "open(my $f, '>', \"$ARGV[0].tmp\") or exit 8; print $f \"$$\\n\"; close($f);\n"
         "rename(\"$ARGV[0].tmp\", $ARGV[0]); sleep 600;\n";
  const std::string held = (tmp_ / "held").string() + ".$$";
  std::string script = "perl " + holder.string() + " " + held + " & while [ ! -e " + held +
                       " ]; do sleep 0.05; done";
  std::string name = add(make_unit(kU1, UnitType::Cmd, cmd("sh -c '" + script + "'")));
  start_monitor();

  ASSERT_TRUE(log_has("Unit " + name + " exited OK")) << log();
  EXPECT_THAT(log(), HasSubstr("Unit " + name + " left processes in its group: stopping them"));
  // The restart's own holder gets the port: the first one was gone before.
  ASSERT_TRUE(eventually([&] { return holders(tmp_).size() >= 2; }, 20s)) << log();
  std::vector<pid_t> all = holders(tmp_);
  EXPECT_LE(std::count_if(all.begin(), all.end(), process_alive), 1)
      << "an earlier start's holder survived";
}

TEST_F(CmdUnits, VanishedEntryKillsItsProcess) {
  fs::path pid_file = tmp_ / "pid";
  std::string name = add(make_unit(
      kU1, UnitType::Cmd, cmd("sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 600'")));
  start_monitor();
  ASSERT_TRUE(eventually([&] { return slurp(pid_file).size() > 1; })) << log();
  ASSERT_TRUE(eventually([&] { return status(name) == UnitStatus::Running; }));
  pid_t pid = std::stoi(slurp(pid_file));
  rt_->block_on(table().remove(name));
  ASSERT_TRUE(log_has("Unknown status for unit " + name + " - quitting")) << log();
  ASSERT_TRUE(log_has("Unable to set status for " + name + " to ExitFailure")) << log();
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s));
}

TEST_F(CmdUnits, RemovalOfAnEntryNoRunnerWatchesIsCompletedByThePass) {
  // Never starts (no type), so no runner ever owns it.
  std::string idle = add(make_unit(kU1, UnitType::None, cmd("true")));
  // Exits at once: its removal arrives while it waits for its restart.
  std::string ended = add(make_unit(kU2, UnitType::Cmd, cmd("sh -c 'exit 3'")));
  start_monitor();
  ASSERT_TRUE(log_has("Could not start unit " + idle + " with type None")) << log();
  ASSERT_TRUE(log_has("Unit " + ended + " exited Unexpected")) << log();
  request_removal(idle);
  request_removal(ended);
  ASSERT_TRUE(log_has("Exit Requested: complete " + idle)) << log();
  ASSERT_TRUE(log_has("Exit Requested: complete " + ended)) << log();
  EXPECT_FALSE(has_entry(idle));
  EXPECT_FALSE(has_entry(ended));
  EXPECT_TRUE(used_ports().empty());
}

}  // namespace
}  // namespace quarlod_test

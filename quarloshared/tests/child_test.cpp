// Child processes for real: outputs and statuses, missing programs, environment
// and folder, inherited descriptors and signals, pipes, kills and reaping.

#include "quarloshared/child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/write.hpp>

#include "capture.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"
#include "vavizeduzi/error.hpp"

using namespace quarloshared;
using quarloshared::testing::TempDir;

namespace {
Output run(Runtime& rt, Command cmd) {
  return rt.block_on(run_output(std::move(cmd)));
}
Command sh(std::string script) {
  return Command("sh", {"-c", std::move(script)});
}
}  // namespace

TEST(ChildTest, CapturesOutputsAndStatusTexts) {
  Runtime rt(2);
  Output o = run(rt, sh("echo out; printf 'err\\n' >&2; exit 3"));
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
  EXPECT_EQ(o.status.code(), 3);
  EXPECT_FALSE(o.status.success());
  EXPECT_EQ(o.status.text(), "exit status: 3");

  EXPECT_EQ(run(rt, Command("true")).status.text(), "exit status: 0");
  Output killed = run(rt, sh("kill -KILL $$"));
  EXPECT_EQ(killed.status.signal(), SIGKILL);
  EXPECT_EQ(killed.status.text(), "signal: 9 (SIGKILL)");

  // More output than a pipe holds, on both streams at once.
  Output big = run(rt, sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"));
  EXPECT_EQ(big.out.size(), 300000u);
  EXPECT_EQ(big.err.size(), 200000u);
}

TEST(ChildTest, MissingProgramIsAnOsError) {
  Runtime rt(1);
  int e = 0;
  EXPECT_FALSE(Child::try_spawn(rt.executor(), Command("quarlo-no-such-program-xyz"), e));
  EXPECT_EQ(e, ENOENT);
  try {
    run(rt, Command("/nonexistent/dir/prog"));
    FAIL() << "no error";
  } catch (const vavizeduzi::Error& err) {
    EXPECT_EQ(err.text(), "No such file or directory (os error 2)");
  }
  // A missing working directory fails the start too.
  Command c("true");
  c.cwd = "/nonexistent-dir-for-quarlo-test";
  EXPECT_FALSE(Child::try_spawn(rt.executor(), c, e));
  EXPECT_EQ(e, ENOENT);
}

TEST(ChildTest, EnvironmentAndWorkingDirectory) {
  Runtime rt(1);
  TempDir tmp;
  ::setenv("QUARLO_TEST_INHERITED", "yes", 1);
  Command c = sh("pwd; echo \"$QX|${QUARLO_TEST_INHERITED-unset}|$QUARLO_TEST_OVERRIDE\"");
  c.cwd = tmp.path().string();
  c.env = {{"QX", "a b"}, {"QUARLO_TEST_OVERRIDE", "new"}};
  ::setenv("QUARLO_TEST_OVERRIDE", "old", 1);
  EXPECT_EQ(run(rt, c).out, std::filesystem::canonical(tmp.path()).string() + "\na b|yes|new\n");
  c.clear_env = true;
  c.cwd.reset();
  EXPECT_EQ(run(rt, c).out, std::filesystem::current_path().string() + "\na b|unset|new\n");
}

TEST(ChildTest, ChildGetsOnlyItsStreamsAndDefaultSignals) {
  Runtime rt(1);                              // ignores SIGPIPE for this process
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  // Only builtins look at the descriptors: a pipeline would open some of its own.
  // The signals are read by the spawned process itself, once it is grep: the
  // shell blocks every signal of its own while it waits for a command.
  Output o = run(rt, sh("for n in 0 1 2 3 4 5 6 7 8 9 " + std::to_string(leaky) +
                        "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; "
                        "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  ::close(leaky);
  EXPECT_EQ(o.out.substr(0, o.out.find("Sig")), "0 1 2 ");
  // SIGPIPE (bit 13) back at its default in the child, nothing blocked.
  unsigned long ign = 0, blk = 1;
  auto at = o.out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  ign = std::stoul(o.out.substr(at + 7), nullptr, 16);
  at = o.out.find("SigBlk:");
  ASSERT_NE(at, std::string::npos);
  blk = std::stoul(o.out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ign & (1ul << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(blk, 0u);
  // And a writer into a closed pipe in the child dies of SIGPIPE as usual.
  EXPECT_EQ(
      run(rt, Command("bash", {"-c", "yes | head -n1 >/dev/null; echo ${PIPESTATUS[0]}"})).out,
      "141\n");
}

TEST(ChildTest, PipesKillAndRedirectToFile) {
  Runtime rt(2);
  TempDir tmp;
  auto result = rt.block_on([](std::filesystem::path dir) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    Command cat("cat");
    cat.in = Stdio::piped();
    int fd = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    cat.out = Stdio::from_fd(fd);
    Child c = Child::spawn(ex, cat);
    ::close(fd);
    std::string text = "through the pipe\n";
    co_await asio::async_write(*c.stdin_pipe(), asio::buffer(text), asio::use_awaitable);
    c.stdin_pipe().reset();  // end of input
    ExitStatus st = co_await c.wait();

    Child sleeper = Child::spawn(ex, Command("sleep", {"30"}));
    EXPECT_EQ(sleeper.try_wait(), std::nullopt);
    EXPECT_EQ(sleeper.kill(), 0);
    ExitStatus ks = co_await sleeper.wait();
    EXPECT_EQ(sleeper.kill(), 0);  // already reaped: nothing to do
    co_return st.text() + "|" + ks.text();
  }(tmp.path()));
  EXPECT_EQ(result, "exit status: 0|signal: 9 (SIGKILL)");
  EXPECT_EQ(testkit::slurp(tmp.path() / "out.txt"), "through the pipe\n");
}

TEST(ChildTest, DroppedChildIsStillReaped) {
  Runtime rt(1);
  pid_t pid = 0;
  {
    Child c = Child::spawn(rt.executor(), Command("sh", {"-c", "sleep 0.05"}));
    pid = c.pid();
  }
  // A zombie keeps its /proc entry; a reaped child does not.
  auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  testkit::eventually([&] { return !std::filesystem::exists(proc); }, std::chrono::seconds(5),
                      std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc));
}

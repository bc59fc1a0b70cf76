// The QMP connection against a real QEMU running a tiny guest.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guest.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/qmp.hpp"

using namespace vm;
using namespace vm::testing;
using quarloshared::Runtime;
using State = MigrationStatus::State;
using Kind = QmpCommand::Kind;

namespace {

// Starts a QEMU process, connects to its QMP socket and drives Qmp through success, error replies,
// a failing migration and shutdown. connect_qmp() retries because the socket appears only some
// time after the process is spawned, and it calls greet() before handing out the connection. The
// test body uses that single connection to the end, so the order of its steps matters: Quit has to
// follow the other commands.
asio::awaitable<Qmp> connect_qmp(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0;; ++i) {
    asio::local::stream_protocol::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(path, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      Qmp q(std::move(s));
      co_await q.greet();
      co_return q;
    }
    // Gives up on the 101st attempt, after 100 pauses of 100 ms, so about 10 s in all.
    if (i == 100) throw vavizeduzi::Error("QMP socket never answered: " + ec.message());
    co_await quarloshared::sleep_for(std::chrono::milliseconds(100));
  }
}

uint16_t closed_port(Runtime& rt) {
  // Port 0 lets the system pick a free port; the acceptor closes on return, which leaves no
  // listener there.
  asio::ip::tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

// One real QEMU: replies, error replies, migration state readings and the end of the stream.
TEST(QmpQemuTest, TalksToARealQemu) {
  Runtime rt(2);
  TempDir dir;
  auto disk = write_boot_disk(dir.path() / "guest.raw");
  std::string name = short_name();
  std::string sock = fmt::format("/tmp/qemu-{}.sock", name);
  std::vector<std::string> args;
  if (have_kvm()) args.push_back("-enable-kvm");
  for (std::string a : {"-m", "64M", "-display", "none", "-nodefaults", "-drive"})
    args.push_back(a);
  args.push_back(fmt::format("file={},format=raw,if=virtio", disk.string()));
  args.push_back("-qmp");
  args.push_back(fmt::format("unix:{},server,nowait", sock));
  quarloshared::Command cmd("qemu-system-x86_64", args);
  cmd.in = quarloshared::Stdio::null();
  cmd.err = quarloshared::Stdio::null();
  auto qemu = quarloshared::Child::spawn(rt.executor(), cmd);
  // Declared after qemu and so destroyed before it: the process is killed and the socket file
  // removed even when an exception leaves the test early.
  struct Reap {
    quarloshared::Child& c;
    std::string sock;
    ~Reap() {
      c.kill();
      std::filesystem::remove(sock);
    }
  } reap{qemu, sock};

  Qmp q = rt.block_on(connect_qmp(sock));
  EXPECT_EQ(rt.block_on(q.query_migrate()), MigrationStatus::none());
  EXPECT_EQ(qmp_parse_reply(rt.block_on(q.execute(QmpCommand::of(Kind::Cont)))),
            nlohmann::json::parse(R"({"return":{}})"));
  std::string bad = rt.block_on(q.execute(QmpCommand::migrate("nowhere:1")));
  // execute() hands error replies back as text; the throw comes from qmp_parse_reply().
  EXPECT_THROW(qmp_parse_reply(bad), vavizeduzi::Error) << bad;

  // A migration to a closed port fails inside QEMU; its reading carries QEMU's description.
  std::string uri = fmt::format("tcp:127.0.0.1:{}", closed_port(rt));
  // QEMU accepts this command first and the connection fails afterwards, so the failure shows only
  // in the polling below.
  qmp_parse_reply(rt.block_on(q.execute(QmpCommand::migrate(uri))));
  MigrationStatus st;
  testkit::eventually(
      [&] {
        st = rt.block_on(q.query_migrate());
        return st.state == State::Failed;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_EQ(st.state, State::Failed);
  EXPECT_FALSE(st.error.empty());

  qmp_parse_reply(rt.block_on(q.execute(QmpCommand::of(Kind::Quit))));
  EXPECT_TRUE(rt.block_on(qemu.wait()).success());
  // With QEMU gone, either the write fails or the read yields an empty line that the JSON parser
  // rejects; both end in Error.
  EXPECT_THROW(rt.block_on(q.query_migrate()), vavizeduzi::Error);
}

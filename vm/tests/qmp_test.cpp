// The QMP commands and reply parsing, and the connection against a scripted peer:
// events skipped, concurrent commands, late replies and a silent peer.

#include "vm/qmp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"

using namespace vm;
using quarloshared::MigrationRamStats;
using quarloshared::Runtime;
using State = MigrationStatus::State;
using Kind = QmpCommand::Kind;

namespace {

// Gives the error's text, or "<no error>" if the line parses. An exception of another type, such
// as the JSON library's own, is not caught here and would fail the test.
std::string parse_error(std::string_view line) {
  try {
    qmp_parse_reply(line);
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<no error>";
}

// The far end of a QMP connection, played line by line by the test.
class ScriptedPeer {
 public:
  // The two descriptors are the ends of one connected stream. The Qmp's asio socket takes over
  // fds[0] and closes it; fds[1] stays here as a plain blocking descriptor, so the script has to
  // run on its own thread wherever it waits for a line.
  explicit ScriptedPeer(Runtime& rt) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    fd_ = fds[1];
    qmp_.emplace(
        asio::local::stream_protocol::socket(rt.context(), asio::local::stream_protocol(), fds[0]));
  }
  ~ScriptedPeer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so that the destructor after an explicit close() does not
    // close a number the system may have given out again.
    fd_ = -1;
  }
  const Qmp& qmp() const { return *qmp_; }
  void send(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), (ssize_t)text.size());
  }
  // The next line the client wrote, without its line feed.
  std::string recv_line() {
    // Reads byte by byte so that nothing beyond the line feed is consumed and the next call starts
    // at the next line. At the end of the stream it returns what it has, possibly an empty string.
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  int fd_ = -1;
  std::optional<Qmp> qmp_;
};

}  // namespace

TEST(QmpCommandTest, WritesCompactSortedJson) {
  // Keys come out in alphabetical order, so "arguments" precedes "execute", and a command without
  // arguments has no such key at all. The spelling is QMP's own: "system_powerdown" has an
  // underscore where the query commands have hyphens.
  EXPECT_EQ(QmpCommand::of(Kind::Cont).to_json(), R"({"execute":"cont"})");
  EXPECT_EQ(QmpCommand::of(Kind::QueryMigrate).to_json(), R"({"execute":"query-migrate"})");
  EXPECT_EQ(QmpCommand::of(Kind::QueryNamedBlockNodes).to_json(),
            R"({"execute":"query-named-block-nodes"})");
  EXPECT_EQ(QmpCommand::of(Kind::SystemPowerdown).to_json(), R"({"execute":"system_powerdown"})");
  EXPECT_EQ(QmpCommand::migrate("tcp:10.1.2.3:4444").to_json(),
            R"({"arguments":{"uri":"tcp:10.1.2.3:4444"},"execute":"migrate"})");
}

TEST(QmpParseReplyTest, ValuesAndErrors) {
  EXPECT_EQ(qmp_parse_reply("{\"return\": {}}\n"), nlohmann::json::parse(R"({"return":{}})"));
  // An "error" member wins even when a "return" stands beside it. If its "desc" is missing or is
  // not a string, the text becomes "unknown error".
  EXPECT_EQ(
      parse_error(R"({"error": {"class": "GenericError", "desc": "no migration"}, "return": {}})"),
      "no migration");
  EXPECT_EQ(parse_error(R"({"error": {}})"), "unknown error");
  EXPECT_EQ(parse_error(R"({"error": {"desc": 5}})"), "unknown error");
  EXPECT_NE(parse_error(""), "<no error>");
  EXPECT_NE(parse_error("{\"return\""), "<no error>");
  // The message must not carry the "[json.exception" prefix that the JSON library puts on its own
  // errors.
  EXPECT_EQ(parse_error("garbage").find("[json"), std::string::npos);
}

TEST(QmpParseQueryMigrateTest, ReadsEveryState) {
  // Holds every statistic that is read, plus an unknown key that must be ignored.
  const std::string ram_full =
      R"("ram": {"total": 1073741824, "remaining": 5, "transferred": 900, "mbps": 812.5, "duplicate": 7,
         "normal": 8, "dirty-pages-rate": 9, "dirty-sync-count": 3, "unknown-extra": "x"})";
  const MigrationRamStats full{1073741824, 5, 900, 812.5, 7, 8, 9, 3};
  MigrationRamStats no_sync = full;
  // A missing "dirty-sync-count" reads as 0 and leaves the other statistics as they were.
  no_sync.dirty_sync_count = 0;
  struct Case {
    std::string line;
    MigrationStatus want;
  };
  // Times that are absent, negative or fractional read as 0. A negative total or a text "mbps"
  // gives empty statistics, so the remaining 5 beside total -4 is dropped too. Both precopy-active
  // and postcopy-active count as active, while an unknown or non-text status counts as none. An
  // "error" member means failed, even next to a completed status.
  const Case cases[] = {
      {R"({"return": {"status": "completed", "total-time": 1500, "downtime": 40, "setup-time": 12, )" +
           ram_full + "}}",
       MigrationStatus::completed(1500, 40, 12, full)},
      {R"({"return": {"status": "completed", "total-time": 1500, "setup-time": 12, )" + ram_full +
           "}}",
       MigrationStatus::completed(1500, 0, 12, full)},
      {R"({"return": {"status": "completed", "total-time": -1, "downtime": 2.5}})",
       MigrationStatus::completed(0, 0, 0, {})},
      {R"({"return": {"status": "postcopy-active", )" + ram_full + "}}",
       MigrationStatus::active(full)},
      {R"({"return": {"status": "precopy-active"}})", MigrationStatus::active({})},
      {R"({"return": {"status": "active", "ram": {"total": -4, "remaining": 5}}})",
       MigrationStatus::active({})},
      {R"({"return": {"status": "active", "ram": {"total": 1, "mbps": "fast"}}})",
       MigrationStatus::active({})},
      {R"({"return": {"status": "active", "ram": [1]}})", MigrationStatus::active({})},
      {R"({"return": {"status": "active", "ram": {"total": 1073741824, "remaining": 5, "transferred": 900,
         "mbps": 812.5, "duplicate": 7, "normal": 8, "dirty-pages-rate": 9}}})",
       MigrationStatus::active(no_sync)},
      {R"({"return": {"status": "setup"}})", MigrationStatus::of(State::Setup)},
      {R"({"return": {"status": "cancelling"}})", MigrationStatus::of(State::Cancelling)},
      {R"({"return": {"status": "cancelled"}})", MigrationStatus::of(State::Cancelled)},
      {R"({"return": {"status": "none"}})", MigrationStatus::none()},
      {R"({"return": {"status": "wait-unplug"}})", MigrationStatus::none()},
      {R"({"return": {"status": 3}})", MigrationStatus::none()},
      {R"({"return": {}})", MigrationStatus::none()},
      {R"({"timestamp": 1})", MigrationStatus::none()},
      {R"({"return": {"status": "failed", "error-desc": "Unable to write to socket"}})",
       MigrationStatus::failed("Unable to write to socket")},
      {R"({"return": {"status": "failed"}})", MigrationStatus::failed("unknown error")},
      {R"({"return": {"status": "completed"}, "error": {"desc": "busy"}})",
       MigrationStatus::failed("busy")},
      {R"({"error": {"class": "GenericError"}})", MigrationStatus::failed("unknown error")},
  };
  for (const auto& c : cases) EXPECT_EQ(qmp_parse_query_migrate(c.line), c.want) << c.line;
  // Input that is not complete JSON throws, unlike valid JSON without a status, which gives none
  // above.
  EXPECT_THROW(qmp_parse_query_migrate(""), vavizeduzi::Error);
  EXPECT_THROW(qmp_parse_query_migrate("{\"return\": {"), vavizeduzi::Error);
}

TEST(QmpTest, GreetingThenRepliesSkippingEvents) {
  Runtime rt(2);
  ScriptedPeer peer(rt);
  std::thread qemu([&] {
    // The peer speaks first. QMP accepts ordinary commands after qmp_capabilities has been
    // answered, so greet() has to finish before the first execute().
    peer.send("{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n");
    EXPECT_EQ(peer.recv_line(), R"({"execute":"qmp_capabilities"})");
    peer.send("{\"return\": {}}\n");
    EXPECT_EQ(peer.recv_line(), R"({"execute":"cont"})");
    // An event ahead of the reply must not be taken for it, nor shift the next reply.
    peer.send("{\"timestamp\": {\"seconds\": 1}, \"event\": \"RESUME\"}\n{\"return\": {}}\n");
    EXPECT_EQ(peer.recv_line(), R"({"arguments":{"uri":"tcp:127.0.0.1:9"},"execute":"migrate"})");
    // An error reply is still a reply: execute() hands back the raw line, and parsing it is what
    // raises "refused".
    peer.send("{\"error\": {\"class\": \"GenericError\", \"desc\": \"refused\"}}\n");
    EXPECT_EQ(peer.recv_line(), R"({"execute":"query-migrate"})");
    // A reply split over two writes is still one line.
    peer.send("{\"return\": {\"status\": ");
    // The pause makes it likely that the client reads the first half alone and has to keep it
    // until the line feed arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.send("\"setup\"}}\n");
    EXPECT_EQ(peer.recv_line(), R"({"execute":"quit"})");
    peer.close();
  });
  const Qmp& q = peer.qmp();
  rt.block_on(q.greet());
  // The raw reply keeps its line feed.
  EXPECT_EQ(rt.block_on(q.execute(QmpCommand::of(Kind::Cont))), "{\"return\": {}}\n");
  std::string refused = rt.block_on(q.execute(QmpCommand::migrate("tcp:127.0.0.1:9")));
  EXPECT_EQ(parse_error(refused), "refused");
  EXPECT_EQ(rt.block_on(q.query_migrate()), MigrationStatus::of(State::Setup));
  // End of the stream: an empty reply, which is not JSON.
  EXPECT_EQ(rt.block_on(q.execute(QmpCommand::of(Kind::Quit))), "");
  qemu.join();
  // The same closed stream that gave execute() an empty string makes query_migrate() throw, since
  // it has to parse a reply.
  EXPECT_THROW(rt.block_on(q.query_migrate()), vavizeduzi::Error);
}

TEST(QmpTest, ConcurrentCommandsGetOneReplyEachInWriteOrder) {
  Runtime rt(4);
  ScriptedPeer peer(rt);
  constexpr int n = 8;
  std::thread qemu([&] {
    for (int i = 0; i < n; ++i) {
      std::string line = peer.recv_line();
      // Each reply names the command it answers.
      peer.send(nlohmann::json{{"return", {{"echo", line}}}}.dump() + "\n");
    }
  });
  std::vector<quarloshared::TaskHandle<std::string>> replies;
  // The commands are started without waiting for one another, so on four threads they may reach
  // the socket in a different order from this loop.
  for (int i = 0; i < n; ++i) {
    QmpCommand cmd = QmpCommand::migrate("tcp:h:" + std::to_string(i));
    replies.push_back(quarloshared::spawn(rt.executor(), peer.qmp().execute(cmd)));
  }
  for (int i = 0; i < n; ++i) {
    auto v = qmp_parse_reply(replies[i].get());
    // The echoed text must be the very command that handle i sent. If two replies were swapped,
    // the number at the end of the uri would differ, for example "tcp:h:3" in place of "tcp:h:2".
    EXPECT_EQ(v["return"]["echo"], QmpCommand::migrate("tcp:h:" + std::to_string(i)).to_json());
  }
  qemu.join();
}

TEST(QmpTest, ReplyTimeLimitDropsTheLateReply) {
  Runtime rt(2);
  ScriptedPeer peer(rt);
  peer.qmp().set_reply_limit(std::chrono::milliseconds(150));
  // Holds the peer back until the client has given up, so the first reply is late for certain and
  // does not depend on timing.
  std::promise<void> gave_up;
  std::thread qemu([&] {
    EXPECT_EQ(peer.recv_line(), R"({"execute":"query-migrate"})");
    gave_up.get_future().wait();
    // This line sits in the stream ahead of the answer to "cont". The client has to remember that
    // one reply is still owed and throw it away, or "cont" would receive "late" and later replies
    // would be off by one.
    peer.send("{\"return\": {\"status\": \"late\"}}\n");
    EXPECT_EQ(peer.recv_line(), R"({"execute":"cont"})");
    peer.send("{\"return\": {\"status\": \"cont-reply\"}}\n");
  });
  try {
    rt.block_on(peer.qmp().query_migrate());
    ADD_FAILURE() << "no time limit";
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "QMP reply not received within 150 ms");
  }
  // Released after the time limit has been seen; the peer answers nothing before this.
  gave_up.set_value();
  EXPECT_EQ(rt.block_on(peer.qmp().execute(QmpCommand::of(Kind::Cont))),
            "{\"return\": {\"status\": \"cont-reply\"}}\n");
  qemu.join();
}

TEST(QmpTest, SilentPeerFailsTheGreeting) {
  Runtime rt(2);
  ScriptedPeer peer(rt);
  // The peer keeps its end open and sends nothing, so there is no end of stream to wake the client
  // and the limit has to end the wait.
  peer.qmp().set_reply_limit(std::chrono::milliseconds(100));
  try {
    rt.block_on(peer.qmp().greet());
    ADD_FAILURE() << "greeting without a time limit";
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "QMP greeting not received within 100 ms");
  }
}

TEST(VmTableTest, LookupInsertReplaceRemove) {
  Runtime rt(2);
  // Returns the lookup's error text, or "<found>" if the name is in the table.
  auto err = [&](std::string name) {
    try {
      rt.block_on(vm_qmp_lookup(name));
    } catch (const vavizeduzi::Error& e) {
      return e.text();
    }
    return std::string("<found>");
  };
  EXPECT_EQ(err("u1-i0v1"), "QMP u1-i0v1 not found");
  ScriptedPeer a(rt), b(rt);
  // Inserting a name twice is not an error: the second handle replaces the first. The table is
  // reached through instance() and is shared, so the test takes its name out again at the end.
  rt.block_on(VmTable::instance().insert("tbl-a", a.qmp()));
  rt.block_on(VmTable::instance().insert("tbl-a", b.qmp()));
  // The replacing handle answers: b's peer sees the command.
  std::thread peer([&] {
    EXPECT_EQ(b.recv_line(), R"({"execute":"cont"})");
    b.send("{\"return\": {}}\n");
  });
  // Nobody plays the far end of a, so a command sent there would get no answer; the reply has to
  // come from b.
  Qmp found = rt.block_on(vm_qmp_lookup("tbl-a"));
  EXPECT_EQ(rt.block_on(found.execute(QmpCommand::of(Kind::Cont))), "{\"return\": {}}\n");
  peer.join();
  rt.block_on(VmTable::instance().remove("tbl-a"));
  // Removing a name that is already gone must do nothing, so a cleanup may run twice.
  rt.block_on(VmTable::instance().remove("tbl-a"));
  EXPECT_EQ(err("tbl-a"), "QMP tbl-a not found");
}

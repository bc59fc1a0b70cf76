// The block-client thread against real test block servers: every request over IPv4
// and IPv6, server faults, refused greetings, reconnects and the connect limit.

#include "quarlofs/block_client_thread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "testkit/test_block_server.hpp"
#include "testkit/test_util.hpp"

using namespace quarlofs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testkit::TempDir;

// The parse result is dereferenced unchecked, so s must be well formed. Port 0 lets the kernel
// choose a port, which the tests read back through the server's addrs().
SocketAddr addr(const std::string& s) {
  return *SocketAddr::parse(s);
}

// The server is already started on return, so its addrs() can go straight into a client's target.
std::unique_ptr<testkit::TestBlockServer> start_server(const fs::path& dir, std::string uuid,
                                                       std::vector<SocketAddr> listen) {
  testkit::BlockServerOptions o;
  o.path = dir.string();
  o.uuid = std::move(uuid);
  o.listen = std::move(listen);
  auto s = std::make_unique<testkit::TestBlockServer>(o);
  s->start();
  return s;
}

// The block client tests' wait: 10 s unless said, asked every 5 ms.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  return testkit::eventually(f, limit, 5ms);
}

// One block client with its channels, as a RAID thread holds it.
struct Client {
  vavizeduzi::Sender<ClientCmd> tx;
  vavizeduzi::Receiver<BlockReplyItem> rx;
  std::shared_ptr<BlockClientThread> handle;
  uint8_t index;

  // Builds two channels and splits them: the thread gets the command receiver and the reply
  // sender, and this object keeps the opposite ends.
  Client(std::string name, uint8_t idx, BlockServerAddr server, uint64_t fs_id = 7) : index(idx) {
    auto [ctx, crx] = vavizeduzi::channel<ClientCmd>();
    auto [rtx, rrx] = vavizeduzi::channel<BlockReplyItem>();
    tx = std::move(ctx);
    rx = std::move(rrx);
    handle = BlockClientThread::spawn(std::move(name), idx, std::move(server), fs_id,
                                      std::move(crx), std::move(rtx));
  }
  ~Client() {
    // Quit is sent only on a live connection. While the client is reconnecting a command stays
    // queued until the handshake, so waiting for its answer could use up the whole 5 s.
    if (tx.valid() && !thread_ended() && handle->status() == BlockClientStatus::Connected) {
      (void)tx.send(req::Quit{});
      rx.recv_timeout(5s);
    }
    // Otherwise dropping the sender ends the thread.
  }
  // For prune commands, which get no answer. ASSERT_TRUE needs a void function and leaves only
  // this one, not the calling test.
  void send(BlockCmd c) { ASSERT_TRUE(tx.send(std::move(c))); }
  // Takes the next item on rx as the answer, with nothing to match it to the command. A command
  // that is never answered must therefore go through send(), or this waits 20 s and fails. A
  // missing answer becomes Skipped, so the caller still has a reply to examine.
  BlockReply call(BlockCmd c) {
    EXPECT_TRUE(tx.send(std::move(c)));
    auto r = rx.recv_timeout(20s);
    EXPECT_TRUE(r.ok()) << "no answer";
    if (!r.ok()) return rep::Skipped{};
    EXPECT_EQ(r.value->server, index);
    return std::move(r.value->reply);
  }
  // A zero wait polls the future without blocking, which lets eventually() call this repeatedly.
  bool thread_ended() { return handle->ended().wait_for(0s) == std::future_status::ready; }
};

// Unwraps the reply variant. On another alternative it records a failure naming what came and
// returns an empty T, so the test runs on; callers that index into the result check sizes with
// ASSERT first where needed.
template <class T>
T expect(const BlockReply& r) {
  const T* v = std::get_if<T>(&r);
  EXPECT_NE(v, nullptr) << "got " << debug_string(r);
  return v ? *v : T{};
}

// rfind with start 0 can match only at the beginning, so this is a prefix test; each match adds 1.
std::size_t count_prefix(const std::vector<std::string>& trace, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : trace) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The object without the per-field change times, which the server sets itself.
Inode without_field_times(Inode n) {
  n.name_mtime = n.perms_mtime = n.owner_mtime = n.parent_mtime = 0;
  n.entries_mtime = n.rdev_mtime = n.nlink_mtime = 0;
  return n;
}

// Keeps nullopt as it is, so a missing inode still compares as missing. Passing *n picks the
// overload above, not this one again.
std::optional<Inode> without_field_times(std::optional<Inode> n) {
  if (n) return without_field_times(*n);
  return n;
}

// The whole block carries one fill byte, so a test can tell versions apart by reading a single
// byte. The sum is taken after the fill, and equal arguments give an equal sum, which lets a prune
// name a stored copy by building it again.
BlockData block(uint64_t inode, uint64_t id, uint8_t fill) {
  BlockData b;
  b.inode_id = inode;
  b.block_id = id;
  b.copy = 0;
  b.data.emplace().fill(fill);
  b.sum = block_sum(*b.data);
  b.mtime = 1000;
  return b;
}

}  // namespace

TEST(BlockClient, FourServersOverIpv4AndIpv6ExchangeEveryRequest) {
  // Destruction runs in reverse order: clients quit first, then the servers stop, and the
  // directories they store into go last.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<testkit::TestBlockServer>> servers;
  std::vector<std::unique_ptr<Client>> clients;
  for (uint8_t i = 0; i < 4; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    std::string uuid = "server-" + std::to_string(i);
    // Two servers on IPv4 only, two on IPv6 with an IPv4 fall-back after it.
    std::vector<SocketAddr> listen = i < 2 ? std::vector{addr("127.0.0.1:0")}
                                           : std::vector{addr("[::1]:0"), addr("127.0.0.1:0")};
    servers.push_back(start_server(dirs.back()->path(), uuid, listen));
    BlockServerAddr target{uuid, servers.back()->addrs()};
    clients.push_back(std::make_unique<Client>("t-main-" + std::to_string(i), i, target));
  }

  // The steps for one server build on each other: inode 2 is a directory under 1, inode 3 a file
  // in it, and later requests rely on the versions and names that earlier ones left.
  for (uint8_t i = 0; i < 4; ++i) {
    Client& c = *clients[i];
    testkit::TestBlockServer& s = *servers[i];
    Inode dir = Inode::make(2, 1, INODE_TYPE_DIRECTORY, "d", 0755);
    Inode file = Inode::make(3, 2, INODE_TYPE_FILE, "f", 0644);
    expect<rep::MkInodeOk>(c.call(req::MkInode{dir}));
    expect<rep::MkInodeOk>(c.call(req::MkInode{file}));
    EXPECT_EQ(without_field_times(expect<rep::LookupOk>(c.call(req::Lookup{2, "f"})).inode),
              without_field_times(file));
    // An unknown name is a successful lookup without an inode, not an error reply.
    EXPECT_EQ(expect<rep::LookupOk>(c.call(req::Lookup{2, "none"})).inode, std::nullopt);
    EXPECT_EQ(expect<rep::ReadDirOk>(c.call(req::ReadDir{2})).entries,
              (std::vector<PartialInode>{{3, "f", INODE_TYPE_FILE}}));
    // Answers keep the positions of the request: inode 3 exists and fills slot 0, while 99 does
    // not and leaves slot 1 empty.
    auto inodes = expect<rep::ReadInodeOk>(c.call(req::ReadInode{{3, 99}})).inodes;
    ASSERT_EQ(inodes.size(), 2u);
    EXPECT_EQ(without_field_times(inodes[0]), without_field_times(file));
    EXPECT_EQ(inodes[1], std::nullopt);

    // The first write leaves one stored copy and nothing to prune. The second write of the same
    // block adds a copy beside it, and the reply asks for a prune.
    EXPECT_FALSE(expect<rep::WriteBlockOk>(c.call(req::WriteBlock{{block(3, 0, 1)}, false}))
                     .prune_requested);
    EXPECT_TRUE(expect<rep::WriteBlockOk>(c.call(req::WriteBlock{{block(3, 0, 2)}, false}))
                    .prune_requested);
    auto read = expect<rep::ReadBlockOk>(c.call(req::ReadBlock{3, 0, 1, 255}));
    // The outer index is the block within the requested range, the inner one the stored copy of
    // that block.
    ASSERT_EQ(read.copies.size(), 1u);
    ASSERT_EQ(read.copies[0].size(), 2u);
    EXPECT_EQ((*read.copies[0][0].data)[0], 1);  // oldest first
    EXPECT_TRUE(read.prune_requested);
    // The sum names the copy to keep, so the older one with fill 1 goes. Commands run in the order
    // sent, so the read that follows already sees the result.
    c.send(req::PruneBlock{3, 0, block(3, 0, 2).sum});  // never answered
    read = expect<rep::ReadBlockOk>(c.call(req::ReadBlock{3, 0, 1, 255}));
    ASSERT_EQ(read.copies[0].size(), 1u);
    EXPECT_EQ((*read.copies[0][0].data)[0], 2);

    // Only the permissions are set, which gives "perms" a second version beside the one from the
    // create.
    req::UpdateInode upd;
    upd.inode_id = 3;
    upd.permissions = 0600;
    expect<rep::UpdateInodeOk>(c.call(upd));
    auto fields = expect<rep::InodeFieldVersionsOk>(c.call(req::InodeFieldVersions{3, {}})).fields;
    for (const char* f : {"name", "perms", "owner", "parent", "file_size", "atime", "mtime",
                          "ctime", "inode_type", "nlink", "entries"})
      EXPECT_TRUE(fields.count(f)) << f;
    EXPECT_EQ(fields["perms"].stored_version_count, 2u);
    // Values are stored with the high byte first: 0600 is 6*64 = 384 = 0x0180, hence 0x01, 0x80.
    EXPECT_EQ(fields["perms"].versions.back().second, (std::vector<uint8_t>{0x01, 0x80}));
    c.send(req::PruneInodeVersions{3, std::string("perms"), std::nullopt});
    fields = expect<rep::InodeFieldVersionsOk>(c.call(req::InodeFieldVersions{3, "perms"})).fields;
    // Naming a field limits the reply to that field; the empty request above returned them all
    // together.
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields["perms"].versions.size(), 1u);

    // The heal answers with the version it wrote. Pruning with that number removes the older lists
    // and leaves this one.
    uint64_t v = expect<rep::HealEntriesOk>(c.call(req::HealEntries{2, {3}})).version;
    c.send(req::PruneEntries{2, v});
    fields =
        expect<rep::InodeFieldVersionsOk>(c.call(req::InodeFieldVersions{2, "entries"})).fields;
    EXPECT_EQ(fields["entries"].stored_version_count, 1u);

    // File 3 gets a second name "g", then "f" moves to directory 1 as "f2". Unlinking "g" takes
    // the last name out of directory 2, so it is empty when Rmdir removes it.
    expect<rep::HardLinkOk>(c.call(req::HardLink{3, 2, "g"}));
    expect<rep::MoveInodeOk>(c.call(req::MoveInode{3, 2, "f", 1, "f2"}));
    EXPECT_TRUE(expect<rep::LookupOk>(c.call(req::Lookup{1, "f2"})).inode.has_value());
    expect<rep::UnlinkOk>(c.call(req::Unlink{2, "g", false}));
    expect<rep::RmdirOk>(c.call(req::Rmdir{1, "d"}));
    expect<rep::DeleteInodeOk>(c.call(req::DeleteInode{3}));
    EXPECT_GT(expect<rep::SpaceFreeOk>(c.call(req::SpaceFree{})).total_bytes, 0u);
    expect<rep::SyncOk>(c.call(req::Sync{}));
    expect<rep::QuitDone>(c.call(req::Quit{}));
    // QuitDone arrives before the thread has finished and before the server has seen the close, so
    // both are polled for.
    EXPECT_TRUE(eventually([&] { return c.thread_ended(); }));
    EXPECT_TRUE(eventually([&] { return s.connection_count() == 0; }));

    auto trace = s.trace();
    // One Hello for the whole run shows that every request above went over the same connection.
    EXPECT_EQ(count_prefix(trace, "Hello"), 1u);
    EXPECT_EQ(count_prefix(trace, "PruneBlock"), 1u);
    EXPECT_EQ(count_prefix(trace, "PruneInodeVersions"), 1u);
    EXPECT_EQ(count_prefix(trace, "PruneEntries"), 1u);
    // The greeting precedes all requests and carries the client's name, the uuid of its target and
    // the default fs_id of Client.
    EXPECT_EQ(trace.front(), "Hello { remote_id: \"t-main-" + std::to_string(i) +
                                 "\", uuid: \"server-" + std::to_string(i) + "\", fs_id: 7 }");
  }
}

TEST(BlockClient, ServerFaultsAreAnsweredAndRenewTheConnectionWhenNeeded) {
  TempDir dir;
  auto server = start_server(dir.path(), "", {addr("127.0.0.1:0")});
  Client c("f-main-0", 0, {"", server->addrs()});
  // Completes the first handshake before the loop clears the trace; otherwise its Hello could be
  // counted against the first case.
  expect<rep::SyncOk>(c.call(req::Sync{}));

  using K = testkit::Fault::Kind;
  struct Case {
    const char* what;
    const char* request;
    K kind;
    BlockCmd cmd;
    std::string answer_prefix;  // of the RetryableError / PermanentError text
    bool permanent;
    // Whether the client drops the connection after this fault, so that the next request needs a
    // new Hello.
    bool reconnects;
  };
  // A well-formed error reply leaves the connection in use. A reply of the wrong type, an
  // unreadable or oversized frame and a broken stream each answer with a retryable error and renew
  // it.
  std::vector<Case> cases = {
      {"retryable", "Sync", K::Retryable, req::Sync{}, "injected fault", false, false},
      {"permanent", "WriteBlock", K::Permanent, req::WriteBlock{}, "injected fault", true, false},
      {"wrong variant", "ReadBlock", K::WrongVariant, req::ReadBlock{3, 0, 1, 255},
       "f-main-0: Invalid Reply: SyncOk", false, true},
      {"wrong variant, labelled", "Unlink", K::WrongVariant, req::Unlink{1, "x", true},
       "Unlink(parent=1, name='x', defer_cleanup=true): Invalid Reply: SyncOk", false, true},
      {"garbage frame", "ReadDir", K::Garbage, req::ReadDir{1},
       "I/O error while receiving reply remote_id=f-main-0 node_index=0 uuid= addrs=[127.0.0.1:",
       false, true},
      {"oversized frame", "Lookup", K::Oversized, req::Lookup{1, "x"},
       "I/O error while receiving reply", false, true},
      {"closed mid-frame", "Unlink", K::CloseMidFrame, req::Unlink{1, "x", false},
       "remote blockserver disconnected while receiving reply", false, true},
      {"reset", "Sync", K::Reset, req::Sync{}, "remote blockserver", false, true},
  };
  // Not const, because the command is moved out of the case.
  for (Case& k : cases) {
    server->clear_trace();
    testkit::Fault f;
    f.kind = k.kind;
    // One shot only: some cases fault Sync itself, and the Sync sent afterwards to probe the
    // connection has to succeed.
    f.times = 1;
    server->set_fault(k.request, f);
    BlockReply r = c.call(std::move(k.cmd));
    std::string text =
        k.permanent ? expect<rep::PermanentError>(r).text : expect<rep::RetryableError>(r).text;
    // Only the start is compared, since some texts go on with details such as the port chosen for
    // this run.
    EXPECT_EQ(text.rfind(k.answer_prefix, 0), 0u) << k.what << ": " << text;
    expect<rep::SyncOk>(c.call(req::Sync{}));
    EXPECT_EQ(count_prefix(server->trace(), "Hello"), k.reconnects ? 1u : 0u) << k.what;
  }

  // A prune command's unexpected reply or error is only logged: no answer, same connection.
  server->clear_trace();
  testkit::Fault wrong;
  wrong.kind = K::WrongVariant;
  server->set_fault("PruneBlock", wrong);
  testkit::Fault refuse;
  refuse.kind = K::Retryable;
  server->set_fault("PruneEntries", refuse);
  c.send(req::PruneBlock{3, 0, Sum{}});
  c.send(req::PruneEntries{3, 1});
  // Commands are handled in order, so both prunes are over once this is answered. A stray reply to
  // either would be received here in place of SyncOk.
  expect<rep::SyncOk>(c.call(req::Sync{}));
  EXPECT_EQ(count_prefix(server->trace(), "Hello"), 0u);
  EXPECT_EQ(c.rx.try_recv().status, vavizeduzi::RecvStatus::Empty);

  // A prune whose exchange fails renews the connection, still without an answer.
  server->clear_faults();
  server->clear_trace();
  testkit::Fault reset;
  reset.kind = K::Reset;
  reset.times = 1;
  server->set_fault("PruneInodeVersions", reset);
  c.send(req::PruneInodeVersions{3, std::string("perms"), std::nullopt});
  // The reset hit the prune, not this Sync, which must succeed on the renewed connection; the
  // single Hello below is that renewal.
  expect<rep::SyncOk>(c.call(req::Sync{}));
  EXPECT_EQ(count_prefix(server->trace(), "Hello"), 1u);
}

TEST(BlockClient, RefusedHelloKeepsConnectingUntilAccepted) {
  TempDir dir;
  auto server = start_server(dir.path(), "right", {addr("127.0.0.1:0")});
  // A refused port first: the client moves on to the next address at once.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reports it. Once the socket is
  // closed nothing listens there, and a connect is refused.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t len = sizeof any;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len);
  ::close(probe);
  SocketAddr refused = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&any), len);

  Client wrong("w-main-0", 0, {"wrong", {refused, server->addrs()[0]}});
  // Two greetings prove a retry: the first was refused, and the client came back to the same
  // server for another round.
  EXPECT_TRUE(eventually([&] { return count_prefix(server->trace(), "Hello") >= 2; }));
  EXPECT_EQ(wrong.handle->status(), BlockClientStatus::Connecting);

  // Same address list, but the uuid matches, so this client gets through while the other one is
  // still retrying.
  Client right("r-main-1", 1, {"right", {refused, server->addrs()[0]}});
  EXPECT_TRUE(eventually([&] { return right.handle->status() == BlockClientStatus::Connected; }));
  expect<rep::SyncOk>(right.call(req::Sync{}));
}

TEST(BlockClient, ClosedCommandChannelEndsTheThread) {
  TempDir dir;
  auto server = start_server(dir.path(), "", {addr("[::1]:0")});
  Client c("c-main-0", 0, {"", server->addrs()});
  expect<rep::SyncOk>(c.call(req::Sync{}));
  { auto gone = std::move(c.tx); }
  // The sender was moved into a scope that has just ended, which closes the channel. No Quit is
  // involved, so the thread must notice the closed channel itself.
  EXPECT_TRUE(eventually([&] { return c.thread_ended(); }));
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  // The thread ended without answering anything.
  EXPECT_EQ(c.rx.try_recv().status, vavizeduzi::RecvStatus::Empty);
}

TEST(BlockClient, QuitAfterServerIsGoneStillAnswersQuitDone) {
  TempDir dir;
  auto server = start_server(dir.path(), "", {addr("127.0.0.1:0")});
  Client c("q-main-0", 0, {"", server->addrs()});
  expect<rep::SyncOk>(c.call(req::Sync{}));
  // Other commands get a retryable error when the connection is dead, but a quitting client has
  // nothing to retry, so Quit is still answered as done.
  server->stop();
  expect<rep::QuitDone>(c.call(req::Quit{}));
  EXPECT_TRUE(eventually([&] { return c.thread_ended(); }));
}

TEST(BlockClient, ConnectGivesUpAfter751Milliseconds) {
  EXPECT_EQ(CONNECT_TIMEOUT, 751ms);
  // A listener whose accept queue is full drops further connection attempts.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The smallest backlog, so that a few connections fill the queue; nothing here ever calls
  // accept.
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  SocketAddr target = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
  // These sockets stay open until the measurement is over, because closing them early could make
  // room in the queue.
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    // Non-blocking, so that the connect which finds the queue full returns at once instead of
    // hanging the loop.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
    pollfd p{s, POLLOUT, 0};
    // The kernel completes a queued handshake without accept, which makes the socket writable. A
    // poll that returns 0 after 100 ms means this attempt was left pending, so the queue is full.
    full = ::poll(&p, 1, 100) == 0;
  }
  ASSERT_TRUE(full) << "could not fill the accept queue";

  auto t0 = std::chrono::steady_clock::now();
  ConnectResult r = open_block_connection(target);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.fd, -1);
  // 110 is ETIMEDOUT on Linux.
  EXPECT_EQ(r.error, "Connection timed out (os error 110)");
  EXPECT_GE(took, 751ms);
  // The upper bound leaves room for a slow machine yet stays far below the time Linux itself would
  // keep trying to connect.
  EXPECT_LT(took, 5s);
  for (int s : fillers) ::close(s);
  ::close(l);
}

TEST(BlockClient, ConnectionsUseNoDelayAndKeepAlive) {
  TempDir dir;
  auto server = start_server(dir.path(), "", {addr("127.0.0.1:0")});
  ConnectResult r = open_block_connection(server->addrs()[0]);
  ASSERT_GE(r.fd, 0) << r.error;
  EXPECT_EQ(set_nodelay(r.fd), std::nullopt);
  EXPECT_EQ(set_keepalive(r.fd), std::nullopt);
  // Reads the value back from the kernel, so the checks cover what the socket really uses and not
  // just the helpers' return values.
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    ::getsockopt(r.fd, level, name, &v, &l);
    return v;
  };
  EXPECT_NE(opt(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(opt(SOL_SOCKET, SO_KEEPALIVE), 0);
  // Probing starts after 1 s of silence and repeats each second; after 3 unanswered probes the
  // connection fails, so a silent peer is noticed in about 1 + 3*1 = 4 s.
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
  ::close(r.fd);
}

namespace {

// The block-server program as a child process.
struct ServerProcess {
  // Holds -1 while there is no child to signal or reap, as after kill_hard().
  pid_t pid = -1;
  std::string listening;
  // Returns only after the child has printed its first line, so the address it listens on is known
  // by then.
  ServerProcess(const fs::path& data, const std::string& listen) {
    std::string prog = std::string(QUARLO_BUILD_DIR) + "/testbin/vuvizezedaduvaved";
    std::vector<std::string> args = {prog,       "--engine", "rocksdb", "--path", data.string(),
                                     "--listen", listen,     "--uuid",  "u1"};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made for its stdout does
    // not inherit that flag.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that dies early ends the read loop
    // instead of blocking it.
    char ch;
    std::string line;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    EXPECT_EQ(line.rfind("listening ", 0), 0u) << line;
    // "listening " is 10 characters long, so the address starts at index 10; a shorter line leaves
    // the field empty.
    if (line.size() > 10) listening = line.substr(10);
  }
  // SIGKILL gives the server no chance to shut down in order. Waiting for it here ensures the
  // process is gone before the test goes on.
  void kill_hard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // A polite stop must end in a normal exit with status 0; death by the signal itself fails
      // the test.
      int st = 0;
      ::waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
  }
};

}  // namespace

TEST(BlockClient, ReconnectsAfterServerIsKilledAndRestartedAndFindsItsData) {
  TempDir dir;
  // A loopback address of its own: client sockets of other tests, which take
  // ephemeral ports on 127.0.0.1, cannot hold the port while the server is down.
  auto first = std::make_unique<ServerProcess>(dir.path(), "127.0.29.17:0");
  // The address now has the real port. The client knows just this one, so the restarted server has
  // to listen on exactly the same.
  SocketAddr where = addr(first->listening);
  Client c("k-main-0", 0, {"u1", {where}});
  Inode file = Inode::make(9, 1, INODE_TYPE_FILE, "kept", 0644);
  expect<rep::MkInodeOk>(c.call(req::MkInode{file}));
  first->kill_hard();

  // The exchange on the dead connection fails; the client answers and reconnects.
  BlockReply r = c.call(req::Sync{});
  EXPECT_TRUE(std::holds_alternative<rep::RetryableError>(r)) << debug_string(r);
  // Waiting for this state makes sure the next command is queued while there is no connection.
  EXPECT_TRUE(eventually([&] { return c.handle->status() == BlockClientStatus::Connecting; }));

  // Same data directory and address as the killed server, so the inode answered before the kill
  // must be found again.
  ServerProcess second(dir.path(), where.to_string());
  // A command queued while reconnecting is carried out after the handshake.
  auto inodes = expect<rep::ReadInodeOk>(c.call(req::ReadInode{{9}})).inodes;
  ASSERT_EQ(inodes.size(), 1u);
  EXPECT_EQ(without_field_times(inodes[0]), without_field_times(file));
  EXPECT_EQ(c.handle->status(), BlockClientStatus::Connected);
}

// In turn: no --listen, an address without a port, an unknown option, and an unknown value for
// --version-numbering.
TEST(BlockServerProgram, RefusesBadCommandLines) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--engine", "rocksdb", "--path", "/tmp/x", "--uuid", "u"},
           {"--engine", "rocksdb", "--path", "/tmp/x", "--listen", "nohost", "--uuid", "u"},
           {"--engine", "rocksdb", "--path", "/tmp/x", "--listen", "127.0.0.1:1", "--bogus"},
           {"--engine", "rocksdb", "--path", "/tmp/x", "--listen", "127.0.0.1:1", "--uuid", "u",
            "--version-numbering", "time"},
       }) {
    EXPECT_THROW(testkit::parse_block_server_args(args), vavizeduzi::Error);
  }
  // Repeated --listen options add up in the order given, and numbering falls back to Count when
  // its option is left out.
  auto o = testkit::parse_block_server_args({"--engine", "rocksdb", "--path", "/p", "--listen",
                                             "127.0.0.1:14990", "--listen", "[::1]:14990", "--uuid",
                                             "u", "--meta-path", "/m"});
  ASSERT_EQ(o.listen.size(), 2u);
  EXPECT_EQ(o.listen[1].to_string(), "[::1]:14990");
  EXPECT_EQ(o.meta_path, "/m");
  EXPECT_EQ(o.numbering, testkit::BlockServerOptions::Numbering::Count);
  o = testkit::parse_block_server_args({"--engine", "rocksdb", "--path", "/p", "--listen",
                                        "127.0.0.1:1", "--uuid", "u", "--version-numbering",
                                        "clock"});
  EXPECT_EQ(o.numbering, testkit::BlockServerOptions::Numbering::Clock);
}

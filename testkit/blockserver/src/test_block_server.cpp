// The test block server: its knobs and control file, and the TCP listeners and
// connections, with the faults each request may meet on the way to its answer.

#include "testkit/test_block_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <set>

#include "quarlofs/wire_io.hpp"
#include "quarlofs/wire_message_codec.hpp"
#include "test_block_server_impl.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace testkit {

using namespace quarlofs;
namespace fs = std::filesystem;

namespace {

// Runs a block server for tests: one acceptor thread polls the listeners, and each accepted
// connection gets its own thread, which reads a frame, decodes it, applies a fault if one is set,
// and otherwise has the request handled and answered. Tests turn the knobs by direct calls or
// through a control file, looked at before a request is answered. Knobs and trace are guarded by
// mu, open sockets and ended threads by conn_mu. The order of use is construct, start, stop, and
// the destructor stops too.
struct FaultSlot {
  Fault fault;
};

// Loops because send may take part of the buffer: if 4 of 6 bytes go, c moves on by 4 and 2
// remain. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
// end the process.
void write_raw(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

namespace block_store {

// Reaps connection threads that have announced their end in finished. The ids are swapped out
// under conn_mu and joined after it is released, so other connections are not held up. The workers
// list has no lock: the acceptor alone touches it until stop() has joined the acceptor.
void Store::join_finished() {
  std::vector<std::thread::id> done;
  {
    std::lock_guard lk(conn_mu);
    done.swap(finished);
  }
  for (auto id : done) {
    for (auto it = workers.begin(); it != workers.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        workers.erase(it);
        break;
      }
    }
  }
}

}  // namespace block_store

// ---- public ----

TestBlockServer::TestBlockServer(BlockServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  std::error_code ec;
  fs::create_directories(impl_->opts.path, ec);
  if (ec) throw vavizeduzi::Error("cannot create " + impl_->opts.path + ": " + ec.message());
  if (impl_->opts.meta_path) fs::create_directories(*impl_->opts.meta_path, ec);
  // An unreadable store is reported as the same error type as a directory that cannot be created,
  // with the store file named.
  try {
    impl_->load();
  } catch (const FsError& e) {
    throw vavizeduzi::Error("corrupt store " + impl_->store_file().string() + ": " + e.text());
  }
  std::lock_guard lk(impl_->mu);
  impl_->ensure_root();
  impl_->commit();
}

TestBlockServer::~TestBlockServer() {
  stop();
}

// Binds every address before the acceptor starts, so a failure throws with no thread running.
// Nothing here sets stopping back to false, so an acceptor started after stop() would leave at
// once.
void TestBlockServer::start() {
  Impl& m = *impl_;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw vavizeduzi::Error::os(errno, "pipe");
  m.wake_rd.reset(wake[0]);
  m.wake_wr.reset(wake[1]);
  for (const SocketAddr& a : m.opts.listen) {
    vavizeduzi::UniqueFd fd(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw vavizeduzi::Error::os(errno, "socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 wildcard listener off IPv4, so both families can be bound to the same port.
    if (a.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), a.raw(), a.raw_len()) != 0 || ::listen(fd.get(), 128) != 0)
      throw vavizeduzi::Error::os(errno, "cannot listen on " + a.to_string());
    // Asks the kernel for the real address: a listen address with port 0 gets its port only at
    // bind, and addrs() must report that one.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    m.bound.push_back(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len));
    m.listeners.push_back(std::move(fd));
  }
  m.acceptor = std::thread([this] {
    Impl& m = *impl_;
    std::vector<pollfd> pfds;
    for (const auto& fd : m.listeners) pfds.push_back({fd.get(), POLLIN, 0});
    pfds.push_back({m.wake_rd.get(), POLLIN, 0});
    while (!m.stopping) {
      int n = ::poll(pfds.data(), pfds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || m.stopping) break;
      // The last entry is the wake pipe, so the loop stops before it: with 2 listeners pfds holds
      // 3 entries and i takes 0 and 1. One connection is accepted per ready listener; others still
      // queued make the next poll return at once.
      for (std::size_t i = 0; i + 1 < pfds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A reply goes out as a length and a body: without this the body
        // waits for the delayed acknowledgement of the length.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard lk(m.conn_mu);
          if (m.stopping) {
            ::close(c);
            continue;
          }
          m.conns.insert(c);
        }
        // Reaping and adding happen on this same thread, so an id found in finished always has its
        // entry in workers already.
        m.join_finished();
        m.workers.emplace_back([this, c] { serve(c); });
      }
    }
  });
}

// The exchange lets one caller do the work; later calls, such as the destructor's, return at once.
// The acceptor is woken and joined first, so no connection can be added while the workers are shut
// down and joined. Without a prior start() there is nothing to wake or join.
void TestBlockServer::stop() {
  Impl& m = *impl_;
  if (m.stopping.exchange(true)) return;
  if (m.wake_wr) {
    char b = 1;
    (void)!::write(m.wake_wr.get(), &b, 1);
  }
  if (m.acceptor.joinable()) m.acceptor.join();
  m.listeners.clear();
  {
    // Shutdown wakes a worker blocked in a read but leaves the close to that worker's finish().
    // The lock is let go before the joins, because finish() needs it. Taking it after stopping was
    // set also means a stalled worker either sees the flag or is already waiting for the notify.
    std::lock_guard lk(m.conn_mu);
    for (int c : m.conns) ::shutdown(c, SHUT_RDWR);
  }
  m.conn_cv.notify_all();
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  m.finished.clear();
  m.wake_rd.reset();
  m.wake_wr.reset();
}

// Filled by start() without a lock, so read it after start() has returned.
std::vector<SocketAddr> TestBlockServer::addrs() const {
  return impl_->bound;
}

std::size_t TestBlockServer::connection_count() const {
  std::lock_guard lk(impl_->conn_mu);
  return impl_->conns.size();
}

TestBlockServer::SyncState TestBlockServer::sync_state() const {
  std::lock_guard lk(impl_->sync_mu);
  return {impl_->written_seq.load(), impl_->durable_seq, impl_->fdatasyncs};
}

void TestBlockServer::on_sync(std::function<void(uint64_t)> hook) {
  std::lock_guard lk(impl_->sync_mu);
  impl_->sync_hook = std::move(hook);
}

void TestBlockServer::start_fold() {
  std::lock_guard lk(impl_->mu);
  impl_->start_fold();
}

void TestBlockServer::on_fold(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->fold_hook = std::move(hook);
}

void TestBlockServer::wait_fold() {
  std::unique_lock lk(impl_->mu);
  impl_->wait_fold(lk);
}

// The key is a request name, or "*" for requests with no entry of their own. A second fault under
// the same key replaces the first.
void TestBlockServer::set_fault(const std::string& request, Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[request] = std::move(f);
}
void TestBlockServer::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}
void TestBlockServer::diverge_field(const std::string& field, std::vector<uint8_t> value) {
  std::lock_guard lk(impl_->mu);
  impl_->diverged_fields[field] = std::move(value);
}
void TestBlockServer::diverge_blocks(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->diverged_blocks = on;
}
void TestBlockServer::set_unwritten_without_copy(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->unwritten_without_copy = on;
}
void TestBlockServer::set_age_secs(uint64_t secs) {
  std::lock_guard lk(impl_->mu);
  impl_->age_secs = secs;
}
// Makes stored data look older by moving its times back, after any running fold is waited for.
// Calls add up: 10 and then 20 seconds move the times by 30.
void TestBlockServer::age_stored(uint64_t secs) {
  std::unique_lock lk(impl_->mu);
  impl_->wait_fold(lk);
  // Stops at 0, since the unsigned subtraction would wrap: with secs 80, a time of 100 becomes 20
  // and a time of 50 becomes 0.
  auto back = [&](uint64_t t) { return t > secs ? t - secs : 0; };
  for (auto& [id, fields] : impl_->inodes)
    for (auto& [n, f] : fields) f.mtime = back(f.mtime);
  for (auto& [k, copies] : impl_->blocks)
    for (auto& c : copies) c.mtime = back(c.mtime);
  impl_->compact();
}
void TestBlockServer::clear_knobs() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->diverged_fields.clear();
  impl_->diverged_blocks = false;
  impl_->unwritten_without_copy = false;
  impl_->age_secs = 0;
}

// Replaces the whole set of knobs instead of merging: a key left out returns to its default, so an
// empty object clears the faults and turns tracing on. Faults and fields are built before mu is
// taken, so an unknown kind throws with the old knobs still in force.
void TestBlockServer::apply_control(const nlohmann::json& j) {
  static const std::map<std::string, Fault::Kind> kinds = {
      {"retryable", Fault::Kind::Retryable},
      {"permanent", Fault::Kind::Permanent},
      {"wrong_variant", Fault::Kind::WrongVariant},
      {"garbage", Fault::Kind::Garbage},
      {"oversized", Fault::Kind::Oversized},
      {"close_mid_frame", Fault::Kind::CloseMidFrame},
      {"reset", Fault::Kind::Reset},
      {"stall", Fault::Kind::Stall}};
  std::map<std::string, Fault> faults;
  // Named locals: a range-for over items() of a temporary would dangle.
  const nlohmann::json fault_specs = j.value("faults", nlohmann::json::object());
  for (const auto& [req_name, f] : fault_specs.items()) {
    auto k = kinds.find(f.value("kind", std::string()));
    if (k == kinds.end()) throw vavizeduzi::Error("unknown fault kind in " + f.dump());
    Fault fault;
    fault.kind = k->second;
    fault.text = f.value("text", fault.text);
    fault.stall = std::chrono::milliseconds(f.value("stall_ms", 0));
    // Without a count the fault stays until it is replaced or cleared, as serve() counts down only
    // positive values.
    fault.times = f.value("times", -1);
    faults[req_name] = fault;
  }
  std::map<std::string, std::vector<uint8_t>> fields;
  const nlohmann::json diverge = j.value("diverge_fields", nlohmann::json::object());
  for (const auto& [name, v] : diverge.items()) fields[name] = v.get<std::vector<uint8_t>>();
  uint64_t stored_age = j.value("age_stored_secs", uint64_t{0});
  {
    std::lock_guard lk(impl_->mu);
    impl_->faults = std::move(faults);
    impl_->diverged_fields = std::move(fields);
    impl_->diverged_blocks = j.value("diverge_blocks", false);
    impl_->unwritten_without_copy = j.value("unwritten_without_copy", false);
    impl_->age_secs = j.value("age_secs", uint64_t{0});
    impl_->tracing = j.value("trace", true);
  }
  // Called after the block above has released mu, because age_stored() locks it itself. This is an
  // action, not a setting: each applied control file with this key ages the store again.
  if (stored_age) age_stored(stored_age);
}

std::vector<std::string> TestBlockServer::trace() const {
  std::lock_guard lk(impl_->mu);
  return impl_->trace;
}
void TestBlockServer::clear_trace() {
  std::lock_guard lk(impl_->mu);
  impl_->trace.clear();
}

// Must be called without mu held, since applying the file locks it. At most one look is taken per
// 100 ms, however many connections ask.
void TestBlockServer::poll_control() {
  Impl& m = *impl_;
  if (!m.opts.control_file) return;
  constexpr int64_t kInterval = 100'000'000;
  auto clock_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t now = clock_ns();
  if (now < m.control_seen.load(std::memory_order_acquire) + kInterval) return;
  std::lock_guard ck(m.control_mu);
  // Checked again because another thread may have done the look while this one waited for
  // control_mu; that thread's changes are then already in force.
  if (now < m.control_seen.load(std::memory_order_acquire) + kInterval) return;
  const int64_t began = clock_ns();
  struct stat st {};
  bool present = ::stat(m.opts.control_file->c_str(), &st) == 0;
  // A new file (tests rename one into place), a rewrite or a removal.
  bool same =
      present == m.control_present &&
      (!present || (st.st_ino == m.control_stat.st_ino && st.st_size == m.control_stat.st_size &&
                    st.st_mtim.tv_sec == m.control_stat.st_mtim.tv_sec &&
                    st.st_mtim.tv_nsec == m.control_stat.st_mtim.tv_nsec));
  if (!same) {
    // A removed file leaves this empty object to be applied, which puts the knobs back to their
    // defaults.
    nlohmann::json j = nlohmann::json::object();
    bool whole = true;
    if (present) {
      std::ifstream in(*m.opts.control_file);
      j = nlohmann::json::parse(in, nullptr, false);
      whole = !j.is_discarded();  // half-written: looked at again next time
    }
    if (whole) {
      // Recorded before applying, so a file that apply_control() rejects is not tried again until
      // it changes.
      m.control_present = present;
      m.control_stat = st;
      try {
        apply_control(j);
      } catch (const std::exception&) {
      }
    }
  }
  // Stored last, so a thread that skips its look because of this value sees the new knobs. The
  // time is from before the stat: a look begun at 5.00 s and ended at 5.03 s allows the next at
  // 5.10 s.
  m.control_seen.store(began, std::memory_order_release);
}

void TestBlockServer::serve(int fd) {
  Impl& m = *impl_;
  // Erase and close share one hold of conn_mu: once closed, the number can be given to a new
  // connection, and stop() must not shut that one down, nor this erase remove it.
  auto finish = [&] {
    std::lock_guard lk(m.conn_mu);
    m.conns.erase(fd);
    ::close(fd);
    m.finished.push_back(std::this_thread::get_id());
    m.conn_cv.notify_all();
  };
  // Kept from one request to the next, unless a rare large one grew them.
  constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  std::vector<uint8_t> in, out;
  for (;;) {
    // Swapping with an empty vector frees the memory, which clear() would keep. The limit is 16
    // MiB.
    if (in.size() > kKeepBytes) std::vector<uint8_t>().swap(in);
    if (out.size() > kKeepBytes) std::vector<uint8_t>().swap(out);
    std::span<const uint8_t> body;
    try {
      body = read_frame_into(fd, MAX_FRAME_BODY, in);
    } catch (const FsError&) {
      break;
    }
    std::optional<WireRequest> request;
    try {
      request = decode_request(body);
    } catch (const FsError& e) {
      auto reply = encode_reply(rep::PermanentError{"bad request: " + e.text()});
      (void)write_frame(fd, reply);
      break;
    }
    poll_control();
    const std::string name(request_name(*request));
    std::optional<Fault> fault;
    {
      // The trace line and the choice of fault share one hold of mu. Requests are traced before
      // they are carried out, so those answered by a fault, and Quit, appear too.
      std::lock_guard lk(m.mu);
      if (m.tracing) {
        std::string line = trace_line(*request);
        if (m.opts.trace_file) {
          std::ofstream out(*m.opts.trace_file, std::ios::app);
          out << line << '\n';
        }
        m.trace.push_back(std::move(line));
      }
      auto it = m.faults.find(name);
      // A fault for the exact name wins over "*", which takes over once the named one is used up.
      if (it == m.faults.end()) it = m.faults.find("*");
      if (it != m.faults.end() && !std::holds_alternative<req::Quit>(*request)) {
        fault = it->second;
        // With times 2, the first match leaves 1 and the second reaches 0 and erases the entry;
        // both requests get the fault, as it was copied first.
        if (it->second.times > 0 && --it->second.times == 0) m.faults.erase(it);
      }
    }
    if (std::holds_alternative<req::Quit>(*request)) break;
    // Faults other than a stall answer or close here without reaching handle_encoded(), so the
    // request is not carried out.
    if (fault) {
      using K = Fault::Kind;
      switch (fault->kind) {
        case K::Retryable:
          (void)write_frame(fd, encode_reply(rep::RetryableError{fault->text}));
          continue;
        case K::Permanent:
          (void)write_frame(fd, encode_reply(rep::PermanentError{fault->text}));
          continue;
        case K::WrongVariant: {
          // SyncOk would be the right answer to a Sync, so that request gets another variant.
          WireReply wrong = std::holds_alternative<req::Sync>(*request)
                                ? WireReply(rep::MkInodeOk{})
                                : WireReply(rep::SyncOk{});
          (void)write_frame(fd, encode_reply(wrong));
          continue;
        }
        case K::Garbage: {
          const uint8_t junk[] = {0xEE, 0xEE, 0xEE};
          (void)write_frame(fd, junk);
          continue;
        }
        case K::Oversized: {
          // Sent with write_raw() because write_frame() would frame the bytes itself. The
          // connection is closed, since nothing more follows this header.
          const uint8_t header[] = {0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x01};
          write_raw(fd, header, sizeof header);
          finish();
          return;
        }
        case K::CloseMidFrame: {
          const uint8_t header[] = {0x00, 0x00, 0x00, 0x10, 0x04, 0x00};
          write_raw(fd, header, sizeof header);
          finish();
          return;
        }
        case K::Reset: {
          // Lingering with a zero timeout makes the close send a reset instead of an orderly end.
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          finish();
          return;
        }
        case K::Stall: {
          // Waits on conn_mu, not mu, so other connections go on being served. A stall of 0 lasts
          // until stop(); a timed one ends in the normal answer below. Wake-ups from other
          // connections' finish() do not end it, as the predicate looks at stopping alone.
          std::unique_lock lk(m.conn_mu);
          auto until = [&] { return m.stopping.load(); };
          if (fault->stall.count() > 0)
            m.conn_cv.wait_for(lk, fault->stall, until);
          else
            m.conn_cv.wait(lk, until);
          if (m.stopping) {
            // finish() locks conn_mu itself and would deadlock if it were still held here.
            lk.unlock();
            finish();
            return;
          }
          break;
        }
      }
    }
    // A true result means the reply could not be written, so the connection is given up.
    if (write_frame(fd, handle_encoded(*request, out))) break;
  }
  finish();
}

}  // namespace testkit

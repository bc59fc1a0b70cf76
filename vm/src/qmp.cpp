// The QMP connection (greeting, one reply per command in write order, events
// skipped), the migration status it reads, and the table of connections.

#include "vm/qmp.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vavizeduzi/error.hpp"

namespace vm {

using quarloshared::MigrationRamStats;
using vavizeduzi::Error;
using State = MigrationStatus::State;

// Commands go out as one JSON line each and come back as one raw reply line, which the parse
// functions turn into a json value, a MigrationStatus or a thrown Error. Qmp is a light handle:
// its copies share one Conn, whose two mutexes keep commands and replies paired. greet() has to
// run on a new connection before execute(). VmTable hands out copies of these handles by name.
std::string QmpCommand::to_json() const {
  // Indexed by the number behind kind, so the order here has to follow the order of the
  // enumerators.
  static constexpr const char* names[] = {
      "query-migrate", "query-block",      "query-named-block-nodes",
      "system_reset",  "system_powerdown", "cont",
      "quit",          "migrate",          "query-status"};
  nlohmann::json j;
  j["execute"] = names[static_cast<int>(kind)];
  if (kind == Kind::Migrate) j["arguments"] = {{"uri", uri}};
  return j.dump();
}

// The state behind the copies of one Qmp. writer is held for the whole of a command, reader while
// buf or the read side of the socket is in use; whoever needs both takes writer first, so two
// callers cannot block each other.
struct Qmp::Conn {
  explicit Conn(asio::local::stream_protocol::socket s) : sock(std::move(s)) {}
  asio::local::stream_protocol::socket sock;
  quarloshared::AsyncMutex writer;
  quarloshared::AsyncMutex reader;
  std::string buf;  // bytes read past the last line handed out
  // Stays 0 or 1: execute() sends nothing until it has brought the count back to 0, and adds 1
  // only when its own reply is late.
  int owed = 0;     // replies of commands whose caller gave up waiting
  // Atomic because set_reply_limit() takes no lock. greet() and execute() read it once at their
  // start, so a change does not touch a call already running.
  std::atomic<int64_t> limit_ms{Qmp::kDefaultReplyLimit.count()};
};

Qmp::Qmp(asio::local::stream_protocol::socket sock) : c_(std::make_shared<Conn>(std::move(sock))) {}

void Qmp::set_reply_limit(std::chrono::milliseconds limit) const {
  c_->limit_ms = limit.count();
}

namespace {

// One line with its line feed, or what is left at the end of the stream.
asio::awaitable<std::string> read_line(asio::local::stream_protocol::socket& sock,
                                       std::string& buf) {
  boost::system::error_code ec;
  // n counts up to and including the line feed, but the read may have brought more: with buf at
  // "a\nb", n is 2, the line is "a\n" and "b" stays for the next call.
  std::size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n',
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // End of stream is not an error here: an unfinished last line is returned as it is, and after
  // that the result is an empty string, which tells callers that no more replies will come.
  if (ec == asio::error::eof) {
    std::string rest = std::move(buf);
    buf.clear();
    co_return rest;
  }
  if (ec) throw Error(fmt::format("QMP read failed: {}", ec.message()));
  std::string line = buf.substr(0, n);
  buf.erase(0, n);
  co_return line;
}

bool is_event(const std::string& line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  return v.is_object() && v.contains("event") && !v.contains("return") && !v.contains("error");
}

// QEMU sends events (RESUME at the end of an incoming migration, STOP, ...)
// at any time on the same stream: a line read as a reply must not be one.
asio::awaitable<std::string> read_reply(asio::local::stream_protocol::socket& sock,
                                        std::string& buf) {
  for (;;) {
    std::string line = co_await read_line(sock, buf);
    if (line.empty() || !is_event(line)) co_return line;
  }
}

// The reply, or nothing when the limit passed first (the read is cancelled;
// bytes already read stay in `buf`).
asio::awaitable<std::optional<std::string>> read_reply_within(
    asio::local::stream_protocol::socket& sock, std::string& buf, std::chrono::milliseconds limit,
    bool any_line = false) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto reply = any_line ? read_line(sock, buf) : read_reply(sock, buf);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(reply) || std::move(expiry));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> Qmp::greet() const {
  auto limit = std::chrono::milliseconds(c_->limit_ms.load());
  auto w = co_await c_->writer.lock();
  auto r = co_await c_->reader.lock();
  // A QEMU that accepts but never greets must not hold its starter for ever.
  auto greeting = co_await read_reply_within(c_->sock, c_->buf, limit, true);
  if (!greeting) throw Error(fmt::format("QMP greeting not received within {} ms", limit.count()));
  // QMP starts in negotiation mode and refuses other commands until qmp_capabilities has been
  // accepted.
  static const std::string caps = "{\"execute\":\"qmp_capabilities\"}\n";
  boost::system::error_code ec;
  co_await asio::async_write(c_->sock, asio::buffer(caps),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error(fmt::format("QMP write failed: {}", ec.message()));
  auto answer = co_await read_reply_within(c_->sock, c_->buf, limit, true);
  if (!answer) throw Error(fmt::format("QMP reply not received within {} ms", limit.count()));
}

// Returns the raw reply line, error replies included, or an empty string if the stream has ended;
// judging it is left to the caller. The limit applies to each read separately and not to the wait
// for the locks: with 1000 ms and one reply owed, the reads can take up to 2000 ms.
asio::awaitable<std::string> Qmp::execute(QmpCommand cmd) const {
  std::string text = cmd.to_json() + "\n";
  auto limit = std::chrono::milliseconds(c_->limit_ms.load());
  auto w = co_await c_->writer.lock();
  {
    auto r = co_await c_->reader.lock();
    // Replies are matched to commands by order alone. A late one has to be read and thrown away
    // first, or it would be returned as the answer to this command. If it misses the limit again,
    // this command is never sent and owed stays as it was.
    while (c_->owed > 0) {
      auto late = co_await read_reply_within(c_->sock, c_->buf, limit);
      if (!late) throw Error(fmt::format("QMP reply not received within {} ms", limit.count()));
      --c_->owed;
      if (late->empty()) c_->owed = 0;
    }
  }
  boost::system::error_code ec;
  co_await asio::async_write(c_->sock, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error(fmt::format("QMP write failed: {}", ec.message()));
  auto r = co_await c_->reader.lock();
  auto reply = co_await read_reply_within(c_->sock, c_->buf, limit);
  if (!reply) {
    ++c_->owed;
    throw Error(fmt::format("QMP reply not received within {} ms", limit.count()));
  }
  co_return std::move(*reply);
}

// An error reply comes back as a Failed status, not as an exception. Error is still thrown for a
// failed write, a late reply or text that is not JSON, such as the empty string at end of stream.
asio::awaitable<MigrationStatus> Qmp::query_migrate() const {
  QmpCommand cmd = QmpCommand::of(QmpCommand::Kind::QueryMigrate);
  std::string line = co_await execute(std::move(cmd));
  co_return qmp_parse_query_migrate(line);
}

asio::awaitable<std::string> Qmp::query_status() const {
  QmpCommand cmd = QmpCommand::of(QmpCommand::Kind::QueryStatus);
  std::string line = co_await execute(std::move(cmd));
  const nlohmann::json v = qmp_parse_reply(line);
  const nlohmann::json ret = v.is_object() && v.contains("return") ? v["return"] : nlohmann::json();
  if (!ret.is_object() || !ret.contains("status") || !ret["status"].is_string())
    throw Error("query-status gave no run state");
  co_return ret["status"].get<std::string>();
}

namespace {

nlohmann::json parse_json(std::string_view line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception...] " prefix.
    std::string_view m = e.what();
    if (auto p = m.find("] "); !m.empty() && m.front() == '[' && p != std::string_view::npos)
      m.remove_prefix(p + 2);
    throw Error(std::string(m));
  }
}

std::string error_desc(const nlohmann::json& err) {
  if (err.is_object() && err.contains("desc") && err["desc"].is_string())
    return err["desc"].get<std::string>();
  return "unknown error";
}

// The parser stores integers without a minus sign as unsigned, so 5 is taken, while -5, 5.0, a
// string or a missing key gives 0.
uint64_t u64_or_zero(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A missing field keeps its default, but one of the wrong type discards the whole set: with total
// 100 and remaining "x", the result is a default MigrationRamStats, not one with total 100.
MigrationRamStats read_ram(const nlohmann::json& ret) {
  if (!ret.is_object() || !ret.contains("ram") || !ret["ram"].is_object()) return {};
  const auto& ram = ret["ram"];
  MigrationRamStats s;
  struct Field {
    const char* name;
    uint64_t MigrationRamStats::*member;
  };
  static constexpr Field fields[] = {{"total", &MigrationRamStats::total},
                                     {"remaining", &MigrationRamStats::remaining},
                                     {"transferred", &MigrationRamStats::transferred},
                                     {"duplicate", &MigrationRamStats::duplicate},
                                     {"normal", &MigrationRamStats::normal},
                                     {"dirty-pages-rate", &MigrationRamStats::dirty_pages_rate},
                                     {"dirty-sync-count", &MigrationRamStats::dirty_sync_count}};
  for (const auto& f : fields) {
    auto it = ram.find(f.name);
    if (it == ram.end()) continue;
    if (!it->is_number_unsigned()) return {};
    s.*f.member = it->get<uint64_t>();
  }
  if (auto it = ram.find("mbps"); it != ram.end()) {
    if (!it->is_number()) return {};
    s.mbps = it->get<double>();
  }
  return s;
}

}  // namespace

nlohmann::json qmp_parse_reply(std::string_view line) {
  nlohmann::json v = parse_json(line);
  if (v.is_object() && v.contains("error")) throw Error(error_desc(v["error"]));
  return v;
}

MigrationStatus qmp_parse_query_migrate(std::string_view line) {
  nlohmann::json v = parse_json(line);
  if (v.is_object() && v.contains("error")) return MigrationStatus::failed(error_desc(v["error"]));
  nlohmann::json ret = v.is_object() && v.contains("return") ? v["return"] : nlohmann::json();
  // A QEMU that has not migrated yet answers {"return":{}}, with no status, and that reads as
  // none().
  if (!ret.is_object() || !ret.contains("status") || !ret["status"].is_string())
    return MigrationStatus::none();
  const std::string status = ret["status"].get<std::string>();
  if (status == "setup") return MigrationStatus::of(State::Setup);
  if (status == "active" || status == "precopy-active" || status == "postcopy-active")
    return MigrationStatus::active(read_ram(ret));
  if (status == "completed")
    return MigrationStatus::completed(u64_or_zero(ret, "total-time"), u64_or_zero(ret, "downtime"),
                                      u64_or_zero(ret, "setup-time"), read_ram(ret));
  if (status == "failed") {
    auto it = ret.find("error-desc");
    return MigrationStatus::failed(it != ret.end() && it->is_string() ? it->get<std::string>()
                                                                      : "unknown error");
  }
  if (status == "cancelling") return MigrationStatus::of(State::Cancelling);
  if (status == "cancelled") return MigrationStatus::of(State::Cancelled);
  return MigrationStatus::none();
}

VmTable& VmTable::instance() {
  static VmTable table;
  return table;
}

asio::awaitable<void> VmTable::insert(std::string name, Qmp qmp) {
  auto g = co_await lock_.write();
  map_.insert_or_assign(std::move(name), std::move(qmp));
}

asio::awaitable<void> VmTable::remove(std::string name) {
  std::optional<Qmp> dropped;  // released after the lock
  auto g = co_await lock_.write();
  if (auto it = map_.find(name); it != map_.end()) {
    // If this is the last handle, destroying it closes the socket; moving it out keeps that work
    // from running under the write lock.
    dropped.emplace(std::move(it->second));
    map_.erase(it);
  }
  g.unlock();
}

// Gives a copy sharing the same Conn, so it stays usable after remove() and its commands run
// without the table's lock.
asio::awaitable<Qmp> VmTable::lookup(std::string name) {
  auto g = co_await lock_.read();
  auto it = map_.find(name);
  if (it == map_.end()) throw Error(fmt::format("QMP {} not found", name));
  co_return it->second;
}

}  // namespace vm

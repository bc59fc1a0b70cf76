#pragma once
// The control connection to one running virtual machine, and the process-wide
// table that finds a machine's connection by its instance name.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/async_sync.hpp"
#include "quarloshared/migration_status.hpp"

namespace vm {

namespace asio = boost::asio;
using quarloshared::MigrationStatus;

struct QmpCommand {
  enum class Kind {
    QueryMigrate,
    QueryBlock,
    QueryNamedBlockNodes,
    SystemReset,
    SystemPowerdown,
    Cont,
    Quit,
    Migrate,
    QueryStatus
  };
  Kind kind = Kind::QueryMigrate;
  std::string uri;  // Migrate only

  static QmpCommand of(Kind k) { return {k, {}}; }
  static QmpCommand migrate(std::string uri) { return {Kind::Migrate, std::move(uri)}; }
  // Compact JSON, members in byte order: {"arguments":{"uri":"..."},"execute":"migrate"}.
  std::string to_json() const;
};

// One connection, shared by every copy. One command is in flight at a time.
class Qmp {
 public:
  static constexpr std::chrono::milliseconds kDefaultReplyLimit{10000};

  explicit Qmp(asio::local::stream_protocol::socket sock);

  // Reads the greeting, sends qmp_capabilities and reads its answer; neither
  // line is inspected. Throws on a socket error or when a line does not come
  // within the reply limit.
  asio::awaitable<void> greet() const;

  // Sends the command and returns its reply line (with the line feed; empty at
  // the end of the stream). Event lines are skipped. A reply that does not come
  // within the reply limit throws; the late reply is then dropped before the
  // next command's, so later replies are not shifted.
  asio::awaitable<std::string> execute(QmpCommand cmd) const;

  // "query-migrate" read into a MigrationStatus. Throws on an exchange error or
  // a reply that is not JSON.
  asio::awaitable<MigrationStatus> query_migrate() const;
  // The guest's run state of "query-status" ("running", "inmigrate",
  // "postmigrate", "paused", ...). Throws on an exchange error, an error reply
  // or a reply without one.
  asio::awaitable<std::string> query_status() const;

  void set_reply_limit(std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  std::shared_ptr<Conn> c_;
};

// The reply's JSON value. Throws the JSON reader's message for a line that is
// not JSON, and the reply's "desc" (or "unknown error") for an error reply.
nlohmann::json qmp_parse_reply(std::string_view line);

// Reads a "query-migrate" reply. Only a line that is not JSON throws.
MigrationStatus qmp_parse_query_migrate(std::string_view line);

class VmTable {
 public:
  static VmTable& instance();

  // Replaces an older connection of the same name.
  asio::awaitable<void> insert(std::string name, Qmp qmp);
  asio::awaitable<void> remove(std::string name);
  // A copy of the named connection; throws "QMP {name} not found".
  asio::awaitable<Qmp> lookup(std::string name);

 private:
  quarloshared::AsyncRwLock lock_;
  std::map<std::string, Qmp, std::less<>> map_;
};

inline asio::awaitable<Qmp> vm_qmp_lookup(std::string name) {
  return VmTable::instance().lookup(std::move(name));
}

}  // namespace vm

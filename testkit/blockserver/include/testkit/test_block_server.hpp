#pragma once
// A block server for tests: speaks the server side of every wire request over
// TCP (IPv4 and IPv6, any number of connections), keeps inodes as per-field
// versions and blocks as copies (oldest first), persists to its directory,
// and takes fault knobs per request kind and a trace of the requests it got.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarlofs/block_server_addr.hpp"
#include "quarlofs/wire_messages.hpp"

namespace testkit {

struct Fault {
  enum class Kind {
    Retryable,      // answer RetryableError(text)
    Permanent,      // answer PermanentError(text)
    WrongVariant,   // answer a success variant that does not fit the request
    Garbage,        // a frame whose body decodes to nothing
    Oversized,      // a length above any legal reply, then close
    CloseMidFrame,  // half a frame, then close
    Reset,          // reset the connection
    Stall,          // wait stall_ms (0: until the server stops), then answer
  };
  Kind kind = Kind::Retryable;
  std::string text = "injected fault";
  std::chrono::milliseconds stall{0};
  int times = -1;  // how many requests it applies to; -1 for ever
};

struct BlockServerOptions {
  std::string engine = "rocksdb";
  std::string path;  // data directory (created when missing)
  std::vector<quarlofs::SocketAddr> listen;
  std::string uuid;
  std::optional<std::string> meta_path;
  // Looked at on a request when set, at most every 100 ms: a JSON file of
  // knobs (see apply_control) re-read whenever it changes. A change applies
  // to every request the server reads 100 ms or more after it.
  std::optional<std::string> control_file;
  // Appended with one line per request when set and tracing is on.
  std::optional<std::string> trace_file;
  // How a field's next version is numbered: one past its latest (Count), or
  // the wall clock in microseconds when that is larger (Clock), as servers
  // that number by time do. Either way each field's versions only grow.
  enum class Numbering { Count, Clock };
  Numbering numbering = Numbering::Count;
};

class TestBlockServer {
 public:
  explicit TestBlockServer(BlockServerOptions opts);  // loads the stored state
  ~TestBlockServer();
  TestBlockServer(const TestBlockServer&) = delete;
  TestBlockServer& operator=(const TestBlockServer&) = delete;

  // Binds every listen address (port 0 picks one) and serves. Throws
  // vavizeduzi::Error when an address cannot be bound.
  void start();
  // Closes listeners and connections and waits for the threads.
  void stop();
  // The bound addresses, real ports filled in.
  std::vector<quarlofs::SocketAddr> addrs() const;

  // Knobs. `request` is a request name such as "ReadBlock", or "*" for all.
  void set_fault(const std::string& request, Fault f);
  void clear_faults();
  // Every version stored of `field` from now on holds `value` instead.
  void diverge_field(const std::string& field, std::vector<uint8_t> value);
  // Every block copy stored from now on has its first byte flipped.
  void diverge_blocks(bool on);
  // Blocks never written are answered with no copy, not zeros below the file
  // size, as a server may.
  void set_unwritten_without_copy(bool on);
  // Field and copy times stored from now on lie `secs` in the past.
  void set_age_secs(uint64_t secs);
  // Moves every stored field and copy time `secs` further into the past.
  void age_stored(uint64_t secs);
  void clear_knobs();
  // JSON knobs: {"faults": {"ReadBlock": {"kind": "retryable", "text": "..",
  // "stall_ms": 0, "times": -1}}, "diverge_fields": {"perms": [0, 1]},
  // "diverge_blocks": false, "unwritten_without_copy": false, "age_secs": 0,
  // "age_stored_secs": 0, "trace": true}
  void apply_control(const nlohmann::json& j);

  std::vector<std::string> trace() const;
  void clear_trace();

  // The server logic without the network.
  quarlofs::WireReply handle(const quarlofs::WireRequest& r);
  // The same, answered as the encoded reply body inside `buffer` (kept by the
  // caller from one request to the next). Field versions are encoded straight
  // from the store, without a copy of every version first.
  std::span<const uint8_t> handle_encoded(const quarlofs::WireRequest& r,
                                          std::vector<uint8_t>& buffer);

  std::size_t connection_count() const;

  // The journal's frames: the last written, the last an fdatasync finished
  // with, and how many fdatasyncs Syncs ran.
  struct SyncState {
    uint64_t written = 0;
    uint64_t durable = 0;
    uint64_t fdatasyncs = 0;
  };
  SyncState sync_state() const;
  // Called before each fdatasync of Syncs, with the frame it will cover, on
  // the thread that runs it.
  void on_sync(std::function<void(uint64_t)> hook);
  // Folds the journal into the snapshot in the background now, as the server
  // does once the journal is large; requests go on meanwhile. `on_fold`'s
  // hook is called on the fold's thread with "snapshot" before it writes the
  // snapshot and "journal" before it swaps the journal (for folds begun after).
  void start_fold();
  void on_fold(std::function<void(const std::string&)> hook);
  // Returns once no fold runs.
  void wait_fold();

 private:
  void serve(int fd);
  void poll_control();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The short trace line of a request (block data left out).
std::string trace_line(const quarlofs::WireRequest& r);

// Parses the program's command line (--engine, --path, --listen ...,
// --uuid, --meta-path, --version-numbering count|clock). Throws vavizeduzi::Error with a message on
// bad input.
BlockServerOptions parse_block_server_args(const std::vector<std::string>& args);

}  // namespace testkit

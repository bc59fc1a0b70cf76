#pragma once
// The process-wide queue of the mesh's JSON access log. The mesh appends one
// JSON object per request; the JSON log task takes everything every 15 seconds
// and writes it to the mesh JSON log file. The queue is bounded so that a flood
// of requests (or a stalled disk) cannot use up the node's memory: objects that
// arrive while it is full are dropped and counted, and the writer logs the
// count at its next flush.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarloshared/async_sync.hpp"

namespace quarloshared {

inline constexpr std::size_t kJsonLogQueueLimit = 100000;

class JsonLogQueue {
 public:
  explicit JsonLogQueue(std::size_t limit = kJsonLogQueueLimit) : limit_(limit) {}

  // Appends `object` at the end. Throws vavizeduzi::Error when it is not a
  // JSON object; drops it (and counts it) when the queue is full.
  asio::awaitable<void> push(nlohmann::json object);

  struct Drained {
    std::vector<nlohmann::json> objects;  // in the order they were pushed
    uint64_t dropped = 0;                 // objects refused since the last drain
  };
  // Moves every object out and resets the drop count; the lock is held only
  // for the move.
  asio::awaitable<Drained> drain();

 private:
  AsyncMutex mu_;
  std::vector<nlohmann::json> objects_;
  uint64_t dropped_ = 0;
  std::size_t limit_;
};

// The one queue of the process, created empty on first use.
JsonLogQueue& json_log_queue();

}  // namespace quarloshared

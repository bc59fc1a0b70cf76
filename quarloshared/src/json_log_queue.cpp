// The bounded JSON log queue: pushes that drop and count when it is full, and the
// drain that takes everything.

#include "quarloshared/json_log_queue.hpp"

#include "vavizeduzi/error.hpp"

namespace quarloshared {

asio::awaitable<void> JsonLogQueue::push(nlohmann::json object) {
  if (!object.is_object()) throw vavizeduzi::Error("a JSON log record must be a JSON object");
  auto guard = co_await mu_.lock();
  if (objects_.size() >= limit_) {
    ++dropped_;
    co_return;
  }
  objects_.push_back(std::move(object));
}

asio::awaitable<JsonLogQueue::Drained> JsonLogQueue::drain() {
  Drained out;
  auto guard = co_await mu_.lock();
  out.objects.swap(objects_);
  out.dropped = std::exchange(dropped_, 0);
  co_return out;
}

JsonLogQueue& json_log_queue() {
  // Never destroyed: producers may still run while the process exits.
  static JsonLogQueue* q = new JsonLogQueue;
  return *q;
}

}  // namespace quarloshared

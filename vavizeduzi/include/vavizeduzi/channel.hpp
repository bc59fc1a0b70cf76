#pragma once
// Multi-producer multi-consumer channel with disconnection, bounded or
// unbounded. Senders and receivers are cheap handles; copying one adds a
// producer or consumer. Sending fails once every receiver is gone; receiving
// fails once every sender is gone and the queue has drained.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vavizeduzi {

// The texts of a failed send and of a failed receive.
inline constexpr const char* kSendClosedText = "sending on a closed channel";
inline constexpr const char* kRecvClosedText = "receiving on a closed channel";

enum class RecvStatus { Ok, Timeout, Empty, Disconnected };
enum class TrySendStatus { Ok, Full, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Ok; }
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  std::size_t receivers = 1;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; on a bounded channel waits for room. Returns false, and
  // drops the value, when every receiver is gone.
  [[nodiscard]] bool send(T value) { return send_back(value); }

  // As send, but leaves the value in `value` when the send fails.
  [[nodiscard]] bool send_back(T& value) {
    if (!st_) return false;
    std::unique_lock lk(st_->mu);
    st_->not_full.wait(lk, [&] { return st_->receivers == 0 || !st_->full(); });
    if (st_->receivers == 0) return false;
    st_->queue.push_back(std::move(value));
    lk.unlock();
    st_->not_empty.notify_one();
    return true;
  }

  // Never waits: reports a full bounded channel instead.
  TrySendStatus try_send(T& value) {
    if (!st_) return TrySendStatus::Disconnected;
    std::unique_lock lk(st_->mu);
    if (st_->receivers == 0) return TrySendStatus::Disconnected;
    if (st_->full()) return TrySendStatus::Full;
    st_->queue.push_back(std::move(value));
    lk.unlock();
    st_->not_empty.notify_one();
    return TrySendStatus::Ok;
  }

  bool valid() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    std::unique_lock lk(st_->mu);
    if (--st_->senders == 0) {
      lk.unlock();
      st_->not_empty.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : st_(o.st_) { attach(); }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() { detach(); }

  // Waits for a value; empty once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->mu);
    st_->not_empty.wait(lk, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return take(lk);
  }

  template <class Rep, class Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!st_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(st_->mu);
    bool ready = st_->not_empty.wait_for(lk, timeout,
                                         [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto v = take(lk);
    if (!v) return {RecvStatus::Disconnected, std::nullopt};
    return {RecvStatus::Ok, std::move(v)};
  }

  RecvResult<T> try_recv() {
    if (!st_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(st_->mu);
    if (st_->queue.empty())
      return {st_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    return {RecvStatus::Ok, take(lk)};
  }

  // True once every sender is gone and nothing is left to receive.
  bool closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->senders == 0 && st_->queue.empty();
  }

  bool valid() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::optional<T> take(std::unique_lock<std::mutex>& lk) {
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    bool bounded = st_->capacity != 0;
    lk.unlock();
    if (bounded) st_->not_full.notify_one();
    return v;
  }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  void detach() {
    if (!st_) return;
    std::unique_lock lk(st_->mu);
    if (--st_->receivers == 0) {
      // Nobody can take what is queued any more; release it now.
      std::deque<T> dropped;
      dropped.swap(st_->queue);
      lk.unlock();
      st_->not_full.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// An unbounded channel: sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return make_channel<T>(0);
}

// A channel holding at most `capacity` values (at least 1); sends wait for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace vavizeduzi

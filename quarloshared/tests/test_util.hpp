#pragma once
// Small helpers shared by the runtime tests.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarloshared/task.hpp"

namespace quarloshared::testing {

// Lets every other ready handler run before the caller continues.
inline asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace quarloshared::testing

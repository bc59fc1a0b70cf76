// Which coroutine shapes g++ 12 compiles wrongly, shown under AddressSanitizer.
// The code base avoids exactly the shape the death test pins and writes every
// other shape plainly; when a compiler upgrade makes the death test fail, the
// rule can go.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarloshared/runtime.hpp"
#include "test_util.hpp"

namespace quarloshared {
namespace {

using quarloshared::testing::yield_now;

struct Named {
  std::string text;
};

asio::awaitable<std::size_t> size_after_suspension(Named n) {
  co_await yield_now();
  co_return n.text.size();
}

asio::awaitable<std::size_t> length_of(std::string s) {
  co_await yield_now();
  co_return s.size();
}

asio::awaitable<std::size_t> total_of(std::vector<std::string> v) {
  co_await yield_now();
  std::size_t n = 0;
  for (const auto& s : v) n += s.size();
  co_return n;
}

asio::awaitable<bool> yes() {
  co_await yield_now();
  co_return true;
}

asio::awaitable<int> three() {
  co_await yield_now();
  co_return 3;
}

#if defined(__SANITIZE_ADDRESS__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
// An aggregate with destructor-carrying members made inside the co_await
// expression itself: destroyed twice.
asio::awaitable<std::size_t> aggregate_made_in_the_await() {
  co_return co_await size_after_suspension(Named{std::string(64, 'a')});
}

TEST(CoroutineShapesDeathTest, AnAggregateMadeInsideTheAwaitIsDestroyedTwice) {
  EXPECT_DEATH(
      {
        Runtime rt(1);
        rt.block_on(aggregate_made_in_the_await());
      },
      "double-free|heap-use-after-free");
}
#endif

// The same value named first is fine.
asio::awaitable<std::size_t> aggregate_named_first() {
  Named n{std::string(64, 'a')};
  co_return co_await size_after_suspension(std::move(n));
}

// Shapes once held to be miscompiled too; none is. (A braced list as an
// argument of the awaited call is refused by g++ 12 at compile time, "array
// used as initializer", so it needs no test: such a list is named first.)
asio::awaitable<std::size_t> literals_and_named_lists() {
  std::size_t n =
      co_await length_of("a string literal long enough to live on the heap, not inline");
  std::vector<std::string> list{"one", std::string(40, 'b'), "three"};
  n += co_await total_of(std::move(list));
  co_return n;
}

asio::awaitable<std::optional<std::string>> maybe_text() {
  co_await yield_now();
  co_return std::string(50, 'm');
}

asio::awaitable<int> awaits_in_conditions() {
  int seen = 0;
  if (co_await yes()) seen += 1;
  if (auto text = co_await maybe_text()) seen += text->size() == 50 ? 100 : 0;
  switch (co_await three()) {
    case 3:
      seen += 10;
      break;
    default:
      break;
  }
  while (!(co_await yes())) {
  }
  co_return seen;
}

struct Wide {
  std::string name = std::string(40, 'w');
  unsigned __int128 a = 0, b = 0;
};

asio::awaitable<unsigned __int128> copy_kept_across_suspensions(const Wide& from) {
  Wide local = from;  // lives in the coroutine frame across the waits
  co_await yield_now();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&local.a) % alignof(unsigned __int128), 0u);
  co_await yield_now();
  co_return local.a + local.b;
}

TEST(CoroutineShapes, PlainShapesWork) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(aggregate_named_first()), 64u);
  EXPECT_EQ(rt.block_on(literals_and_named_lists()), 60u + 3 + 40 + 5);
  EXPECT_EQ(rt.block_on(awaits_in_conditions()), 111);
  Wide w;
  w.a = static_cast<unsigned __int128>(1) << 100;
  w.b = 7;
  EXPECT_EQ(rt.block_on(copy_kept_across_suspensions(w)), w.a + 7);
}

}  // namespace
}  // namespace quarloshared

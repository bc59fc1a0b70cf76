/*
 * Type-erases a nullary callable behind a heap-held virtual interface, so that callables which can
 * only be moved can be stored. Calling an empty one dereferences null: test it with the bool
 * conversion first.
 */
#pragma once
// A move-only nullary callable (completion handlers are move-only).

#include <memory>
#include <type_traits>
#include <utility>

namespace quarloshared {

class UniqueFn {
 public:
  UniqueFn() = default;
  // Shuts out UniqueFn itself, so moving one takes over its pointer instead of wrapping it in
  // another Impl.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFn>>>
  UniqueFn(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace quarloshared

#pragma once
// A wire request by reference, for a request sent as it stands.

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarlofs/wire_messages.hpp"

namespace quarlofs {

// A request by reference, encoded where it stands: one request kept by its
// owner goes to several servers without a copy for each. It encodes to the
// bytes of the WireRequest holding the same value; it must not outlive what it
// refers to.
class WireRequestView {
  template <class V>
  struct Refs;
  template <class... Ts>
  struct Refs<std::variant<Ts...>> {
    // In WireRequest's order, so each alternative keeps its index on the wire.
    using type = std::variant<std::reference_wrapper<const Ts>...>;
    template <class T>
    static constexpr bool holds = (std::is_same_v<T, Ts> || ...);
  };
  using Ref = Refs<WireRequest>::type;

 public:
  template <class T>
  requires(Refs<WireRequest>::holds<T>) explicit WireRequestView(const T& request)
      : ref_(std::in_place_type<std::reference_wrapper<const T>>, request) {}
  explicit WireRequestView(const WireRequest& request)
      : ref_(std::visit([](const auto& v) { return Ref(std::cref(v)); }, request)) {}
  const Ref& ref() const { return ref_; }

 private:
  Ref ref_;
};

}  // namespace quarlofs

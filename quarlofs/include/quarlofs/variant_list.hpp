#pragma once
// Variants made of other variants' alternatives: a list of types is written
// once, and the lists derived from it follow it.

#include <type_traits>
#include <variant>

namespace quarlofs {

// Whether `T` is one of `Ts...`.
template <class T, class... Ts>
inline constexpr bool one_of_v = (std::is_same_v<T, Ts> || ...);

template <class... Vs>
struct variant_cat;
template <class... Ts>
struct variant_cat<std::variant<Ts...>> {
  using type = std::variant<Ts...>;
};
template <class... As, class... Bs, class... Rest>
struct variant_cat<std::variant<As...>, std::variant<Bs...>, Rest...>
    : variant_cat<std::variant<As..., Bs...>, Rest...> {};
// The alternatives of each variant in turn.
template <class... Vs>
using variant_cat_t = typename variant_cat<Vs...>::type;

template <class V, class... Out>
struct variant_without;
template <class... Ts, class... Out>
struct variant_without<std::variant<Ts...>, Out...> {
  using type =
      variant_cat_t<std::conditional_t<one_of_v<Ts, Out...>, std::variant<>, std::variant<Ts>>...>;
};
// The alternatives of `V` but `Out...`, in V's order.
template <class V, class... Out>
using variant_without_t = typename variant_without<V, Out...>::type;

}  // namespace quarlofs

/*
 * Turns values into bytes, bytes back into values, and values into readable text, picking a branch
 * by static type at compile time; a record is walked field by field through the tuple its tie()
 * returns. Encoding runs the same put twice, on a Sizer and then on a Writer, so the two must
 * agree on every length. Decoding runs get on a Reader, which carries the position in the frame
 * and the memory budget left to it. The bytes name no field or type: put and get must stay mirror
 * images, and reordering a record's fields or a variant's alternatives changes the format.
 */
#pragma once
// The generic encoder, decoder and debug printer behind the wire messages. Any
// record with a field list (fields.hpp) and the value types below can be
// encoded; the test block server uses the same code for its store.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarlofs/fs_error.hpp"
#include "quarlofs/inode.hpp"

namespace quarlofs::codec {

// A first byte up to 250 is the number itself; these three announce 2, 4 or 8 bytes of it, lowest
// first. Writer never starts an integer with 254 or 255, and Reader refuses them.
inline constexpr uint8_t kMarker16 = 251;
inline constexpr uint8_t kMarker32 = 252;
inline constexpr uint8_t kMarker64 = 253;

// Asks only for what put and get use. The printer also needs kName and, unless the style is Unit,
// kFieldNames; a record without them fails to compile only once it is printed.
template <class T>
concept Record = requires(const T& t) {
  t.tie();
  T::kStyle;
};

// These traits match exact, unqualified types; a const-qualified T would answer false.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
// Text keys only: a map with another key type reaches the Record assertion and does not compile.
template <class T>
struct is_map : std::false_type {};
template <class V>
struct is_map<std::map<std::string, V>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};
template <class T>
struct is_boxed : std::false_type {};
template <class T>
struct is_boxed<Boxed<T>> : std::true_type {};
// Only put has a branch for this one, so a message holding references can be sent but neither
// decoded nor printed.
template <class T>
struct is_reference_wrapper : std::false_type {};
template <class T>
struct is_reference_wrapper<std::reference_wrapper<T>> : std::true_type {};

// Must use the same limits as Writer::varint, or the buffer is sized wrongly: 250 takes 1 byte,
// 251 takes 3 (marker and two), 65536 takes 5, and 2^32 takes 9.
inline std::size_t varint_size(uint64_t v) {
  if (v <= 250) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFFull) return 5;
  return 9;
}

// Counts bytes (first pass) or writes them into a buffer sized by that count.
class Sizer {
 public:
  void byte(uint8_t) { ++n_; }
  void bytes(const uint8_t*, std::size_t len) { n_ += len; }
  void varint(uint64_t v) { n_ += varint_size(v); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Checks no bounds: the buffer must hold at least what a Sizer counted for the same, unchanged
// value.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  void byte(uint8_t b) { *p_++ = b; }
  void bytes(const uint8_t* src, std::size_t len) {
    // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
    if (len) std::memcpy(p_, src, len);
    p_ += len;
  }
  void varint(uint64_t v) {
    // Picks the shortest form: 300 is 0x012C and goes out as 251, 0x2C, 0x01.
    if (v <= 250) return byte(static_cast<uint8_t>(v));
    if (v <= 0xFFFF) return le(kMarker16, v, 2);
    if (v <= 0xFFFFFFFFull) return le(kMarker32, v, 4);
    le(kMarker64, v, 8);
  }

 private:
  void le(uint8_t marker, uint64_t v, int width) {
    byte(marker);
    // Shifting instead of copying memory keeps the byte order the same on every host.
    for (int i = 0; i < width; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  uint8_t* p_;
};

// Declared ahead because put and put_fields call each other for nested records.
template <class Out, class T>
void put(Out& o, const T& v);

template <class Out, class Tuple>
void put_fields(Out& o, const Tuple& t) {
  // The comma fold runs left to right, so fields go out in tie() order, the order get_fields reads
  // them in.
  std::apply([&](const auto&... f) { (put(o, f), ...); }, t);
}

template <class Out, class T>
void put(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    o.byte(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    // A raw byte, not a varint: 251 takes one byte as a uint8_t but three as a uint16_t.
    o.byte(v);
  } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, uint64_t>) {
    o.varint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    o.varint(v.size());
    o.bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    // Stands before the general vector branch to copy in one go; the bytes are the same as element
    // by element.
    o.varint(v.size());
    o.bytes(v.data(), v.size());
  } else if constexpr (is_byte_array<T>::value) {
    // The length is part of the type, so no count is written.
    o.bytes(v.data(), v.size());
  } else if constexpr (is_vector<T>::value) {
    o.varint(v.size());
    for (const auto& e : v) put(o, e);
  } else if constexpr (is_optional<T>::value || is_boxed<T>::value) {
    o.byte(v.has_value() ? 1 : 0);
    if (v.has_value()) put(o, *v);
  } else if constexpr (is_pair<T>::value) {
    put(o, v.first);
    put(o, v.second);
  } else if constexpr (is_map<T>::value) {
    o.varint(v.size());
    for (const auto& [k, e] : v) {
      put(o, k);
      put(o, e);
    }
  } else if constexpr (is_variant<T>::value) {
    // The alternative is known only by its position, so inserting one before others renumbers
    // those after it.
    o.varint(v.index());
    std::visit([&](const auto& alt) { put(o, alt); }, v);
  } else if constexpr (is_reference_wrapper<T>::value) {
    put(o, v.get());  // encoded as the value it refers to
  } else {
    // Signed integers and floating-point types have no branch above and stop here at compile time.
    static_assert(Record<T>, "no encoding for this type");
    put_fields(o, v.tie());
  }
}

// Two passes: exact size, then the bytes.
template <class T>
std::vector<uint8_t> encode(const T& v) {
  Sizer s;
  put(s, v);
  std::vector<uint8_t> out(s.size());
  Writer w(out.data());
  put(w, v);
  return out;
}

// The most memory one decoded frame may take beyond its own bytes. The largest
// legal reply (65535 blocks, two copies each) needs about 550 MB; a frame of
// tiny elements that each cost far more in memory than on the wire is refused.
inline constexpr std::size_t kFrameMemoryBudget = std::size_t{1} << 30;

// The same into a buffer kept by the caller: only growth allocates (and
// zero-fills), so a sender that reuses its buffer pays neither per message.
// Returns the encoded size; bytes of `out` past it are left as they were.
template <class T>
std::size_t encode_into(const T& v, std::vector<uint8_t>& out) {
  Sizer s;
  put(s, v);
  // The buffer never shrinks here, so the caller must use the returned size and not out.size(): a
  // 40-byte message after a 100-byte one leaves 60 old bytes behind it.
  if (out.size() < s.size()) out.resize(s.size());
  Writer w(out.data());
  put(w, v);
  return s.size();
}

// Reads values from a body; every failure throws FsError.
class Reader {
 public:
  // Only views the input, which must outlive the Reader. The total budget is kept just for the
  // error text.
  explicit Reader(std::span<const uint8_t> in, std::size_t memory_budget = kFrameMemoryBudget)
      : in_(in), budget_(memory_budget), total_budget_(memory_budget) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  uint8_t byte() {
    need(1);
    return in_[pos_++];
  }
  // The pointer leads into the input itself, without a copy. As need() runs first, pos_ never
  // passes the end and remaining() cannot wrap.
  const uint8_t* take(std::size_t n) {
    need(n);
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  // A variable-length integer of at most `max_width` bytes (2, 4 or 8).
  uint64_t varint(int max_width, std::string_view type) {
    uint8_t m = byte();
    if (m <= 250) return m;
    // An unknown marker gets width 16, above every max_width, so the next test refuses it. Width
    // is judged, not value: 252 is refused for a u16 even before a small number, while 251, 5, 0
    // is accepted as 5 though Writer would send one byte.
    int width = m == kMarker16 ? 2 : m == kMarker32 ? 4 : m == kMarker64 ? 8 : 16;
    if (width > max_width)
      throw FsError(fmt::format("invalid variable-length integer marker {} for {}", m, type));
    const uint8_t* p = take(width);
    uint64_t v = 0;
    // Widened before the shift: a promoted int could not be shifted by up to 56 bits.
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }
  uint64_t length() { return varint(8, "u64"); }

  // Accounts for memory the decoded value is about to take.
  void charge(uint64_t bytes, uint64_t count, std::string_view what) {
    // Compared before subtracting, so the budget cannot wrap. Nothing is given back, so nested
    // lists all draw on one sum for the whole frame.
    if (bytes > budget_) {
      throw FsError(fmt::format("{} {} need more memory than a frame may use ({} bytes)", count,
                                what, total_budget_));
    }
    budget_ -= static_cast<std::size_t>(bytes);
  }

 private:
  void need(std::size_t n) {
    // Compares with what is left instead of adding to pos_, which a huge n could overflow.
    if (remaining() < n)
      throw FsError(fmt::format("unexpected end of input: {} more bytes needed", n - remaining()));
  }
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  std::size_t total_budget_;
};

void check_utf8(std::string_view s);  // throws FsError

template <class T>
void get(Reader& r, T& v);

template <class Tuple>
void get_fields(Reader& r, Tuple&& t) {
  // The tuple holds references, so reading into its elements fills the record itself.
  std::apply([&](auto&... f) { (get(r, f), ...); }, t);
}

template <class V, std::size_t... I>
void get_variant(Reader& r, V& v, std::size_t idx, std::index_sequence<I...>) {
  // Turns the run-time index into a compile-time one: for idx 1 the first test fails, the second
  // builds alternative 1 in place and decodes into it, and || skips the rest. The caller has
  // already checked the range, so one always matches.
  bool found = ((idx == I ? (get(r, v.template emplace<I>()), true) : false) || ...);
  (void)found;
}

// The fewest bytes a value of type T takes on the wire.
template <class Q>
constexpr std::size_t min_wire_size() {
  using T = std::remove_cv_t<Q>;
  if constexpr (is_byte_array<T>::value) {
    return std::tuple_size_v<T>;
  } else if constexpr (is_pair<T>::value) {
    return min_wire_size<typename T::first_type>() + min_wire_size<typename T::second_type>();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       is_vector<T>::value || is_optional<T>::value || is_boxed<T>::value ||
                       is_map<T>::value || is_variant<T>::value) {
    // An empty string, list or map, an absent option and a small integer each take one byte.
    // Contents are not looked into, which also ends the recursion for records that contain lists
    // of themselves.
    return 1;
  } else {
    using Fields = decltype(std::declval<const T&>().tie());
    // The sum starts from zero so that a record without fields gives 0 instead of failing to
    // compile.
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... +
              min_wire_size<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>());
    }
    (std::make_index_sequence<std::tuple_size_v<Fields>>{});
  }
}

// A count of elements: refused when the remaining bytes cannot hold that many,
// or when the elements, at their smallest in memory, exceed what is left of
// the frame's memory budget.
template <class Elem, std::size_t MemoryPerElement = sizeof(Elem)>
std::size_t element_count(Reader& r, std::string_view what) {
  uint64_t n = r.length();
  constexpr std::size_t wire = min_wire_size<Elem>();
  // Elements of no wire size would divide by zero; their count is held back by the memory budget
  // alone.
  if constexpr (wire > 0) {
    // Dividing avoids the overflow of n * wire. With 2-byte elements and 10 bytes left, 5 pass and
    // 6 are refused as 2 bytes short.
    if (n > r.remaining() / wire) {
      // Unsigned 128-bit: no count can overflow the product.
      unsigned __int128 short_by = static_cast<unsigned __int128>(n) * wire - r.remaining();
      throw FsError(fmt::format("unexpected end of input: {} more bytes needed", short_by));
    }
  }
  // A product that would wrap is charged as the largest u64, which the default budget refuses.
  // Only the elements themselves are counted here; what they own is charged as it is decoded.
  constexpr uint64_t most = ~uint64_t{0} / MemoryPerElement;
  r.charge(n > most ? ~uint64_t{0} : n * MemoryPerElement, n, what);
  return static_cast<std::size_t>(n);
}

template <class T>
void get(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t b = r.byte();
    if (b > 1) throw FsError(fmt::format("invalid bool value {}", b));
    v = b == 1;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    v = r.byte();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    v = static_cast<uint16_t>(r.varint(2, "u16"));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    v = static_cast<uint32_t>(r.varint(4, "u32"));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    v = r.varint(8, "u64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::size_t n = element_count<char, 1>(r, "bytes of text");
    const uint8_t* p = r.take(n);
    // Checked before it is stored. put makes no such check, so text refused here can still be
    // encoded.
    check_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
    v.assign(reinterpret_cast<const char*>(p), n);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    std::size_t n = element_count<uint8_t, 1>(r, "bytes");
    const uint8_t* p = r.take(n);
    v.assign(p, p + n);
  } else if constexpr (is_byte_array<T>::value) {
    std::memcpy(v.data(), r.take(v.size()), v.size());
  } else if constexpr (is_vector<T>::value) {
    std::size_t n = element_count<typename T::value_type>(r, "list elements");
    v.clear();
    // Reserving a count taken from the input is bounded by element_count, which must come first.
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) get(r, v.emplace_back());
  } else if constexpr (is_boxed<T>::value) {
    uint8_t tag = r.byte();
    if (tag > 1) throw FsError(fmt::format("invalid option tag {}", tag));
    if (tag == 0) {
      v.reset();
    } else {
      r.charge(sizeof(typename T::value_type), 1, "boxed values");
      // Every byte of the box is decoded next: no zero-fill first.
      get(r, v.emplace_for_overwrite());
    }
  } else if constexpr (is_optional<T>::value) {
    // Nothing is charged: std::optional holds its value inside itself, so its size was counted
    // with whatever contains it.
    uint8_t tag = r.byte();
    if (tag > 1) throw FsError(fmt::format("invalid option tag {}", tag));
    if (tag == 0)
      v.reset();
    else
      get(r, v.emplace());
  } else if constexpr (is_pair<T>::value) {
    get(r, v.first);
    get(r, v.second);
  } else if constexpr (is_map<T>::value) {
    // A tree node holds the entry and about four pointers of its own.
    std::size_t n = element_count<typename T::value_type, sizeof(typename T::value_type) + 32>(
        r, "map entries");
    v.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::string k;
      get(r, k);
      typename T::mapped_type e;
      get(r, e);
      // Keys may come in any order, and a repeated key keeps its last value, so the map can end up
      // smaller than the count read.
      v.insert_or_assign(std::move(k), std::move(e));
    }
  } else if constexpr (is_variant<T>::value) {
    uint64_t idx = r.varint(4, "u32");
    if (idx >= std::variant_size_v<T>)
      throw FsError(
          fmt::format("invalid variant index {}, expected below {}", idx, std::variant_size_v<T>));
    get_variant(r, v, static_cast<std::size_t>(idx),
                std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    static_assert(Record<T>, "no decoding for this type");
    get_fields(r, v.tie());
  }
}

template <class T>
T decode(std::span<const uint8_t> body, std::size_t memory_budget = kFrameMemoryBudget) {
  // Each call starts with a fresh budget. Reading stops where the value ends; bytes after it are
  // neither read nor reported.
  Reader r(body, memory_budget);
  T v{};
  get(r, v);
  return v;
}

// ---- debug form ----

std::string debug_text(std::string_view s);  // "quoted" with escapes

template <class T>
void debug(std::string& out, const T& v);

template <class T>
void debug_record(std::string& out, const T& v) {
  out += T::kName;
  if constexpr (T::kStyle == DebugStyle::Unit) {
    return;
  } else {
    // Consumed from the front, one name per field, so the list must follow tie() order. From "id,
    // size" the first field takes "id" and leaves " size", whose leading space is trimmed next.
    // Named gives X { id: 7, size: 9 }, the other style X(7, 9).
    std::string_view names = T::kFieldNames;
    bool named = T::kStyle == DebugStyle::Named;
    out += named ? " { " : "(";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!first) out += ", ";
            first = false;
            auto comma = names.find(',');
            std::string_view name = names.substr(0, comma);
            names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
            while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
            if (named) {
              out += name;
              out += ": ";
            }
            debug(out, field);
          };
          (one(f), ...);
        },
        v.tie());
    out += named ? " }" : ")";
  }
}

template <class T>
void debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // bool is integral too and must be caught above, or it would print as 0 or 1. The cast prints
    // a negative value in its wrapped form.
    out += std::to_string(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += debug_text(v);
  } else if constexpr (is_byte_array<T>::value || is_vector<T>::value) {
    // Bytes print as decimal numbers, so a 4096-byte block yields at least 12288 characters.
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      debug(out, e);
    }
    out += ']';
  } else if constexpr (is_optional<T>::value || is_boxed<T>::value) {
    if (!v.has_value()) {
      out += "None";
    } else {
      out += "Some(";
      debug(out, *v);
      out += ')';
    }
  } else if constexpr (is_pair<T>::value) {
    out += '(';
    debug(out, v.first);
    out += ", ";
    debug(out, v.second);
    out += ')';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      debug(out, k);
      out += ": ";
      debug(out, e);
    }
    out += '}';
  } else if constexpr (is_variant<T>::value) {
    // Prints the alternative alone, without its index; a record's own name tells which it was.
    std::visit([&](const auto& alt) { debug(out, alt); }, v);
  } else {
    debug_record(out, v);
  }
}

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  debug(out, v);
  return out;
}

}  // namespace quarlofs::codec

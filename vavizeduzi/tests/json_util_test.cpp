// The typed JSON getters and setters: number ranges, strings, booleans, pointers
// and key order.

#include "vavizeduzi/json_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vavizeduzi/error.hpp"

namespace vavizeduzi {
namespace {

using nlohmann::json;

// Checks the typed JSON getters and setters against parsed documents and values built in memory.
// The plain getters throw an Error made of the caller's context and the pointer, while the
// optional ones return nullopt for the same input. A wrong type, a value out of range and an
// absent key are all reported alike as "not found". The helper here captures that text so that a
// check fits on one line.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    // The getters' errors must stand alone, with no parser or library error chained beneath them.
    EXPECT_TRUE(e.causes().empty());
    return e.text();
  }
  return "<no error>";
}

TEST(JsonGet, NumbersAreNonNegativeIntegersWithinRange) {
  // 5.0 and 5e0 equal five but are parsed as floating point, so they are refused. The value one
  // above the 64-bit maximum does not fit an integer either, and the parser falls back to floating
  // point for it.
  const json doc = json::parse(R"({
    "five": 5, "neg": -5, "float": 5.0, "exp": 5e0, "text": "5", "null": null, "bool": true,
    "u8max": 255, "u8over": 256, "u16max": 65535, "u16over": 65536,
    "u64max": 18446744073709551615, "u64over": 18446744073709551616
  })");
  EXPECT_EQ(json_get_u64(doc, "/five", "Ctx"), 5u);
  EXPECT_EQ(json_get_u8(doc, "/u8max", "Ctx"), 255);
  EXPECT_EQ(json_get_u16(doc, "/u16max", "Ctx"), 65535);
  EXPECT_EQ(json_get_u64(doc, "/u64max", "Ctx"), UINT64_MAX);
  EXPECT_EQ(json_get_opt_u8(doc, "/five"), 5);

  for (const char* p :
       {"/neg", "/float", "/exp", "/text", "/null", "/bool", "/u64over", "/absent"}) {
    // The loop body is shared by all the pointers, so the trace tells which one failed.
    SCOPED_TRACE(p);
    EXPECT_EQ(error_of([&] { json_get_u64(doc, p, "HubUnit::from_json"); }),
              std::string("HubUnit::from_json: ") + p + " not found");
    EXPECT_EQ(json_get_opt_u64(doc, p), std::nullopt);
  }
  // 256 cut down to 8 bits would be 0, as would 65536 cut to 16; the getters must report such
  // values rather than wrap them.
  EXPECT_EQ(error_of([&] { json_get_u8(doc, "/u8over", "X"); }), "X: /u8over not found");
  EXPECT_EQ(json_get_opt_u8(doc, "/u8over"), std::nullopt);
  EXPECT_EQ(error_of([&] { json_get_u16(doc, "/u16over", "X"); }), "X: /u16over not found");
  EXPECT_EQ(json_get_opt_u16(doc, "/u16over"), std::nullopt);

  // Built in memory from signed integers: the sign decides, not the storage.
  json built = {{"n", 7}, {"m", -1}};
  // An int is stored as signed while the parser stores 5 as unsigned, so a getter that accepted
  // only the unsigned kind would miss this 7.
  EXPECT_EQ(json_get_u8(built, "/n", "X"), 7);
  EXPECT_EQ(json_get_opt_u8(built, "/m"), std::nullopt);
}

TEST(JsonGet, StringsAndBooleans) {
  const json doc =
      json::parse(R"({"s": "text", "n": 3, "null": null, "t": true, "f": false, "bs": "true"})");
  EXPECT_EQ(json_get_string(doc, "/s", "C"), "text");
  EXPECT_EQ(error_of([&] { json_get_string(doc, "/n", "C"); }), "C: /n not found");
  EXPECT_EQ(json_get_opt_string(doc, "/null"), std::nullopt);
  EXPECT_EQ(json_get_opt_string(doc, "/n"), std::nullopt);
  EXPECT_TRUE(json_get_bool(doc, "/t", "C"));
  EXPECT_FALSE(json_get_bool(doc, "/f", "C"));
  // This is an optional that holds false, not an empty one, so callers must test for presence and
  // value separately.
  EXPECT_EQ(json_get_opt_bool(doc, "/f"), false);
  EXPECT_EQ(json_get_opt_bool(doc, "/bs"), std::nullopt);
  EXPECT_EQ(json_get_opt_bool(doc, "/n"), std::nullopt);
  EXPECT_EQ(error_of([&] { json_get_bool(doc, "/null", "C"); }), "C: /null not found");
}

TEST(JsonGet, Pointers) {
  const json doc = json::parse(R"({
    "nodes": [{"uuid": "first"}, {"uuid": "second"}],
    "a/b": "slash", "m~n": "tilde", "_error": {"user_msg": "deep"}, "": "empty key"
  })");
  EXPECT_EQ(json_get_string(doc, "/nodes/0/uuid", "C"), "first");
  EXPECT_EQ(json_get_string(doc, "/nodes/1/uuid", "C"), "second");
  // In a pointer "~1" stands for "/" and "~0" for "~", so this reaches the key "a/b" instead of
  // stepping into "a".
  EXPECT_EQ(json_get_string(doc, "/a~1b", "C"), "slash");
  EXPECT_EQ(json_get_string(doc, "/m~0n", "C"), "tilde");
  EXPECT_EQ(json_get_string(doc, "/_error/user_msg", "C"), "deep");
  // "/" names the member whose key is empty, whereas the empty pointer on the next line means the
  // whole document.
  EXPECT_EQ(json_get_string(doc, "/", "C"), "empty key");
  EXPECT_EQ(json_get_string(json("whole"), "", "C"), "whole");
  // Nothing is found through bad or out-of-range steps, or a pointer without a leading "/".
  for (const char* p : {"nodes/0/uuid", "/nodes/2/uuid", "/nodes/-/uuid", "/nodes/x/uuid",
                        "/nodes/01/uuid", "/a~2b", "/s/deeper", "/_error/user_msg/x"}) {
    // The refused steps include index 2 of a two-element array, "-" for the place past the end, an
    // index with a leading zero, the undefined escape "~2" and a step into a string. None may
    // escape as an exception of the JSON library.
    SCOPED_TRACE(p);
    EXPECT_EQ(json_get_opt_string(doc, p), std::nullopt);
    EXPECT_EQ(error_of([&] { json_get_string(doc, p, "C"); }),
              std::string("C: ") + p + " not found");
  }
}

TEST(JsonSet, InsertsReplacesAndKeepsKeyOrder) {
  json obj = json::object();
  json_set_u8(obj, "node_index", 3);
  json_set_bool(obj, "instance", true);
  json_set_u64(obj, "big", UINT64_MAX);
  // The keys come out sorted although node_index was set first, because the json type keeps its
  // members ordered by key.
  EXPECT_EQ(obj.dump(), R"({"big":18446744073709551615,"instance":true,"node_index":3})");
  EXPECT_TRUE(obj["node_index"].is_number_unsigned());
  json_set_bool(obj, "instance", false);
  EXPECT_EQ(obj["instance"], false);
  // Setting "instance" again replaced its value, so the count stays at three.
  EXPECT_EQ(obj.size(), 3u);

  // On anything but an object the setters do nothing; indexing an array by key directly would
  // throw a type error instead.
  json arr = json::array({1});
  json_set_bool(arr, "x", true);
  json_set_u64(arr, "x", 1);
  EXPECT_EQ(arr, json::array({1}));
  json str = "s";
  json_set_u8(str, "x", 1);
  EXPECT_EQ(str, "s");
}

}  // namespace
}  // namespace vavizeduzi

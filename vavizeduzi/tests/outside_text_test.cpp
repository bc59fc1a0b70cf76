// Text that came from outside (a hub, a file, a URL someone typed) on its way
// to a terminal or an error message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/url_text.hpp"

using namespace vavizeduzi;

namespace {

// Covers the helpers that make outside text fit for a terminal or a message: escaping and cutting
// it, reporting JSON errors by position, and taking user information out of URLs. Each test pairs
// inputs with the exact text expected, so a change in wording or escape form shows up here.
TEST(Printable, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain name é ✓", "plain name é ✓"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\rb\nc\td\a", "a\\rb\\nc\\td\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u{9b}2J"},
      {"bad \xff\xfe utf8", "bad \\xff\\xfe utf8"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Printable, CutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(printable("abcdef", 6), "abcdef");
  EXPECT_EQ(printable("abcdefg", 6), "abcdef...");
  // "é" is two bytes: never split.
  EXPECT_EQ(printable("abcdeé", 6), "abcde...");
  // The limit applies to the escaped text: the input is 3 bytes, but its escape needs four more
  // after "ab", so it is dropped whole. The dots come on top of the limit.
  EXPECT_EQ(printable("ab\x1b", 4), "ab...");
}

TEST(JsonText, ErrorsNameThePlaceNotTheContent) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {R"({"token":"SECRET-TOKEN-1","na)", "unexpected end of JSON at line 1, column 30 (byte 29)"},
      {"{\n  \"token\": SECRET-TOKEN-2\n}", "invalid JSON at line 2, column 12 (byte 13)"},
      {"", "unexpected end of JSON at line 1, column 1 (byte 0)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json_text(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error) << c.text;
      // The chain is searched too, since a parser error kept as a cause could quote the input.
      EXPECT_EQ(e.chain_text().find("SECRET"), std::string::npos);
    }
  }
  EXPECT_EQ(parse_json_text(R"({"a":[1]})")["a"][0], 1);
}

TEST(UrlText, HostLoopbackAndUserinfo) {
  struct Case {
    std::string url, host;
    bool loopback;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", "127.0.0.1", true, "http://127.0.0.1:8080/"},
      {"http://u:pw@127.1.2.3/x", "127.1.2.3", true, "http://127.1.2.3/x"},
      {"https://LocalHost/", "LocalHost", true, "https://LocalHost/"},
      {"http://[::1]:9/", "[::1]", true, "http://[::1]:9/"},
      {"https://a:b@c@hub.example.com:443/api?q=@", "hub.example.com", false,
       "https://hub.example.com:443/api?q=@"},
      {"https://128.0.0.1/", "128.0.0.1", false, "https://128.0.0.1/"},
      {"https://127.0.0.1.example.com/", "127.0.0.1.example.com", false,
       "https://127.0.0.1.example.com/"},
      {"no-authority", "", false, "no-authority"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_EQ(is_loopback_host(url_host(c.url)), c.loopback) << c.url;
    EXPECT_EQ(url_without_userinfo(c.url), c.shown) << c.url;
  }
}

}  // namespace

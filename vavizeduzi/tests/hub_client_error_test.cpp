// The hub's refusal kind in errors: its texts, and that it survives added context.

#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

namespace vavizeduzi {
namespace {

using Kind = HubClientError::Kind;

// Follows a hub refusal from its creation through an Error and the context added around it. The
// refusal has two texts, one for users and one for debugging, and its kind must stay readable from
// the outer Error however the message changes. Code can therefore branch on the kind instead of
// searching the text, and errors from other sources carry no kind even if they read the same.
TEST(HubClientError, DisplayAndDebugTexts) {
  struct Case {
    HubClientError e;
    std::string display, debug;
  };
  // The display text keeps the detail raw, while the debug text quotes it and escapes quotes, line
  // breaks and backslashes. An empty detail still keeps the prefix.
  const std::vector<Case> cases = {
      {HubClientError::unauthenticated(), "Failed request: Unauthenticated", "Unauthenticated"},
      {HubClientError::token_rejected(), "Failed request: Token rejected", "TokenRejected"},
      {HubClientError::failed_request("<no detail provided>"),
       "Failed request: <no detail provided>", R"(FailedRequest("<no detail provided>"))"},
      {HubClientError::failed_request(""), "Failed request: ", R"(FailedRequest(""))"},
      {HubClientError::failed_request("say \"hi\"\nnow\\"), "Failed request: say \"hi\"\nnow\\",
       R"(FailedRequest("say \"hi\"\nnow\\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(Error(c.e).text(), c.display);
  }
}

TEST(HubClientError, KindSurvivesAddedContext) {
  for (auto hub : {HubClientError::unauthenticated(), HubClientError::token_rejected(),
                   HubClientError::failed_request("no such project")}) {
    Error e = Error(hub).context("Could not list clusters").context("Command failed");
    ASSERT_TRUE(e.hub_error().has_value());
    EXPECT_EQ(*e.hub_error(), hub);
    EXPECT_EQ(e.text(), "Command failed");
    // Two contexts were added, so the text is the outer one and the causes are the inner context
    // followed by the refusal itself, two entries with the original last.
    EXPECT_EQ(e.causes().back(), hub.display());
    EXPECT_TRUE(e.causes().size() == 2);
  }
  Error e = Error(HubClientError::token_rejected()).context("outer");
  EXPECT_EQ(e.hub_error()->kind, Kind::TokenRejected);
  EXPECT_NE(e.hub_error()->kind, Kind::Unauthenticated);
  try {
    throw Error(HubClientError::unauthenticated()).context("caught as std::exception");
  } catch (const std::exception& ex) {
    // Caught through the base class, the object is still the full Error, so the cast can recover
    // the kind.
    auto* err = dynamic_cast<const Error*>(&ex);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->hub_error()->kind, Kind::Unauthenticated);
  }
}

TEST(HubClientError, OtherFailuresHoldNone) {
  EXPECT_FALSE(Error("Could not connect to hub: 502 Bad Gateway").hub_error());
  EXPECT_FALSE(Error::os(111, "connect").context("Could not connect to hub").hub_error());
  // A message that merely reads like a refusal is not one.
  EXPECT_FALSE(Error("Failed request: Token rejected").hub_error());
}

}  // namespace
}  // namespace vavizeduzi

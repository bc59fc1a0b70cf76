// The hub call against the test hub: the request, refusals and transport failures
// told apart, certificates, limits, many threads, and the token and project added.

#include "vavizeduzi/hub_call.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/test_hub.hpp"

using nlohmann::json;
using testkit::TestHub;
using vavizeduzi::Error;
using vavizeduzi::HubCallLimits;
using vavizeduzi::HubClientError;

namespace {

// Runs hub_call and its token-adding wrappers end to end against one TestHub that the whole
// fixture shares. A test scripts the reply for a method name, makes the call, then checks the
// returned JSON, the Error thrown or the requests the hub recorded. A reply the hub sent to refuse
// the call carries a hub_error, while a failure of transport, status or decoding leaves it empty,
// and much of the code checks that split. The hub is created before the first test and must
// outlive every call, since the helpers read its URL and certificate file through the static
// pointer.
class HubCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() { delete hub_; }
  // The hub outlives each test, so its recorded requests must be dropped here; otherwise checks
  // such as reqs.size() == 1 and reqs[0] would see calls made by earlier tests.
  void SetUp() override { hub_->clear_requests(); }

  static HubCallLimits limits() {
    HubCallLimits l;
    // Without the hub's own CA file the https calls fail on the certificate, which is what the
    // tests that pass a plain HubCallLimits{} rely on.
    l.ca_file = hub_->ca_file();
    return l;
  }
  // The error of a call expected to fail.
  static Error failure(const std::string& method, json params = json::object(),
                       HubCallLimits l = limits()) {
    try {
      vavizeduzi::hub_call(hub_->https_url(), method, std::move(params), l);
    } catch (const Error& e) {
      return e;
    }
    // FAIL() contains a bare return and cannot be used in a function that returns a value, so the
    // failure is recorded here and a placeholder Error lets the caller carry on.
    ADD_FAILURE() << "call of " << method << " succeeded";
    return Error("none");
  }
  static TestHub* hub_;
};
TestHub* HubCallTest::hub_ = nullptr;

TEST_F(HubCallTest, PostsCompactJsonToBaseUrlPlusMethodAndReturnsWholeReply) {
  // The OK status outweighs _cleartoken: this reply comes back whole, with the flag still in it,
  // while the same flag beside "ERR" in RefusalsAreToldApart becomes token_rejected.
  hub_->script("c_get_cluster_cfg", TestHub::ok({{"units", {1, 2}}, {"_cleartoken", true}}));
  json reply = vavizeduzi::hub_call(hub_->https_url(), "c_get_cluster_cfg",
                                    {{"x", 1}, {"_node", "n"}}, limits());
  EXPECT_EQ(reply, (json{{"_status", "OK"}, {"units", {1, 2}}, {"_cleartoken", true}}));
  auto reqs = hub_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/c_get_cluster_cfg");
  EXPECT_EQ(reqs[0]["http_method"], "POST");
  EXPECT_EQ(reqs[0]["scheme"], "https");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], (json{{"_node", "n"}, {"x", 1}}));
}

TEST_F(HubCallTest, DeeplyNestedReplyIsRefusedWithoutRecursion) {
  // A unit's details 90,000 levels deep: about 180 KB of reply.
  std::string deep = R"({"_status":"OK","units":[{"details":)";
  for (int i = 0; i < 90000; ++i) deep += R"({"a":)";
  // The repeated braces close the nested objects, and the last "}]}" closes the unit, the units
  // array and the reply, so the text is well formed and depth is the sole reason to refuse it.
  deep += "1" + std::string(90000, '}') + "}]}";
  hub_->script("c_get_cluster_units", TestHub::reply_raw(deep));
  Error e = failure("c_get_cluster_units");
  // The outer text is the same one a non-JSON body gives; only the cause tells that the depth
  // limit was hit.
  EXPECT_EQ(e.long_text(),
            "error decoding response body\n\nCaused by:\n    hub reply: JSON nested deeper than "
            "128 levels");
}

TEST_F(HubCallTest, MethodIsGluedToBaseUrlWithoutSeparator) {
  hub_->script("apic_get", TestHub::ok());
  // The base URL already ends in "/", so adding "api" and then "c_get" yields /apic_get. A base
  // URL with a path must therefore bring its own final slash.
  vavizeduzi::hub_call(hub_->http_url() + "api", "c_get", json::object(), limits());
  EXPECT_EQ(hub_->requests()[0]["target"], "/apic_get");
}

TEST_F(HubCallTest, RefusalsAreToldApart) {
  struct Case {
    json reply;
    HubClientError expected;
  };
  // Only the exact string "OK" is success, so "ok", "OK " and 1 are refusals. Next, a _cleartoken
  // that is boolean true wins over any error text, while "true" and 1 do not count. The detail is
  // then a string "error", or else _error.user_msg: {"a": 1} is not a string, so "quota" is used.
  // An empty string still counts as detail, and "Unauthenticated" must match in case.
  const std::vector<Case> cases = {
      {{{"_status", "ok"}}, HubClientError::failed_request("<no detail provided>")},
      {{{"_status", "OK "}}, HubClientError::failed_request("<no detail provided>")},
      {{{"_status", 1}}, HubClientError::failed_request("<no detail provided>")},
      {{{"_status", "ERR"}, {"_cleartoken", true}, {"error", "x"}},
       HubClientError::token_rejected()},
      {{{"_cleartoken", "true"}, {"error", "x"}}, HubClientError::failed_request("x")},
      {{{"_cleartoken", 1}}, HubClientError::failed_request("<no detail provided>")},
      {{{"error", "Unauthenticated"}}, HubClientError::unauthenticated()},
      {{{"_error", {{"user_msg", "Unauthenticated"}}}}, HubClientError::unauthenticated()},
      {{{"error", "unauthenticated"}}, HubClientError::failed_request("unauthenticated")},
      {{{"error", {{"a", 1}}}, {"_error", {{"user_msg", "quota"}}}},
       HubClientError::failed_request("quota")},
      {{{"error", ""}}, HubClientError::failed_request("")},
      {json::array({1}), HubClientError::failed_request("<no detail provided>")},
      {json("text"), HubClientError::failed_request("<no detail provided>")},
  };
  for (const auto& c : cases) {
    hub_->script("w_x", TestHub::reply_json(c.reply));
    Error e = failure("w_x");
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(e.hub_error().has_value()) << c.reply.dump() << " -> " << e.text();
    EXPECT_EQ(*e.hub_error(), c.expected) << c.reply.dump();
    EXPECT_EQ(e.text(), c.expected.display());
  }
}

TEST_F(HubCallTest, TransportFailuresAreNotHubRefusals) {
  // The body alone would mean token_rejected, but a status outside 2xx is judged first, so the
  // flag in it has no effect.
  hub_->script("w_401", TestHub::reply_json({{"_cleartoken", true}}, 401));
  Error e = failure("w_401");
  EXPECT_EQ(e.text(), "Could not connect to hub: 401 Unauthorized");
  EXPECT_FALSE(e.hub_error());

  // 599 has no standard reason phrase, so the message falls back to a fixed placeholder.
  hub_->script("w_599", TestHub::reply_status(599));
  EXPECT_EQ(failure("w_599").text(), "Could not connect to hub: 599 <unknown status code>");

  // A redirect is not followed: it is a status outside 2xx like any other.
  hub_->script("w_302", TestHub::reply_status(302));
  EXPECT_EQ(failure("w_302").text(), "Could not connect to hub: 302 Found");

  // A body that is not JSON counts as a decoding failure without a hub_error, whereas valid JSON
  // of the wrong shape, such as the array [1], counts as a failed request.
  hub_->script("w_raw", TestHub::reply_raw("<html>"));
  Error raw = failure("w_raw");
  EXPECT_FALSE(raw.hub_error());
  EXPECT_EQ(raw.text(), "error decoding response body");
}

TEST_F(HubCallTest, UntrustedCertificateAndOtherSchemesFail) {
  hub_->script("w_ok", TestHub::ok());
  Error untrusted = failure("w_ok", json::object(), HubCallLimits{});
  EXPECT_FALSE(untrusted.hub_error());
  // Zero recorded requests shows that the call stopped at the certificate, before the method or
  // its parameters reached the hub.
  EXPECT_EQ(hub_->requests().size(), 0u);

  for (std::string base : {"ftp://127.0.0.1:1/", "file:///etc/", "not a url"}) {
    EXPECT_THROW(vavizeduzi::hub_call(base, "w_ok", json::object(), limits()), Error) << base;
  }
}

TEST_F(HubCallTest, UserInformationOfTheUrlStaysOutOfErrors) {
  hub_->script("w_ok", TestHub::ok());
  std::string base = hub_->https_url();
  base.insert(base.find("://") + 3, "op:s3cret@");
  try {
    // The default limits lack the test CA, which forces an error that has to quote the URL.
    vavizeduzi::hub_call(base, "w_ok", json::object(), HubCallLimits{});
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const Error& e) {
    // The expected text is built from the URL without user information, so any trace of it breaks
    // the match; the search in long_text below covers the causes as well.
    EXPECT_EQ(e.text(),
              "error sending request for url (" + std::string(hub_->https_url()) + "w_ok)");
    EXPECT_EQ(e.long_text().find("s3cret"), std::string::npos) << e.long_text();
  }
}

TEST_F(HubCallTest, ReplyThatNeverComesEndsAtTheTotalLimit) {
  hub_->script("w_hang", TestHub::reply_hang());
  HubCallLimits l = limits();
  l.total = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  Error e = failure("w_hang", json::object(), l);
  // Five seconds leaves room for a slow machine, yet is well under the 30 second default, so a
  // call that ignored the 300 ms total would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(e.hub_error());
  EXPECT_NE(e.long_text().find("w_hang"), std::string::npos);
}

TEST_F(HubCallTest, CallsFromManyThreadsAreIndependent) {
  hub_->script("w_par", TestHub::ok({{"v", 7}}));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The loop changes i, so each thread takes its own copy; the rest is captured by reference and
    // stays valid because the threads are joined before the test returns.
    threads.emplace_back([&, i] {
      json r = vavizeduzi::hub_call(hub_->http_url(), "w_par", {{"i", i}}, limits());
      if (r["v"] == 7) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(hub_->requests("w_par").size(), 8u);
}

}  // namespace

TEST(HubCallLimits, LogChunkAloneGetsTheLongLimit) {
  HubCallLimits l;
  // The long limit depends on the exact method name: one extra letter, as in the next check, drops
  // it from 180 to 30 seconds.
  EXPECT_EQ(vavizeduzi::hub_call_total_limit("h_upload_node_log_chunk", l),
            std::chrono::seconds(180));
  EXPECT_EQ(vavizeduzi::hub_call_total_limit("h_upload_node_log_chunkx", l),
            std::chrono::seconds(30));
  EXPECT_EQ(vavizeduzi::hub_call_total_limit("h_upload_node_specs", l), std::chrono::seconds(30));
  EXPECT_EQ(l.connect, std::chrono::seconds(5));
}

#include "vavizeduzi/hub_client.hpp"

namespace {

TEST_F(HubCallTest, TokenAndProjectAreAddedToObjectsOnly) {
  hub_->script("w_m", TestHub::ok());
  const std::string url = hub_->http_url();
  vavizeduzi::hub_call_with_auth(url, "tok", std::nullopt, "w_m");
  vavizeduzi::hub_call_with_auth(url, "tok", std::string("p"), "w_m");
  // The caller's own _token is overwritten: the hub receives "tok", and "k" passes through
  // unchanged.
  vavizeduzi::hub_call_with_params(url, "tok", std::nullopt, "w_m",
                                   {{"_token", "caller"}, {"k", 1}});
  vavizeduzi::hub_call_with_params(url, "tok", std::string("p"), "w_m", json::object());
  // An array has no keys to add to, so it is sent as it is, without token or project.
  vavizeduzi::hub_call_with_params(url, "tok", std::string("p"), "w_m", json::array({1}));
  // The calls run one after another, so reqs[i] belongs to the i-th call above.
  auto reqs = hub_->requests("w_m");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["body"], (json{{"_token", "tok"}}));
  EXPECT_EQ(reqs[1]["body"], (json{{"_project_uuid", "p"}, {"_token", "tok"}}));
  EXPECT_EQ(reqs[2]["body"], (json{{"_token", "tok"}, {"k", 1}}));
  EXPECT_EQ(reqs[3]["body"], (json{{"_project_uuid", "p"}, {"_token", "tok"}}));
  EXPECT_EQ(reqs[4]["body"], json::array({1}));
}

}  // namespace

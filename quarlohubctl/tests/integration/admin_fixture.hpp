#pragma once
// The project administration families' fixture: the real program against the
// test hub over HTTPS (its CA trusted through a private mount), with the
// sample project, and each case's expected output and hub requests.

#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubctl_run.hpp"
#include "testkit/sample_project_admin.hpp"
#include "testkit/test_hub.hpp"

namespace admin_test {

using hubctl_test::entry;
using hubctl_test::Home;
using hubctl_test::Result;
using hubctl_test::RunOptions;
using nlohmann::json;
using testkit::TestHub;
namespace sp = testkit::sample_project;

inline const std::string P = sp::kProject;

inline std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One expected hub request: the method and the body's own keys; the login's
// keys are added by body().
struct Call {
  std::string method;
  json body;
};

// `keys` with the login's token and, unless `project` is empty, a project.
inline json body(json keys, const std::string& project = P) {
  keys["_token"] = "tok";
  if (!project.empty()) keys["_project_uuid"] = project;
  return keys;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::vector<Call> calls;
};

class Admin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_FAIL() << "needs root to trust the test CA in a private mount";
    sp::script_admin(*hub_);
    hub_->clear_requests();
    home_.write_auth({{"auth", {entry(P, true, "tok", hub_->https_url())}}});
  }

  // The client runs in a private mount namespace whose system CA file is the
  // test hub's, with times shown in UTC.
  RunOptions trusting_hub(RunOptions o = {}) const {
    o.env.push_back("TZ=UTC");
    o.wrapper = {"unshare",
                 "-m",
                 "--propagation",
                 "private",
                 "sh",
                 "-c",
                 "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                 hub_->ca_file()};
    return o;
  }

  Result run(const std::vector<std::string>& args, RunOptions o = {}) {
    return home_.run(args, trusting_hub(std::move(o)));
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      hub_->clear_requests();
      auto r = run(c.args);
      std::string what = ::testing::PrintToString(c.args);
      EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      // Usage errors are worded by the parser: only their presence counts.
      if (c.status == 2)
        EXPECT_NE(r.err, "") << what;
      else
        EXPECT_EQ(r.err, c.err) << what;
      auto got = hub_->requests();
      ASSERT_EQ(got.size(), c.calls.size()) << what;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["method"], c.calls[i].method) << what;
        EXPECT_EQ(got[i]["scheme"], "https") << what;
        EXPECT_EQ(got[i]["body"], c.calls[i].body) << what << " call " << i;
      }
    }
  }

  static inline TestHub* hub_ = nullptr;
  Home home_;
};

}  // namespace admin_test

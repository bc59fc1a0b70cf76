#pragma once
// The saved login a run acts for, the run's hub connection, the clearing of a
// token the hub rejected, and hub calls that carry the token.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "vavizeduzi/auth_file.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_call.hpp"

namespace vavizeduzi {

struct AuthLookup {
  enum class Kind { NotLoggedIn, NoDefault, NotFound, NeedsRelogin, Found };
  Kind kind = Kind::NotLoggedIn;
  std::string selector;   // NotFound
  std::string proj_uuid;  // NeedsRelogin, Found
  std::string hub_url;    // NeedsRelogin, Found
  std::string token;      // Found: trimmed

  bool found() const { return kind == Kind::Found; }
  // Found or NeedsRelogin: an entry was chosen.
  bool has_project() const { return kind == Kind::Found || kind == Kind::NeedsRelogin; }
};

// Chooses the login: by `selector` (a project UUID or a nickname, exact), else
// the first default entry.
AuthLookup select_login(const AuthFile& file, const std::optional<std::string>& selector);
std::string auth_lookup_message(const AuthLookup& lookup);

struct HubClient {
  std::string hub_url = "-";
  std::string proj_uuid = "-";
  std::optional<std::string> token;
  std::string auth_message;
  HubCallLimits limits;  // the defaults, except in tests

  static HubClient from_lookup(const AuthLookup& lookup);

  // One call of the user API: `params` with "_token" (empty when the run has
  // none: the hub refuses it) and "_project_uuid" set, the run's project or
  // `proj` (none when nullopt).
  nlohmann::json call(const std::string& method, nlohmann::json params) const;
  nlohmann::json call(const std::string& method, nlohmann::json params,
                      const std::optional<std::string>& proj) const;
};

// Clears the token of every saved login of `proj_uuid` and returns the error
// the run ends with: the auth file's failure or the "no longer valid" message.
Error clear_rejected_token(const std::string& auth_path, const std::string& proj_uuid,
                           const std::string& hub_url);

// True when `e` is (or wraps) a TokenRejected or Unauthenticated refusal.
bool is_token_refusal(const Error& e);

// {"_token", "_project_uuid" when given} posted to `method`.
nlohmann::json hub_call_with_auth(const std::string& base_url, const std::string& token,
                                  const std::optional<std::string>& proj_uuid,
                                  const std::string& method, const HubCallLimits& limits = {});
// `params` with "_token" (and "_project_uuid" when given) set when it is an
// object; any other JSON value is sent unchanged.
nlohmann::json hub_call_with_params(const std::string& base_url, const std::string& token,
                                    const std::optional<std::string>& proj_uuid,
                                    const std::string& method, nlohmann::json params,
                                    const HubCallLimits& limits = {});

}  // namespace vavizeduzi

// Choosing the saved login for a run, the messages when none fits, and the run's
// hub connection.

#include "vavizeduzi/hub_client.hpp"

#include <fmt/format.h>

#include "vavizeduzi/url_text.hpp"

namespace vavizeduzi {

// Picks the saved login for a run and builds the hub connection from it. select_login returns an
// AuthLookup, auth_lookup_message words its outcome, and HubClient::from_lookup copies the
// project, token and message into a client whose call() adds the token and project to the request
// parameters. is_token_refusal recognises errors that reject the token, and clear_rejected_token
// wipes the tokens saved for a project.
AuthLookup select_login(const AuthFile& file, const std::optional<std::string>& selector) {
  AuthLookup out;
  if (!file.auth || file.auth->empty()) return out;
  const AuthEntry* chosen = nullptr;
  for (const auto& e : *file.auth) {
    // With a selector, only an exact project UUID or nickname counts and the default flag is
    // ignored. The first hit in file order wins, even if a later entry matches as well.
    bool hit = selector ? (e.proj_uuid == *selector || (e.nickname && *e.nickname == *selector))
                        : e.is_default;
    if (hit) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) {
    if (selector) {
      out.kind = AuthLookup::Kind::NotFound;
      out.selector = *selector;
    } else {
      out.kind = AuthLookup::Kind::NoDefault;
    }
    return out;
  }
  // Filled before the token is looked at, because the re-login message needs both values too.
  out.proj_uuid = chosen->proj_uuid;
  out.hub_url = chosen->hub_url;
  if (auto t = chosen->usable_token()) {
    out.kind = AuthLookup::Kind::Found;
    out.token = *t;
  } else {
    out.kind = AuthLookup::Kind::NeedsRelogin;
  }
  return out;
}

std::string auth_lookup_message(const AuthLookup& l) {
  switch (l.kind) {
    case AuthLookup::Kind::NotLoggedIn:
      return "Please log in";
    case AuthLookup::Kind::NoDefault:
      return "No default auth set";
    case AuthLookup::Kind::NotFound:
      return fmt::format("No saved auth found for project '{}'", l.selector);
    case AuthLookup::Kind::NeedsRelogin:
      return fmt::format(
          "Saved login for project {} at {} needs re-login. Run `quarlohubctl auth login {} "
          "<email> <password> "
          "<comment>`.",
          l.proj_uuid, url_without_userinfo(l.hub_url), url_without_userinfo(l.hub_url));
    case AuthLookup::Kind::Found:
      break;
  }
  return "Found";
}

HubClient HubClient::from_lookup(const AuthLookup& l) {
  HubClient c;
  if (l.has_project()) {
    c.hub_url = l.hub_url;
    c.proj_uuid = l.proj_uuid;
  }
  // Tested apart from the project, so a client can know its hub and project and still have no
  // token; auth_message then says why.
  if (l.found()) c.token = l.token;
  c.auth_message = auth_lookup_message(l);
  return c;
}

nlohmann::json HubClient::call(const std::string& method, nlohmann::json params) const {
  // Uses the client's own project; the overload below lets a caller name another one or none.
  return call(method, std::move(params), proj_uuid);
}

nlohmann::json HubClient::call(const std::string& method, nlohmann::json params,
                               const std::optional<std::string>& proj) const {
  return hub_call_with_params(hub_url, token.value_or(""), proj, method, std::move(params), limits);
}

// Returns the error for the caller to throw. If loading or saving the file fails, that failure is
// returned instead of the re-login text.
Error clear_rejected_token(const std::string& auth_path, const std::string& proj_uuid,
                           const std::string& hub_url) {
  try {
    AuthFile f = auth_file::load(auth_path);
    std::vector<AuthEntry> list = f.auth ? *f.auth : std::vector<AuthEntry>{};
    for (auto& e : list) {
      // Each entry with this UUID loses its token, not just the first. The entries themselves
      // stay, so the login can still be selected and reported as needing a re-login.
      if (e.proj_uuid == proj_uuid) e.token.reset();
    }
    f.auth = std::move(list);
    auth_file::save(auth_path, f);
  } catch (const Error& e) {
    return e;
  }
  return Error(
      fmt::format("Saved login for project {} at {} is no longer valid. The local token was "
                  "cleared. Please run `quarlohubctl "
                  "auth login {} <email> <password> <comment>`.",
                  proj_uuid, url_without_userinfo(hub_url), url_without_userinfo(hub_url)));
}

bool is_token_refusal(const Error& e) {
  const auto& h = e.hub_error();
  // Errors that did not come from the hub's verdict, such as a timeout, hold no hub error and give
  // false, so they are not taken for a bad token.
  return h && (h->kind == HubClientError::Kind::TokenRejected ||
               h->kind == HubClientError::Kind::Unauthenticated);
}

nlohmann::json hub_call_with_auth(const std::string& base_url, const std::string& token,
                                  const std::optional<std::string>& proj_uuid,
                                  const std::string& method, const HubCallLimits& limits) {
  nlohmann::json body = {{"_token", token}};
  // Without a project the key is left out entirely, not sent as null.
  if (proj_uuid) body["_project_uuid"] = *proj_uuid;
  return hub_call(base_url, method, std::move(body), limits);
}

nlohmann::json hub_call_with_params(const std::string& base_url, const std::string& token,
                                    const std::optional<std::string>& proj_uuid,
                                    const std::string& method, nlohmann::json params,
                                    const HubCallLimits& limits) {
  // Named members fit only an object; on an array, params["_token"] would throw. Other kinds
  // therefore go out unchanged, while in an object these two names overwrite what the caller put
  // there.
  if (params.is_object()) {
    params["_token"] = token;
    if (proj_uuid) params["_project_uuid"] = *proj_uuid;
  }
  return hub_call(base_url, method, std::move(params), limits);
}

}  // namespace vavizeduzi

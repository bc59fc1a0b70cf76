#pragma once
// One run of quarlohubctl from its arguments to its exit status; a token the
// hub rejects is cleared from the auth file on the way out.

#include <functional>
#include <string>

#include "vavizeduzi/hub_client.hpp"

namespace quarlohubctl {

// One run of quarlohubctl: parse, select the saved login, run the family,
// clear a token the hub rejected. Returns the exit status; prints errors.
int cli_main(int argc, char** argv);

// Runs one family handler. When it fails because the hub refused the run's
// token, that project's saved tokens are cleared and the run ends with the
// "no longer valid" error (or the auth file's own failure) instead.
int run_clearing_rejected_token(const vavizeduzi::HubClient& client, const std::string& auth_path,
                                const std::function<int()>& handler);

}  // namespace quarlohubctl

#pragma once
// The one call every program makes to the hub: a POST of a JSON value to the
// base URL immediately followed by the method name, with a new HTTP client per
// call. Synchronous and thread-safe: callers that must not block (the daemon)
// run it on a blocking pool; any number of calls may run at once.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vavizeduzi/error.hpp"

namespace vavizeduzi {

struct HubCallLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
  // The whole-request limit of h_upload_node_log_chunk.
  std::chrono::milliseconds total_log_chunk{180000};
  // A PEM file of extra trusted roots used in place of the system's bundle.
  // Empty in every program; only tests set it, to trust the test hub's CA.
  std::string ca_file;
};

// The whole-request limit that applies to `method`.
std::chrono::milliseconds hub_call_total_limit(std::string_view method,
                                               const HubCallLimits& limits);

// The standard reason phrase of an HTTP status, "<unknown status code>" when
// the number has none.
std::string_view http_reason_phrase(long status);

// Posts `params` as compact JSON and returns the hub's whole reply when its
// "/_status" is "OK". Throws Error: a transport failure or time-out, "Could not
// connect to hub: {status} {reason}" for a status outside 2xx, a decoding error
// for a body that is not JSON, or a HubClientError (TokenRejected,
// Unauthenticated, FailedRequest) for a reply the hub refused. Only http and
// https are spoken and redirects are not followed.
nlohmann::json hub_call(std::string_view base_url, std::string_view method, nlohmann::json params,
                        const HubCallLimits& limits = {});

// The decision on a parsed 2xx reply: returns it when accepted, else throws
// the HubClientError.
nlohmann::json hub_reply_verdict(nlohmann::json reply);

}  // namespace vavizeduzi

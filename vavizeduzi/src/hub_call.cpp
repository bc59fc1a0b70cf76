// The hub call with libcurl: the request, its time limits, and the reply's
// verdict (its JSON, or the hub's error).

#include "vavizeduzi/hub_call.hpp"
#include "vavizeduzi/json_limits.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/url_text.hpp"

namespace vavizeduzi {
namespace {

// A reply larger than this is refused rather than held in memory.
constexpr size_t kMaxReplyBytes = size_t(256) << 20;
// The hub's own error text is shown; a longer one is cut here.
constexpr size_t kMaxHubMessageBytes = 1024;

// Sends one JSON POST to the hub and ends in either the reply's JSON or a thrown error. hub_call
// sets up a fresh curl handle, gathers the reply through on_body into a Sink, then checks in order
// the transfer result, the HTTP status, the JSON and the hub's own verdict. Refusals worded by the
// hub carry a HubClientError, so callers can tell them from transport and status failures. The
// handle and the header list sit in unique_ptrs, so they are released also when a step throws.
void global_init() {
  static std::once_flag once;
  // Concurrent first calls wait here until the setup has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  // Lets hub_call tell an oversized reply from other write errors, since libcurl reports both with
  // the same code.
  bool too_large = false;
};

// libcurl may call this many times for one reply, with chunks that are not null-terminated.
// Returning anything but the chunk's length aborts the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Tested before appending, so the body never grows past the limit. A total of exactly 268435456
  // bytes still passes; one more is refused.
  if (sink->body.size() + len > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The result points into v and is valid only while v lives unchanged. A missing path gives
// nullptr, and so does a pointer that the library rejects by throwing.
const nlohmann::json* at_pointer(const nlohmann::json& v, const char* ptr) {
  try {
    nlohmann::json::json_pointer p(ptr);
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

}  // namespace

std::chrono::milliseconds hub_call_total_limit(std::string_view method,
                                               const HubCallLimits& limits) {
  // One method, matched by its exact name, has its own total time limit.
  return method == "h_upload_node_log_chunk" ? limits.total_log_chunk : limits.total;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// The order decides the outcome: an "OK" status wins over everything else, then the token flag,
// and only then is an error text looked for.
nlohmann::json hub_reply_verdict(nlohmann::json reply) {
  const auto* status = at_pointer(reply, "/_status");
  // The type test must come first, as get_ref throws on a value that is not a string.
  if (status && status->is_string() && status->get_ref<const std::string&>() == "OK") return reply;
  const auto* clear = at_pointer(reply, "/_cleartoken");
  // Only the JSON boolean true counts; the number 1 or the string "true" is passed over.
  if (clear && clear->is_boolean() && clear->get<bool>())
    throw Error(HubClientError::token_rejected());
  std::string message = "<no detail provided>";
  // A string in "error" takes precedence. If that member is absent or of another type,
  // "/_error/user_msg" is tried, and failing both the placeholder stays.
  if (const auto* e = at_pointer(reply, "/error"); e && e->is_string()) {
    message = e->get<std::string>();
  } else if (const auto* u = at_pointer(reply, "/_error/user_msg"); u && u->is_string()) {
    message = u->get<std::string>();
  }
  // This exact text gets its own error kind, which is_token_refusal relies on.
  if (message == "Unauthenticated") throw Error(HubClientError::unauthenticated());
  // The text reaches a terminal or a log: no control sequences, bounded length.
  throw Error(HubClientError::failed_request(printable(message, kMaxHubMessageBytes)));
}

nlohmann::json hub_call(std::string_view base_url, std::string_view method, nlohmann::json params,
                        const HubCallLimits& limits) {
  global_init();
  // No separator is added, so base_url must already end with the one the hub expects.
  std::string url = std::string(base_url) + std::string(method);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Error("error building the HTTP client");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body = params.dump();
  Sink sink;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip for larger bodies.
    if (h) h = curl_slist_append(h, "Expect:");
    // The list is handed over once complete and must outlive the transfer, because libcurl keeps
    // only the pointer.
    headers.reset(h);
  }
  auto total = hub_call_total_limit(method, limits);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Every body carries a token: never another protocol, never a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
  // This limit covers the whole transfer, including the connect phase that has its own limit
  // above.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(total.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so body must stay unchanged until the transfer ends. The
  // size is given separately, so libcurl need not measure the text.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
  // Plain http is allowed only to a loopback hub, so that the password and the
  // token stay on this machine: a proxy from the environment must not see them.
  if (is_loopback_host(url_host(url))) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  // An HTTP error status does not make this fail, so the status has its own check further down.
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Must be tested before the general case, which would show only a write error.
    if (sink.too_large)
      throw Error(
          fmt::format("error decoding response body: reply larger than {} bytes", kMaxReplyBytes));
    // The buffer was zeroed, so a first byte of 0 means libcurl left no detail and the generic
    // text for the code is used.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw Error(detail).context(
        fmt::format("error sending request for url ({})", url_without_userinfo(url)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so they end here too: a 302 gives "Could not connect to hub: 302
  // Found".
  if (status < 200 || status > 299) {
    throw Error(fmt::format("Could not connect to hub: {} {}", status, http_reason_phrase(status)));
  }
  nlohmann::json reply;
  try {
    reply = parse_outside_json(sink.body, "hub reply");
  } catch (const Error& e) {
    // The added text becomes the outermost message, and the parser's error stays behind it as the
    // cause.
    throw e.context("error decoding response body");
  }
  return hub_reply_verdict(std::move(reply));
}

}  // namespace vavizeduzi

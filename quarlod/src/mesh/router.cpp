// The mesh's request path: the node's own replies, the checks on host and target,
// and the tries at a unit's targets in turn until one answers acceptably.

#include "quarlod/mesh/router.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "quarlod/logs/mesh_json_log.hpp"
#include "quarlod/mesh/pages.hpp"

namespace quarlod {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The request's time limit has passed: the request is abandoned.
struct TimedOut {};

MeshResponse own_reply(http::status status, std::string body) {
  MeshResponse r{status, 11};
  r.body() = std::move(body);
  r.content_length(r.body().size());
  return r;
}

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The authority of an absolute-form ("http://a:1/p") or authority-form
// ("a:1") request target, if it has one.
std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
  }
  return target;
}

// The authority of the request target without its user information: the Host
// field a proxy sends on for an absolute-form target (RFC 9112, 3.2.2).
std::optional<std::string> target_host_field(std::string_view target) {
  auto auth = target_authority(target);
  if (!auth) return std::nullopt;
  auto at = auth->rfind('@');
  return std::string(at == std::string_view::npos ? *auth : auth->substr(at + 1));
}

bool idempotent(http::verb m) {
  switch (m) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

enum class TargetKind { Local, Node, Default };

struct Candidate {
  MeshTarget target;
  TargetKind kind;
};

struct Lookup {
  std::vector<Candidate> targets;
  bool allow_http = true;
  uint16_t https_port = 443;
};

Lookup lookup(const std::string& host, bool from_node, bool hop) {
  Lookup out;
  const MeshRuntimeMap* map = MeshState::instance().current_on_this_thread();
  if (map == nullptr) return out;
  out.https_port = map->https_port;
  for (const auto& e : map->entries) {
    if (!e.matches(host)) continue;
    // An outside client goes to the other nodes that run the unit, or to
    // this node's own instances when no other node runs it.
    if (from_node || (e.pref.empty() && e.alt.empty())) {
      for (const auto& t : e.local) out.targets.push_back({t, TargetKind::Local});
    }
    if (!hop) {
      for (const auto& t : e.pref) out.targets.push_back({t, TargetKind::Node});
      for (const auto& t : e.alt) out.targets.push_back({t, TargetKind::Node});
    }
    if (!out.targets.empty()) {
      out.allow_http = e.allow_http;
      return out;
    }
  }
  if (map->default_tgt && !hop) out.targets.push_back({*map->default_tgt, TargetKind::Default});
  return out;
}

asio::awaitable<MeshResponse> mesh_request(MeshRequestContext& ctx, Clock::time_point deadline) {
  const MeshRequestHead& head = ctx.head;
  // The client's address as records write it, made only for a record.
  const auto client_ip = ctx.client.address();
  auto src = [&client_ip]() -> std::optional<std::string> { return mesh_ip_text(client_ip); };
  const std::optional<std::string> no_target;
  // Which of two Host fields names the request is anyone's guess: this node
  // and a target behind it could each take another, so none is served.
  if (head.count(http::field::host) > 1) {
    std::optional<std::string> from = src();
    const std::optional<std::string> no_host;
    co_await log_mesh_json("Request with more than one Host header", std::move(from), no_target,
                           no_host);
    co_return own_reply(http::status::bad_request, "Bad Request");
  }
  if (auto probe = probe_reply(head)) co_return std::move(*probe);
  const std::string host = request_host(head);
  if (head.method() == http::verb::connect) {
    std::optional<std::string> from = src();
    co_await log_mesh_json("Request method CONNECT is not supported", std::move(from), no_target,
                           host);
    co_return own_reply(http::status::method_not_allowed, "Not Allowed");
  }
  const bool from_node = is_cluster_node_address(ctx.cfg->nodes, client_ip);
  // Read only while the head is still in ctx.
  const std::string_view target = head.target();
  if (host == kLocalMgmtHost) {
    std::optional<PageResponse> page =
        co_await mesh_page_reply(ctx.cfg, host, target, head.version(), client_ip, from_node);
    if (page) co_return std::move(*page);
  }
  // Only another node's mesh marks a request; its own instances are all it may try.
  const bool hop = from_node && head.find(kMeshHopHeader) != head.end();
  Lookup found = lookup(host, from_node, hop);
  if (found.targets.empty()) {
    std::string what = fmt::format("Unknown Target for '{}' and no default tgt", host);
    std::optional<std::string> from = src();
    co_await log_mesh_json(std::move(what), std::move(from), no_target, host);
    // The forwarding node counts a failure and moves on; a 404 it would pass through.
    if (hop) co_return own_reply(http::status::bad_gateway, "All backend servers failed");
    co_return own_reply(http::status::not_found, "Not Found");
  }
  if (!ctx.is_https && !found.allow_http) {
    MeshResponse r = own_reply(http::status::permanent_redirect, "Permanent Redirect");
    r.set(http::field::location,
          fmt::format("https://{}:{}{}", host, found.https_port, request_path(target)));
    co_return r;
  }

  MeshBody body;
  if (ctx.read_body) body = co_await ctx.read_body(deadline);
  if (body.error && Clock::now() >= deadline) throw TimedOut{};
  if (body.too_large) {
    std::string what = fmt::format("Request body larger than {} bytes", kMeshMaxRequestBody);
    std::optional<std::string> from = src();
    co_await log_mesh_json(std::move(what), std::move(from), no_target, host);
    co_return own_reply(http::status::payload_too_large, "Payload Too Large");
  }
  if (body.error) {
    std::string what = fmt::format("Failed to collect the request body due to: {}", *body.error);
    std::optional<std::string> from = src();
    co_await log_mesh_json(std::move(what), std::move(from), no_target, host);
    co_return own_reply(http::status::bad_request, "Error reading request body");
  }

  const bool may_repeat = idempotent(head.method());
  const bool head_request = head.method() == http::verb::head;
  // The request was routed by its target's authority: the target must not be
  // told another host, which the unit's exclusions never saw.
  if (std::optional<std::string> authority = target_host_field(target))
    ctx.head.set(http::field::host, *authority);
  // The head is not read again.
  MeshForwardRequest req = frame_request(std::move(ctx.head), std::move(body.data));
  for (const auto& c : found.targets) {
    if (c.kind == TargetKind::Node) {
      req.set(kMeshHopHeader, "1");
    } else {
      req.erase(kMeshHopHeader);
    }
    Attempt a = co_await forward_to_target(req, c.target, host, client_ip, deadline);
    if (a.response) {
      const unsigned status = a.response->result_int();
      if (mesh_passes_through(status, may_repeat)) {
        MeshResponse res = std::move(*a.response);
        frame_answer(res, head_request);
        co_return res;
      }
      std::string what = fmt::format("Trying next target server. Received Status Code: {}",
                                     mesh_status_text(status));
      std::optional<std::string> from = src(), tip = mesh_ip_text(c.target.addr.address());
      co_await log_mesh_json(std::move(what), std::move(from), std::move(tip), host);
      continue;
    }
    if (Clock::now() >= deadline) throw TimedOut{};
    std::string what = fmt::format("Trying next target server. Received an error: {}", a.error);
    std::optional<std::string> from = src(), tip = mesh_ip_text(c.target.addr.address());
    co_await log_mesh_json(std::move(what), std::move(from), std::move(tip), host);
    // The target has the request and began to answer: it is not sent again.
    if (a.answered && !may_repeat) break;
  }
  std::optional<std::string> from = src();
  co_await log_mesh_json("All mesh targets failed", std::move(from), no_target, host);
  co_return own_reply(http::status::bad_gateway, "All backend servers failed");
}

}  // namespace

std::optional<MeshResponse> probe_reply(const MeshRequestHead& head) {
  if (head.method() != http::verb::get) return std::nullopt;
  auto it = head.find("quarlo_reply");
  if (it == head.end()) return std::nullopt;
  std::string_view v = it->value();
  if (!visible_ascii_or_tab(v) || v != "1") return std::nullopt;
  return own_reply(http::status::ok, "Hello Cloudflare!");
}

std::string request_host(const MeshRequestHead& head) {
  if (auto field = target_host_field(head.target())) {
    std::string_view a = *field;
    if (!a.empty() && a.front() == '[') {
      auto close = a.find(']');
      return std::string(close == std::string_view::npos ? a : a.substr(0, close + 1));
    }
    return std::string(a.substr(0, a.find(':')));
  }
  auto it = head.find(http::field::host);
  if (it != head.end() && visible_ascii_or_tab(it->value())) {
    std::string_view v = it->value();
    return std::string(v.substr(0, v.find(':')));
  }
  return "localhost";
}

std::string request_path(std::string_view target) {
  if (auto auth = target_authority(target)) {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return "/";
    target = target.substr(scheme_end + 3 + auth->size());
  }
  target = target.substr(0, target.find_first_of("?#"));
  return target.empty() ? "/" : std::string(target);
}

bool mesh_passes_through(unsigned status, bool idempotent_method) {
  if (status < 200) return false;
  if (status < 500) return true;
  // After a server error only a request that may be repeated goes on.
  return !idempotent_method;
}

std::string mesh_status_text(unsigned status) {
  if (status == 418) return "418 I'm a teapot";
  // Codes some servers use that are not registered have no standard phrase.
  if (status == 444 || status == 499 || status == 598 || status == 599) {
    return fmt::format("{} <unknown status code>", status);
  }
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (http::int_to_status(status) == http::status::unknown || reason.empty() ||
      reason == "<unknown-status>") {
    return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

asio::awaitable<MeshResponse> mesh_request_with_timeout(MeshRequestContext ctx) {
  const auto deadline = Clock::now() + ctx.limit;
  const auto client_ip = ctx.client.address();
  const std::optional<std::string> none;
  bool timed_out = false;
  std::optional<std::string> failure;
  try {
    MeshResponse res = co_await mesh_request(ctx, deadline);
    co_return res;
  } catch (const TimedOut&) {
    timed_out = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (timed_out) {
    std::optional<std::string> src = mesh_ip_text(client_ip);
    co_await log_mesh_json("Mesh request timed-out", std::move(src), none, none);
    co_return own_reply(http::status::gateway_timeout, "Gateway Timeout");
  }
  std::string what =
      fmt::format("Mesh request failed due to an error: {}", failure.value_or("unknown error"));
  std::optional<std::string> src = mesh_ip_text(client_ip);
  co_await log_mesh_json(std::move(what), std::move(src), none, none);
  co_return own_reply(http::status::internal_server_error, "Internal Server Error");
}

}  // namespace quarlod

#pragma once
// The node's own pages under the local management host name: the cluster
// status page ("/status") and the local management page (every other path).
// Both are fixed templates whose placeholders take JSON values that the
// pages' scripts turn into HTML in the browser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/node_stats.hpp"

namespace quarlod {

// The host name under which every node serves its own pages.
inline constexpr std::string_view kLocalMgmtHost = "quarlo.local";

// {"index":..,"uuid":..,"cpu":..,"memory":..,"uptime":..} in this key order.
std::string status_node_row(const quarloshared::NodeStats& stats);

// {"title":..,"content":..} per non-empty site note, in the page's order.
std::vector<std::string> status_notes_html(const quarloshared::IClusterNotesFile& notes);

// The status page for the statistics that arrived (entry i is node i; empty
// entries are left out) and the configured site notes.
std::string render_status_page(const std::vector<std::optional<quarloshared::NodeStats>>& nodes,
                               const std::optional<quarloshared::IClusterNotesFile>& notes);

// Asks every node for its statistics, one after another, and renders the page.
boost::asio::awaitable<std::string> status_page(CfgRef cfg);

// The tab page: the local status page, then the configured URLs.
std::string lmp_page(const std::vector<std::string>& urls);

// Whether a client may see the pages: loopback, private (RFC 1918, IPv6
// unique-local), link-local, or an address of a cluster node.
bool page_client_allowed(const boost::asio::ip::address& client, bool client_is_node);

using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The reply for a request to `host` with request target `target`: the status
// page for the path "/status" (query ignored), the tab page for any other
// path, as 200 "text/html; charset=utf-8" with HTTP version `version`.
// Nothing when the request is not for the pages: the configuration has no
// local management page list, the host is not kLocalMgmtHost (byte for byte),
// or the client may not see them; the request is then routed like any other.
// The caller refuses CONNECT before asking.
boost::asio::awaitable<std::optional<PageResponse>> mesh_page_reply(
    CfgRef cfg, std::string_view host, std::string_view target, unsigned version,
    const boost::asio::ip::address& client, bool client_is_node);

}  // namespace quarlod

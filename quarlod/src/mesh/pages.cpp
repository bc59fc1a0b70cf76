// The node's status and local management pages: the fixed templates with their
// scripts, the values filled in, and which clients may see them.

#include "quarlod/mesh/pages.hpp"

#include "quarlod/node_client/node_req.hpp"

namespace quarlod {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// The logo of the first tab, an SVG image in base64 form.
constexpr std::string_view kLogoBase64 =
    "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCA2NCA2NCIgd2lkdGg9IjY0Ii"
    "BoZWlnaHQ9IjY0Ij48dGl0bGU+"
    "UXVhcmxvPC90aXRsZT48ZGVmcz48bGluZWFyR3JhZGllbnQgaWQ9ImciIHgxPSIwIiB5MT0iMCIgeDI9IjEiIHkyPSIxIj"
    "48c3RvcCBvZmZzZXQ9IjAiIHN0b3AtY29sb3I9IiMyYjZjYjAiLz48c3RvcCBvZmZzZXQ9IjEiIHN0b3AtY29sb3I9IiMz"
    "OGIyYWMiLz48L2xpbmVhckdyYWRpZW50PjwvZGVmcz48Y2lyY2xlIGN4PSIzMiIgY3k9IjMyIiByPSIzMCIgZmlsbD0idX"
    "JsKCNnKSIvPjxjaXJjbGUgY3g9IjMyIiBjeT0iMzIiIHI9IjE5IiBmaWxsPSJub25lIiBzdHJva2U9IiNmZmZmZmYiIHN0"
    "cm9rZS13aWR0aD0iNiIvPjxwYXRoIGQ9Ik00MCA0MCBMNTIgNTIiIHN0cm9rZT0iI2ZmZmZmZiIgc3Ryb2tlLXdpZHRoPS"
    "I3IiBzdHJva2UtbGluZWNhcD0icm91bmQiLz48Y2lyY2xlIGN4PSIzMiIgY3k9IjMyIiByPSI1IiBmaWxsPSIjZmZmZmZm"
    "Ii8+PGcgZmlsbD0iI2ZmZmZmZiIgb3BhY2l0eT0iMC44NSI+PGNpcmNsZSBjeD0iMTIiIGN5PSIyMCIgcj0iMi41Ii8+"
    "PGNpcmNsZSBjeD0iNTIiIGN5PSIxNCIgcj0iMi41Ii8+PGNpcmNsZSBjeD0iMTAiIGN5PSI0NCIgcj0iMi41Ii8+"
    "PGNpcmNsZSBjeD0iNTQiIGN5PSI0MCIgcj0iMi41Ii8+PGNpcmNsZSBjeD0iMzAiIGN5PSI2IiByPSIyIi8+"
    "PGNpcmNsZSBjeD0iMzQiIGN5PSI1OCIgcj0iMiIvPjwvZz48ZyBzdHJva2U9IiNmZmZmZmYiIHN0cm9rZS13aWR0aD0iMS"
    "41IiBvcGFjaXR5PSIwLjYiIGZpbGw9Im5vbmUiPjxwYXRoIGQ9Ik0xMiAyMCBMMjYgMjgiLz48cGF0aCBkPSJNNTIgMTQg"
    "TDQwIDI2Ii8+"
    "PHBhdGggZD0iTTEwIDQ0IEwyNiAzNyIvPjxwYXRoIGQ9Ik01NCA0MCBMNDYgMzYiLz48cGF0aCBkPSJNMzAgNiBMMzEgMT"
    "MiLz48cGF0aCBkPSJNMzQgNTggTDMzIDUxIi8+"
    "PC9nPiAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC"
    "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgPC9zdmc"
    "+";

// Drawn in currentColor, so the icon takes the tab's text colour and changes with it when the tab
// becomes active or inactive.
constexpr std::string_view kChevronIcon =
    R"(<svg class="tab-icon" xmlns="http://www.w3.org/2000/svg" viewBox="0 -960 960 960" width="24px" )"
    R"(height="24px" fill="currentColor"><path d="M504-480 320-664l56-56 240 240-240 240-56-56 184-184Z"/></svg>)";

// Both placeholders stand inside array brackets, so what replaces them must be objects separated
// by commas; empty text leaves a valid empty array. The script writes the values through
// textContent, so they show as plain text. Uptime is read as seconds and a month counts as 30
// days: 90061 shows as "1d 1h 1m 1s", and units that come to zero are left out.
constexpr std::string_view kStatusTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Quarlo Status</title>
<style>
  body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 24px; color: #1f2933; background: #f7f9fb; }
  .section-header { font-size: 1.6em; margin: 0 0 12px 0; color: #1a365d; }
  .subsection-header { font-size: 1.2em; margin: 20px 0 8px 0; color: #2c5282; }
  .status-table { border-collapse: collapse; width: 100%; background: #ffffff; }
  .status-table th, .status-table td { border: 1px solid #d9e2ec; padding: 6px 10px; text-align: left; }
  .status-table th { background: #2b6cb0; color: #ffffff; }
  .status-table tbody tr:nth-child(even) { background: #eef4fa; }
  #refresh-button { margin-top: 12px; padding: 6px 16px; border: none; border-radius: 4px; background: #2b6cb0; color: #ffffff; cursor: pointer; }
  .user-note { white-space: pre-wrap; background: #ffffff; border-left: 4px solid #38b2ac; padding: 8px 12px; margin-bottom: 12px; }
</style>
</head>
<body>
<h1 class="section-header">Cluster Status</h1>
<h2 class="subsection-header">Node Information</h2>
<table class="status-table">
  <thead><tr><th>Index</th><th>Uuid</th><th>CPU Usage</th><th>Memory Usage</th><th>Uptime</th></tr></thead>
  <tbody></tbody>
</table>
<button id="refresh-button" type="button">Refresh</button>
<div id="cluster-notes"></div>
<script>
const nodes = [{{REPLACE_NODES}}];
const notes = [{{REPLACE_NOTES}}];

function formatUptime(total) {
  let s = Number(total) || 0;
  const units = [["mo", 2592000], ["d", 86400], ["h", 3600], ["m", 60], ["s", 1]];
  const parts = [];
  for (const [name, size] of units) {
    const n = Math.floor(s / size);
    s -= n * size;
    if (n > 0) parts.push(n + name);
  }
  return parts.length ? parts.join(" ") : "0s";
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
}

const body = document.querySelector(".status-table tbody");
for (const n of nodes) {
  const row = document.createElement("tr");
  cell(row, n.index);
  cell(row, n.uuid);
  cell(row, n.cpu + "%");
  cell(row, n.memory + "%");
  cell(row, formatUptime(n.uptime));
  body.appendChild(row);
}

if (notes.length > 0) {
  const box = document.getElementById("cluster-notes");
  const head = document.createElement("h2");
  head.className = "section-header";
  head.textContent = "Cluster Notes";
  box.appendChild(head);
  for (const note of notes) {
    const title = document.createElement("h3");
    title.className = "subsection-header";
    title.textContent = note.title;
    const content = document.createElement("div");
    content.className = "user-note";
    content.textContent = note.content;
    box.appendChild(title);
    box.appendChild(content);
  }
}

document.getElementById("refresh-button").addEventListener("click", () => window.location.reload());
</script>
</body>
</html>
)HTML";

// The script creates every tab's frame at once, the first one active, and a click only toggles the
// "active" class, so a page keeps its state while another tab is shown. The icon is assigned
// through innerHTML and must therefore be markup made in this program, never site text.
constexpr std::string_view kLmpTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Local Management Pages</title>
<style>
  html, body { height: 100%; margin: 0; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  body { display: flex; flex-direction: column; }
  .tab-list { display: flex; gap: 4px; padding: 4px 8px; background: #1a365d; }
  .tab { display: flex; align-items: center; padding: 4px 10px; border: none; border-radius: 4px 4px 0 0; background: #2c5282; color: #ffffff; cursor: pointer; }
  .tab.active { background: #f7f9fb; color: #1a365d; }
  .tab-icon { fill: currentColor; }
  #contentArea { flex: 1; position: relative; }
  .tab-content { display: none; position: absolute; inset: 0; }
  .tab-content.active { display: block; }
  .tab-content iframe { width: 100%; height: 100%; border: none; }
</style>
</head>
<body>
<div class="tab-list" id="tabBar"></div>
<div id="contentArea"></div>
<script>
const tabs = [{{REPLACE_TABS}}];

const bar = document.getElementById("tabBar");
const area = document.getElementById("contentArea");

function activate(id) {
  for (const el of document.querySelectorAll(".tab, .tab-content")) {
    el.classList.toggle("active", el.dataset.tab === id);
  }
}

tabs.forEach((tab, i) => {
  const button = document.createElement("button");
  button.type = "button";
  button.className = i === 0 ? "tab active" : "tab";
  button.id = "button-" + tab.id;
  button.dataset.tab = tab.id;
  button.innerHTML = tab.icon;
  button.addEventListener("click", () => activate(tab.id));
  bar.appendChild(button);

  const content = document.createElement("div");
  content.className = i === 0 ? "tab-content active" : "tab-content";
  content.id = tab.id;
  content.dataset.tab = tab.id;
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-same-origin allow-scripts allow-forms allow-presentation");
  frame.setAttribute("allowfullscreen", "");
  frame.setAttribute("allow", "fullscreen");
  frame.src = tab.url;
  content.appendChild(frame);
  area.appendChild(content);
});
</script>
</body>
</html>
)HTML";

// Compact JSON for a script statement: "<", ">" and "&" become \u escapes so
// that no site text can end the script or open markup, and bytes that are not
// UTF-8 become U+FFFD instead of failing the page.
std::string script_json(const json& value) {
  std::string raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  // Only a starting size: each escaped character grows from one byte to six.
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// nlohmann's objects sort their keys; these rows keep a fixed order instead.
std::string ordered_object(std::initializer_list<std::pair<std::string_view, json>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The opening brace alone has size 1, so a comma goes in only once a member has been written.
    if (out.size() > 1) out.push_back(',');
    out += script_json(std::string(key));
    out.push_back(':');
    out += script_json(value);
  }
  out.push_back('}');
  return out;
}

// Builds the inside of a script array; the template supplies the brackets. The separator depends
// on the output so far being non-empty, which holds after the first part because the parts passed
// here are objects of at least two characters.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Replaces every occurrence in one pass from left to right. The inserted value is not searched
// again, so a placeholder spelled out inside it stays as it is. The placeholder must not be empty:
// an empty one would match at the same position for ever.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(placeholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(value);
    pos = hit + placeholder.size();
  }
  // The rest after the last hit, or the whole text when there was none.
  out.append(text.substr(pos));
  return out;
}

// The result is a JSON object for the tabs array, not markup; only its icon member holds HTML.
// That markup is escaped like any other value and becomes markup again when the script assigns it.
std::string lmp_tab_html(size_t position, const std::string& url) {
  // Position 0 is the status tab and carries the logo; all the others share the chevron.
  std::string icon = position == 0
                         ? fmt::format(R"(<img src="data:image/svg+xml;base64,{}" alt="Logo" )"
                                       R"(style="height:24px; width:auto;">)",
                                       kLogoBase64)
                         : std::string(kChevronIcon);
  // The script gives this id to the content panel and to the data-tab of both button and panel,
  // and shows the panel whose value matches, so ids must differ within a page.
  return ordered_object({{"id", fmt::format("tab-{}", position)}, {"icon", icon}, {"url", url}});
}

// The path of a request target, without query or fragment; "/" when empty.
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: skip "scheme://authority".
    size_t scheme = target.find("://");
    // Neither a path nor an absolute URL, as with "*" or an empty target.
    if (scheme == std::string_view::npos) return "/";
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target = target.substr(slash);
  }
  // Without a query or fragment this is npos, and substr then keeps the whole target.
  size_t end = target.find_first_of("?#");
  std::string_view path = target.substr(0, end);
  return path.empty() ? std::string_view("/") : path;
}

bool v4_allowed(const boost::asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

}  // namespace

// The keys are the names the status template's script reads; renaming one here needs the same
// change there.
std::string status_node_row(const quarloshared::NodeStats& s) {
  return ordered_object({{"index", s.node_index},
                         {"uuid", s.node_uuid},
                         {"cpu", s.cpu_pct},
                         {"memory", s.mem_pct},
                         {"uptime", s.uptime}});
}

std::vector<std::string> status_notes_html(const quarloshared::IClusterNotesFile& n) {
  // Pointers, so that no text is copied to build the table. The order here is the order on the
  // page.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"Additional Notes", &n.additional_notes},
      {"Access Policy", &n.access_policy},
      {"Site Id", &n.site_id},
      {"Site Contact", &n.site_contact},
      {"Cluster Address", &n.cluster_address},
      {"Site Phone Number", &n.site_phone_number},
  };
  std::vector<std::string> out;
  for (const auto& [title, field] : fields) {
    // An absent field and an empty one are both left out; when none remains, the page shows no
    // notes heading either.
    if (!*field || (*field)->empty()) continue;
    out.push_back(ordered_object({{"title", title}, {"content", **field}}));
  }
  return out;
}

std::string render_status_page(const std::vector<std::optional<quarloshared::NodeStats>>& nodes,
                               const std::optional<quarloshared::IClusterNotesFile>& notes) {
  std::vector<std::string> rows;
  for (const auto& n : nodes) {
    // A node without stats gets no row. The index shown comes from the stats themselves, so a gap
    // does not renumber the others.
    if (n) rows.push_back(status_node_row(*n));
  }
  std::string notes_text = notes ? join(status_notes_html(*notes)) : std::string();
  std::string page = replace_all(kStatusTemplate, "{{REPLACE_NODES}}", join(rows));
  // The notes go in last, so their free text is never searched for a placeholder.
  return replace_all(page, "{{REPLACE_NOTES}}", notes_text);
}

boost::asio::awaitable<std::string> status_page(CfgRef cfg) {
  // The stats are requested anew for each page, while the notes come from this node's own
  // configuration.
  auto stats = co_await get_all_node_stats(cfg);
  co_return render_status_page(stats, cfg->cluster_notes);
}

std::string lmp_page(const std::vector<std::string>& urls) {
  std::vector<std::string> tabs;
  // The first tab's frame loads the status page with a request of its own, which mesh_page_reply
  // answers by its path.
  tabs.push_back(lmp_tab_html(0, fmt::format("http://{}/status", kLocalMgmtHost)));
  // Shifted by one because the status tab holds position 0: urls[0] becomes "tab-1". With no URLs
  // the page has the status tab alone.
  for (size_t i = 0; i < urls.size(); ++i) tabs.push_back(lmp_tab_html(i + 1, urls[i]));
  return replace_all(kLmpTemplate, "{{REPLACE_TABS}}", join(tabs));
}

// A cluster node may see the pages whatever its address; any other client needs a loopback,
// private or link-local one.
bool page_client_allowed(const boost::asio::ip::address& client, bool client_is_node) {
  if (client_is_node) return true;
  if (client.is_v4()) return v4_allowed(client.to_v4());
  auto v6 = client.to_v6();
  // An IPv4 client can appear as a mapped address such as ::ffff:10.0.0.5. It is judged by the
  // IPv4 rules, as none of the IPv6 ranges below would match it. The conversion throws for an
  // address that is not mapped, hence the test first.
  if (v6.is_v4_mapped())
    return v4_allowed(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  // Masking the lowest bit lets both 0xfc and 0xfd through, which is what a prefix of seven bits
  // means.
  auto b = v6.to_bytes();
  // Loopback, link-local fe80::/10, unique-local fc00::/7.
  return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xfe) == 0xfc;
}

// An empty result means that no page is served for this request. The views and the client address
// are not copied, so the caller must keep them alive until the awaitable has finished.
boost::asio::awaitable<std::optional<PageResponse>> mesh_page_reply(
    CfgRef cfg, std::string_view host, std::string_view target, unsigned version,
    const boost::asio::ip::address& client, bool client_is_node) {
  // The host is compared byte for byte, so it must arrive in the same form as kLocalMgmtHost. The
  // test of lmp also guards its dereference below.
  if (!cfg->lmp || host != kLocalMgmtHost || !page_client_allowed(client, client_is_node))
    co_return std::nullopt;
  std::string page;
  // Only this exact path gives the status page, with or without a query; every other path on the
  // host gives the tab page.
  if (target_path(target) == "/status") {
    page = co_await status_page(cfg);
  } else {
    page = lmp_page(*cfg->lmp);
  }
  PageResponse res{http::status::ok, version};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(page);
  // Sets the length header from the body, so it has to follow the assignment above.
  res.prepare_payload();
  co_return res;
}

}  // namespace quarlod

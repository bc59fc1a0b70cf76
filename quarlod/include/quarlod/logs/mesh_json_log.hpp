#pragma once
// The mesh's access records: one small JSON object per failure met while
// accepting connections or answering requests. Callers only queue them; the
// JSON log task writes them to the mesh JSON log file.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace quarlod {

struct MeshLogRecord {
  std::string error;
  std::optional<std::string> source_ip;
  std::optional<std::string> target_ip;
  std::optional<std::string> requested_hostname;
  uint64_t timestamp_seconds = 0;

  // An object with exactly the five keys, in ascending byte order; absent
  // values are null.
  nlohmann::json to_json() const;
  bool operator==(const MeshLogRecord&) const = default;
};

// The address as records carry it: IPv4 dotted, IPv6 compressed, an
// IPv4-mapped IPv6 address as its IPv4 form.
std::string mesh_ip_text(const boost::asio::ip::address& addr);

// Appends the record's JSON form to the process-wide JSON log queue. Throws
// vavizeduzi::Error when it does not become a JSON object.
boost::asio::awaitable<void> queue_json_log(const MeshLogRecord& record);

// Stamps the record with the current time and queues it; a record that cannot
// be queued costs one log line and nothing else. Never throws.
boost::asio::awaitable<void> log_mesh_json(std::string error, std::optional<std::string> source_ip,
                                           std::optional<std::string> target_ip,
                                           std::optional<std::string> requested_hostname);

}  // namespace quarlod

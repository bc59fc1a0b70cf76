// The mesh access record's JSON form, addresses as the records write them, and
// queueing a record stamped with its time.

#include "quarlod/logs/mesh_json_log.hpp"

#include "quarloshared/json_log_queue.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {

namespace {
nlohmann::json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}
}  // namespace

std::string mesh_ip_text(const boost::asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

boost::asio::awaitable<void> log_mesh_json(std::string error, std::optional<std::string> source_ip,
                                           std::optional<std::string> target_ip,
                                           std::optional<std::string> requested_hostname) {
  MeshLogRecord record{std::move(error), std::move(source_ip), std::move(target_ip),
                       std::move(requested_hostname), vavizeduzi::time_util::unix_now_secs()};
  std::optional<std::string> failure;
  try {
    co_await queue_json_log(record);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) QLOG("Failed to queue a json log for mesh due to: {}", *failure);
}

nlohmann::json MeshLogRecord::to_json() const {
  // The default object type is an ordered map, so the keys come out sorted.
  nlohmann::json j = nlohmann::json::object();
  j["error"] = error;
  j["source_ip"] = opt_text(source_ip);
  j["target_ip"] = opt_text(target_ip);
  j["requested_hostname"] = opt_text(requested_hostname);
  j["timestamp_seconds"] = timestamp_seconds;
  return j;
}

boost::asio::awaitable<void> queue_json_log(const MeshLogRecord& record) {
  co_await quarloshared::json_log_queue().push(record.to_json());
}

}  // namespace quarlod

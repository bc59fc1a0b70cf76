// The migration order's JSON form and the TCP URI the destination listens on.

#include "quarloshared/migration_order.hpp"

#include <fmt/format.h>

#include "vavizeduzi/json_util.hpp"

namespace quarloshared {

nlohmann::json MigrateVirtualMachine::to_json() const {
  return nlohmann::json{{"from_node_idx", from_node_idx},
                        {"to_node_idx", to_node_idx},
                        {"target_host", target_host},
                        {"target_port", target_port}};
}

MigrateVirtualMachine MigrateVirtualMachine::from_json(const nlohmann::json& v) {
  constexpr std::string_view ctx = "MigrateVirtualMachine";
  MigrateVirtualMachine m;
  m.from_node_idx = vavizeduzi::json_get_u8(v, "/from_node_idx", ctx);
  m.to_node_idx = vavizeduzi::json_get_u8(v, "/to_node_idx", ctx);
  m.target_host = vavizeduzi::json_get_string(v, "/target_host", ctx);
  m.target_port = vavizeduzi::json_get_u64(v, "/target_port", ctx);
  return m;
}

std::string MigrateVirtualMachine::tcp_uri() const {
  // Without brackets the colons of an IPv6 address run into the port.
  bool v6 = target_host.find(':') != std::string::npos && target_host.front() != '[';
  return v6 ? fmt::format("tcp:[{}]:{}", target_host, target_port)
            : fmt::format("tcp:{}:{}", target_host, target_port);
}

}  // namespace quarloshared

// The RAID operations' texts and the request that waits for an operation's reply.

#include "quarlofs/raid_op.hpp"

#include "quarlofs/wire_codec.hpp"

namespace quarlofs {

std::string_view op_text(const RaidOpBody& op) {
  return std::visit([](const auto& o) -> std::string_view { return o.kText; }, op);
}

std::string debug_string(const RaidReply& r) {
  return codec::debug_string(r);
}

RaidReply raid_request(const vavizeduzi::Sender<RaidOp>& queue, RaidOpBody op) {
  auto [tx, rx] = vavizeduzi::channel<RaidReply>();
  vavizeduzi::Sender<RaidOp> q = queue;
  if (!q.send(RaidOp{std::move(op), std::move(tx)})) throw FsError::send_closed();
  std::optional<RaidReply> reply = rx.recv();
  if (!reply) throw FsError::recv_closed();
  return std::move(*reply);
}

}  // namespace quarlofs

#pragma once
// The wire messages on a connection: the framing, the request a block client
// sends and the exchange of one request for one reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarlofs/fs_error.hpp"
#include "quarlofs/wire_messages.hpp"
#include "quarlofs/wire_request_view.hpp"

namespace quarlofs {

// The largest frame body either side accepts. A read of the most blocks one
// request can ask for (65535), with two copies of each, stays below it; a
// longer announced length is a broken or hostile peer.
inline constexpr uint32_t MAX_FRAME_BODY = 512u * 1024 * 1024;

// Sends one framed request: 4-byte big-endian length, then the body.
// Returns the failure, if any.
std::optional<FsError> wire_send_request(int fd, const WireRequest& r);
std::optional<FsError> wire_send_request(int fd, WireRequestView r);

// Sends the request and reads one reply. Every failure comes back as
// ConnectionError whose text names the phase, the description and the cause.
WireReply wire_round_trip(int fd, std::string_view description, const WireRequest& r);
WireReply wire_round_trip(int fd, std::string_view description, WireRequestView r);

// "remote blockserver disconnected while {phase}" and its siblings.
std::string describe_io_failure(const FsError& failure, std::string_view phase);

// Frame primitives, shared with the test block server. read_frame grows its
// buffer only as bytes arrive and refuses lengths above `max_body`.
std::optional<FsError> write_frame(int fd, std::span<const uint8_t> body);
std::vector<uint8_t> read_frame(int fd, uint32_t max_body);  // throws FsError
// The same into a buffer the caller keeps from one frame to the next: only
// growth allocates. The span is the body, inside `buffer`.
std::span<const uint8_t> read_frame_into(int fd, uint32_t max_body,
                                         std::vector<uint8_t>& buffer);  // throws FsError

}  // namespace quarlofs

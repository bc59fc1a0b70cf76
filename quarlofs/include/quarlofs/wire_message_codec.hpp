#pragma once
// The wire messages' bodies: encoded, decoded and printed (the generic codec
// behind them is wire_codec.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarlofs/wire_messages.hpp"
#include "quarlofs/wire_request_view.hpp"

namespace quarlofs {

// Bodies. Encoding into memory cannot fail; the buffer is sized exactly.
std::vector<uint8_t> encode_request(const WireRequest& r);
std::vector<uint8_t> encode_request(WireRequestView r);
std::vector<uint8_t> encode_reply(const WireReply& r);
// The request encoded into a buffer the caller keeps from one request to the
// next; the span is the body, inside `buffer`.
std::span<const uint8_t> encode_request_into(const WireRequest& r, std::vector<uint8_t>& buffer);

// Decoding refuses malformed input with an FsError naming what is wrong;
// bytes after a complete message are ignored.
WireRequest decode_request(std::span<const uint8_t> body);
WireReply decode_reply(std::span<const uint8_t> body);

// Debug forms: Name, Name(a, b) or Name { field: value }.
std::string debug_string(const WireRequest& r);
std::string debug_string(const WireReply& r);
// The name of the request's variant ("ReadBlock").
std::string_view request_name(const WireRequest& r);
std::string_view reply_name(const WireReply& r);

}  // namespace quarlofs

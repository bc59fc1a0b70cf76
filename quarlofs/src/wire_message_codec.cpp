// The wire messages' bodies: encoded, decoded and printed.

#include "quarlofs/wire_message_codec.hpp"

#include <variant>

#include "quarlofs/wire_codec.hpp"

namespace quarlofs {

// Encodes the message body alone; the four-byte length that precedes a body on the wire is added
// by the frame writer.
std::vector<uint8_t> encode_request(const WireRequest& r) {
  return codec::encode(r);
}
std::vector<uint8_t> encode_request(WireRequestView r) {
  return codec::encode(r.ref());
}
std::vector<uint8_t> encode_reply(const WireReply& r) {
  return codec::encode(r);
}
// The returned span points into the caller's buffer and covers the n bytes just encoded, so it
// dangles once that buffer is resized, swapped out or destroyed.
std::span<const uint8_t> encode_request_into(const WireRequest& r, std::vector<uint8_t>& buffer) {
  std::size_t n = codec::encode_into(r, buffer);  // may move the storage: size first
  return {buffer.data(), n};
}

WireRequest decode_request(std::span<const uint8_t> body) {
  return codec::decode<WireRequest>(body);
}
WireReply decode_reply(std::span<const uint8_t> body) {
  return codec::decode<WireReply>(body);
}

std::string debug_string(const WireRequest& r) {
  return codec::debug_string(r);
}
std::string debug_string(const WireReply& r) {
  return codec::debug_string(r);
}

std::string_view request_name(const WireRequest& r) {
  // The lambda is instantiated for every alternative of the variant, so a request type without a
  // kName fails to compile here.
  return std::visit([](const auto& v) -> std::string_view { return v.kName; }, r);
}
std::string_view reply_name(const WireReply& r) {
  return std::visit([](const auto& v) -> std::string_view { return v.kName; }, r);
}

}  // namespace quarlofs

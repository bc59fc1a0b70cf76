// Wire frames from a peer: the first byte picks request or reply, the rest is
// the body. Anything that decodes must encode to bytes that decode to the
// same value and encode again to the same bytes; its debug form must print.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "quarlofs/wire_codec.hpp"
#include "quarlofs/wire_message_codec.hpp"
#include "quarlofs/wire_messages.hpp"

using namespace quarlofs;

namespace {

// Small enough that a count attack shows within inputs the fuzzer can reach.
constexpr std::size_t kBudget = std::size_t{16} << 20;

template <class Message>
void round_trip(std::span<const uint8_t> body) {
  Message v;
  try {
    v = codec::decode<Message>(body, kBudget);
  } catch (const FsError&) {
    return;
  }
  std::vector<uint8_t> once = codec::encode(v);
  Message back = codec::decode<Message>(once, kBudget);  // must not throw
  if (!(back == v)) std::abort();
  if (codec::encode(back) != once) std::abort();
  (void)debug_string(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] & 1)
    round_trip<WireRequest>(body);
  else
    round_trip<WireReply>(body);
  return 0;
}

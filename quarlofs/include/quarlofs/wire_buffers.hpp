#pragma once
// What a thread that sends and receives wire messages (wire_io.hpp) keeps of
// its buffers between messages.

#include <cstddef>

namespace quarlofs {

// The most each thread keeps of its send and of its receive buffer from one
// message to the next (a 64-block write fits). A larger request is sent in
// pieces of this size; a larger reply's buffer is freed once decoded.
inline constexpr std::size_t KEPT_BUFFER_BYTES = 64 * 1024;
// What the calling thread keeps now in its two buffers.
struct KeptBuffers {
  std::size_t send = 0, receive = 0;
};
KeptBuffers kept_buffers();
// Frees both: a thread that has gone idle keeps nothing for its next message.
void release_kept_buffers();

}  // namespace quarlofs

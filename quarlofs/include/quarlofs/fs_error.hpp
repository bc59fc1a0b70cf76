#pragma once
// The error value of the replicated file-system library: the common error type
// with, for transport failures, the kind of I/O failure behind it.

#include <string>

#include "vavizeduzi/channel.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlofs {

enum class IoKind {
  None,          // not an I/O failure (decoding, refused request, ...)
  Disconnected,  // broken pipe or end of stream
  Reset,         // connection reset by peer
  TimedOut,      // connection timed out
  Other,         // any other I/O failure
};

class FsError : public vavizeduzi::Error {
 public:
  explicit FsError(std::string message, IoKind io = IoKind::None)
      : vavizeduzi::Error(std::move(message)), io_(io) {}
  // From a failed system call.
  static FsError os(int errnum);
  // An end of stream before a value was complete.
  static FsError eof();
  static FsError send_closed() { return FsError(vavizeduzi::kSendClosedText); }
  static FsError recv_closed() { return FsError(vavizeduzi::kRecvClosedText); }

  IoKind io_kind() const { return io_; }
  const std::string& message() const { return text(); }
  // FsError("message")
  std::string debug() const;

 private:
  IoKind io_;
};

}  // namespace quarlofs

// The file-system error made from an errno, with its I/O failure kind.

#include "quarlofs/fs_error.hpp"

#include <cerrno>

#include "vavizeduzi/text_forms.hpp"

namespace quarlofs {

FsError FsError::os(int errnum) {
  IoKind kind = IoKind::Other;
  if (errnum == EPIPE) kind = IoKind::Disconnected;
  if (errnum == ECONNRESET) kind = IoKind::Reset;
  if (errnum == ETIMEDOUT) kind = IoKind::TimedOut;
  return FsError(vavizeduzi::os_error_text(errnum), kind);
}

FsError FsError::eof() {
  return FsError("failed to fill whole buffer", IoKind::Disconnected);
}

std::string FsError::debug() const {
  return "FsError(" + vavizeduzi::debug_str(text()) + ")";
}

}  // namespace quarlofs

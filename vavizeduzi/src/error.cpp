// The hub client error's display and debug texts, and the error's long text with
// its causes.

#include "vavizeduzi/error.hpp"

#include <cerrno>
#include <cstring>

#include "vavizeduzi/text_forms.hpp"

namespace vavizeduzi {

// Builds the texts of hub errors and of Error, whose message is a chain running from the outermost
// context to the root cause. The constructors start the chain with one message, context() adds to
// its front, and long_text and chain_text read it front to back. An Error made from a
// HubClientError also keeps that object, so callers can still test its kind.
std::string HubClientError::display() const {
  switch (kind) {
    case Kind::Unauthenticated:
      return "Failed request: Unauthenticated";
    case Kind::TokenRejected:
      return "Failed request: Token rejected";
    case Kind::FailedRequest:
      break;
  }
  return "Failed request: " + message;
}

std::string HubClientError::debug() const {
  switch (kind) {
    case Kind::Unauthenticated:
      return "Unauthenticated";
    case Kind::TokenRejected:
      return "TokenRejected";
    case Kind::FailedRequest:
      break;
  }
  return "FailedRequest(" + debug_str(message) + ")";
}

Error::Error(std::string message) : chain_{std::move(message)} {}

// display() must run before hub is moved from, which holds only while chain_ is declared ahead of
// hub_ in the class.
Error::Error(HubClientError hub) : chain_{hub.display()}, hub_(std::move(hub)) {}

Error Error::os(int errnum) {
  return Error(os_error_text(errnum));
}

Error Error::os(int errnum, std::string what) {
  return os(errnum).context(std::move(what));
}

Error Error::context(std::string outer) const& {
  Error e = *this;
  // std::move selects the overload below; without it this function would call itself forever.
  return std::move(e).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::long_text() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is printed without a number; with three links in the chain, the two causes are
  // numbered 0 and 1.
  if (chain_.size() == 2) return out + "\n    " + chain_[1];
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += "\n    " + std::to_string(i - 1) + ": " + chain_[i];
  }
  return out;
}

std::string Error::chain_text() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
  return out;
}

long check_os(long result, std::string_view what) {
  if (result == -1) throw Error::os(errno, std::string(what));
  return result;
}

}  // namespace vavizeduzi

#pragma once
// The one error type of all three programs: a message, the chain of causes
// below it, and optionally the hub's refusal kind, which survives added context.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vavizeduzi {

// How the hub itself refused a request that reached it.
struct HubClientError {
  enum class Kind { Unauthenticated, TokenRejected, FailedRequest };
  Kind kind = Kind::FailedRequest;
  std::string message;  // the hub's message, FailedRequest only

  static HubClientError unauthenticated() { return {Kind::Unauthenticated, {}}; }
  static HubClientError token_rejected() { return {Kind::TokenRejected, {}}; }
  static HubClientError failed_request(std::string m) {
    return {Kind::FailedRequest, std::move(m)};
  }

  std::string display() const;  // "Failed request: ..."
  std::string debug() const;    // Unauthenticated | TokenRejected | FailedRequest("...")
  bool operator==(const HubClientError&) const = default;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  explicit Error(HubClientError hub);

  // The message of the system error `errnum` in the form "<text> (os error N)".
  static Error os(int errnum);
  // The same with an outer message: "<what>" caused by the os error.
  static Error os(int errnum, std::string what);

  // A new error whose message is `outer` and whose first cause is this error.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The outermost message.
  const std::string& text() const { return chain_.front(); }
  // The causes below the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  const std::optional<HubClientError>& hub_error() const { return hub_; }

  // The message, then for causes a blank line, "Caused by:" and each cause
  // indented by four blanks; several causes are numbered from "0: ".
  std::string long_text() const;
  // Every message of the chain joined by ": ".
  std::string chain_text() const;
  // "Error: " and the long form, as a program ending on this error prints it.
  std::string report() const { return "Error: " + long_text(); }

  const char* what() const noexcept override { return chain_.front().c_str(); }

 private:
  std::vector<std::string> chain_;
  std::optional<HubClientError> hub_;
};

// Throws Error::os(errno, what) when `result` is -1.
long check_os(long result, std::string_view what);

}  // namespace vavizeduzi

#pragma once
// Shared by the tests that compare the text of the error a call throws.

#include <functional>
#include <string>

#include "vavizeduzi/error.hpp"

namespace quarloshared {

// The text of the error `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<no error>";
}

}  // namespace quarloshared

// The hub programs' request method.

#include "testkit/hub_program.hpp"

namespace testkit {

std::string hub_method_of(std::string_view target) {
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  auto slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

}  // namespace testkit

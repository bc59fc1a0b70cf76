#pragma once
// Pieces of the process monitor that live in the runner's own module, so their
// lines carry that module's location.

#include <string>

namespace quarlod {

// "Failed to setup environment: {}" of a container unit.
void log_container_env_failure(const std::string& error);

}  // namespace quarlod

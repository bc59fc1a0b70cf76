#pragma once
// How tests and benchmarks start the built quarlod against a test hub: in a
// private mount namespace where the hub's CA is the system's CA bundle, so the
// daemon trusts the test hub exactly as it trusts a real one.

#include <string>
#include <vector>

namespace testkit {

// The command that runs this build's quarlod as `instance` that way. `setup`,
// shell lines, runs in the namespace first (a failing line exits with a code
// of its own; 97 means the bundle could not be replaced).
std::vector<std::string> quarlod_trusting(const std::string& ca_file, const std::string& instance,
                                          const std::string& setup = "");

// The daemon's environment: PATH with `path_first` (folders joined by ":")
// ahead of the system's, its waits scaled by `time_scale`, no colours, no
// proxy, and this process's sanitizer options.
std::vector<std::string> quarlod_env(const std::string& path_first, double time_scale);

}  // namespace testkit

#pragma once
// A sample project as the hub's user API shows it to the administration
// commands: one well-formed reply per method, with the odd shapes the client
// must cope with (blank and repeated names, unsorted lists, missing values,
// devices spread over clusters). Tests script it whole, then override what a
// case needs.

#include <nlohmann/json.hpp>

namespace testkit {

class TestHub;

namespace sample_project {

inline constexpr const char* kProject = "0a1b2c3d-0000-4000-8000-000000000001";
inline constexpr const char* kOtherProject = "0a1b2c3d-0000-4000-8000-000000000002";
// Clusters: "alpha" (listed second by the hub) and "zeta".
inline constexpr const char* kClusterAlpha = "c1c1c1c1-0000-4000-8000-00000000000a";
inline constexpr const char* kClusterZeta = "c2c2c2c2-0000-4000-8000-00000000000b";
// In both clusters (named "cam-a" in alpha, "cam-z" in zeta).
inline constexpr const char* kDeviceBoth = "d0d0d0d0-0000-4000-8000-000000000001";
// Only in zeta.
inline constexpr const char* kDeviceZeta = "d0d0d0d0-0000-4000-8000-000000000002";
inline constexpr const char* kProfile = "e0e0e0e0-0000-4000-8000-000000000001";
inline constexpr const char* kProfileCluster = "c3c3c3c3-0000-4000-8000-00000000000c";

// Method name to reply, in TestHub::script's form.
nlohmann::json admin_script();
// Scripts every method of admin_script() on `hub`.
void script_admin(TestHub& hub);

}  // namespace sample_project
}  // namespace testkit

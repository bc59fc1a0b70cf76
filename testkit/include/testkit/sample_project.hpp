#pragma once
// A small sample project for the test hub: one well-formed reply for each user
// method of the node, cluster, unit and workload commands, some chosen by a
// member of the request (a node, cluster, unit or workload UUID). Tests
// script it whole and replace single methods where a case needs another reply.

#include <nlohmann/json.hpp>

#include "testkit/test_hub.hpp"

namespace testkit::sample {

inline constexpr const char* kProject = "5a3e4f60-1c2d-4b5a-8e9f-000000000001";

// Clusters: "alpha-site" with three nodes (the third reports no metrics) and
// "beta-site" with one node, no description and a broken reboot schedule.
inline constexpr const char* kClusterA = "c1a2b3c4-0000-4000-8000-00000000000a";
inline constexpr const char* kClusterB = "c1a2b3c4-0000-4000-8000-00000000000b";
inline constexpr const char* kNode1 = "a0000000-0000-4000-8000-000000000001";
inline constexpr const char* kNode2 = "a0000000-0000-4000-8000-000000000002";
inline constexpr const char* kNode3 = "a0000000-0000-4000-8000-000000000003";
inline constexpr const char* kNode4 = "a0000000-0000-4000-8000-000000000004";

// Units: a container unit with web access (certificate and key) and two frozen
// versions, a command unit without web access, a VM unit without versions and
// a unit of a type this client does not know.
inline constexpr const char* kUnitWeb = "b0000000-0000-4000-8000-000000000001";
inline constexpr const char* kUnitCmd = "b0000000-0000-4000-8000-000000000002";
inline constexpr const char* kUnitVm = "b0000000-0000-4000-8000-000000000003";
inline constexpr const char* kUnitOdd = "b0000000-0000-4000-8000-000000000004";
inline constexpr const char* kUnitCreated = "b0000000-0000-4000-8000-0000000000ff";

// Workloads, listed by the hub as beta, Alpha, alpha.
inline constexpr const char* kWorkloadBeta = "d0000000-0000-4000-8000-000000000001";
inline constexpr const char* kWorkloadAlphaUpper = "d0000000-0000-4000-8000-000000000002";
inline constexpr const char* kWorkloadAlpha = "d0000000-0000-4000-8000-000000000003";
inline constexpr const char* kWorkloadCreated = "d0000000-0000-4000-8000-0000000000ff";

// The clusters' records as w_get_project_clusters lists them.
nlohmann::json cluster_a();
nlohmann::json cluster_b();

// Method name -> reply spec, for TestHub::script.
nlohmann::json cluster_replies();
nlohmann::json unit_replies();

// Scripts every reply of the sample project.
void script_all(TestHub& hub);

}  // namespace testkit::sample

#pragma once
// The sample hub: a stand-in for the hub that keeps state in memory, for the
// demo and the end-to-end test. It holds one project with one cluster and
// serves the user-side methods quarlohubctl calls (login, clusters,
// container registries, units and their web access, workloads, profiles) and
// the node-side methods quarlod calls (configuration files, cluster units,
// runtime configuration, uploads).
//
// What reaches the cluster: every unit of every workload of every profile
// assigned to the cluster, at its one version. Version tags, scales and
// priorities of a profile assignment are kept and listed but choose nothing.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

struct SampleHubSetup {
  std::string project_uuid;
  std::string project_name;
  // The one login the hub accepts.
  std::string email;
  std::string password;
  std::string cluster_uuid;
  std::string cluster_name;
  struct Node {
    std::string node_uuid;
    std::string node_name;
    std::vector<std::string> frontend_ips;
    std::vector<std::string> backend_ips;
    // The node's cluster.cfg in the hub's JSON form, as
    // h_get_current_node_config_files hands it out.
    nlohmann::json cfg;
  };
  std::vector<Node> nodes;
  // c_get_cluster_cfg's "default_web_access" (null: the hub has none).
  nlohmann::json default_web_access;
  // Where uploaded log chunks land: {uploads_dir}/{node_uuid}/{filename}.
  std::string uploads_dir;

  nlohmann::json to_json() const;
  // Throws std::runtime_error naming the missing or mistyped member.
  static SampleHubSetup from_json(const nlohmann::json& v);
};

class SampleHub {
 public:
  explicit SampleHub(SampleHubSetup setup);

  // One call: the method (last path segment) and the request body; the reply
  // body, with "_status" "OK" or "ERR" and "error". Safe to call from any thread.
  nlohmann::json handle(const std::string& method, const nlohmann::json& body);

 private:
  struct Unit {
    std::string uuid;
    std::string name;
    std::string descr;
    uint64_t type = 0;
    std::optional<std::string> run_as;
    bool scale = false;
    uint64_t node_cnt = 0;
    uint64_t cluster_cnt = 0;
    nlohmann::json details;
    nlohmann::json web_access;  // null when none
  };
  struct Registry {
    std::string uuid, name, method, url, user, passwd;
  };
  struct Workload {
    std::string uuid, name, descr;
    uint64_t type = 0;
    std::vector<std::string> units;
  };
  struct ProfileCluster {
    std::string cluster_uuid;
    uint64_t version_tag = 0, priority = 0;
    double cluster_scale = 1, node_scale = 1;
  };
  struct Profile {
    std::string uuid, name;
    std::optional<std::string> descr;
    std::vector<std::string> workloads;
    std::vector<ProfileCluster> clusters;
  };

  nlohmann::json user_call(const std::string& method, const nlohmann::json& body);
  nlohmann::json node_call(const std::string& method, const nlohmann::json& body);
  nlohmann::json login(const nlohmann::json& body);
  nlohmann::json create_unit(const nlohmann::json& body);
  nlohmann::json cluster_units() const;
  nlohmann::json store_chunk(const std::string& node_uuid, const nlohmann::json& body);
  nlohmann::json client_unit(const Unit& u) const;
  nlohmann::json cluster_record() const;
  nlohmann::json profile_record(const Profile& p) const;
  Unit& unit(const std::string& uuid);
  Workload& workload(const std::string& uuid);
  Profile& profile(const std::string& uuid);

  std::mutex mu_;
  SampleHubSetup setup_;
  std::vector<std::string> tokens_;
  std::vector<Unit> units_;
  std::vector<Registry> registries_;
  std::vector<Workload> workloads_;
  std::vector<Profile> profiles_;
  std::map<std::string, nlohmann::json> node_specs_;
};

}  // namespace testkit

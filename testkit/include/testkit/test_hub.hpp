#pragma once
// Starts the scripted test hub (testbin/quarlo-test-hub) in a fresh temporary
// directory, scripts its replies and reads back the requests it received.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

class TestHub {
 public:
  // Starts the program found at `program` (default: the build's testbin).
  explicit TestHub(std::string program = default_program());
  // Serves on `listen_ip` (an IPv4 address of this network namespace) with a
  // certificate valid for it.
  struct OnAddress {
    std::string listen_ip;
  };
  explicit TestHub(OnAddress at, std::string program = default_program());
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  static std::string default_program();

  // "http://IP:PORT/" and "https://IP:PORT/" (IP 127.0.0.1 unless listening elsewhere).
  std::string http_url() const;
  std::string https_url() const;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }

  // Sets the reply (or array of replies) for one method; see the program's
  // header for the reply forms. Helpers for the usual ones below.
  void script(const std::string& method, nlohmann::json reply);
  static nlohmann::json ok(
      nlohmann::json members = nlohmann::json::object());  // adds "_status": "OK"
  static nlohmann::json reply_json(nlohmann::json body, int status = 200);
  static nlohmann::json reply_status(int status);
  static nlohmann::json reply_raw(std::string body);
  static nlohmann::json reply_hang();
  // h_upload_node_log_chunk kept by the hub: each chunk lands at its offset
  // in uploads_dir()/{filename}, answered with offset plus length.
  static nlohmann::json reply_store_chunk();
  std::string uploads_dir() const { return dir_ + "/uploads"; }
  // c_get_cluster_cfg answered with the cluster's usual settings: no HTTP,
  // HTTPS on 443, ten clients each, images not on the shared storage.
  static nlohmann::json reply_cluster_cfg();
  // A leader's hub pass answered: the usual settings and `units`.
  void script_hub_pass(const nlohmann::json& units = nlohmann::json::array(),
                       bool should_reboot = false);

  // Every request received so far, in order.
  std::vector<nlohmann::json> requests() const;
  // Only those of one method.
  std::vector<nlohmann::json> requests(const std::string& method) const;
  void clear_requests();

 private:
  void start(const std::string& program);

  std::string listen_ip_ = "127.0.0.1";
  std::string dir_;
  std::string ca_file_;
  std::string record_file_;
  std::string script_file_;
  int http_port_ = 0;
  int https_port_ = 0;
  pid_t pid_ = -1;
  nlohmann::json script_ = nlohmann::json::object();
};

}  // namespace testkit

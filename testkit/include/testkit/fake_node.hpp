#pragma once
// A node API server for tests of the leader's side: it listens on a loopback
// address, answers get_node_stats from a script of statistics (one entry per
// request, the last one repeating, so a test can walk a node through the
// stages of a migration pass by pass) and answers every other command with
// success, or with what the test scripted for it. Every request is recorded.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace testkit {

class FakeNode {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;  // sent as is
    std::chrono::milliseconds delay{0};
  };
  struct Request {
    std::string command;
    nlohmann::json body;  // null when the body was not JSON
    std::string peer;     // the sender's address
  };

  // Listens on `ip` (a loopback address) at a port chosen by the kernel.
  explicit FakeNode(const std::string& ip = "127.0.0.1");
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // get_node_stats answers {"_status": "OK", "stats": <entry>} with the next
  // entry of the script; the last entry repeats. No script: a refusal.
  void script_stats(std::vector<nlohmann::json> stats);
  // Replies to `command`, one per request; the last one repeats. Overrides
  // the defaults (and the stats script for get_node_stats).
  void script(const std::string& command, std::vector<Reply> replies);

  static Reply ok(nlohmann::json members = nlohmann::json::object(),
                  std::chrono::milliseconds delay = {});
  static Reply refuse(const std::string& error);  // 200 without "_status", as the node API refuses
  static Reply status(unsigned code, std::string body = "{}");

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& command) const;
  // The commands received, in order.
  std::vector<std::string> commands() const;
  void clear_requests();

  // Closes the listener and every connection: the node is down from now on.
  void stop();

 private:
  Reply answer(const Request& r);
  void accept_loop_start();

  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::deque<nlohmann::json> stats_;
  std::map<std::string, std::deque<Reply>> scripted_;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace testkit

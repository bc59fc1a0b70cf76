// The demo's steps on one machine: the sample hub, the four nodes and their
// storage, the units and their web access, and the checks after each step.

#include "testkit/demo_scenario.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/cluster.hpp"
#include "testkit/container_registry.hpp"
#include "testkit/sample_hub.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_certs.hpp"

// Runs a six-step demonstration on one machine and keeps what it observed. run() calls the steps
// in a fixed order, because later steps use what earlier ones left in members such as cluster_,
// the unit ids and seen_. A step's body returns a sentence about what it saw or throws; step()
// times it, records and prints the line, and turns a failure into Failed, which ends the run.
// Waiting goes through wait(), which also notices a cancel request. The hub is driven through
// hubctl() and the web checks through http_get(), both built on run_program().
extern char** environ;

namespace testkit {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHubIp = "10.77.0.1";
// Repeats kHubIp, and its port must match the one TestRegistry uses when start_cluster() leaves
// Options::port alone.
constexpr const char* kRegistry = "10.77.0.1:5000";
// This name and kWebHost must match the regular expressions that create_units() passes to
// set-web-access.
constexpr const char* kCmdHost = "hello.demo.example";
constexpr const char* kWebHost = "web.demo.example";
// What the test image's web server serves.
constexpr const char* kWebPage = "hello from the test image";
constexpr const char* kStatusHost = "quarlo.local";
constexpr uint16_t kBlockServerPort = 14990;
// share_a_file() writes on node 0 and reads on node 2, so at least three nodes are needed.
constexpr size_t kNodes = 4;
constexpr size_t kCmdInstances = 2;
constexpr uint64_t kRunning = 3;

// Kept apart from Failed so that a stop is not recorded as a failed step. It is a runtime_error
// too, so handlers for it must stand before those for std::exception.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("stopped") {}
};

// `fd`: a fresh non-blocking socket to connect with (one made in another
// namespace), or -1 for one of this namespace.
bool can_connect(const std::string& ip, uint16_t port, int fd = -1) {
  // Takes over the descriptor it is given and closes it whatever the result. A caller whose own
  // socket() failed must not pass the -1 on, or the test would quietly run from this namespace.
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection makes the socket ready too, so readiness within 500 ms is not enough:
    // SO_ERROR must also read 0.
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

std::string random_text(size_t n) {
  // Leaves out l, I, O, 0 and 1, which are easily confused, and holds nothing a shell would treat
  // specially. The minus one below keeps the string's closing zero byte out of the draw.
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rd() % (sizeof alphabet - 1)]);
  return out;
}

std::string first_line(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  // Without a newline, find() gives npos and the whole text counts as the line. Longer ones are
  // cut at 160 characters to keep a step's report short.
  return line.size() > 160 ? line.substr(0, 160) + "..." : line;
}

// For nodes 0, 1 and 3 this gives "0, 1 and 3": the last element gets " and ", those between get a
// comma. An empty list reads "none".
std::string node_list(const std::vector<size_t>& nodes) {
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += i + 1 == nodes.size() ? " and " : ", ";
    out += std::to_string(nodes[i]);
  }
  return out.empty() ? "none" : out;
}

// Sends this process's standard error (and its children's) to a file while it lives.
class StderrTo {
 public:
  // The copy of the old standard error is close-on-exec, so children inherit just the redirected
  // one. If it cannot be made, nothing is redirected and the destructor has nothing to restore.
  explicit StderrTo(const std::string& path) : saved_(::fcntl(2, F_DUPFD_CLOEXEC, 3)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 && saved_ >= 0) ::dup2(fd, 2);
    if (fd >= 0) ::close(fd);
  }
  ~StderrTo() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
};

// The hardware address in `ip -o link` output ("... link/ether 02:..:.. ..."), or "".
std::string link_address(const std::string& text) {
  const std::string tag = "link/ether ";
  auto at = text.find(tag);
  // 17 characters are six pairs of hex digits and the five colons between them.
  return at == std::string::npos ? "" : text.substr(at + tag.size(), 17);
}

// The last line of a node's log that holds `needle`, for failure reports.
std::string last_log_line(const Cluster& c, size_t i, const std::string& needle) {
  auto m = c.messages(i, needle);
  return m.empty() ? "" : m.back();
}

}  // namespace

// Thrown by step() once the failure has been recorded and printed, so run() has nothing left to
// report.
struct DemoScenario::Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

DemoScenario::DemoScenario(DemoOptions opts)
    : opts_(std::move(opts)), start_(std::chrono::steady_clock::now()) {
  if (::geteuid() != 0) throw std::runtime_error("the demo needs root");
  if (!opts_.print)
    opts_.print = [](const std::string& line) {
      std::printf("%s\n", line.c_str()), std::fflush(stdout);
    };
  std::string t = (fs::temp_directory_path() / "quarlo-demo-XXXXXX").string();
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  tmp_ = t;
  footprint_.tmp_dir = tmp_;
  // The default log folder lies outside tmp_, so it outlasts cleanup(). The process id keeps apart
  // two runs started in the same second.
  if (opts_.log_root.empty()) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    opts_.log_root = fmt::format("/var/log/quarlo-demo/{}-{}", stamp, ::getpid());
  }
  log_root_ = opts_.log_root;
  footprint_.log_root = log_root_;
  fs::create_directories(log_root_);
  // The hub, the registry and the nodes are reached directly, never through a proxy.
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
}

// Does no harm after stop(): cleanup() resets the pointers and hub_pid_ as it goes, and removing a
// folder that is already gone is not an error.
DemoScenario::~DemoScenario() {
  cleanup();
}

void DemoScenario::stop() {
  cleanup();
}

double DemoScenario::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The limit does not interrupt it: a slow condition can overrun by the length of one call. Several
// callers ignore the result and look at what the condition left in their variables instead. Throws
// Cancelled when a stop was asked for.
bool DemoScenario::wait(const std::function<bool()>& cond, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (opts_.cancel && opts_.cancel->load()) throw Cancelled();
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// A failure is stored and printed before Failed is thrown, so steps_ ends with the step that
// failed. Cancelled passes through without leaving an entry.
void DemoScenario::step(int number, const std::function<std::string()>& body) {
  DemoStep s;
  s.number = number;
  const double began = elapsed();
  try {
    const std::string saw = body();
    s.ok = true;
    s.line =
        fmt::format("[{:6.1f}s] step {}: {} ({:.1f} s)", elapsed(), number, saw, elapsed() - began);
  } catch (const Cancelled&) {
    // This handler must come first: Cancelled is also a std::exception, and the one below would
    // report it as a failed step.
    throw;
  } catch (const std::exception& e) {
    // Ctrl-C reaches the programs a step runs too: their failure is the stop.
    if (opts_.cancel && opts_.cancel->load()) throw Cancelled();
    s.line = fmt::format("[{:6.1f}s] step {} FAILED: {}", elapsed(), number, e.what());
  }
  steps_.push_back(s);
  opts_.print(s.line);
  if (!s.ok) throw Failed(s.line);
}

// Step 1 makes the cluster and hub, 2 the unit ids, 3 the placement and leader that 4 and 6
// compare against. Exceptions from the steps arrive here as Failed or Cancelled, and both end in
// false.
bool DemoScenario::run() {
  try {
    step(1, [this] { return start_cluster(); });
    step(2, [this] { return create_units(); });
    step(3, [this] { return wait_for_placement(); });
    step(4, [this] { return ask_the_mesh(); });
    step(5, [this] { return share_a_file(); });
    step(6, [this] { return fail_over(); });
  } catch (const Failed&) {
    return false;
  } catch (const Cancelled&) {
    opts_.print(fmt::format("[{:6.1f}s] stopped", elapsed()));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Processes

DemoScenario::Output DemoScenario::run_program(const std::vector<std::string>& argv,
                                               const std::string& input,
                                               std::chrono::seconds limit) const {
  // Feeds `input` to the program, then collects its standard output and error together until end
  // of file or the limit. A program that cannot be started is described in the returned text, not
  // thrown.
  int in[2], out[2];
  // Close-on-exec closes the original ends in the child while the copies made by dup2 stay.
  // Without it the child would hold the writing end of its own input and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  // The child has its copies by now. This process must close its own out[1] next, or the read loop
  // would not reach end of file when the program exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  Output o;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    o.out = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return o;
  }
  // Small inputs only: written whole before reading. A child that exits
  // without reading all of it (a failed write into the cluster storage) must
  // not end this process with SIGPIPE: blocked here, and taken back if raised.
  sigset_t pipe_sig, old_mask;
  ::sigemptyset(&pipe_sig);
  ::sigaddset(&pipe_sig, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_sig, &old_mask);
  size_t sent = 0;
  bool broken_pipe = false;
  while (sent < input.size()) {
    // A write may take part of the input, so the loop carries on from `sent`. A broken pipe ends
    // it without an error; the program's exit status tells whether that mattered.
    ssize_t n = ::write(in[1], input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_pipe = n < 0 && errno == EPIPE;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // The failed write left SIGPIPE pending on this thread. The zero timeout takes it without
  // waiting, before the old mask returns; otherwise unblocking would deliver it.
  if (broken_pipe) {
    const timespec now{0, 0};
    ::sigtimedwait(&pipe_sig, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(in[1]);
  // The clock starts after the input is written, so the time spent in the write loop is not
  // covered by the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      o.out += "\n(timed out)";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits in slices of at most 200 ms and works out the remaining time anew each round. An
    // interrupted poll simply starts another round.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) < 0) continue;
    if (p.revents == 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file comes when no process holds the pipe any more. A background child that keeps the
    // program's output open therefore delays the return up to the limit.
    if (n <= 0) break;
    o.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Uses the shell's convention for signals: a program killed at the limit by SIGKILL, signal 9,
  // gives 128 + 9 = 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// Runs quarlohubctl with the run's own credential file, so the login made in create_units() serves
// the later calls. A non-zero exit throws, with the command and the first line of its output.
std::string DemoScenario::hubctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{opts_.build_dir + "/bin/quarlohubctl", "-a", tmp_ + "/auth.json"};
  argv.insert(argv.end(), args.begin(), args.end());
  Output o = run_program(argv);
  if (o.status != 0) {
    std::string shown;
    const bool login = args.size() > 4 && args[0] == "auth" && args[1] == "login";
    for (size_t i = 3; i < argv.size(); ++i) {
      // The first three entries of argv are the program, -a and the credential file, so args[4],
      // the password of "auth login", sits at index 3 + 4 = 7. It is masked because this text ends
      // up in the step's printed line.
      shown += (i > 3 ? " " : "") + (login && i == 3 + 4 ? std::string("(password)") : argv[i]);
    }
    throw std::runtime_error(
        fmt::format("quarlohubctl {} failed ({}): {}", shown, o.status, first_line(o.out)));
  }
  return o.out;
}

std::optional<std::string> DemoScenario::http_get(const std::string& host, const std::string& ip,
                                                  const std::string& path) const {
  // --resolve sends the connection to `ip` while the URL and the Host header keep the name, which
  // is what the mesh matches on. -f turns HTTP error statuses into a failed exit, so they come
  // back as no answer, like a refused connection. Curl's own 5 s limit fires before the 10 s one.
  Output o = run_program({"curl", "-sS", "-f", "--max-time", "5", "--noproxy", "*", "--resolve",
                          host + ":80:" + ip, "http://" + host + path},
                         "", 10s);
  if (o.status != 0) return std::nullopt;
  return o.out;
}

// For "hello from node 12" the digits start 16 characters after the match, and n goes 0, 1, 12.
// Text without the tag, or with no digit after it, gives nullopt, which keeps "no answer" apart
// from node 0.
std::optional<size_t> DemoScenario::answering_node(const std::string& text) const {
  const std::string tag = "hello from node ";
  auto at = text.find(tag);
  if (at == std::string::npos) return std::nullopt;
  size_t n = 0;
  size_t i = at + tag.size();
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    n = n * 10 + size_t(text[i++] - '0');
  return n;
}

std::vector<size_t> DemoScenario::nodes_running(const std::string& unit_uuid,
                                                bool running_only) const {
  // The set lists a node once however many instances it runs, and in ascending order. Nodes that
  // are down, do not reply within 3 s or send no workload list are passed over, so the result can
  // be short for a while and callers poll.
  std::set<size_t> nodes;
  for (size_t i = 0; i < cluster_->size(); ++i) {
    if (!cluster_->running(i)) continue;
    auto r = cluster_->request(i, "get_node_stats", json::object(), i, 3s);
    if (!r || !(*r).contains("stats")) continue;
    const json& stats = (*r)["stats"];
    if (!stats.contains("workloads") || !stats["workloads"].is_array()) continue;
    for (const auto& w : stats["workloads"]) {
      if (w.value("unit_uuid", "") != unit_uuid) continue;
      if (running_only && w.value("status", uint64_t(0)) != kRunning) continue;
      nodes.insert(i);
    }
  }
  return {nodes.begin(), nodes.end()};
}

// ---------------------------------------------------------------------------
// Step 1

std::string DemoScenario::start_cluster() {
  const std::string build = opts_.build_dir;
  // Checked before anything is started, so a missing program is named here instead of showing up
  // later as a timeout.
  for (const char* p :
       {"/bin/quarlod", "/bin/quarlohubctl", "/bin/quarlofuse", "/testbin/quarlo-sample-hub",
        "/testbin/quarlo-sample-app", "/testbin/vuvizezedaduvaved"}) {
    if (!fs::exists(build + p)) throw std::runtime_error(build + p + " is missing: build it first");
  }
  ClusterOptions o;
  o.nodes = kNodes;
  o.time_scale = opts_.time_scale;
  o.log_root = log_root_;
  o.path_dirs = {build + "/bin", build + "/testbin"};
  o.idle_cpu = true;
  const std::string bs_root = tmp_ + "/blockserver";
  // Every node's config marks all four nodes as storage servers, but the block server path is the
  // node's own: they share one machine, and two engines must not open the same folder.
  o.edit_cfg = [bs_root](size_t i, json& cfg) {
    cfg["cluster"]["shared_storage"] = {{"type", "quarlofs"}};
    for (size_t j = 0; j < kNodes; ++j) cfg["node" + std::to_string(j)]["is_storage_server"] = true;
    cfg["blockserver"] = {{"engine", "rocksdb"}, {"path", bs_root + "/node" + std::to_string(i)}};
    // The local management pages (the status page among them) are served.
    cfg["localmanagementpages"] = {{"urls", json::array()}};
  };
  // The cluster hands over the nodes' configs, which go into the hub's setup file, and gets back
  // the hub's address and CA file. The order inside matters: sandbox first, then the hub, then its
  // CA over the system's, then the registry.
  o.start_hub = [this, build](const std::vector<json>& cfgs) {
    // Still single-threaded: a mount namespace of our own, in which podman
    // works, the test registry is trusted and the hub's CA is the system's.
    sandbox_ = ContainerSandbox::enter(tmp_ + "/sandbox", "", {kRegistry});
    SampleHubSetup s;
    s.project_uuid = "6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
    s.project_name = "demo";
    s.email = "demo@example.org";
    // Fresh for this run. The hub learns it from the setup file, and create_units() reads it back
    // from hub-password to log in.
    s.password = random_text(20);
    s.cluster_uuid = Cluster::kClusterUuid;
    s.cluster_name = "demo-cluster";
    for (size_t i = 0; i < cfgs.size(); ++i) {
      s.nodes.push_back({Cluster::node_uuid(i),
                         "node" + std::to_string(i),
                         {Cluster::node_ip(i)},
                         {Cluster::node_ip(i)},
                         cfgs[i]});
    }
    s.default_web_access = {{"allow_http", true},
                            {"http_port", 80},
                            {"https_port", 443},
                            {"http_client_max", 256},
                            {"https_client_max", 256}};
    // The nodes' meshes forward to each other over TLS: the cluster's certificate.
    const TestCertificates mesh_certs = make_test_certificates();
    s.default_web_access["ssl_cert"] = mesh_certs.server_cert_pem;
    s.default_web_access["ssl_key"] = mesh_certs.server_key_pem;
    hub_dir_ = log_root_ + "/hub";
    s.uploads_dir = hub_dir_ + "/uploads";
    fs::create_directories(hub_dir_);
    const std::string setup_file = tmp_ + "/hub-setup.json";
    {
      std::ofstream f(setup_file);
      f << s.to_json().dump(2);
    }
    ::chmod(setup_file.c_str(), 0600);
    std::ofstream(tmp_ + "/hub-password", std::ios::trunc) << s.password;

    // The hub's standard output comes through this pipe so that its first line, a JSON object
    // naming the CA file, tells when it is up.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string err = hub_dir_ + "/stderr";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args{build + "/testbin/quarlo-sample-hub",
                                  "--setup",
                                  setup_file,
                                  "--dir",
                                  hub_dir_,
                                  "--listen",
                                  kHubIp,
                                  "--port",
                                  "443"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int rc = ::posix_spawn(&hub_pid_, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Read byte by byte up to the newline. This blocks until the hub prints its line or exits;
    // with the writing end closed here, an exit shows as end of file. The pipe is closed after
    // that one line.
    std::string line;
    char c;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // With exceptions off, an empty or broken line parses to a value that is not an object, so a
    // hub that died early takes the same error path, with its standard error quoted.
    json hello = json::parse(line, nullptr, false);
    if (rc != 0 || !hello.is_object() || !hello.contains("ca_file")) {
      throw std::runtime_error("the sample hub did not start: " + first_line(slurp(err)));
    }
    const std::string ca = hello["ca_file"];
    // Must come after ContainerSandbox::enter(): in the private mount namespace the bind reaches
    // this process and what it starts, while the host's bundle stays as it was.
    if (::mount(ca.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind the hub's CA over the system's CA bundle");
    }
    hub_url_ = fmt::format("https://{}/", kHubIp);
    TestRegistry::Options r;
    r.listen_ip = kHubIp;
    {
      // Building and pushing the test image reports its progress on standard
      // error ("Copying blob ..."): the demo's log keeps it, the screen shows steps.
      StderrTo log(log_root_ + "/registry-setup.log");
      registry_ = std::make_unique<TestRegistry>(tmp_ + "/registry", r);
    }
    return ClusterOptions::ExternalHub{hub_url_, ca};
  };
  cluster_ = std::make_unique<Cluster>(o);
  // Noted before the nodes start, so that leftovers() can still look for them by name after a
  // failed start or once cluster_ is gone.
  for (size_t i = 0; i < kNodes; ++i) {
    footprint_.instances.push_back(cluster_->instance(i));
    footprint_.namespaces.push_back(cluster_->netns(i));
  }
  // For a shell outside: quarlohubctl in this process's namespaces, logged in.
  hubctl_wrapper_ = tmp_ + "/quarlohubctl";
  // The script enters this process's network and mount namespaces by pid, so it works just as long
  // as the demo runs.
  std::ofstream(hubctl_wrapper_) << fmt::format(
      "#!/bin/sh\nexec nsenter -t {} -n -m --root {}/bin/quarlohubctl -a {} \"$@\"\n", ::getpid(),
      build, tmp_ + "/auth.json");
  fs::permissions(hubctl_wrapper_, fs::perms::owner_all);

  cluster_->start_all();
  std::vector<size_t> silent;
  // The result is ignored on purpose: `silent` is rebuilt each round, so after a timeout it names
  // the nodes that failed the last one. One round can take 4 x 2 s = 8 s when no node answers.
  wait(
      [&] {
        silent.clear();
        for (size_t i = 0; i < kNodes; ++i) {
          if (!cluster_->request(i, "_ver", json::object(), i, 2s)) silent.push_back(i);
        }
        return silent.empty();
      },
      60s);
  if (!silent.empty()) {
    throw std::runtime_error(
        fmt::format("node(s) {} do not answer the node API after 60 s (log: {})", node_list(silent),
                    cluster_->log_dir(silent.front())));
  }
  std::vector<size_t> no_bs;
  wait(
      [&] {
        no_bs.clear();
        for (size_t i = 0; i < kNodes; ++i) {
          // Asked from the node itself: the block server takes the nodes alone.
          const int fd = cluster_->socket_in(i);
          // The fd test comes first because can_connect() takes -1 to mean a socket of this
          // namespace, which would test the wrong path.
          if (fd < 0 || !can_connect(Cluster::node_ip(i), kBlockServerPort, fd)) no_bs.push_back(i);
        }
        return no_bs.empty();
      },
      30s);
  if (!no_bs.empty()) {
    throw std::runtime_error(fmt::format("no block server listens on node(s) {} after 30 s: {}",
                                         node_list(no_bs),
                                         last_log_line(*cluster_, no_bs.front(), "lockserver")));
  }
  return fmt::format(
      "sample hub at {} and {} quarlod nodes up (10.77.0.11-{}), each with its block server on "
      "port {}",
      hub_url_, kNodes, 10 + kNodes, kBlockServerPort);
}

// ---------------------------------------------------------------------------
// Step 2

std::string DemoScenario::create_units() {
  const std::string password = slurp(tmp_ + "/hub-password");
  // Has to be the first hubctl call: it fills the credential file that the others present.
  hubctl({"auth", "login", hub_url_, "demo@example.org", password, "demo"});
  json clusters = json::parse(hubctl({"-j", "cluster", "list"}), nullptr, false);
  std::string cluster;
  if (clusters.is_object()) {
    for (const auto& c : clusters.value("clusters", json::array())) {
      if (c.is_object() && c.contains("cluster_uuid"))
        cluster = c["cluster_uuid"].get<std::string>();
    }
  }
  if (cluster.empty()) throw std::runtime_error("quarlohubctl cluster list shows no cluster");
  // Fetches one string member from a command's JSON output and throws if it is absent or not a
  // string. A member that is itself quoted, such as "\"ab\"", loses the outer pair and becomes ab.
  auto member = [](const std::string& out, const char* key) {
    json v = json::parse(out, nullptr, false);
    if (!v.is_object() || !v.contains(key) || !v[key].is_string()) {
      throw std::runtime_error(
          fmt::format("no {} in quarlohubctl's output: {}", key, first_line(out)));
    }
    // Some commands print the member as JSON text, quotes included.
    std::string text = v[key].get<std::string>();
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
      text = text.substr(1, text.size() - 2);
    return text;
  };
  // The registry comes before the units because the container unit refers to it by the uuid
  // returned here.
  const std::string registry =
      member(hubctl({"-j", "registry", "create", "local", "docker", kRegistry, "demo", "demo"}),
             "container_registry_uuid");
  const std::string app = opts_.build_dir + "/testbin/quarlo-sample-app";
  cmd_uuid_ = member(hubctl({"-j", "unit", "create-cmd", "hello", "answers with its node", "-",
                             "cluster", std::to_string(kCmdInstances), "false", app}),
                     "unit_uuid");
  container_uuid_ = member(hubctl({"-j", "unit", "create-container", "web", "busybox httpd", "-",
                                   "cluster", "1", "false", registry, "quarlo/bb:serve"}),
                           "unit_uuid");
  hubctl({"unit", "set-web-access", cmd_uuid_, "^hello\\.demo\\.example$", "true", "true", "8080",
          "^admin\\."});
  hubctl({"unit", "set-web-access", container_uuid_, "^web\\.demo\\.example$", "true", "true",
          "8080", "^admin\\."});
  // Units go into a workload, the workload into a profile and the profile onto the cluster. Each
  // call needs the id that an earlier one returned, so the order is fixed.
  const std::string workload =
      member(hubctl({"-j", "workload", "create", "demo", "1"}), "workload_uuid");
  hubctl({"unit", "assign", workload, cmd_uuid_, container_uuid_});
  const std::string profile = member(hubctl({"-j", "profile", "create", "demo"}), "profile_uuid");
  hubctl({"workload", "assign", profile, workload});
  hubctl({"profile", "assign", profile, cluster, "prod", "1"});
  // What was asked for; the nodes actually used are filled in by wait_for_placement().
  seen_.cmd_count = kCmdInstances;
  seen_.container_count = 1;
  return fmt::format(
      "quarlohubctl logged in and created unit hello (command, {} per cluster, {}) and unit web "
      "(container "
      "{}/quarlo/bb:serve, 1 per cluster, {}), put both in workload demo of profile demo on "
      "cluster demo-cluster",
      kCmdInstances, kCmdHost, kRegistry, kWebHost);
}

// ---------------------------------------------------------------------------
// Step 3

std::string DemoScenario::wait_for_placement() {
  // The leader asks the hub once a minute; SIGHUP asks it to do so now, as an
  // operator would. Asked again now and then: a pass on a busy host places nothing.
  auto last_nudge = std::chrono::steady_clock::now() - 1h;
  const bool placed = wait(
      [&] {
        // last_nudge starts an hour in the past, so the first round signals the leader at once;
        // after that more than 15 s must pass between signals.
        if (std::chrono::steady_clock::now() - last_nudge > 15s) {
          // The pid test matters: kill() with 0 or -1 would signal this process's own group, or
          // everything it may signal.
          if (auto l = cluster_->agreed_leader(); l && cluster_->pid(*l) > 0)
            ::kill(cluster_->pid(*l), SIGHUP);
          last_nudge = std::chrono::steady_clock::now();
        }
        seen_.cmd_nodes = nodes_running(cmd_uuid_, true);
        seen_.container_nodes = nodes_running(container_uuid_, true);
        // nodes_running() counts nodes, not instances, so two copies of hello on one node give a
        // size of 1 and do not pass. The spread over two nodes is part of what is checked.
        return seen_.cmd_nodes.size() == kCmdInstances && seen_.container_nodes.size() == 1;
      },
      90s);
  if (!placed) {
    std::string why;
    for (size_t i = 0; i < kNodes; ++i) {
      // A placement failure explains more than a schedule entry, so the latter is the fallback.
      // Nodes that logged neither are left out.
      auto l = last_log_line(*cluster_, i, "Placement failed");
      if (l.empty()) l = last_log_line(*cluster_, i, "Schedule unit");
      if (!l.empty()) why += fmt::format(" node {}: {};", i, l);
    }
    throw std::runtime_error(fmt::format(
        "after 90 s hello runs on node(s) {} (wanted {} nodes) and web on node(s) {} (wanted 1);{}",
        node_list(seen_.cmd_nodes), kCmdInstances, node_list(seen_.container_nodes),
        why.empty() ? " no node logged a schedule" : why));
  }
  json units = json::parse(hubctl({"-j", "unit", "list"}), nullptr, false);
  std::vector<std::string> names;
  for (const auto& u : units.value("units", json::array()))
    names.push_back(u.value("unit_name", "?"));
  // fail_over() later kills this node, so a missing agreement is an error here.
  seen_.first_leader = cluster_->agreed_leader();
  if (!seen_.first_leader) throw std::runtime_error("the nodes do not agree on a leader");
  const std::string leader_ip = Cluster::node_ip(*seen_.first_leader);
  std::optional<std::string> page;
  wait([&] { return (page = http_get(kStatusHost, leader_ip, "/status")).has_value(); }, 10s);
  if (!page) {
    throw std::runtime_error(
        fmt::format("the leader's status page (http://{}/status at node {}) is not served",
                    kStatusHost, *seen_.first_leader));
  }
  seen_.status_page = *page;
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  return fmt::format(
      "leader node {} placed hello on nodes {} and web on node {}; unit list shows {}; the "
      "leader's status page http://{}/status is served ({} bytes)",
      *seen_.first_leader, node_list(seen_.cmd_nodes), node_list(seen_.container_nodes), listed,
      kStatusHost, page->size());
}

// ---------------------------------------------------------------------------
// Step 4

std::string DemoScenario::ask_the_mesh() {
  seen_.mesh_answers.assign(kNodes, std::nullopt);
  std::vector<size_t> silent;
  wait(
      [&] {
        silent.clear();
        for (size_t i = 0; i < kNodes; ++i) {
          // An answer once received is kept, so later rounds ask just the nodes still silent. The
          // text must parse as a node's greeting; another page counts as silence.
          if (seen_.mesh_answers[i]) continue;
          auto text = http_get(kCmdHost, Cluster::node_ip(i), "/");
          if (text) seen_.mesh_answers[i] = answering_node(*text);
          if (!seen_.mesh_answers[i]) silent.push_back(i);
        }
        // Comes on top of the 100 ms in wait(), so the silent nodes are asked again about twice a
        // second.
        if (!silent.empty()) std::this_thread::sleep_for(400ms);
        return silent.empty();
      },
      20s);
  if (!silent.empty()) {
    throw std::runtime_error(
        fmt::format("the mesh of node {} gives no answer for http://{}/ after 20 s",
                    node_list(silent), kCmdHost));
  }
  std::string answers;
  for (size_t i = 0; i < kNodes; ++i) {
    const size_t by = *seen_.mesh_answers[i];
    // A mesh may pass the request to another node, but the one that answers must be among those
    // seen running hello in step 3.
    if (std::find(seen_.cmd_nodes.begin(), seen_.cmd_nodes.end(), by) == seen_.cmd_nodes.end()) {
      throw std::runtime_error(
          fmt::format("node {}'s mesh was answered by node {}, which does not run hello", i, by));
    }
    answers += fmt::format("{}node {} -> node {}", answers.empty() ? "" : ", ", i, by);
  }
  // A client outside the cluster is forwarded to the other nodes that run a unit, so
  // the container is asked through a node that does not run it.
  size_t via = 0;
  // Finds the lowest node without the container: with web on node 0 it stops at 1, with web on
  // node 2 it stays at 0. The bound leaves the last node as the fallback.
  while (via + 1 < kNodes && std::find(seen_.container_nodes.begin(), seen_.container_nodes.end(),
                                       via) != seen_.container_nodes.end()) {
    ++via;
  }
  seen_.web_via = via;
  std::optional<std::string> web;
  wait(
      [&] {
        web = http_get(kWebHost, Cluster::node_ip(via), "/");
        // Compares the content too, since a successful reply from something other than the test
        // image would prove nothing about the container.
        if (web && web->find(kWebPage) != std::string::npos) return true;
        std::this_thread::sleep_for(400ms);
        return false;
      },
      20s);
  seen_.web_answer = web;
  if (!web || web->find(kWebPage) == std::string::npos) {
    throw std::runtime_error(fmt::format(
        "the container unit web (on node {}) gives {} for http://{}/ through node {}'s mesh after "
        "20 s, not \"{}\"",
        node_list(seen_.container_nodes),
        web ? "\"" + first_line(*web) + "\"" : std::string("no answer"), kWebHost, via, kWebPage));
  }
  return fmt::format(
      "http://{}/ through each node's mesh: {}; http://{}/ (container on node {}) through node {} "
      "answered \"{}\"",
      kCmdHost, answers, kWebHost, node_list(seen_.container_nodes), via, first_line(*web));
}

// ---------------------------------------------------------------------------
// Step 5

std::string DemoScenario::share_a_file() {
  const size_t writer = 0, reader = 2;
  auto mount_point = [&](size_t i) { return cluster_->state_dir(i) + "/cluster-storage"; };
  // "--root": the node's own root, not its mount namespace's (they differ
  // when the demo runs in a chroot).
  auto mounted = [&](size_t i) {
    // Reads the daemon's own mount table, because the storage is mounted in the node's namespace
    // and this process's table need not show it. A daemon that is not running counts as not
    // mounted.
    const pid_t pid = cluster_->pid(i);
    if (pid <= 0) return false;
    std::istringstream in(slurp(fmt::format("/proc/{}/mounts", pid)));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string src, target, type;
      f >> src >> target >> type;
      // The prefix test accepts plain "fuse" as well as types such as "fuse.name".
      if (target == mount_point(i) && type.rfind("fuse", 0) == 0) return true;
    }
    return false;
  };
  for (size_t i : {writer, reader}) {
    if (!wait([&] { return mounted(i); }, 20s)) {
      std::string last = last_log_line(*cluster_, i, "uarlofs");
      throw std::runtime_error(
          fmt::format("the cluster storage is not mounted at {} on node {} after 20 s{}",
                      mount_point(i), i, last.empty() ? "" : ": " + last));
    }
  }
  // One line of text, then random bytes up to exactly 300 x 1024 = 307200. Zero bytes and newlines
  // are likely among them, so a path that treats the data as text would show up as a difference.
  std::string bytes = "written on node 0 by the demo\n";
  std::mt19937_64 gen{std::random_device{}()};
  while (bytes.size() < 300 * 1024) bytes.push_back(static_cast<char>(gen() & 0xff));
  seen_.written_bytes = bytes.size();
  // A random name, so the reader cannot be satisfied by a file from an earlier run.
  const std::string name = "demo-" + random_text(8) + ".bin";
  Output w =
      run_program({"nsenter", "-t", std::to_string(cluster_->pid(writer)), "-m", "--root", "--",
                   "sh", "-c", "cat > \"$0\" && sync \"$0\"", mount_point(writer) + "/" + name},
                  bytes, 30s);
  if (w.status != 0) {
    throw std::runtime_error(
        fmt::format("writing {} on node {} failed: {}", name, writer, first_line(w.out)));
  }
  Output r = run_program({"nsenter", "-t", std::to_string(cluster_->pid(reader)), "-m", "--root",
                          "--", "cat", mount_point(reader) + "/" + name},
                         "", 30s);
  // run_program() appends by length, so zero bytes survive and the comparison covers the whole
  // file. Anything cat writes to standard error lands in the same text and would make it unequal.
  seen_.read_back_equal = r.status == 0 && r.out == bytes;
  if (!seen_.read_back_equal) {
    throw std::runtime_error(fmt::format(
        "node {} read {} bytes of {} back, {} (status {})", reader, r.out.size(), name,
        r.out.size() == bytes.size() ? "but not the same bytes" : "not the size written",
        r.status));
  }
  return fmt::format(
      "wrote {} ({} bytes) into the cluster storage on node {} and read the same bytes on node {}",
      name, bytes.size(), writer, reader);
}

// ---------------------------------------------------------------------------
// Step 6

std::string DemoScenario::fail_over() {
  const size_t old = seen_.first_leader.value_or(0);
  // Checked before the kill: the address showing up on another node later proves a takeover only
  // if the old leader held it now.
  if (!cluster_->has_address(old, Cluster::kClusterIp)) {
    throw std::runtime_error(
        fmt::format("leader node {} does not hold the cluster IP {}", old, Cluster::kClusterIp));
  }
  // Asked once through the cluster IP, this side's neighbour entry for it
  // names the leader's hardware address, as a client's would. This side is
  // no node: its answer is a refusal, an answer all the same.
  if (!cluster_->request_from(std::nullopt, Cluster::kClusterIp, "_ver", json::object(), 0, 5s)) {
    throw std::runtime_error(
        fmt::format("the cluster IP {} does not answer node requests", Cluster::kClusterIp));
  }
  // Taken before the kill, so the reported time covers detection, election and taking the address,
  // plus up to one polling pause.
  const auto killed = std::chrono::steady_clock::now();
  cluster_->kill(old);
  // The harness plays a machine that died with its daemon: its cable goes too,
  // or the address it still holds would keep answering for the cluster IP.
  cluster_->link_down(old);
  std::optional<size_t> next;
  const bool elected = wait(
      [&] {
        auto l = cluster_->agreed_leader();
        // While the others have not noticed the loss, the old leader may still be the agreed one,
        // so it does not count. Once set, `next` survives rounds without agreement, which lets the
        // error below tell "no new leader" from "leads without the address".
        if (l && *l != old) next = l;
        return next && cluster_->has_address(*next, Cluster::kClusterIp);
      },
      60s);
  seen_.failover_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  seen_.second_leader = next;
  if (!elected) {
    throw std::runtime_error(
        next ? fmt::format("node {} leads but has not taken the cluster IP after 60 s", *next)
             : "no new leader 60 s after the leader was killed");
  }
  seen_.cluster_ip_holder = next;
  // The new holder's announcement, not the expiry of the entry, moves the traffic.
  const std::string mac = link_address(
      command_output("ip -n " + cluster_->netns(*next) + " -o link show dev eth0 2>/dev/null"));
  std::string entry;
  if (!wait(
          [&] {
            entry =
                command_output(fmt::format("ip neigh show to {} 2>/dev/null", Cluster::kClusterIp));
            // The test for an empty address is needed because find("") matches at once, and a
            // failed lookup would pass as success.
            return !mac.empty() && entry.find(mac) != std::string::npos;
          },
          10s)) {
    throw std::runtime_error(
        fmt::format("node {} holds the cluster IP, but this side's neighbour entry still reads "
                    "\"{}\" 10 s later, not its address {}",
                    *next, first_line(entry), mac));
  }
  // The new leader places what ran on the dead node at its next pass (asked
  // for with SIGHUP, again after a pass that a busy host made place nothing).
  std::optional<std::string> text;
  auto last_nudge = std::chrono::steady_clock::now();
  wait(
      [&] {
        // Unlike step 3, the timer starts at the current time, so the new leader gets about 10 s
        // to place the units by itself before the first signal.
        if (std::chrono::steady_clock::now() - last_nudge > 10s && cluster_->pid(*next) > 0) {
          ::kill(cluster_->pid(*next), SIGHUP);
          last_nudge = std::chrono::steady_clock::now();
        }
        text = http_get(kCmdHost, Cluster::kClusterIp, "/");
        // A reply that does not name a node keeps the loop going, so the dereferences after it
        // have a value to read.
        if (text && answering_node(*text)) return true;
        std::this_thread::sleep_for(400ms);
        return false;
      },
      60s);
  if (!text || !answering_node(*text)) {
    throw std::runtime_error(
        fmt::format("http://{}/ gives no answer through the mesh at the cluster IP {}", kCmdHost,
                    Cluster::kClusterIp));
  }
  seen_.answer_after_failover = answering_node(*text);
  // Passing false counts an instance in whatever status its node reports, so one that answers is
  // not ruled out because its status is not yet kRunning.
  seen_.cmd_nodes_after_failover = nodes_running(cmd_uuid_, false);
  const size_t by = *seen_.answer_after_failover;
  // The dead node is tested separately so that the message can say it was killed. Otherwise the
  // answer must come from a node that reports the unit now, not from the list made in step 3.
  if (by == old ||
      std::find(seen_.cmd_nodes_after_failover.begin(), seen_.cmd_nodes_after_failover.end(), by) ==
          seen_.cmd_nodes_after_failover.end()) {
    throw std::runtime_error(
        fmt::format("http://{}/ at the cluster IP was answered by node {}, which {}", kCmdHost, by,
                    by == old ? "was killed" : "does not run hello"));
  }
  return fmt::format(
      "killed leader node {} (SIGKILL, its link taken down); node {} leads and holds the cluster "
      "IP {} after "
      "{:.1f} s, announced to its neighbours ({}); http://{}/ through the cluster IP answered from "
      "node {}",
      old, *next, Cluster::kClusterIp, seen_.failover_seconds, mac, kCmdHost,
      *seen_.answer_after_failover);
}

}  // namespace testkit

// The sample command unit of the demo: a small HTTP server on the port the
// node gives the workload (QUARLO_PORT_0) that answers every request with
// the node it runs on: "hello from node {QUARLO_NODEIDX} ({QUARLO_ID})".

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  const char* port_text = std::getenv("QUARLO_PORT_0");
  const char* node = std::getenv("QUARLO_NODEIDX");
  const char* id = std::getenv("QUARLO_ID");
  if (!port_text || !node) {
    std::fprintf(stderr, "quarlo-sample-app: QUARLO_PORT_0 and QUARLO_NODEIDX must be set\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text)));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0) {
    std::perror("quarlo-sample-app: cannot listen");
    return 1;
  }
  std::printf("quarlo-sample-app of node %s listening on port %s\n", node, port_text);
  std::fflush(stdout);
  const std::string text = std::string("hello from node ") + node + " (" + (id ? id : "?") + ")\n";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text;
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read the request head (bounded in size and time), then answer and close.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos)
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

// The capped whole-file read, and paths taken under a test root.

#include "quarloshared/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/unique_fd.hpp"

namespace quarloshared {

// Reads a regular file whole under a byte cap, maps absolute paths below another root, and puts a
// thread to sleep on the program's clock. The read throws on failure and does not return partial
// text.
std::string read_small_file(const std::string& path, std::size_t cap) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw vavizeduzi::Error::os(errno);
  vavizeduzi::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw vavizeduzi::Error::os(errno);
  // Asked of the open descriptor, so the file checked is the file read.
  if (!S_ISREG(st.st_mode)) throw vavizeduzi::Error("not a regular file");
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vavizeduzi::Error::os(errno);
    }
    if (n == 0) break;
    // Counts bytes really read, since /proc files report size 0. Exactly cap bytes still pass.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      throw vavizeduzi::Error(fmt::format("file larger than {} bytes", cap));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string under_root(const std::string& root, const std::string& abs) {
  if (root.empty() || root == "/") return abs;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // "/t/" and "/etc/hostname" give "/t/etc/hostname"; abs must bring its own leading slash.
  return r + abs;
}

void blocking_sleep_for(std::chrono::nanoseconds d) {
  auto& c = vavizeduzi::clock();
  if (vavizeduzi::ManualClock* mc = c.as_manual()) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    mc->call_at(mc->mono_now() + d, [done] { done->set_value(); });
    // Waits until the manual clock reaches the deadline, so another thread has to advance it.
    fut.wait();
    return;
  }
  std::this_thread::sleep_for(d);
}

}  // namespace quarloshared

// Reading a whole file, and a shell command's standard output.

#include "testkit/shell.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace testkit {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<unsigned> mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

std::string command_output(const std::string& cmd, int* exit_code) {
  std::string out;
  if (exit_code) *exit_code = -1;
  // Close-on-exec: a child another thread starts meanwhile must not keep the
  // pipe open, or the read here waits for that child to end.
  FILE* f = ::popen(cmd.c_str(), "re");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  if (exit_code && st != -1 && WIFEXITED(st)) *exit_code = WEXITSTATUS(st);
  return out;
}

std::string tail_lines(const std::string& text, size_t lines) {
  if (text.empty()) return "(empty)\n";
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace testkit

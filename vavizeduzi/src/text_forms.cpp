// The quoted text forms: debug strings with escapes, optional values, records,
// lists, system errors and exit statuses.

#include "vavizeduzi/text_forms.hpp"

#include <sys/wait.h>
#include <utf8proc.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "vavizeduzi/text.hpp"

namespace vavizeduzi {

namespace {

// Builds the texts used in messages: quoted strings, lists, records, tuples and maps, and
// descriptions of errno values, signals and wait statuses. debug_str does the quoting and
// escaping; debug_list, debug_struct, debug_tuple and debug_map insert their items as given, so a
// caller quotes strings first, as debug_str_list does. exit_status_text gets its signal names from
// signal_name through signal_text. The functions keep no state between calls.
bool grapheme_extend(char32_t c) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  // Emoji modifiers share the Extend break class but are not Grapheme_Extend.
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !(c >= 0x1f3fb && c <= 0x1f3ff);
}

// Tells whether a character can be shown as it is. The plain space is let through first because
// its category, ZS, is refused below along with other spaces such as U+00A0. Unassigned code
// points fall under CN, so the answer depends on the Unicode tables of utf8proc.
bool printable(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Puts sep between items only, so an empty list gives an empty string and a single item stands
// alone.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Quotes text on one line with control characters escaped. Invalid UTF-8 arrives from utf8_next as
// U+FFFD and is written as that character, so the original bytes cannot be recovered from the
// result.
std::string debug_str(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Utf8Step st = utf8_next(s);
    char32_t c = st.cp;
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (grapheme_extend(c) || !printable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
    // Moves by the bytes read, which can differ from the bytes written.
    s.remove_prefix(st.len);
  }
  out += '"';
  return out;
}

// Items are not quoted here, so a comma inside one looks like a separator.
std::string debug_list(const std::vector<std::string>& items) {
  return "[" + join(items, ", ") + "]";
}

// Quotes first and then lists, so the items a and b give ["a", "b"].
std::string debug_str_list(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& i : items) q.push_back(debug_str(i));
  return debug_list(q);
}

// A field x with text 1 in P gives P { x: 1 }. Without fields only the name is returned, with no
// braces.
std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    out += v;
  }
  return out + " }";
}

// Fields have no names here: 1 and 2 in P give P(1, 2), and no fields give just P.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  return out + "(" + join(std::vector<std::string>(fields), ", ") + ")";
}

// Entries keep the order of the vector, and repeated keys are all shown. An empty one gives {}.
std::string debug_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> items;
  items.reserve(entries.size());
  for (const auto& [k, v] : entries) items.push_back(k + ": " + v);
  return "{" + join(items, ", ") + "}";
}

std::string os_error_text(int errnum) {
  char buf[256];
  // This is the GNU form of strerror_r, which returns the text and may leave buf unused, so msg
  // has to be read and not buf. For ENOENT the result is "No such file or directory (os error 2)".
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

// Maps an errno value to a fixed kind name. The views point to string literals, so they stay
// valid.
std::string_view os_error_kind(int e) {
  switch (e) {
    case E2BIG:
      return "ArgumentListTooLong";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EBUSY:
      return "ResourceBusy";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EDEADLK:
      return "Deadlock";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EEXIST:
      return "AlreadyExists";
    case EFBIG:
      return "FileTooLarge";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EISDIR:
      return "IsADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENOENT:
      return "NotFound";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSPC:
      return "StorageFull";
    case ENOSYS:
      return "Unsupported";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENOTCONN:
      return "NotConnected";
    case ENOTDIR:
      return "NotADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EPIPE:
      return "BrokenPipe";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ESPIPE:
      return "NotSeekable";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case ETIMEDOUT:
      return "TimedOut";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EXDEV:
      return "CrossesDevices";
    // Both codes share one kind, so only the number in the full text tells them apart.
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile.
    case EAGAIN:
      return "WouldBlock";
    default:
      return "Uncategorized";
  }
}

std::string os_error_debug(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  // The message is quoted but the kind is not: 2 gives Os { code: 2, kind: NotFound, message: "No
  // such file or directory" }.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", errnum, os_error_kind(errnum),
                     debug_str(msg));
}

// Returns an empty view for a number not listed, real-time signals included; signal_text relies on
// this to fall back to the bare number.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    // This signal and SIGPWR are not in POSIX, which ties the table to Linux.
    case SIGSTKFLT:
      return "SIGSTKFLT";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGPWR:
      return "SIGPWR";
    case SIGSYS:
      return "SIGSYS";
    default:
      return {};
  }
}

namespace {
// Puts the number first: 9 gives "9 (SIGKILL)", an unnamed 64 gives "64".
std::string signal_text(int sig) {
  std::string_view name = signal_name(sig);
  return name.empty() ? std::to_string(sig) : fmt::format("{} ({})", sig, name);
}
}  // namespace

// Takes the raw status from a wait call, not an exit code: on Linux 256 means "exit status: 1",
// while 1 means death by SIGHUP.
std::string exit_status_text(int ws) {
  if (WIFEXITED(ws)) return fmt::format("exit status: {}", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    std::string out = "signal: " + signal_text(WTERMSIG(ws));
    // This flag has a meaning only after WIFSIGNALED, so it is read inside that branch.
    if (WCOREDUMP(ws)) out += " (core dumped)";
    return out;
  }
  // Stopped and continued children are reported only when the wait call asks for them or the child
  // is traced.
  if (WIFSTOPPED(ws)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(ws));
  if (WIFCONTINUED(ws)) return "continued (WIFCONTINUED)";
  // Shows the value in decimal and in hex, where its separate bytes are easier to see.
  return fmt::format("unrecognised wait status: {} {:#x}", ws, ws);
}

}  // namespace vavizeduzi

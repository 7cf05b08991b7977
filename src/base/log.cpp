// Tagged stderr notices, each written whole with one write(2) and with its control characters
// escaped, with a sink tests can swap.

#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/annotated_mutex.h"

namespace qor {

namespace {

// The sink, and the lock that makes each line whole against the others and against a swap.
struct Sink {
  AnnotatedMutex mu;
  LineSink swapped QOR_GUARDED_BY(mu);
};

Sink& sink() {
  static Sink s;
  return s;
}

void write_stderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f && c != '\\') {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    switch (b) {
      case '\\': out.push_back('\\'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

void eprint_line(std::string_view line) {
  std::string text = escape_controls(line);
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.swapped) {
    s.swapped(text);
  } else {
    text.push_back('\n');
    write_stderr(text);
  }
}

void set_line_sink(LineSink swapped) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  s.swapped = std::move(swapped);
}

}  // namespace qor

// Tagged stderr notices, each written whole with one write(2), with a sink tests can swap.

#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qor {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LineSink& sink() {
  static LineSink s;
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

void eprint_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
  } else {
    write_stderr(text);
  }
}

void set_line_sink(LineSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace qor

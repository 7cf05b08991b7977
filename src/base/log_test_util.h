// For tests: collects the notice lines written while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qor::testing {

// Installs itself as the line sink on construction and restores standard error when it goes.
// Lines may come from any thread.
class LineCapture {
 public:
  LineCapture() {
    set_line_sink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LineCapture() { set_line_sink({}); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  size_t count_starting(std::string_view prefix) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  bool has(std::string_view line) {
    std::lock_guard l(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qor::testing

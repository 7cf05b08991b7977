// Helpers shared by the session tests: a private data root reached through the environment seam
// with a session's info.json in it, a settable monotonic clock, and readers of recorded frames.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/hub.h"
#include "ipc/frame.h"
#include "store/info.h"
#include "store/perch.h"

namespace qor::broker::testing {

// A data root of the test's own, with `info.json` records made on request.
class SessionRoot {
 public:
  SessionRoot() {
    char tmpl[] = "/tmp/qor-session-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = tmpl;
  }
  ~SessionRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SessionRoot(const SessionRoot&) = delete;
  SessionRoot& operator=(const SessionRoot&) = delete;

  // QOR_HOME is the root; nothing else is set.
  perch::EnvLookup env() const {
    std::string home = root_.string();
    return [home](std::string_view name) -> std::optional<std::string> {
      if (name == "QOR_HOME") return home;
      return std::nullopt;
    };
  }

  std::filesystem::path perch(std::string_view endpoint) const {
    return perch::perch_dir_in(root_ / "owlery", endpoint);
  }

  // Creates the session's perch and a minimal record in it.
  void make_info(std::string_view endpoint) const {
    std::filesystem::create_directories(perch(endpoint));
    info::InfoJson rec;
    rec.id = std::string(endpoint);
    rec.started = "0";
    rec.pid = info::PidValue::number(1);
    rec.session_id = "1";
    rec.state = "running";
    ASSERT_TRUE(info::write_info(perch(endpoint), rec));
  }

  std::optional<info::InfoJson> info(std::string_view endpoint) const {
    return info::read_info(perch(endpoint));
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  SessionHub::Clock fn() const {
    auto now = now_;
    return [now] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    };
  }
  void set_ms(int64_t ms) { now_->store(ms); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1'000'000);
};

// The kinds of the frames, one word each, with the seq of output frames: "size", "output:4".
inline std::vector<std::string> shape(const std::vector<frame::Envelope>& frames) {
  std::vector<std::string> out;
  for (const auto& env : frames) {
    if (env.kind == "output") {
      out.push_back("output:" + std::to_string(env.payload.at("seq").get<uint64_t>()));
    } else {
      out.push_back(env.kind);
    }
  }
  return out;
}

// The seqs of the output frames, in order.
inline std::vector<uint64_t> output_seqs(const std::vector<frame::Envelope>& frames) {
  std::vector<uint64_t> out;
  for (const auto& env : frames) {
    if (env.kind == "output") out.push_back(env.payload.at("seq").get<uint64_t>());
  }
  return out;
}

inline std::vector<uint64_t> seq_range(uint64_t first, uint64_t last_inclusive) {
  std::vector<uint64_t> out;
  for (uint64_t s = first; s <= last_inclusive; ++s) out.push_back(s);
  return out;
}

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace qor::broker::testing

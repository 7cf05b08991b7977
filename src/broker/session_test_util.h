// Helpers shared by the session tests: a private data root reached through the environment seam
// with a session's info.json in it, a settable monotonic clock, and readers of recorded frames.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/json_text.h"
#include "broker/broker.h"
#include "broker/hub.h"
#include "ipc/codec.h"
#include "ipc/msg_b64.h"
#include "ipc/transport.h"
#include "ipc/frame.h"
#include "store/info.h"
#include "store/perch.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace qor::broker::testing {

// A data root of the test's own, with `info.json` records made on request.
class SessionRoot {
 public:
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
  qor::testing::TempDir temp_{"/tmp", "qor-session-test"};
  const std::filesystem::path& root_ = temp_.path();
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

inline constexpr qor::testing::Eventually eventually{std::chrono::seconds(10),
                                                     std::chrono::milliseconds(2)};

// A client served by `broker` over a socket pair: requests are written on the test's thread, and
// every frame the broker sends is collected by a reader thread, so a test can wait for frames
// that come from several of the broker's threads in any order.
class LiveClient {
 public:
  explicit LiveClient(const Broker& broker) {
    auto pair = platform::LocalStream::pair();
    if (!pair) fatal("socketpair: " + pair.error().message);
    auto [rd, wr] = std::move(pair->first).split();
    read_half_ = std::make_shared<platform::LocalReadHalf>(std::move(rd));
    write_half_ = std::make_unique<platform::LocalWriteHalf>(std::move(wr));
    server_ = spawn_joinable("test-conn", [broker, s = std::move(pair->second)]() mutable {
      (void)broker.handle_request(std::move(s));
    });
    reader_ = spawn_joinable("test-read", [this] {
      while (auto env = codec::read_frame(*read_half_)) {
        std::lock_guard l(m_);
        frames_.push_back(std::move(*env));
        cv_.notify_all();
      }
    });
    EXPECT_TRUE(transport::send_hello(*write_half_, frame::Role::Brain));
  }
  ~LiveClient() { disconnect(); }
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  void send(std::string kind, std::string_view payload = "null") {
    auto value = parse_json(payload);
    ASSERT_TRUE(value) << payload;
    ASSERT_TRUE(codec::write_frame(*write_half_, frame::Envelope::make(std::move(kind), *value)));
  }

  // Ends the connection and waits until the broker has finished with it (detached included).
  void disconnect() {
    if (!server_.joinable()) return;
    read_half_->shutdown();
    server_.join();
    reader_.join();
  }

  // The first frame from the `from`-th on that satisfies `match`, waiting for it; its index goes
  // to `at`.
  std::optional<frame::Envelope> wait_for(
      const std::function<bool(const frame::Envelope&)>& match, size_t from = 0,
      size_t* at = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock l(m_);
    std::optional<frame::Envelope> found;
    cv_.wait_for(l, limit, [&] {
      for (size_t i = from; i < frames_.size(); ++i) {
        if (match(frames_[i])) {
          found = frames_[i];
          if (at) *at = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<frame::Envelope> wait_kind(std::string_view kind) {
    return wait_for([kind](const frame::Envelope& e) { return e.kind == kind; });
  }

  std::vector<frame::Envelope> frames() const {
    std::lock_guard l(m_);
    return frames_;
  }
  size_t count(std::string_view kind) const {
    size_t n = 0;
    for (const auto& e : frames()) n += e.kind == kind;
    return n;
  }
  // The bytes of every "output" frame so far, in order.
  std::string output_text() const {
    std::string out;
    for (const auto& e : frames()) {
      if (e.kind != "output") continue;
      auto bytes = msg::b64_decode(e.payload.at("data_b64").get<std::string>());
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  bool wait_output_contains(std::string_view text,
                            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return eventually([&] { return output_text().find(text) != std::string::npos; }, limit);
  }

 private:
  std::shared_ptr<platform::LocalReadHalf> read_half_;
  std::unique_ptr<platform::LocalWriteHalf> write_half_;
  std::thread server_;
  std::thread reader_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<frame::Envelope> frames_;
};

}  // namespace qor::broker::testing

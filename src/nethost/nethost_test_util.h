// A local client for the network host's tests: a real socket pair whose one end is a ConnWriter
// (what the host writes frames to) and whose other end is read, frame by frame, on a thread of
// its own, so that a test can wait for the next frame with a time-out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/fatal.h"
#include "base/record.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "ipc/msg_net.h"
#include "nethost/pairhost.h"
#include "platform/local_socket.h"
#include "tests/support/temp_dir.h"

namespace qor::nethost::testing {

// A file's whole text ("" when it cannot be read), and writing one with its folders made.
inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A node's private files for a test: a fresh temporary directory holding its data root, handed
// to the host through the environment seam (never setenv, never the real home). The machine's
// own identifier is a file inside it, absent unless a test writes it.
class TempHome {
 public:
  explicit TempHome(std::map<std::string, std::string, std::less<>> vars = {}) {
    vars["QOR_HOME"] = (dir_ / "root").string();
    vars_ = std::move(vars);
  }

  // The environment: its own copy of the variables, so that any thread may call it.
  perch::EnvLookup env() const {
    return [vars = vars_](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  std::filesystem::path machine_guid_path() const { return dir_ / "machine-guid"; }
  pairhost::NodeFiles files() const { return pairhost::NodeFiles{env(), machine_guid_path()}; }
  std::filesystem::path identity_dir() const { return perch::identity_dir(env()); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  qor::testing::TempDir temp_{"qor-nethost"};
  const std::filesystem::path& dir_ = temp_.path();
  std::map<std::string, std::string, std::less<>> vars_;
};

class FrameTap {
 public:
  FrameTap() {
    auto pair = platform::LocalStream::pair();
    if (!pair) throw std::runtime_error(pair.error().message);
    writer_ = transport::ConnWriter::make(
        std::make_unique<platform::LocalStream>(std::move(pair->first)));
    read_ = std::make_shared<platform::LocalReadHalf>(std::move(pair->second).split().first);
    auto [tx, rx] = channel<frame::Envelope>();
    rx_ = std::move(rx);
    thread_ = spawn_joinable("frame-tap", [read = read_, tx = std::move(tx)]() mutable {
      for (;;) {
        auto f = codec::read_frame(*read);
        if (!f) return;
        if (tx.try_send(*f) != TrySend::Ok) return;
      }
    });
  }
  FrameTap(const FrameTap&) = delete;
  FrameTap& operator=(const FrameTap&) = delete;
  ~FrameTap() { hang_up(); }

  const transport::ConnWriterRef& writer() const { return writer_; }

  // The client goes away: its end is shut down, so the host's writes to it fail from now on.
  void hang_up() {
    read_->shutdown();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<frame::Envelope> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::optional<frame::Envelope> out;
    if (rx_.recv_for(wait, out) != RecvStatus::Value) return std::nullopt;
    return out;
  }

  // The next frame as a presence event; nothing when none came in time.
  std::optional<msg::NetPresenceEvent> next_event(
      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto f = next(wait);
    if (!f) return std::nullopt;
    EXPECT_EQ(f->kind, "net-presence-event");
    auto ev = read_json<msg::NetPresenceEvent>(f->payload);
    EXPECT_TRUE(ev.has_value());
    if (!ev) return std::nullopt;
    return *ev;
  }

 private:
  transport::ConnWriterRef writer_;
  std::shared_ptr<platform::LocalReadHalf> read_;
  Receiver<frame::Envelope> rx_;
  std::thread thread_;
};

// The host's end of a local client's connection, noting when a write first reaches it.
class NotingSink final : public platform::DeadlineWriter {
 public:
  NotingSink(platform::LocalStream stream, std::shared_ptr<std::atomic<bool>> reached)
      : stream_(std::move(stream)), reached_(std::move(reached)) {}
  Result<size_t> write(std::span<const uint8_t> buf) override {
    reached_->store(true);
    return stream_.write(buf);
  }
  Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces) override {
    reached_->store(true);
    return stream_.write_gathered(pieces);
  }
  Result<size_t> write_before(std::span<const uint8_t> buf,
                              std::chrono::steady_clock::time_point deadline) override {
    reached_->store(true);
    return stream_.write_before(buf, deadline);
  }
  Result<size_t> write_gathered_before(std::span<const std::span<const uint8_t>> pieces,
                                       std::chrono::steady_clock::time_point deadline) override {
    reached_->store(true);
    return stream_.write_gathered_before(pieces, deadline);
  }
  Status flush() override { return stream_.flush(); }
  void cut_off() const override { stream_.cut_off(); }

 private:
  platform::LocalStream stream_;
  std::shared_ptr<std::atomic<bool>> reached_;
};

// A local client that stops reading: the host's frames fill its socket and stay there. Its
// writer is what the host writes to; `drain` reads afterwards what did arrive. `prefill` bytes
// of one frame of another kind take up most of the socket's room first, so that a test needs
// few events to fill the rest.
class StalledClient {
 public:
  explicit StalledClient(size_t prefill = 0) {
    auto pair = platform::LocalStream::pair();
    if (!pair) throw std::runtime_error(pair.error().message);
    writer_ = transport::ConnWriter::make(
        std::make_unique<NotingSink>(std::move(pair->first), written_to_));
    peer_ = std::make_unique<platform::LocalStream>(std::move(pair->second));
    if (prefill > 0) {
      auto filler = frame::Envelope::make("filler", std::string(prefill, 'f'));
      if (!writer_->send_unbounded(filler)) throw std::runtime_error("prefill failed");
    }
    written_to_->store(false);
  }

  const transport::ConnWriterRef& writer() const { return writer_; }
  // Whether the host has begun a write to it (the prefill aside).
  bool written_to() const { return written_to_->load(); }

  // Reads every frame that arrived, as presence events that must be numbered `first`, `first`
  // + 1, ..., up to the end of the stream, which must come (the host cut the client off)
  // instead of a block; a frame cut short at the end is not counted. Returns the number of
  // whole events.
  // The end must come within `within`: past it the test's own end of the connection is shut
  // down, which ends the read, and the test fails.
  uint64_t drain(uint64_t first = 0,
                 std::chrono::steady_clock::duration within = std::chrono::seconds(20)) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool gave_up = false;
    std::thread bound([&] {
      std::unique_lock l(m);
      if (!cv.wait_for(l, within, [&] { return done; })) {
        gave_up = true;
        peer_->shutdown();
      }
    });
    struct Join {
      std::mutex& m;
      std::condition_variable& cv;
      bool& done;
      std::thread& t;
      ~Join() {
        {
          std::lock_guard l(m);
          done = true;
        }
        cv.notify_all();
        t.join();
      }
    } join{m, cv, done, bound};
    uint64_t n = 0;
    for (;;) {
      auto f = codec::read_frame(*peer_);
      if (!f) {
        std::lock_guard l(m);
        EXPECT_FALSE(gave_up) << "the host never ended the stream";
        if (!gave_up) {
          EXPECT_EQ(f.error().kind, ErrorKind::UnexpectedEof) << f.error().message;
        }
        return n;
      }
      if (f->kind == "filler") continue;
      auto ev = read_json<msg::NetPresenceEvent>(f->payload);
      EXPECT_TRUE(ev && ev->seq == first + n) << "frame " << n << " out of order";
      ++n;
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> written_to_ = std::make_shared<std::atomic<bool>>(false);
  transport::ConnWriterRef writer_;
  std::unique_ptr<platform::LocalStream> peer_;
};

// A local client that reads, but slowly: `chunk` bytes every `period`, on a thread of its own,
// until its connection ends. Every frame stays whole and in order, so a host that waits on it
// frame by frame would never give it up; `events` reads what arrived once it has ended.
class SlowClient {
 public:
  SlowClient(size_t chunk, std::chrono::milliseconds period) {
    auto pair = platform::LocalStream::pair();
    if (!pair) throw std::runtime_error(pair.error().message);
    writer_ = transport::ConnWriter::make(
        std::make_unique<platform::LocalStream>(std::move(pair->first)));
    auto peer = std::make_shared<platform::LocalStream>(std::move(pair->second));
    auto [tx, rx] = channel<std::string>();
    rx_ = std::move(rx);
    thread_ = spawn_joinable("slow-client", [peer, chunk, period, tx = std::move(tx)]() mutable {
      std::string got;
      std::string buf(chunk, '\0');
      for (;;) {
        std::this_thread::sleep_for(period);  // paced on purpose: a slow reader
        auto n = peer->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), chunk));
        if (!n && n.error().kind == ErrorKind::Interrupted) continue;
        if (!n || *n == 0) break;
        got.append(buf, 0, *n);
      }
      (void)tx.try_send(std::move(got));
    });
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  ~SlowClient() {
    writer_->cut_off();
    if (thread_.joinable()) thread_.join();
  }

  const transport::ConnWriterRef& writer() const { return writer_; }

  // Waits up to `wait` for the end of the connection; then the number of whole presence events
  // that arrived, which must be numbered one after the other; nothing when it never ended.
  std::optional<uint64_t> events(std::chrono::milliseconds wait) {
    std::optional<std::string> got;
    if (rx_.recv_for(wait, got) != RecvStatus::Value) return std::nullopt;
    SliceReader in(*got);
    uint64_t n = 0;
    uint64_t first = 0;
    for (;;) {
      auto f = codec::read_frame(in);
      if (!f) return n;  // the end, or a frame cut short by the end
      auto ev = read_json<msg::NetPresenceEvent>(f->payload);
      if (ev && n == 0) first = ev->seq;
      EXPECT_TRUE(ev && ev->seq == first + n) << "frame " << n << " out of order";
      ++n;
    }
  }

 private:
  // Reads a string's bytes, then the end of the stream.
  struct SliceReader : ByteReader {
    explicit SliceReader(std::string_view s) : rest(s) {}
    Result<size_t> read(std::span<uint8_t> buf) override {
      const size_t n = std::min(buf.size(), rest.size());
      std::copy_n(rest.data(), n, reinterpret_cast<char*>(buf.data()));
      rest.remove_prefix(n);
      return n;
    }
    std::string_view rest;
  };

  transport::ConnWriterRef writer_;
  Receiver<std::string> rx_;
  std::thread thread_;
};

}  // namespace qor::nethost::testing

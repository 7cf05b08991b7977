// A local client for the network host's tests: a real socket pair whose one end is a ConnWriter
// (what the host writes frames to) and whose other end is read, frame by frame, on a thread of
// its own, so that a test can wait for the next frame with a time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/fatal.h"
#include "base/record.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "ipc/msg_net.h"
#include "platform/local_socket.h"

namespace qor::nethost::testing {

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

}  // namespace qor::nethost::testing

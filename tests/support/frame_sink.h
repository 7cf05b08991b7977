// A client connection that exists only in memory, for tests of code that writes frames to
// clients: a `ConnWriter` whose bytes land in a buffer that the test reads back as frames.
//
//   auto [writer, sink] = FrameSink::make();
//   sink->pause();                 // the client stops reading: the next write blocks
//   sink->resume();
//   sink->fail();                  // the client is gone: every write fails
//   ASSERT_TRUE(sink->wait_for_frames(3));
//   auto frames = sink->frames();  // "kind payload" per frame
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/conn_writer.h"
#include "ipc/frame.h"

namespace qor::testing {

class FrameSink {
 public:
  static std::pair<transport::ConnWriterRef, std::shared_ptr<FrameSink>> make();

  // While paused, a write waits (holding the writer's lock, as a real blocked socket would).
  void pause();
  void resume();
  // Every later write fails; a paused write wakes and fails.
  void fail();

  // The complete frames written so far, decoded.
  std::vector<frame::Envelope> frames() const;
  // "kind payload" of each frame, payload as compact JSON.
  std::vector<std::string> texts() const;
  // Waits until at least `n` frames have arrived.
  bool wait_for_frames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a write is blocked in `pause`.
  bool wait_until_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // For the writer's end.
  bool write(const uint8_t* data, size_t n);

 private:
  size_t complete_frames_locked() const;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  bool paused_ = false;
  bool failed_ = false;
  bool blocked_ = false;
};

}  // namespace qor::testing

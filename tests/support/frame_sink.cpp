// An in-memory client connection that records the frames written to it.

#include "tests/support/frame_sink.h"

#include "base/bytes.h"
#include "base/io.h"

namespace qor::testing {
namespace {

// Passes what a `ConnWriter` writes into a buffer shared with the test, which can stall or break
// the connection and read the bytes back as frames. One mutex guards the buffer and the flags, and
// one condition variable serves both sides: writers wait on it for resume or failure, the test for
// frames or a blocked write. A frame is a 4-byte big-endian length and then that many bytes.
class SinkWriter : public ByteWriter {
 public:
  explicit SinkWriter(std::shared_ptr<FrameSink> sink) : sink_(std::move(sink)) {}
  Result<size_t> write(std::span<const uint8_t> buf) override {
    if (!sink_->write(buf.data(), buf.size())) {
      return io_error(ErrorKind::BrokenPipe, "client gone");
    }
    return buf.size();
  }
  Status flush() override { return {}; }

 private:
  std::shared_ptr<FrameSink> sink_;
};

}  // namespace

std::pair<transport::ConnWriterRef, std::shared_ptr<FrameSink>> FrameSink::make() {
  auto sink = std::make_shared<FrameSink>();
  return {transport::ConnWriter::make(std::make_unique<SinkWriter>(sink)), sink};
}

void FrameSink::pause() {
  std::lock_guard l(m_);
  paused_ = true;
}

void FrameSink::resume() {
  {
    std::lock_guard l(m_);
    paused_ = false;
  }
  cv_.notify_all();
}

void FrameSink::fail() {
  {
    std::lock_guard l(m_);
    failed_ = true;
  }
  cv_.notify_all();
}

// The wait releases `m_`, so the test can still read frames or call `resume` and `fail` meanwhile.
// Failure wins over pause, and a failed write stores nothing.
bool FrameSink::write(const uint8_t* data, size_t n) {
  std::unique_lock l(m_);
  if (paused_ && !failed_) {
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !paused_ || failed_; });
    blocked_ = false;
  }
  if (failed_) return false;
  bytes_.insert(bytes_.end(), data, data + n);
  cv_.notify_all();
  return true;
}

// The caller must hold `m_`. An unfinished tail is not counted: 00 00 00 02, two bytes, 00 00 00
// 05, one byte gives 1.
size_t FrameSink::complete_frames_locked() const {
  size_t count = 0, at = 0;
  while (at + 4 <= bytes_.size()) {
    uint32_t len = get_u32_be(std::span(bytes_).subspan(at).first<4>());
    if (at + 4 + len > bytes_.size()) break;
    at += 4 + len;
    ++count;
  }
  return count;
}

std::vector<frame::Envelope> FrameSink::frames() const {
  std::lock_guard l(m_);
  std::vector<frame::Envelope> out;
  size_t at = 0;
  while (at + 4 <= bytes_.size()) {
    uint32_t len = get_u32_be(std::span(bytes_).subspan(at).first<4>());
    if (at + 4 + len > bytes_.size()) break;
    std::string_view body(reinterpret_cast<const char*>(bytes_.data() + at + 4), len);
    auto env = frame::parse_envelope(body);
    // A body that does not parse is skipped, though `wait_for_frames` counts it.
    if (env) out.push_back(std::move(*env));
    at += 4 + len;
  }
  return out;
}

std::vector<std::string> FrameSink::texts() const {
  std::vector<std::string> out;
  for (const auto& env : frames()) out.push_back(env.kind + " " + env.payload.dump());
  return out;
}

bool FrameSink::wait_for_frames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return complete_frames_locked() >= n; });
}

bool FrameSink::wait_until_blocked(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return blocked_; });
}

}  // namespace qor::testing

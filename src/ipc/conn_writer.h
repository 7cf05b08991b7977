// The sending side of one local IPC connection, shared by every thread that writes to that
// client: its connection thread, the session writer threads, the network host's subscriptions.
//
// Held by `std::shared_ptr` and compared by identity: two `ConnWriterRef`s name the same client
// exactly when they point to the same object (`==` on the pointers); the writer has no value to
// compare. Each frame is written whole under the writer's lock, which is the innermost lock of
// the system: nothing else is locked while it is held. When a thread stops while holding the lock,
// the lock is poisoned and every later frame is dropped.
#pragma once

#include <memory>
#include <optional>

#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "ipc/frame.h"

namespace qor::transport {

class ConnWriter {
 public:
  // The lock held for one frame. Writing consumes it, so one lock carries one frame.
  class Locked {
   public:
    Status write_frame(const frame::Envelope& env) &&;

   private:
    friend class ConnWriter;
    explicit Locked(Mutex<std::unique_ptr<ByteWriter>>::Guard guard) : guard_(std::move(guard)) {}
    Mutex<std::unique_ptr<ByteWriter>>::Guard guard_;
  };

  explicit ConnWriter(std::unique_ptr<ByteWriter> sink);
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  static std::shared_ptr<ConnWriter> make(std::unique_ptr<ByteWriter> sink) {
    return std::make_shared<ConnWriter>(std::move(sink));
  }

  // Takes the lock for one frame; nothing when the lock is poisoned. For callers that check
  // something under the lock before writing (a writer thread that may have been superseded).
  std::optional<Locked> lock();

  // Writes one frame under the lock. A poisoned lock drops the frame (kind Other, "connection
  // writer poisoned"); a write error is returned, and callers that only send drop it.
  Status send(const frame::Envelope& env);

  bool is_poisoned() const { return sink_.is_poisoned(); }

 private:
  Mutex<std::unique_ptr<ByteWriter>> sink_;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

}  // namespace qor::transport

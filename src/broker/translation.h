// A session's link to its translation binary, the helper program that turns injected text into
// key strokes. This is the face the input path sees of it; the binary's process, its line
// protocol and the injection thread are not part of this build yet, so `start_translation`
// reports on standard error that the binary cannot be started and the session runs on raw input,
// which is also what a session does when its binary fails to start or faults.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace qor::broker {

class InputInjector;

class Translation {
 public:
  virtual ~Translation() = default;

  // True from the binary's first fault on; the session is then on raw input for good.
  virtual bool faulted() const = 0;
  // Tells the binary that raw input arrived ({"type":"input"}); a failure is ignored.
  virtual void notify_raw_input() = 0;
  // Keeps the bytes while an injection is in progress (true); false when none is, and the caller
  // types them itself.
  virtual bool hold_raw(const Bytes& bytes) = 0;
  // Queues one text to inject; false when the injection thread has ended.
  virtual bool offer_text(std::string text) = 0;
};

// Starts the session's translation binary at `binary_path`; nothing when it cannot be started,
// after the line "TRANSLATION_SPAWN_FAILED:<path>: <why> — degrading to raw inject".
std::shared_ptr<Translation> start_translation(std::string_view endpoint,
                                               std::shared_ptr<InputInjector> injector,
                                               std::string_view binary_path);

}  // namespace qor::broker

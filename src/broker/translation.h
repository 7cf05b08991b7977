// A session's link to its translation binary, and the injection of text through it.
//
// A session spawned with a translation binary gets a `Translation`: the running binary, an
// injection queue of texts and one injection thread. Each text is one injection: the thread
// sends the binary an "event" record and types the key commands it answers with through the
// session's input queue, until a commit. While an injection runs, the session's ordinary input
// is held in `RawHold` and typed right after the injected keys, in its own order, so that it
// never lands in the middle of them.
//
//   auto started = Translation::start(endpoint, injector, "/path/to/binary");
//   if (!started) return handler_failure("spawn failed: " + started.error());
//   if (*started) (*started)->inject_text("ls -l", *injector);  // raw once faulted
//
// A binary that gives no commit within `inject_commit_deadline` of the event, whose output ends
// during an injection, or that cannot be written to (any record, whoever sends it), faults the
// translation: the line
// "TRANSLATION_FAULT: <why> — terminating binary, reverting to raw inject", the binary is
// terminated and the session stays on raw input for the rest of its life. Nothing restarts it.
// No text is lost on the way: one whose event the binary never got, and those queued behind a
// failed injection, are typed raw, in the order they came.
//
// Dropping the last share of the `Translation` closes the injection queue: the thread then
// terminates the binary and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "base/result.h"
#include "broker/translation_binary.h"
#include "store/perch.h"

namespace qor::broker {

class InputInjector;

inline constexpr uint64_t DEFAULT_INJECT_COMMIT_DEADLINE_MS = 5000;

// The deadline a value of QOR_INJECT_COMMIT_DEADLINE_MS gives, in milliseconds: decimal digits
// with an optional leading "+", nothing else (no blanks), fitting 64 bits; anything else or
// nothing gives 5000.
uint64_t parse_inject_commit_deadline(std::optional<std::string_view> value);
// The time allowed for one injection, in milliseconds: QOR_INJECT_COMMIT_DEADLINE_MS read from
// `env` now (a value that is not valid UTF-8 counts as unset).
uint64_t inject_commit_deadline(const perch::EnvLookup& env = perch::process_env());

// `now` plus `ms` milliseconds, or the clock's last instant when that lies beyond it, so that a
// deadline of any size is a deadline and never wraps into the past.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          uint64_t ms);

// The input held back while an injection is in progress. `held` is empty whenever `holding` is
// false.
class RawHold {
 public:
  // Keeps the bytes and answers true while holding; otherwise false, and the caller types them.
  bool hold(const Bytes& bytes);
  // Everything held, or nothing when nothing is, which also ends the holding.
  std::optional<Bytes> take();
  void start_holding() { holding_ = true; }

  bool holding() const { return holding_; }
  const Bytes& held() const { return held_; }

 private:
  Bytes held_;
  bool holding_ = false;
};

using SharedRawHold = std::shared_ptr<Mutex<RawHold>>;

// How many injected texts are still the injection thread's: handed to it and not yet typed
// (through the binary or, once it has failed, raw). While any is, a later text goes to the
// thread as well, even after a fault, so that no text typed raw ever overtakes an earlier one.
struct TextOrder {
  size_t handed = 0;
};
using SharedTextOrder = std::shared_ptr<Mutex<TextOrder>>;

// Types what `raw_hold` holds through the injector until nothing is left, which ends the
// holding; input arriving meanwhile is held and typed in the next round.
void flush_held_input(Mutex<RawHold>& raw_hold, InputInjector& injector);

// What the injection thread works with.
struct Injection {
  SharedRawHold raw_hold;
  std::shared_ptr<TranslationProcess> process;
  FaultFlag faulted;
  SharedTextOrder order;
  std::shared_ptr<InputInjector> injector;
  Receiver<std::string> texts;
  KeyReceiver keys;
  // The session's endpoint, for the line that tells where each text went.
  std::string endpoint;
  // The time allowed for one injection, in milliseconds, asked afresh for every injection.
  std::function<uint64_t()> deadline_ms;
};

// The body of the injection thread: one injection per text until the text queue closes (then
// the binary is terminated) or the translation faults. A text whose event the binary never got
// (its input failed, or the translation had faulted already) is typed raw, and so is every text
// still queued behind a failed injection, in order, before any later text. Each text gets one
// line saying where it went, once that is known: "ENDPOINT_INJECT:<endpoint> (<n> bytes →
// translation binary)" when the binary took its event, the raw path's "ENDPOINT_INJECT:
// <endpoint> (<n> bytes, idle-direct — activity not yet gated)" when it was typed raw.
void injection_loop(Injection injection);

class Translation {
 public:
  // The translation; null when the session goes on with raw input; or why the spawn is refused.
  using Started = std::expected<std::shared_ptr<Translation>, std::string>;

  // Starts the binary at `binary_path`, sends it the init record (endpoint name and this
  // machine's name, both from `env`) and starts the injection thread; a binary that cannot
  // take the init record is faulted at once. Null when the binary cannot be started, after
  // the line
  // "TRANSLATION_SPAWN_FAILED:<path>: <why> — degrading to raw inject". A thread the system
  // refuses (the injection thread, the binary's output thread) is an error instead, "cannot
  // start a session injection thread: <cause>" or "cannot start a session translation output
  // thread: <cause>", said once per episode of thread shortage; the binary is ended.
  static Started start(std::string_view endpoint, std::shared_ptr<InputInjector> injector,
                       std::string_view binary_path, perch::EnvLookup env = perch::process_env());

  // A translation over parts made elsewhere; `start` makes them all.
  Translation(Sender<std::string> inject_tx, SharedRawHold raw_hold,
              std::shared_ptr<TranslationProcess> process, FaultFlag faulted,
              SharedTextOrder order)
      : inject_tx_(std::move(inject_tx)),
        raw_hold_(std::move(raw_hold)),
        process_(std::move(process)),
        faulted_(std::move(faulted)),
        order_(std::move(order)) {}

  // True from the first fault on; never reset.
  bool faulted() const { return faulted_->load(std::memory_order_relaxed); }
  // Sends a record to the binary. A write that fails, times out or is cut short faults the
  // translation at once ("stdin write failed: <why>"): the binary's input is closed for good,
  // and no later text may be taken as handed to it. A record that cannot be encoded is only
  // an error.
  Status send(const ToBinary& record);
  void close_stdin() { process_->close_stdin(); }
  void terminate() { process_->terminate(); }
  void fault(std::string_view reason) { fault_translation(*faulted_, *process_, reason); }
  // Keeps the bytes while an injection is in progress (under the hold's lock); false when none
  // is, and the caller types them itself.
  bool hold(const Bytes& bytes) { return raw_hold_->lock()->hold(bytes); }
  // Queues the bytes of one text to inject (the binary gets them as UTF-8, every invalid
  // sequence replaced; typed raw they stay as they are); false when the injection thread has
  // ended.
  bool offer_text(std::string text);
  // Injects one text: queued for the injection thread while the translation works, or while
  // texts queued before it are still the thread's; otherwise typed raw through `injector` at
  // once. True when it was queued: the thread then logs where it went (see `injection_loop`);
  // the caller logs a text typed raw here.
  bool inject_text(std::string text, InputInjector& injector);

  const SharedRawHold& raw_hold() const { return raw_hold_; }

 private:
  Sender<std::string> inject_tx_;
  SharedRawHold raw_hold_;
  std::shared_ptr<TranslationProcess> process_;
  FaultFlag faulted_;
  SharedTextOrder order_;
};

}  // namespace qor::broker

// The broker's memory of side effects that a client tagged with an `op_id`, so that a retried
// command takes effect at most once, also after a broker restart.
//
// An effect is named by a key, a pair of unsigned 64-bit numbers (the caller's scope and the
// client's op id). Durable kinds record their start and completion in an append-only text file,
// one line each, forced to disk before the call goes on:
//
//   PENDING 0 7 net-dial
//   DONE 0 7
//
// The file is replayed whole at every open. Every line in it is a whole record: a last line
// without its line feed is a write that never finished (a full disk, a stopped process), which
// replay skips and open cuts off before anything is appended, and a write that fails is cut back
// the same way. The `pty` kind is remembered in memory only and is forgotten when the process
// ends.
//
//   auto journal = EffectJournal::open(dir / "effects.log");
//   auto outcome = (*journal)->run_once(0, op_id, EffectKind::NetDial, [&]() -> Status {
//     ...  // the effect; runs only when the key is not yet done
//   });
//   bool applied_now = outcome && *outcome == EffectOutcome::AppliedNow;
//
// Once a key is done its body never runs again. A key whose body failed, or whose process
// stopped half-way, runs again on its next request. Two calls with the same key at the same time
// never both run the body: the later one waits for the one in flight and then finds the key done,
// or runs the body itself when the first one did not complete it. The journal's lock is never
// held while a body runs, so calls with different keys never wait for each other's bodies.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/annotated_mutex.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace qor::effect {

// The kinds of effect, in this order; the word is what a PENDING line records.
enum class EffectKind : uint8_t {
  Pty,       // "pty": raw input written to a session; not durable
  Spool,     // "spool"
  Registry,  // "registry"
  NetDial,   // "net-dial"
  NetSend,   // "net-send": stream open and stream send
};

// True for every kind except `Pty`.
bool is_durable(EffectKind kind);
// The kind's journal word.
std::string_view name(EffectKind kind);

enum class EffectOutcome {
  AppliedNow,      // the body ran in this call and succeeded
  AlreadyApplied,  // the key was done; nothing ran
};

struct EffectKey {
  uint64_t a = 0;
  uint64_t b = 0;
  auto operator<=>(const EffectKey&) const = default;
};

using KeySet = std::set<EffectKey>;

// What a replay of the file found.
struct ReplayedKeys {
  KeySet done;
  KeySet pending;
};

// Reads a key from the two number tokens of a journal line: both must be present and each a
// decimal unsigned 64-bit number (digits only, one optional leading "+"; empty, negative or too
// large values fail).
std::optional<EffectKey> parse_key_pair(std::optional<std::string_view> a,
                                        std::optional<std::string_view> b);

// An effect body: called at most once, on the caller's thread.
using EffectBody = std::move_only_function<Status()>;

class EffectJournal {
 public:
  // Creates missing parent directories, replays the file (a missing file is empty; an unreadable
  // one, or one that is not UTF-8, is an error), opens it for appending, creating it, and cuts
  // off an unterminated last line. Every error names the file.
  static Result<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);

  // The sets a file holds: a PENDING line adds its key to `pending` unless it is done; a DONE
  // line moves its key to `done`. Lines that do not parse are ignored, and so is a last line
  // without its line feed. A file that cannot be read, or a line that is not valid UTF-8, is an
  // error that names the file.
  static Result<ReplayedKeys> replay(const std::filesystem::path& path);

  // Runs `body` unless (a, b) is done. Returns the body's error unchanged, or the I/O error of
  // writing a journal line. When a PENDING line cannot be written the body does not run; when a
  // DONE line cannot be written the key stays pending although the body ran. A poisoned journal
  // lock stops the calling thread with "effect journal lock poisoned".
  Result<EffectOutcome> run_once(uint64_t a, uint64_t b, EffectKind kind, EffectBody body);

  const std::filesystem::path& path() const { return path_; }

  ~EffectJournal();
  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

 private:
  // Reaches the journal's lock from tests of the poisoned path; defined in test code only.
  friend class EffectJournalTestAccess;

  struct JournalState {
    KeySet done;
    KeySet pending;
    // Keys whose body is running in some call right now; a call with such a key waits.
    KeySet in_flight;
    UniqueFd fd;
    // Set when a failed write left part of a record behind and cutting it off failed too: the
    // length to cut the file back to before the next record.
    std::optional<uint64_t> cut_back_to;
  };
  using Guard = Mutex<JournalState>::Guard;
  class Claim;

  EffectJournal(std::filesystem::path path, ReplayedKeys keys, UniqueFd fd);

  Guard lock_state();
  // Waits for a change of the in-flight set; the guard is released while waiting.
  void wait_settled(Guard& g);
  // Writes `line` and a line feed, then forces the file to stable storage. On failure the file
  // is cut back to its length before the write: a record is in the file whole or not at all.
  static Status append_line(JournalState& s, std::string_view line);

  std::filesystem::path path_;
  Mutex<JournalState> state_;
  // Told when the in-flight set changes (and when the lock is found poisoned).
  CondVar settled_;
};

}  // namespace qor::effect

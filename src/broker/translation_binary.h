// A session's translation binary: the helper program that turns injected text into key strokes,
// and the newline-separated JSON it is spoken to in.
//
// The broker writes `ToBinary` records to the binary's standard input, one compact JSON object a
// line, and reads `KeyCmd` records from its standard output:
//
//   {"type":"init","endpoint_id":"ep","node":"HOST"}     once, after the start
//   {"type":"event","envelope":"text to inject"}          at the start of every injection
//   {"type":"input"}                                      whenever raw input reaches the session
//
//   {"key":"enter"}  {"text":"ls"}  {"delay_ms":20}  {"commit":true}
//
// A `KeyCmd` line carries no tag: the shapes are tried in that order and the first whose one key
// is present exactly once with a value of its type wins; other keys are ignored. Key names go to
// terminal bytes through `key_bytes`.
//
//   auto [key_tx, key_rx] = key_queue();
//   auto process = spawn_translation_helper(path, std::move(key_tx), faulted);
//   (*process)->send(ToBinary{ToBinary::Event{"hi"}});
//   ... key commands arrive on the key queue, read by the process's own output thread ...
//   (*process)->terminate();  // end of input, 500 ms to exit, then killed
//
// Standard-input writes are whole records under one lock, so records of several threads never
// interleave. Termination holds the child's lock throughout, so two never overlap.
//
// Nothing of the binary outlives its termination: it runs in a process group of its own, which
// the termination kills once the binary has gone (helpers it left in the background go with
// it), and the output thread is told to end then, so that it never waits on a pipe that a
// helper out of the group's reach still holds. The group's helpers end with the daemon as well
// (see platform/child_process.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/channel.h"
#include "base/hex.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "ipc/codec.h"
#include "platform/child_process.h"

namespace qor::broker {

// A record for the binary.
struct ToBinary {
  struct Init {
    std::string endpoint_id;  // the session's endpoint name
    std::string node;         // this machine's name; empty when it has none
  };
  struct Event {
    std::string envelope;  // the text to inject
  };
  struct Input {};

  std::variant<Init, Event, Input> record;

  // The record's line, without its line feed: "type" first, then the other keys in the order
  // above. An error when a text is not valid UTF-8.
  Result<std::string> to_line() const;
};

// A key command from the binary.
struct KeyCmd {
  struct Key {
    std::string name;  // a key name for `key_bytes`
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;  // typed as it is
    bool operator==(const Text&) const = default;
  };
  struct Delay {
    uint64_t ms;
    bool operator==(const Delay&) const = default;
  };
  struct Commit {
    bool value;  // true and false alike end the injection
    bool operator==(const Commit&) const = default;
  };

  std::variant<Key, Text, Delay, Commit> cmd;
  bool operator==(const KeyCmd&) const = default;

  // Decodes one line. A line that is not one JSON value is the JSON reader's error text; one
  // that fits no shape is "data did not match any variant of untagged enum KeyCmd".
  static std::expected<KeyCmd, std::string> decode(std::string_view line);
};

// The terminal bytes of a key name ("enter", "PgUp", "ctrl+c", "x"), or nothing for an unknown
// key. Names are trimmed of Unicode white space and compared with ASCII letters lowered; a single
// character that is not a named key keeps its case and is typed as its UTF-8 bytes.
std::optional<Bytes> key_bytes(std::string_view name);
// The control byte for what follows "ctrl+" or "c-" in a lowered key name: "space", a letter,
// "@", "[", "\", "]", "^", "_" or "?"; nothing for anything else.
std::optional<uint8_t> control_code(std::string_view rest);

// The longest text a client can ask to inject: the bytes of one "endpoint-input", whose base64
// fills a whole frame.
inline constexpr size_t MAX_INJECT_TEXT = codec::FRAME_MAX / 4 * 3;
// The longest line a binary may write, line feed excluded: room for the longest answer an
// honest binary gives to the longest event, that text typed back as one "text" command. Each
// byte of the text may take six in the line (a byte that is not UTF-8 becomes U+FFFD, which an
// ASCII-only writer escapes as "\ufffd"; a control byte is "\u0001"), plus the command's own
// keys and blanks. A binary that writes a longer line (or bytes without end and no line feed) is
// faulted, rather than followed in memory.
inline constexpr size_t MAX_BINARY_LINE = 6 * MAX_INJECT_TEXT + 64 * 1024;
// How much a bad line's excerpt in the log keeps of it, in bytes.
inline constexpr size_t BAD_LINE_EXCERPT = 120;
// The most the key commands waiting for a session's injection thread may take: each counts its
// text's bytes plus its own size. A binary that answers faster than its session types is held
// back at this bound (its output is not read until the injection thread has taken some), never
// faulted for it; a single command larger than the bound is taken once nothing waits.
inline constexpr size_t MAX_QUEUED_KEY_BYTES = 1024 * 1024;

// What one waiting key command counts against MAX_QUEUED_KEY_BYTES.
size_t queued_cost(const KeyCmd& cmd);

// What the two ends of a key-command queue share: the bytes waiting, and whether the receiver is
// gone, under one lock, so that a sender held back at the budget is woken by either.
struct KeyBudget {
  explicit KeyBudget(size_t budget) : budget(budget) {}
  const size_t budget;
  AnnotatedMutex m;
  CondVar room;
  size_t queued QOR_GUARDED_BY(m) = 0;
  bool receiver_gone QOR_GUARDED_BY(m) = false;

  void give_back(size_t cost);
  void receiver_ends();
};

// The key-command queue from a binary's output thread to its session's injection thread,
// bounded by MAX_QUEUED_KEY_BYTES (or the budget given).
class KeySender {
 public:
  KeySender() = default;
  KeySender(Sender<KeyCmd> tx, std::shared_ptr<KeyBudget> budget)
      : tx_(std::move(tx)), budget_(std::move(budget)) {}
  // Queues the command without waiting; Full when it would pass the budget while others wait
  // (it is then dropped), Closed when the receiver is gone.
  TrySend try_send(KeyCmd cmd);
  // Queues the command, waiting while it would pass the budget and others wait, until the
  // receiver has taken enough; false when the receiver is gone.
  bool send(KeyCmd cmd);
  void reset() { tx_.reset(); }
  size_t budget() const { return budget_ ? budget_->budget : 0; }

 private:
  // Counts the command in, when it fits (or nothing waits).
  bool admit_locked(size_t cost) const QOR_REQUIRES(budget_->m);
  TrySend queue(KeyCmd& cmd, size_t cost);

  Sender<KeyCmd> tx_;
  std::shared_ptr<KeyBudget> budget_;
};

class KeyReceiver {
 public:
  KeyReceiver() = default;
  KeyReceiver(Receiver<KeyCmd> rx, std::shared_ptr<KeyBudget> budget)
      : rx_(std::move(rx)), budget_(std::move(budget)) {}
  KeyReceiver(KeyReceiver&& other) noexcept = default;
  KeyReceiver& operator=(KeyReceiver&& other) noexcept {
    if (this != &other) {
      close();
      rx_ = std::move(other.rx_);
      budget_ = std::move(other.budget_);
    }
    return *this;
  }
  KeyReceiver(const KeyReceiver&) = delete;
  KeyReceiver& operator=(const KeyReceiver&) = delete;
  // A sender held back is let go.
  ~KeyReceiver() { close(); }

  RecvStatus try_recv(std::optional<KeyCmd>& out) { return took(rx_.try_recv(out), out); }
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<KeyCmd>& out) {
    return took(rx_.recv_for(timeout, out), out);
  }
  // The bytes the waiting commands count now.
  size_t queued_bytes() const;
  size_t size() const { return rx_.size(); }
  void close();

 private:
  RecvStatus took(RecvStatus status, const std::optional<KeyCmd>& cmd) {
    if (status == RecvStatus::Value) budget_->give_back(queued_cost(*cmd));
    return status;
  }
  Receiver<KeyCmd> rx_;
  std::shared_ptr<KeyBudget> budget_;
};

std::pair<KeySender, KeyReceiver> key_queue(size_t budget = MAX_QUEUED_KEY_BYTES);

// Lines of a byte stream, up to each line feed; a carriage return before it goes too. The last
// line needs no line feed. A line that is not valid UTF-8 is an invalid-data error, and so is a
// line longer than `max_line` bytes (found without reading more than a few KiB past the bound;
// `unfinished` then shows its start). The buffer grows by half at a time up to the bound, never
// past it, and a long line's room is given back once the line has been taken.
class LineReader {
 public:
  LineReader(ByteReader& in, size_t max_line) : in_(in), max_line_(max_line) {}
  // The next line, or nothing at the end of the stream.
  Result<std::optional<std::string>> next();
  // Whether `next` failed on a line's length, and the start of that line.
  bool overlong() const { return overlong_; }
  std::string_view unfinished() const {
    return std::string_view(buf_.data(), buf_.size()).substr(start_);
  }
  // The line `next` last refused as not UTF-8 (empty when none was).
  std::string_view not_text() const { return not_text_; }

 private:
  // Room for `more` bytes after what is held.
  void make_room(size_t more);

  ByteReader& in_;
  size_t max_line_;
  std::vector<char> buf_;
  size_t start_ = 0;  // where the next line begins in `buf_`
  size_t scan_ = 0;   // how far `buf_` is known to hold no line feed
  bool eof_ = false;
  bool overlong_ = false;
  std::string not_text_;
};

// At most BAD_LINE_EXCERPT bytes of `line`, cut at a character boundary, with "…" when cut.
std::string bad_line_excerpt(std::string_view line);

// Why `read_binary_output` stopped.
enum class OutputEnd {
  Ended,     // the output ended or could not be read, or the queue's receiver is gone
  Overlong,  // a line passed MAX_BINARY_LINE
  NotText,   // a line was not UTF-8
};

// Reads key commands from the binary's output until it ends (or cannot be read), the queue's
// receiver is gone, or the binary passes a bound of its lines. While the queue is at its budget
// the reading waits, so that a binary that answers faster than its session types is held back by
// its own full pipe and loses nothing. A line that is blank once trimmed is skipped;
// one that is not a `KeyCmd` is reported as "TRANSLATION_BIN_BAD_LINE: <why>: <excerpt>" and
// dropped; one longer than MAX_BINARY_LINE is reported so ("line longer than N bytes") and
// ends the reading, and so does one that is not UTF-8 ("stream did not contain valid UTF-8",
// its excerpt with U+FFFD for what is not): nothing after it is read. Either way the binary is
// faulted by its caller, since a pipe nobody reads stops it.
OutputEnd read_binary_output(ByteReader& out, KeySender& keys);

class TranslationProcess;
using FaultFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag, reports why on standard error and terminates the binary. Only the first fault
// does so; later ones find the flag set and do nothing.
void fault_translation(std::atomic<bool>& faulted, TranslationProcess& process,
                       std::string_view reason);

// The running binary, shared by a session's translation and its injection thread.
class TranslationProcess {
 public:
  // How long a binary whose input was closed is given to exit, and how often it is asked.
  static constexpr std::chrono::milliseconds kExitGrace{500};
  static constexpr std::chrono::milliseconds kExitPoll{20};
  // The longest one record waits for room in the binary's input. A binary that reads nothing
  // for that long is stuck: waiting on it would hold the client that sent input, the injection
  // thread and the termination (which closes that input) with it.
  static constexpr std::chrono::milliseconds kWriteBound{2000};

  // A binary already started; either part may be missing (a test's stand-in for a pipe).
  // `output_end`, when given, is signalled by the termination, once the binary has been ended:
  // its output's reader waits with it.
  TranslationProcess(std::optional<platform::Process> child,
                     std::optional<platform::FdWriter> stdin_pipe,
                     std::shared_ptr<const platform::PipeEnd> output_end = nullptr);
  TranslationProcess(const TranslationProcess&) = delete;
  TranslationProcess& operator=(const TranslationProcess&) = delete;
  // Terminates the binary, when that has not happened yet.
  ~TranslationProcess();

  // What a send does once the binary's input has been closed by `close_stdin`.
  enum class WhenClosed {
    Skip,  // succeeds without writing anything
    Fail,  // fails (other, "translation binary input closed"): the record must reach the binary
  };

  // Writes the record's line and a line feed within `kWriteBound`. A failing, timed-out or cut
  // short write is the error, and closes the input for good: every later send fails with that
  // same error (whatever `when_closed` says), so that nothing is ever taken as handed to a binary
  // that cannot read it.
  Status send(const ToBinary& record, WhenClosed when_closed = WhenClosed::Skip);
  // Closes the binary's input: it sees the end of it. Later sends write nothing.
  void close_stdin();
  // Closes the input, waits up to `kExitGrace` for the binary to exit (polling every
  // `kExitPoll`), then kills it and reaps it; whatever is still in its process group is killed
  // with it, and the output's end is signalled. Safe to call any number of times. Returns how
  // the binary ended when this call reaped it (a killed one ends by SIGKILL); nothing when it had
  // been reaped before, when none was started, or when the system gave no status.
  std::optional<platform::ExitStatus> terminate();

 private:
  std::optional<platform::ExitStatus> terminate_locked(std::optional<platform::Process>& child);

  struct Input {
    std::optional<platform::FdWriter> pipe;  // gone once closed
    std::optional<IoError> failed;           // why a write failed, once one has
  };

  Mutex<std::optional<platform::Process>> child_;
  Mutex<Input> stdin_;
  const std::shared_ptr<const platform::PipeEnd> output_end_;
};

// Why no binary runs: it could not be started (the session goes on with raw input), or the
// system refused the thread that reads its output (`thread_refused`: the message is "cannot
// start a session translation output thread: <cause>", said once per episode of thread shortage,
// and the binary has been ended; the spawn is refused).
struct HelperFailure : IoError {
  bool thread_refused = false;
};

// Starts the binary at `path` (no arguments; the daemon's working directory, environment and
// standard error) in a process group of its own, with pipes on its standard input and output,
// and one thread that reads its output into `keys` until the output ends or the binary is
// terminated. A binary that passes a bound of its lines (MAX_BINARY_LINE, UTF-8) is
// faulted by that thread through `faulted`; one that fills the queue is held back.
std::expected<std::shared_ptr<TranslationProcess>, HelperFailure> spawn_translation_helper(
    std::string_view path, KeySender keys,
    FaultFlag faulted = std::make_shared<std::atomic<bool>>(false));

}  // namespace qor::broker

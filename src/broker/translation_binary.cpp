// The translation binary's process, its two record sets and the key table.

#include "broker/translation_binary.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "broker/input.h"
#include "broker/threads.h"
#include "store/attachment.h"

namespace qor::broker {
namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum KeyCmd";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

constexpr std::array<NamedKey, 25> kKeys{{
    {"enter", "\r"},         {"return", "\r"},        {"cr", "\r"},
    {"newline", "\n"},       {"lf", "\n"},            {"tab", "\t"},
    {"esc", "\x1b"},         {"escape", "\x1b"},      {"backspace", "\x7f"},
    {"bs", "\x7f"},          {"space", " "},          {"up", "\x1b[A"},
    {"down", "\x1b[B"},      {"right", "\x1b[C"},     {"left", "\x1b[D"},
    {"home", "\x1b[H"},      {"end", "\x1b[F"},       {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},     {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},   {"del", "\x1b[3~"},      {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

// The length of the UTF-8 sequence that `lead` starts (the text is known to be valid).
size_t utf8_sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Whether `key` is in `object` once only (a repeated key fits no shape that declares it).
bool present_once(const Json& object, const JsonDuplicates& dups, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  for (const std::string& repeated : dups.keys_of(object)) {
    if (repeated == key) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ToBinary::to_line() const {
  std::string out = R"({"type":)";
  bool ok = std::visit(
      [&out](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Init>) {
          out += R"("init","endpoint_id":)";
          if (!dump_json_string_to(out, r.endpoint_id)) return false;
          out += R"(,"node":)";
          return dump_json_string_to(out, r.node);
        } else if constexpr (std::is_same_v<R, Event>) {
          out += R"("event","envelope":)";
          return dump_json_string_to(out, r.envelope);
        } else {
          out += R"("input")";
          return true;
        }
      },
      record);
  if (!ok) return io_error(ErrorKind::InvalidData, "ToBinary holds a text that is not UTF-8");
  out += '}';
  return out;
}

std::expected<KeyCmd, std::string> KeyCmd::decode(std::string_view line) {
  JsonDuplicates dups;
  auto value = parse_json(line, dups);
  if (!value) return std::unexpected(std::move(value.error()));
  Json& v = *value;
  if (!v.is_object()) return std::unexpected(std::string(kNoVariant));
  // Made in place: moving a finished KeyCmd into the result draws g++ 12's false
  // maybe-uninitialized warning on the strings of the other alternatives.
  using Decoded = std::expected<KeyCmd, std::string>;
  if (present_once(v, dups, "key") && v["key"].is_string()) {
    return Decoded(std::in_place, Key{std::move(v["key"].get_ref<std::string&>())});
  }
  if (present_once(v, dups, "text") && v["text"].is_string()) {
    return Decoded(std::in_place, Text{std::move(v["text"].get_ref<std::string&>())});
  }
  if (present_once(v, dups, "delay_ms") && v["delay_ms"].is_number_unsigned()) {
    return Decoded(std::in_place, Delay{v["delay_ms"].get<uint64_t>()});
  }
  if (present_once(v, dups, "commit") && v["commit"].is_boolean()) {
    return Decoded(std::in_place, Commit{v["commit"].get<bool>()});
  }
  return std::unexpected(std::string(kNoVariant));
}

std::optional<uint8_t> control_code(std::string_view rest) {
  if (rest == "space") return uint8_t{0x00};
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1F);
  switch (c) {
    case '@':
      return uint8_t{0x00};
    case '[':
      return uint8_t{0x1B};
    case '\\':
      return uint8_t{0x1C};
    case ']':
      return uint8_t{0x1D};
    case '^':
      return uint8_t{0x1E};
    case '_':
      return uint8_t{0x1F};
    case '?':
      return uint8_t{0x7F};
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> key_bytes(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  const std::string_view trimmed = attachment::trim_unicode_space(name);
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const NamedKey& k : kKeys) {
    if (k.name == lowered) return bytes_of(k.bytes);
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (lowered.starts_with(prefix)) {
      auto code = control_code(std::string_view(lowered).substr(prefix.size()));
      if (!code) return std::nullopt;
      return Bytes{*code};
    }
  }
  if (!trimmed.empty() &&
      utf8_sequence_length(static_cast<uint8_t>(trimmed[0])) == trimmed.size()) {
    return bytes_of(trimmed);
  }
  return std::nullopt;
}

size_t queued_cost(const KeyCmd& cmd) {
  size_t bytes = 0;
  if (auto* key = std::get_if<KeyCmd::Key>(&cmd.cmd)) bytes = key->name.size();
  if (auto* text = std::get_if<KeyCmd::Text>(&cmd.cmd)) bytes = text->text.size();
  return sizeof(KeyCmd) + bytes;
}

void KeyBudget::give_back(size_t cost) {
  {
    std::lock_guard<AnnotatedMutex> l(m);
    queued -= cost;
  }
  room.notify_all();
}

void KeyBudget::receiver_ends() {
  {
    std::lock_guard<AnnotatedMutex> l(m);
    receiver_gone = true;
  }
  room.notify_all();
}

bool KeySender::admit_locked(size_t cost) const {
  // One command larger than the whole budget is taken alone, so that no answer is refused.
  if (budget_->queued != 0 && cost > budget_->budget - std::min(budget_->queued, budget_->budget)) {
    return false;
  }
  budget_->queued += cost;
  return true;
}

TrySend KeySender::queue(KeyCmd& cmd, size_t cost) {
  // Counted before it is queued, so that the receiver never gives back more than was counted.
  const TrySend sent = tx_.try_send(cmd);
  if (sent != TrySend::Ok) budget_->give_back(cost);
  return sent;
}

TrySend KeySender::try_send(KeyCmd cmd) {
  if (!tx_) return TrySend::Closed;
  const size_t cost = queued_cost(cmd);
  {
    std::lock_guard<AnnotatedMutex> l(budget_->m);
    if (budget_->receiver_gone) return TrySend::Closed;
    if (!admit_locked(cost)) return TrySend::Full;
  }
  return queue(cmd, cost);
}

bool KeySender::send(KeyCmd cmd) {
  if (!tx_) return false;
  const size_t cost = queued_cost(cmd);
  {
    MutexLock l(budget_->m);
    while (!budget_->receiver_gone && !admit_locked(cost)) budget_->room.wait(l);
    if (budget_->receiver_gone) return false;
  }
  return queue(cmd, cost) == TrySend::Ok;
}

size_t KeyReceiver::queued_bytes() const {
  std::lock_guard<AnnotatedMutex> l(budget_->m);
  return budget_->queued;
}

void KeyReceiver::close() {
  rx_.close();
  if (budget_) budget_->receiver_ends();
}

std::pair<KeySender, KeyReceiver> key_queue(size_t budget) {
  auto [tx, rx] = channel<KeyCmd>();
  auto shared = std::make_shared<KeyBudget>(budget);
  return {KeySender(std::move(tx), shared), KeyReceiver(std::move(rx), shared)};
}

void LineReader::make_room(size_t more) {
  const size_t need = buf_.size() + more;
  if (need <= buf_.capacity()) return;
  // By half at a time, and never past the longest line and one read; once half the bound is
  // reached, straight to it, so that the copy of a growth never holds more than the bound: a
  // line that never ends costs the bound, not twice it.
  const size_t most = max_line_ > SIZE_MAX / 2 ? SIZE_MAX : max_line_ + more + 2;
  size_t grown = buf_.capacity() + buf_.capacity() / 2;
  if (grown >= most / 2) grown = most;
  if (grown < need) grown = need;
  buf_.reserve(std::max(need, std::min(grown, most)));
}

Result<std::optional<std::string>> LineReader::next() {
  constexpr size_t kRead = 4096;
  for (;;) {
    const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(scan_);
    const auto found = std::find(from, buf_.end(), '\n');
    const size_t nl = found == buf_.end() ? std::string::npos
                                          : static_cast<size_t>(found - buf_.begin());
    std::optional<std::string> line;
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      if (end - start_ > max_line_) break;
      line.emplace(buf_.data() + start_, end - start_);
      start_ = scan_ = nl + 1;
    } else if (buf_.size() - start_ > max_line_ && buf_.size() - start_ - max_line_ > 1) {
      break;  // one byte more than the bound may still be the carriage return before the end
    } else if (eof_) {
      if (start_ == buf_.size()) return std::optional<std::string>();
      if (buf_.size() - start_ > max_line_) break;
      line.emplace(buf_.data() + start_, buf_.size() - start_);
      start_ = scan_ = buf_.size();
    }
    if (line) {
      // The room a long line took goes back once nothing but a short rest is held.
      if (buf_.capacity() > 64 * kRead && buf_.size() - start_ <= kRead) {
        std::vector<char> rest(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
        buf_.swap(rest);
        scan_ -= start_;
        start_ = 0;
      }
      if (!is_valid_utf8(*line)) {
        not_text_ = std::move(*line);
        return io_error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
      }
      return line;
    }
    // Keep only the unfinished line, and look for its end in what comes next only.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    scan_ = buf_.size();
    make_room(kRead);
    const size_t held = buf_.size();
    buf_.resize(held + kRead);
    auto n = in_.read(std::span(reinterpret_cast<uint8_t*>(buf_.data() + held), kRead));
    buf_.resize(held + (n ? *n : 0));
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) eof_ = true;
  }
  overlong_ = true;
  return io_error(ErrorKind::InvalidData,
                  "line longer than " + std::to_string(max_line_) + " bytes");
}

std::string bad_line_excerpt(std::string_view line) {
  if (line.size() <= BAD_LINE_EXCERPT) return std::string(line);
  size_t cut = BAD_LINE_EXCERPT;
  // Back to the start of a character, when the line is text there.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return std::string(line.substr(0, cut)) + "…";
}

OutputEnd read_binary_output(ByteReader& out, KeySender& keys) {
  LineReader lines(out, MAX_BINARY_LINE);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      if (lines.overlong()) {
        eprint_line("TRANSLATION_BIN_BAD_LINE: " + line.error().message + ": " +
                    bad_line_excerpt(lines.unfinished()));
        return OutputEnd::Overlong;
      }
      if (!lines.not_text().empty()) {
        const std::string text = utf8_lossy(std::span(
            reinterpret_cast<const uint8_t*>(lines.not_text().data()), lines.not_text().size()));
        eprint_line("TRANSLATION_BIN_BAD_LINE: " + line.error().message + ": " +
                    bad_line_excerpt(text));
        return OutputEnd::NotText;
      }
      return OutputEnd::Ended;
    }
    if (!*line) return OutputEnd::Ended;
    const std::string_view trimmed = attachment::trim_unicode_space(**line);
    if (trimmed.empty()) continue;
    auto cmd = KeyCmd::decode(trimmed);
    if (!cmd) {
      eprint_line("TRANSLATION_BIN_BAD_LINE: " + cmd.error() + ": " + bad_line_excerpt(trimmed));
      continue;
    }
    // Waits while the queue is full: the binary's output is not read meanwhile, and its own
    // pipe holds it back.
    if (!keys.send(std::move(*cmd))) return OutputEnd::Ended;
  }
}

TranslationProcess::TranslationProcess(std::optional<platform::Process> child,
                                       std::optional<platform::FdWriter> stdin_pipe,
                                       std::shared_ptr<const platform::PipeEnd> output_end)
    : child_(std::move(child)),
      stdin_(Input{std::move(stdin_pipe), std::nullopt}),
      output_end_(std::move(output_end)) {}

TranslationProcess::~TranslationProcess() {
  // A poisoned lock here means a thread stopped mid-termination or mid-send; what it held is
  // left as it was rather than stopping inside a destructor.
  if (auto in = stdin_.lock_unpoisoned()) (*in)->pipe.reset();
  if (auto child = child_.lock_unpoisoned()) terminate_locked(**child);
  if (output_end_) output_end_->signal();
}

Status TranslationProcess::send(const ToBinary& record, WhenClosed when_closed) {
  auto line = record.to_line();
  if (!line) return std::unexpected(std::move(line.error()));
  line->push_back('\n');
  auto in = stdin_.lock();
  if (in->failed) return std::unexpected(*in->failed);
  if (!in->pipe) {
    if (when_closed == WhenClosed::Skip) return {};
    return io_error(ErrorKind::Other, "translation binary input closed");
  }
  const auto deadline = std::chrono::steady_clock::now() + kWriteBound;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(line->data()), line->size());
  while (!rest.empty()) {
    auto n = in->pipe->write_before(rest, deadline);
    if (!n && n.error().kind == ErrorKind::Interrupted) continue;
    if (!n || *n == 0) {
      // A binary that has stopped reading, or a line cut short: its input ends here, so that
      // it never reads a torn record followed by another, and every later send fails.
      IoError why = n ? IoError{ErrorKind::WriteZero, "failed to write whole buffer"} : n.error();
      in->pipe.reset();
      in->failed = IoError{why.kind, "translation binary input: " + why.message};
      return std::unexpected(*in->failed);
    }
    rest = rest.subspan(*n);
  }
  return {};
}

void TranslationProcess::close_stdin() { stdin_.lock()->pipe.reset(); }

std::optional<platform::ExitStatus> TranslationProcess::terminate() {
  close_stdin();
  auto child = child_.lock();
  return terminate_locked(*child);
}

std::optional<platform::ExitStatus> TranslationProcess::terminate_locked(
    std::optional<platform::Process>& child) {
  // Whatever happens to the child, its output's reader ends with this call: a helper of the
  // binary's that escaped its group may hold the pipe open for ever.
  struct EndOutput {
    const std::shared_ptr<const platform::PipeEnd>& end;
    ~EndOutput() {
      if (end) end->signal();
    }
  } end_output{output_end_};
  if (!child) return std::nullopt;
  std::optional<platform::ExitStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  for (;;) {
    auto exited = child->try_wait();
    if (!exited) break;
    if (*exited) {
      status = **exited;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  if (!status) {
    // The binary, and with it what it left in its group, killed at once.
    (void)child->kill();
    (void)child->end_group();
    if (auto waited = child->wait()) status = *waited;
  }
  // Helpers it left behind in the background end with it, however it ended.
  (void)child->end_group();
  child.reset();
  return status;
}

void fault_translation(std::atomic<bool>& faulted, TranslationProcess& process,
                       std::string_view reason) {
  if (faulted.exchange(true, std::memory_order_relaxed)) return;
  eprint_line("TRANSLATION_FAULT: " + std::string(reason) +
              " — terminating binary, reverting to raw inject");
  process.terminate();
}

std::expected<std::shared_ptr<TranslationProcess>, HelperFailure> spawn_translation_helper(
    std::string_view path, KeySender keys, FaultFlag faulted) {
  // Made first, so that a shortage of descriptors leaves nothing started.
  auto output_end = platform::PipeEnd::make();
  if (!output_end) return std::unexpected(HelperFailure{std::move(output_end.error()), false});
  auto child = platform::ChildProcess::spawn_piped(platform::Command(std::string(path)),
                                                   platform::ProcessGroup::Own);
  if (!child) return std::unexpected(HelperFailure{std::move(child.error()), false});
  fatal_unless(child->stdout_pipe.has_value(), "stdout piped at spawn");
  fatal_unless(child->stdin_pipe.has_value(), "stdin piped at spawn");
  auto out = std::make_shared<platform::FdReader>(std::move(*child->stdout_pipe));
  out->stop_with(*output_end);
  // Made before the reader starts, so that a failed start still ends the child.
  auto process = std::make_shared<TranslationProcess>(
      std::move(child->process), std::move(*child->stdin_pipe), std::move(*output_end));
  // The reader holds the process weakly: a binary's output that outlives its session (a
  // grandchild holding the pipe) must not keep the process, and what it owns, alive.
  std::weak_ptr<TranslationProcess> weak = process;
  auto started = start_or_refuse(
      "qor-trans-out", "a session translation output thread", "refusing that spawn",
      [out, keys = std::move(keys), weak, faulted]() mutable {
        const OutputEnd end = read_binary_output(*out, keys);
        if (end == OutputEnd::Ended) return;
        // Its pipe is left unread from here on: only ending the binary stops it.
        auto process = weak.lock();
        if (!process) return;
        std::string why;
        switch (end) {
          case OutputEnd::Overlong:
            why = "output line longer than " + std::to_string(MAX_BINARY_LINE) + " bytes";
            break;
          case OutputEnd::NotText:
            why = "output not valid UTF-8";
            break;
          case OutputEnd::Ended:
            return;
        }
        fault_translation(*faulted, *process, why);
      });
  if (!started) {
    // Nothing would ever read its output: the binary ends here.
    process->terminate();
    return std::unexpected(
        HelperFailure{{ErrorKind::Other, std::move(started.error())}, true});
  }
  return process;
}

}  // namespace qor::broker

// The session's bounded input queue and its stdin thread.

#include "broker/injector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "base/utf8.h"
#include "broker/threads.h"
#include "store/info.h"
#include "term/reader.h"

namespace qor::broker {

size_t parse_input_queue_depth(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_INPUT_QUEUE_DEPTH;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return DEFAULT_INPUT_QUEUE_DEPTH;
  size_t depth = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
  if (ec != std::errc{} || end != digits.data() + digits.size() || depth == 0) {
    return DEFAULT_INPUT_QUEUE_DEPTH;
  }
  return depth;
}

size_t input_queue_depth() {
  auto value = perch::process_env()("QOR_INPUT_QUEUE_DEPTH");
  if (value && !is_valid_utf8(*value)) value.reset();
  return parse_input_queue_depth(value);
}

InputInjector::Started InputInjector::start(std::shared_ptr<pty::PtySession> pty,
                                            std::string endpoint) {
  // The thread's share keeps the terminal open until what is queued has been written.
  TerminalWrite write = [pty = std::move(pty)](std::span<const uint8_t> chunk) {
    (void)pty->write(chunk);
    return !pty->ended();
  };
  return start_with(std::move(write), std::move(endpoint), input_queue_depth());
}

namespace {

// Answers written with one terminal write, at most, and that many back to back.
constexpr size_t kAnswersPerWrite = 64;
constexpr size_t kAnswerSize = sizeof reader::kCursorAnswer;
using AnswerRun = std::array<uint8_t, kAnswersPerWrite * kAnswerSize>;

const AnswerRun& answer_run() {
  static const AnswerRun run = [] {
    AnswerRun r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = reader::kCursorAnswer[i % kAnswerSize];
    return r;
  }();
  return run;
}

// Writes every answer owed so far; false once the terminal has ended.
bool write_answers(std::atomic<uint64_t>& owed, const InputInjector::TerminalWrite& write) {
  for (uint64_t left = owed.exchange(0); left > 0;) {
    const size_t batch = static_cast<size_t>(std::min<uint64_t>(left, kAnswersPerWrite));
    if (!write(std::span(answer_run()).first(batch * kAnswerSize))) return false;
    left -= batch;
  }
  return true;
}

}  // namespace

InputInjector::Started InputInjector::start_with(TerminalWrite write, std::string endpoint,
                                                size_t depth, perch::EnvLookup env) {
  auto [tx, rx] = bounded_channel<Bytes>(depth);
  auto receiver = std::make_shared<Receiver<Bytes>>(std::move(rx));
  auto answers = std::make_shared<AnswersOwed>();
  auto started = start_or_refuse("qor-sess-stdin", "a session stdin thread", "refusing that spawn",
                                 [receiver, answers, write = std::move(write)] {
                                   while (auto chunk = receiver->recv()) {
                                     if (chunk->empty()) {
                                       // A wake-up for answers: cleared before they are taken, so
                                       // that answers owed from here on queue a new one.
                                       answers->wake_queued.store(false);
                                     } else if (!write(*chunk)) {
                                       break;
                                     }
                                     if (!write_answers(answers->count, write)) break;
                                   }
                                   // An ended terminal: what is queued goes with it, and later
                                   // chunks are refused.
                                   receiver->close();
                                 });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<InputInjector>(
      new InputInjector(std::move(tx), std::move(answers), std::move(endpoint), std::move(env)));
}

void InputInjector::answer_cursor_queries(uint64_t n) {
  answers_->count.fetch_add(n);
  if (answers_->wake_queued.exchange(true)) return;  // the thread has yet to take its wake-up
  // A full queue needs no wake-up: the thread writes the answers after the chunk it takes next.
  // A closed one has no thread left to write them.
  if (sender_.try_send(Bytes{}) != TrySend::Ok) answers_->wake_queued.store(false);
}

PushOutcome InputInjector::push(Bytes chunk) {
  switch (sender_.try_send(chunk)) {
    case TrySend::Ok:
      if (backpressure_.exchange(false, std::memory_order_acq_rel)) record_backpressure(false);
      return PushOutcome::Queued;
    case TrySend::Full:
      if (!backpressure_.exchange(true, std::memory_order_acq_rel)) record_backpressure(true);
      return PushOutcome::Full;
    case TrySend::Closed:
      break;
  }
  return PushOutcome::Closed;
}

void InputInjector::record_backpressure(bool on) {
  (void)info::set_session_input_backpressure(endpoint_, on, env_);
}

}  // namespace qor::broker

// The session's bounded input queue and its stdin thread.

#include "broker/injector.h"

#include <charconv>
#include <utility>

#include "base/utf8.h"
#include "broker/threads.h"
#include "store/info.h"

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

InputInjector::Started InputInjector::start_with(TerminalWrite write, std::string endpoint,
                                                size_t depth, perch::EnvLookup env) {
  auto [tx, rx] = bounded_channel<Bytes>(depth);
  auto receiver = std::make_shared<Receiver<Bytes>>(std::move(rx));
  auto started = start_or_refuse("qor-sess-stdin", "a session stdin thread",
                                 "refusing that spawn", [receiver, write = std::move(write)] {
                                   while (auto chunk = receiver->recv()) {
                                     if (!write(*chunk)) break;
                                   }
                                   // An ended terminal: what is queued goes with it, and
                                   // later chunks are refused.
                                   receiver->close();
                                 });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<InputInjector>(
      new InputInjector(std::move(tx), std::move(endpoint), std::move(env)));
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

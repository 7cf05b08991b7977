// A session's translation: its start, the held input and the injection thread.

#include "broker/translation.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "base/utf8.h"
#include "broker/injector.h"
#include "broker/input.h"
#include "broker/threads.h"
#include "store/attachment.h"

namespace qor::broker {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait or sleep. Longer ones go in slices: the standard library adds a wait's
// length to the clock's reading, which would overflow for the longest deadlines.
constexpr auto kWaitSlice = std::chrono::hours(1);

Clock::duration left_until(Clock::time_point end) {
  const auto now = Clock::now();
  return now >= end ? Clock::duration::zero() : end - now;
}

void sleep_until_saturated(Clock::time_point end) {
  for (auto left = left_until(end); left > Clock::duration::zero(); left = left_until(end)) {
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kWaitSlice));
  }
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

void log_through_binary(const std::string& endpoint, const std::string& text) {
  eprint_line("ENDPOINT_INJECT:" + endpoint + " (" + std::to_string(text.size()) +
              " bytes → translation binary)");
}

// A text typed raw: pushed, with the line an untranslated text gets.
void type_raw(const Injection& in, const std::string& text) {
  eprint_line("ENDPOINT_INJECT:" + in.endpoint + " (" + std::to_string(text.size()) +
              " bytes, idle-direct — activity not yet gated)");
  (void)in.injector->push(bytes_of(text));
}

enum class Injected {
  Committed,
  EventNotSent,  // the binary got nothing of the text
  NoCommit,
};

struct Outcome {
  Injected injected;
  std::string why;  // for EventNotSent: the write's error
};

// Runs one injection of `text`. The held input is left for the caller to flush.
Outcome inject(Injection& in, const std::string& text) {
  // Key commands left over from an earlier injection (after its commit) are not this one's.
  std::optional<KeyCmd> stale;
  while (in.keys.try_recv(stale) == RecvStatus::Value) stale.reset();

  in.raw_hold->lock()->start_holding();
  // Faulted meanwhile (a record of another sender failed): the binary is being ended, and an
  // input closed by that must not pass for a delivered event.
  if (in.faulted->load(std::memory_order_relaxed)) {
    return {Injected::EventNotSent, "translation faulted"};
  }
  if (auto sent = in.process->send(ToBinary{ToBinary::Event{utf8_lossy(bytes_of(text))}},
                                   TranslationProcess::WhenClosed::Fail);
      !sent) {
    return {Injected::EventNotSent, sent.error().message};
  }
  log_through_binary(in.endpoint, text);

  const Clock::time_point deadline = saturating_deadline(Clock::now(), in.deadline_ms());
  for (;;) {
    const auto left = left_until(deadline);
    if (left == Clock::duration::zero()) return {Injected::NoCommit, {}};
    std::optional<KeyCmd> cmd;
    const RecvStatus got = in.keys.recv_for(std::min<Clock::duration>(left, kWaitSlice), cmd);
    if (got == RecvStatus::Timeout) continue;  // the deadline is checked again above
    if (got == RecvStatus::Closed) return {Injected::NoCommit, {}};  // the binary's output ended
    if (auto* key = std::get_if<KeyCmd::Key>(&cmd->cmd)) {
      if (auto bytes = key_bytes(key->name)) (void)in.injector->push(std::move(*bytes));
    } else if (auto* typed = std::get_if<KeyCmd::Text>(&cmd->cmd)) {
      (void)in.injector->push(bytes_of(typed->text));
    } else if (auto* delay = std::get_if<KeyCmd::Delay>(&cmd->cmd)) {
      sleep_until_saturated(std::min(saturating_deadline(Clock::now(), delay->ms), deadline));
    } else {
      return {Injected::Committed, {}};  // whatever the commit's value
    }
  }
}

}  // namespace

uint64_t parse_inject_commit_deadline(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_INJECT_COMMIT_DEADLINE_MS;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return DEFAULT_INJECT_COMMIT_DEADLINE_MS;
  }
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return DEFAULT_INJECT_COMMIT_DEADLINE_MS;
  }
  return ms;
}

uint64_t inject_commit_deadline(const perch::EnvLookup& env) {
  auto value = env("QOR_INJECT_COMMIT_DEADLINE_MS");
  if (value && !is_valid_utf8(*value)) value.reset();
  return parse_inject_commit_deadline(value);
}

Clock::time_point saturating_deadline(Clock::time_point now, uint64_t ms) {
  using std::chrono::nanoseconds;
  const auto headroom = std::chrono::duration_cast<nanoseconds>(Clock::time_point::max() - now);
  if (ms > static_cast<uint64_t>(headroom.count() / 1'000'000)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

bool RawHold::hold(const Bytes& bytes) {
  if (!holding_) return false;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<Bytes> RawHold::take() {
  if (held_.empty()) {
    holding_ = false;
    return std::nullopt;
  }
  return std::exchange(held_, Bytes{});
}

void flush_held_input(Mutex<RawHold>& raw_hold, InputInjector& injector) {
  // The hold ends under the same lock that finds it empty, so input arriving while this pushes
  // is held and taken in the next round, and input after it goes straight to the queue.
  while (auto bytes = raw_hold.lock()->take()) (void)injector.push(std::move(*bytes));
}

void injection_loop(Injection in) {
  while (auto text = in.texts.recv()) {
    const Outcome outcome = inject(in, *text);
    if (outcome.injected == Injected::Committed) {
      flush_held_input(*in.raw_hold, *in.injector);
      auto order = in.order->lock();
      if (order->handed > 0) --order->handed;
      continue;
    }
    {
      // Under the order's lock, so that a text typed raw by a handler meanwhile comes after all
      // of these.
      auto order = in.order->lock();
      // The binary saw nothing of this text: typing it raw cannot double it.
      if (outcome.injected == Injected::EventNotSent) type_raw(in, *text);
      flush_held_input(*in.raw_hold, *in.injector);
      // Texts still queued behind the failed injection are typed as they are, as every later
      // one will be on raw input; closing the queue first sends new texts there directly.
      for (std::string& queued : in.texts.close_and_take()) type_raw(in, queued);
      order->handed = 0;
    }
    fault_translation(*in.faulted, *in.process,
                      outcome.injected == Injected::EventNotSent
                          ? "stdin write failed: " + outcome.why
                          : "no {commit} within INJECT_COMMIT_DEADLINE");
    return;
  }
  // The translation was dropped.
  in.process->terminate();
}

Status Translation::send(const ToBinary& record) {
  if (auto line = record.to_line(); !line) return std::unexpected(std::move(line.error()));
  Status sent = process_->send(record);
  if (!sent) fault("stdin write failed: " + sent.error().message);
  return sent;
}

bool Translation::offer_text(std::string text) {
  auto order = order_->lock();
  if (inject_tx_.try_send(text) != TrySend::Ok) return false;
  ++order->handed;
  return true;
}

bool Translation::inject_text(std::string text, InputInjector& injector) {
  auto order = order_->lock();
  if ((!faulted() || order->handed > 0) && inject_tx_.try_send(text) == TrySend::Ok) {
    ++order->handed;
    return true;
  }
  (void)injector.push(bytes_of(text));
  return false;
}

Translation::Started Translation::start(std::string_view endpoint,
                                        std::shared_ptr<InputInjector> injector,
                                        std::string_view binary_path, perch::EnvLookup env) {
  auto [key_tx, key_rx] = key_queue();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto process = spawn_translation_helper(binary_path, std::move(key_tx), faulted);
  if (!process && process.error().thread_refused) {
    return std::unexpected(std::move(process.error().message));
  }
  if (!process) {
    eprint_line("TRANSLATION_SPAWN_FAILED:" + std::string(binary_path) + ": " +
                process.error().message + " — degrading to raw inject");
    return nullptr;
  }
  auto raw_hold = std::make_shared<Mutex<RawHold>>();
  auto order = std::make_shared<Mutex<TextOrder>>();
  // A binary that cannot take its init record faults at once: texts then go raw. A machine
  // name that is not UTF-8 leaves the record unsent, as nothing was written.
  const ToBinary init{ToBinary::Init{std::string(endpoint),
                                     attachment::machine_name(env).value_or(std::string())}};
  if (init.to_line()) {
    if (auto sent = (*process)->send(init); !sent) {
      fault_translation(*faulted, **process, "stdin write failed: " + sent.error().message);
    }
  }

  auto [inject_tx, inject_rx] = channel<std::string>();
  Injection injection{raw_hold,
                      *process,
                      faulted,
                      order,
                      std::move(injector),
                      std::move(inject_rx),
                      std::move(key_rx),
                      std::string(endpoint),
                      [env] { return inject_commit_deadline(env); }};
  auto body = std::make_shared<Injection>(std::move(injection));
  auto started = start_or_refuse("qor-sess-inject", "a session injection thread",
                                 "refusing that spawn",
                                 [body] { injection_loop(std::move(*body)); });
  if (!started) {
    (*process)->terminate();  // nothing would ever speak to it
    return std::unexpected(std::move(started.error()));
  }
  return std::make_shared<Translation>(std::move(inject_tx), std::move(raw_hold),
                                       std::move(*process), std::move(faulted), std::move(order));
}

}  // namespace qor::broker

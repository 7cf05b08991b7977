// A session's translation: its start, the held input and the injection thread.

#include "broker/translation.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "base/utf8.h"
#include "broker/injector.h"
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

enum class Injected { Committed, EventNotSent, NoCommit };

// Runs one injection of `text`. The held input is left for the caller to flush.
Injected inject(Injection& in, const std::string& text) {
  // Key commands left over from an earlier injection (after its commit) are not this one's.
  std::optional<KeyCmd> stale;
  while (in.keys.try_recv(stale) == RecvStatus::Value) stale.reset();

  in.raw_hold->lock()->start_holding();
  if (!in.process->send(ToBinary{ToBinary::Event{text}})) return Injected::EventNotSent;

  const Clock::time_point deadline = saturating_deadline(Clock::now(), in.deadline_ms());
  for (;;) {
    const auto left = left_until(deadline);
    if (left == Clock::duration::zero()) return Injected::NoCommit;
    std::optional<KeyCmd> cmd;
    const RecvStatus got = in.keys.recv_for(std::min<Clock::duration>(left, kWaitSlice), cmd);
    if (got == RecvStatus::Timeout) continue;  // the deadline is checked again above
    if (got == RecvStatus::Closed) return Injected::NoCommit;  // the binary's output ended
    if (auto* key = std::get_if<KeyCmd::Key>(&cmd->cmd)) {
      if (auto bytes = key_bytes(key->name)) (void)in.injector->push(std::move(*bytes));
    } else if (auto* typed = std::get_if<KeyCmd::Text>(&cmd->cmd)) {
      (void)in.injector->push(bytes_of(typed->text));
    } else if (auto* delay = std::get_if<KeyCmd::Delay>(&cmd->cmd)) {
      sleep_until_saturated(std::min(saturating_deadline(Clock::now(), delay->ms), deadline));
    } else {
      return Injected::Committed;  // whatever the commit's value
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

void fault_translation(std::atomic<bool>& faulted, TranslationProcess& process,
                       std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  eprint_line("TRANSLATION_FAULT: " + std::string(reason) +
              " — terminating binary, reverting to raw inject");
  process.terminate();
}

void flush_held_input(Mutex<RawHold>& raw_hold, InputInjector& injector) {
  // The hold ends under the same lock that finds it empty, so input arriving while this pushes
  // is held and taken in the next round, and input after it goes straight to the queue.
  while (auto bytes = raw_hold.lock()->take()) (void)injector.push(std::move(*bytes));
}

void injection_loop(Injection in) {
  while (auto text = in.texts.recv()) {
    const Injected outcome = inject(in, *text);
    flush_held_input(*in.raw_hold, *in.injector);
    if (outcome == Injected::Committed) continue;
    // Texts still queued behind the failed injection are typed as they are, as every later one
    // will be on raw input; closing the queue first sends new texts there directly.
    for (std::string& queued : in.texts.close_and_take()) {
      (void)in.injector->push(bytes_of(queued));
    }
    fault_translation(*in.faulted, *in.process,
                      outcome == Injected::EventNotSent
                          ? "stdin write failed"
                          : "no {commit} within INJECT_COMMIT_DEADLINE");
    return;
  }
  // The translation was dropped.
  in.process->terminate();
}

std::shared_ptr<Translation> Translation::start(std::string_view endpoint,
                                                std::shared_ptr<InputInjector> injector,
                                                std::string_view binary_path,
                                                perch::EnvLookup env) {
  auto [key_tx, key_rx] = channel<KeyCmd>();
  auto process = spawn_translation_helper(binary_path, std::move(key_tx));
  if (!process) {
    eprint_line("TRANSLATION_SPAWN_FAILED:" + std::string(binary_path) + ": " +
                process.error().message + " — degrading to raw inject");
    return nullptr;
  }
  // A binary that cannot take its init record fails at its first event instead.
  (void)(*process)->send(ToBinary{ToBinary::Init{
      std::string(endpoint), attachment::machine_name(env).value_or(std::string())}});

  auto raw_hold = std::make_shared<Mutex<RawHold>>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [inject_tx, inject_rx] = channel<std::string>();
  Injection injection{raw_hold,
                      *process,
                      faulted,
                      std::move(injector),
                      std::move(inject_rx),
                      std::move(key_rx),
                      [env] { return inject_commit_deadline(env); }};
  auto body = std::make_shared<Injection>(std::move(injection));
  try {
    spawn_detached("qor-sess-inject", [body] { injection_loop(std::move(*body)); });
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start a session's injection thread: ") + e.what());
  }
  return std::make_shared<Translation>(std::move(inject_tx), std::move(raw_hold),
                                       std::move(*process), std::move(faulted));
}

}  // namespace qor::broker

// The rendezvous host and seeker.
#include "net/pairing/meet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

#include "base/bytes.h"
#include "base/json_text.h"
#include "net/pairing/ceremony.h"
#include "net/pairing/labels.h"
#include "net/pairing/stream_text.h"

namespace qor::meet {

namespace {

using std::unexpected;

Bytes label_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::unexpected<MeetError> fail(std::string text) {
  return unexpected(MeetError::protocol(std::move(text)));
}

// One probe task of a seek: the probe of the id (no transport address: the endpoint layer's
// lookup finds it) under the probe's own time bound.
rt::Task<MeetResult<endpoint::NetAddr>> probe_within_bound(endpoint::Endpoint ep,
                                                           identity::IdentityPublicKey id) {
  auto r = co_await rt::timeout(std::chrono::seconds(MEET_PROBE_TIMEOUT_SECS),
                                probe(std::move(ep), endpoint::NetAddr(id)));
  if (!r) co_return fail("meet probe timed out");
  co_return std::move(*r);
}

// The reply body as an endpoint address, or the decoder's text. Kept out of the coroutine: the
// JSON value's clean-up inlined into a coroutine frame trips g++ 12's new/delete pairing check.
[[gnu::noinline]] std::expected<endpoint::NetAddr, std::string> decode_addr(const Bytes& body) {
  auto json = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!json) return unexpected(std::move(json.error()));
  return endpoint::net_addr_from_json(*json);
}

std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

std::unexpected<MeetError> too_slow(std::string_view what, std::chrono::milliseconds bound) {
  return fail(std::string(what) + " exceeded the " + bound_text(bound) + " bound");
}

// The address a probe is counted against: its source IP, an IPv4 address mapped into IPv6
// taken as the IPv4 address it is, so that one prober cannot count as two.
asio::ip::address source_of(const quic::SocketAddr& from) {
  const asio::ip::address a = from.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Closes a probe's connection as refused, so that its prober can tell a refusal from a loss.
void refuse(endpoint::Connection& conn) {
  conn.close(MEET_REFUSED_CODE, std::string_view("meet probe refused"));
}

// How far one probe has come, written by its task and read by the serve.
struct ProbeState {
  enum class Stage : uint8_t {
    Waiting,   // for its stream or its question
    Asked,     // its question is read: the answer follows at once
    Answered,  // its answer is out; waiting for the hang-up
    Stalled,   // a step bound passed before it asked
    NoHangUp,  // answered, and the step bound passed without a hang-up
  };
  std::atomic<Stage> stage{Stage::Waiting};
  std::atomic<rt::Clock::rep> answered_at{0};  // since the clock's epoch, once answered

  Stage now() const { return stage.load(); }
  bool answered() const { return now() == Stage::Answered || now() == Stage::NoHangUp; }
  void set_answered() {
    answered_at.store(rt::Clock::now().time_since_epoch().count());
    stage.store(Stage::Answered);
  }
  rt::Clock::time_point answered_time() const {
    return rt::Clock::time_point(rt::Clock::duration(answered_at.load()));
  }
  // Whether the prober behaved as no honest prober does.
  bool stalled() const { return now() == Stage::Stalled || now() == Stage::NoHangUp; }
};

// The sources whose probes stalled of late: each source's strikes, and until when they are
// remembered (MEET_SERVE_STALL_MEMORY after its last). Bounded in number, the one that would be
// forgotten soonest going first.
class Stallers {
 public:
  void strike(const asio::ip::address& source, rt::Clock::time_point now) {
    Record& r = fresh(source, now);
    r.strikes = std::min(r.strikes + 1, MEET_SERVE_STALL_STRIKES);
    trim(now);
  }
  // A newcomer of `source` refused: every MEET_SERVE_REFUSALS_PER_STRIKE of them count as a
  // strike, since a prober that comes straight back each time it is refused has no more claim
  // to a place than one that stalls in it.
  void refused(const asio::ip::address& source, rt::Clock::time_point now) {
    Record& r = fresh(source, now);
    if (++r.refusals >= MEET_SERVE_REFUSALS_PER_STRIKE) {
      r.refusals = 0;
      r.strikes = std::min(r.strikes + 1, MEET_SERVE_STALL_STRIKES);
    }
    trim(now);
  }
  // The strikes of `source` still remembered, at most MEET_SERVE_STALL_STRIKES.
  unsigned strikes(const asio::ip::address& source, rt::Clock::time_point now) const {
    auto it = records_.find(source);
    return it != records_.end() && it->second.until > now ? it->second.strikes : 0;
  }
  // Whether `source` is known to stall: struck often enough, and of late.
  bool known(const asio::ip::address& source, rt::Clock::time_point now) const {
    return strikes(source, now) >= MEET_SERVE_STALL_STRIKES;
  }

 private:
  struct Record {
    unsigned strikes = 0;
    unsigned refusals = 0;  // since its last strike
    rt::Clock::time_point until{};
  };
  // The record of `source`, remembered from `now` on; an expired one starts again.
  Record& fresh(const asio::ip::address& source, rt::Clock::time_point now) {
    Record& r = records_[source];
    if (r.until <= now) r = Record{};
    r.until = now + MEET_SERVE_STALL_MEMORY;
    return r;
  }
  void trim(rt::Clock::time_point now) {
    if (records_.size() <= MEET_SERVE_STALLERS_REMEMBERED) return;
    std::erase_if(records_, [&](const auto& e) { return e.second.until <= now; });
    while (records_.size() > MEET_SERVE_STALLERS_REMEMBERED) {
      records_.erase(
          std::min_element(records_.begin(), records_.end(), [](const auto& x, const auto& y) {
            return x.second.until < y.second.until;
          }));
    }
  }
  std::map<asio::ip::address, Record> records_;
};

// The chance, in thousandths, that a newcomer from a source known to stall is refused
// while such sources hold `theirs` places: none below the start, the rate at it, all at their
// share of the places. The serve also asks it of half the places in hand, so that such a
// newcomer is refused at random from half of all the places taken, and always once all are.
unsigned refuse_chance_permille(size_t theirs) {
  if (theirs < MEET_SERVE_REFUSE_START) return 0;
  if (theirs >= MEET_SERVE_STALLER_PLACES) return 1000;
  const unsigned rate = MEET_SERVE_REFUSE_RATE_PERCENT * 10;
  return rate + static_cast<unsigned>((1000 - rate) * (theirs - MEET_SERVE_REFUSE_START) /
                                      (MEET_SERVE_STALLER_PLACES - MEET_SERVE_REFUSE_START));
}

// The probes a serve has in hand, each with its source address, when it was taken and how far
// it has come. Finished ones are dropped as new ones come, their sources struck when they
// stalled; dropping the set (the serve ended or was aborted) aborts those still running.
class ProbeTasks {
 public:
  struct InHand {
    asio::ip::address source;
    rt::Clock::time_point taken;
    endpoint::Connection conn;
    std::shared_ptr<ProbeState> state;
    rt::JoinHandle<void> task;
  };

  explicit ProbeTasks(std::chrono::milliseconds grace) : grace_(grace) {}
  ProbeTasks(const ProbeTasks&) = delete;
  ProbeTasks& operator=(const ProbeTasks&) = delete;
  ~ProbeTasks() {
    for (auto& t : tasks_) t.task.abort();
    for (auto& t : lingering_) t.task.abort();
  }
  void reap(Stallers& stallers, rt::Clock::time_point now) {
    auto finished = [&](const InHand& t) {
      if (!t.task.is_finished()) return false;
      if (t.state->stalled()) stallers.strike(t.source, now);
      return true;
    };
    std::erase_if(tasks_, finished);
    std::erase_if(lingering_, finished);
  }
  size_t size() const { return tasks_.size(); }
  // The places held by sources known to stall.
  size_t held_by(const Stallers& stallers, rt::Clock::time_point now) const {
    return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [&](const InHand& t) {
      return stallers.known(t.source, now);
    }));
  }
  size_t from(const asio::ip::address& source) const {
    return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                             [&](const InHand& t) { return t.source == source; }));
  }

  // Makes a place for a newcomer when every place is taken. An answered probe gives its place
  // first and lingers outside the places. Else a probe that has not asked is taken out and
  // returned, for the caller to put out, its source struck: one whose source has more strikes
  // than the newcomer's, whatever its age, or as many and past its grace; of those, one of the
  // source with the most strikes, the one held longest. A probe of a source that stalled
  // nowhere thus waits out its grace against a newcomer that did not stall either and keeps
  // its place against any that did, however late its task gets its turn on a loaded machine.
  // Nothing, and no place, when there is no such probe.
  struct Made {
    bool room = false;
    std::optional<InHand> put_out;
  };
  Made make_place(Stallers& stallers, rt::Clock::time_point now, unsigned newcomer_strikes) {
    auto answered = std::find_if(tasks_.begin(), tasks_.end(),
                                 [](const InHand& t) { return t.state->answered(); });
    if (answered != tasks_.end() && room_to_linger(stallers, now)) {
      lingering_.push_back(std::move(*answered));
      tasks_.erase(answered);
      return {true, std::nullopt};
    }
    auto victim = tasks_.end();
    unsigned victim_strikes = 0;
    for (auto t = tasks_.begin(); t != tasks_.end(); ++t) {
      if (t->state->now() != ProbeState::Stage::Waiting) continue;
      const unsigned strikes = stallers.strikes(t->source, now);
      if (strikes < newcomer_strikes) continue;
      if (strikes == newcomer_strikes && now - t->taken < grace_) continue;
      if (victim == tasks_.end() || strikes > victim_strikes ||
          (strikes == victim_strikes && t->taken < victim->taken)) {
        victim = t;
        victim_strikes = strikes;
      }
    }
    if (victim == tasks_.end()) return {};
    InHand out = std::move(*victim);
    tasks_.erase(victim);
    stallers.strike(out.source, now);
    return {true, std::move(out)};
  }

  void spawn(const rt::Handle& h, InHand in, rt::Task<void> task) {
    in.task = rt::spawn(h, "meet-answer", std::move(task));
    tasks_.push_back(std::move(in));
  }

 private:
  // Whether an answered probe can linger: its answer may still be on its way, which closing
  // the connection now would discard, so its task runs on outside the places, to its prober's
  // hang-up or its step bound, and reports then. At most MEET_SERVE_MAX_PROBES linger: past
  // that one is closed, its source struck: of the source with the most strikes, the one that has
  // lingered longest, but one of a source never struck only once its grace since its answer is
  // over (an honest prober has its answer and hangs up within it). Else none can linger now.
  bool room_to_linger(Stallers& stallers, rt::Clock::time_point now) {
    std::erase_if(lingering_, [](const InHand& t) { return t.task.is_finished(); });
    if (lingering_.size() < MEET_SERVE_MAX_PROBES) return true;
    auto victim = lingering_.end();
    unsigned victim_strikes = 0;
    for (auto t = lingering_.begin(); t != lingering_.end(); ++t) {
      const unsigned strikes = stallers.strikes(t->source, now);
      if (strikes == 0 && now - t->state->answered_time() < grace_) continue;
      if (victim == lingering_.end() || strikes > victim_strikes ||
          (strikes == victim_strikes &&
           t->state->answered_time() < victim->state->answered_time())) {
        victim = t;
        victim_strikes = strikes;
      }
    }
    if (victim == lingering_.end()) return false;
    victim->task.abort();
    stallers.strike(victim->source, now);
    lingering_.erase(victim);
    return true;
  }

  std::chrono::milliseconds grace_;
  std::vector<InHand> tasks_;
  std::vector<InHand> lingering_;
};

// Closes a connection when it goes, whatever other handles of it are kept.
struct ClosedOnReturn {
  explicit ClosedOnReturn(endpoint::Connection c) : conn(std::move(c)) {}
  endpoint::Connection conn;
  ClosedOnReturn(const ClosedOnReturn&) = delete;
  ClosedOnReturn& operator=(const ClosedOnReturn&) = delete;
  ~ClosedOnReturn() { conn.close(0, std::string_view()); }
};

// The answer on a connection whose handshake is done: steps from the stream on, each stage
// reached written to `*state`.
rt::Task<MeetResult<void>> answer_on(endpoint::Connection conn, endpoint::NetAddr pairing_addr,
                                     std::chrono::milliseconds step_bound,
                                     std::shared_ptr<ProbeState> state);

// One probe's task: the answer, then its outcome to the report.
rt::Task<void> answer_and_report(endpoint::Connection conn, endpoint::NetAddr pairing_addr,
                                 ProbeReport report, std::chrono::milliseconds step_bound,
                                 std::shared_ptr<ProbeState> state) {
  auto outcome = co_await answer_on(std::move(conn), std::move(pairing_addr), step_bound,
                                    std::move(state));
  if (report) report(outcome);
}

}  // namespace

std::string MeetError::display() const {
  if (kind == Kind::Endpoint && endpoint) return "rendezvous meet: " + endpoint->text();
  return "rendezvous meet protocol error: " + text;
}

bool refused_or_put_out(const MeetError& e) {
  return e.kind == MeetError::Kind::Protocol &&
         (e.text.starts_with("meet probe refused") || e.text.starts_with("meet probe put out"));
}

std::optional<std::string> RefusalLines::refused(std::string line, rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!first_told_) {
    first_told_ = true;
    last_line_ = now;
    return line;
  }
  ++untold_;
  if (now - last_line_ < every_) return std::nullopt;
  return summary_locked(now);
}

std::optional<std::string> RefusalLines::untold(rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (untold_ == 0) return std::nullopt;
  return summary_locked(now);
}

std::string RefusalLines::summary_locked(rt::Clock::time_point now) {
  // Whole seconds, at least one: the count covers every refusal since the last line.
  const auto secs =
      std::max<int64_t>(1,
                        std::chrono::duration_cast<std::chrono::seconds>(now - last_line_).count());
  std::string text = std::to_string(untold_) + " more refused in the last " + std::to_string(secs) +
                     "s";
  untold_ = 0;
  last_line_ = now;
  return text;
}

identity::IdentityKey rendezvous_key(const rendezvous::Secret& secret) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(labels::kRendezvousId.data()),
                            labels::kRendezvousId.size());
  crypto_hash_sha256_update(&st, secret.data(), secret.size());
  identity::SecretBytes seed{};
  crypto_hash_sha256_final(&st, seed.data());
  sodium_memzero(&st, sizeof st);
  identity::IdentityKey key = identity::identity_from_secret(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

identity::IdentityPublicKey rendezvous_id(std::string_view name, uint64_t window) {
  return identity::identity_verifying_key(rendezvous_key(rendezvous::secret(name, window)));
}

rt::Task<std::expected<endpoint::Endpoint, endpoint::EndpointError>> host(
    std::string name, uint64_t window, endpoint::RelaySetting relay, bool no_mdns,
    endpoint::BindMode bind) {
  std::vector<Bytes> alpns{label_bytes(MEET_ALPN)};
  co_return co_await endpoint::bind(rendezvous_key(rendezvous::secret(name, window)),
                                    std::move(relay), no_mdns, std::move(alpns), bind);
}

rt::Task<MeetResult<void>> answer(endpoint::Incoming in, endpoint::NetAddr pairing_addr,
                                  std::chrono::milliseconds step_bound) {
  auto connecting = in.accept();
  if (!connecting) co_return fail("accept: " + connecting.error().message);
  auto conn = co_await rt::timeout(step_bound, connecting->handshake());
  if (!conn) co_return too_slow("handshake", step_bound);
  if (!*conn) co_return fail("connecting: " + conn->error().message);
  co_return co_await answer_on(std::move(**conn), std::move(pairing_addr), step_bound,
                               std::make_shared<ProbeState>());
}

namespace {

rt::Task<MeetResult<void>> answer_on(endpoint::Connection conn, endpoint::NetAddr pairing_addr,
                                     std::chrono::milliseconds step_bound,
                                     std::shared_ptr<ProbeState> state) {
  // Every return below closes the connection (the serve keeps a handle of it, to refuse it).
  ClosedOnReturn closing(conn);
  auto bi = co_await rt::timeout(step_bound, conn.accept_bi());
  if (!bi) {
    state->stage.store(ProbeState::Stage::Stalled);
    co_return too_slow("probe stream", step_bound);
  }
  if (!*bi) co_return fail(pairing_text::stream_accept(bi->error().message));
  quic::SendStream send = std::move((*bi)->first);
  quic::RecvStream recv = std::move((*bi)->second);

  auto request = co_await rt::timeout(step_bound, recv.read_to_end(MEET_REQUEST_MAX));
  if (!request) {
    state->stage.store(ProbeState::Stage::Stalled);
    co_return too_slow("read probe", step_bound);
  }
  if (!*request) co_return fail("read probe: " + request->error().message);
  state->stage.store(ProbeState::Stage::Asked);

  std::string body;
  if (!dump_json_to(body, endpoint::net_addr_to_json(pairing_addr))) {
    co_return fail("encode addr: address holds text that is not UTF-8");
  }
  if (body.size() > MEET_REPLY_MAX) {
    // A prober would refuse it; say so here rather than send what cannot be read.
    co_return fail("encode addr: " + std::to_string(body.size()) + " bytes exceed the " +
                   std::to_string(MEET_REPLY_MAX) + "-byte reply limit");
  }
  Bytes reply(4 + body.size());
  put_u32_be(std::span<uint8_t, 4>(reply.data(), 4), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), reply.begin() + 4);
  // Queued with its end in one go, as an answer this small always can be: a prober reads the
  // answer and hangs up at once, and any gap between the write and the finish let that hang-up
  // fail the finish of a probe that was answered.
  auto queued = send.try_write_final(reply);
  if (!queued) co_return fail("write addr: " + queued.error().message);
  if (!*queued) {
    auto written = co_await rt::timeout(step_bound, send.write_all(std::move(reply)));
    if (!written) co_return too_slow("write addr", step_bound);
    if (!*written) co_return fail("write addr: " + written->error().message);
    if (auto f = send.finish(); !f) co_return fail("finish: " + f.error().message);
  }
  state->set_answered();

  // The prober hangs up once it has read the answer. One that does not is not waited for
  // further: the answer is out, and the connection goes with this task.
  if (!co_await rt::timeout(step_bound, conn.closed())) {
    state->stage.store(ProbeState::Stage::NoHangUp);
  }
  co_return MeetResult<void>{};
}

}  // namespace

rt::Task<MeetResult<void>> serve(endpoint::Endpoint ep, endpoint::NetAddr pairing_addr,
                                 ProbeReport report, std::chrono::milliseconds step_bound,
                                 std::chrono::milliseconds grace) {
  const rt::Handle runtime = co_await rt::current();
  ProbeTasks probes(grace);
  Stallers stallers;
  auto refused = [&](endpoint::Connection& conn, const asio::ip::address& source,
                     rt::Clock::time_point now, std::string why) {
    stallers.refused(source, now);
    refuse(conn);
    if (report) report(fail("meet probe refused: " + std::move(why)));
  };
  for (;;) {
    auto incoming = co_await endpoint::accept(ep);
    if (!incoming) co_return fail("meet endpoint closed");
    const auto now = rt::Clock::now();
    probes.reap(stallers, now);
    const asio::ip::address source = source_of(incoming->remote_addr());
    // An incoming connection has completed its handshake already: this waits on no prober.
    auto connecting = incoming->accept();
    if (!connecting) {
      if (report) report(fail("accept: " + connecting.error().message));
      continue;
    }
    auto conn = co_await connecting->handshake();
    if (!conn) {
      if (report) report(fail("connecting: " + conn.error().message));
      continue;
    }
    // One address's bound first: a crowd from one address must not fill the places of others.
    if (probes.from(source) >= MEET_SERVE_MAX_PROBES_PER_ADDR) {
      refused(*conn, source, now,
              std::to_string(MEET_SERVE_MAX_PROBES_PER_ADDR) + " probes in hand from " +
                  source.to_string());
      continue;
    }
    // Sources caught stalling that come back are turned away more often the more places they
    // hold, and the fuller the places are: a crowd that reconnects at once then holds half the
    // places at most, the rest stay open to sources that have stalled nowhere, and none of it
    // puts out a probe for a newcomer.
    const unsigned strikes = stallers.strikes(source, now);
    if (strikes >= MEET_SERVE_STALL_STRIKES) {
      const size_t theirs = probes.held_by(stallers, now);
      const unsigned chance = std::max(refuse_chance_permille(theirs),
                                       refuse_chance_permille(probes.size() / 2));
      if (randombytes_uniform(1000) < chance) {
        refused(*conn, source, now,
                std::to_string(probes.size()) + " probes in hand, " + std::to_string(theirs) +
                    " of sources known to stall, " + source.to_string() + " among them");
        continue;
      }
    }
    if (probes.size() >= MEET_SERVE_MAX_PROBES) {
      ProbeTasks::Made made = probes.make_place(stallers, now, strikes);
      if (!made.room) {
        // Every probe in hand may still ask, or stands before this newcomer: none is put out
        // for it, and its prober tries again shortly.
        refused(*conn, source, now,
                std::to_string(probes.size()) + " probes in hand, none to give its place to " +
                    source.to_string());
        continue;
      }
      if (made.put_out) {
        // Refused before its task is stopped: the task's own close, on its way out, says
        // nothing of a refusal.
        refuse(made.put_out->conn);
        made.put_out->task.abort();
        if (report) {
          const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
              now - made.put_out->taken);
          report(fail("meet probe put out: " + std::to_string(MEET_SERVE_MAX_PROBES) +
                      " probes in hand, this one for " + std::to_string(held.count()) + " ms"));
        }
      }
    }
    auto state = std::make_shared<ProbeState>();
    ProbeTasks::InHand in{source, now, *conn, state, {}};
    probes.spawn(runtime, std::move(in),
                 answer_and_report(std::move(*conn), pairing_addr, report, step_bound, state));
  }
}

namespace {

// Whether the host closed the probe's connection as refused.
bool refused_by_host(const endpoint::Connection& conn) {
  const auto why = conn.close_reason();
  return why && why->kind == quic::CloseInfo::Kind::ApplicationClosed &&
         why->code == MEET_REFUSED_CODE;
}

// Steps 2 to 8 of a probe, on its connection.
rt::Task<MeetResult<endpoint::NetAddr>> probe_on(endpoint::Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(pairing_text::stream_open(bi.error().message));
  quic::SendStream send = std::move(bi->first);
  quic::RecvStream recv = std::move(bi->second);

  Bytes request(1, PROBE_BYTE);
  if (auto w = co_await send.write_all(std::move(request)); !w) {
    co_return fail("write probe: " + w.error().message);
  }
  if (auto f = send.finish(); !f) co_return fail("finish probe: " + f.error().message);

  auto len = co_await recv.read_exact(4);
  if (!len) co_return fail("read len: " + len.error().message);
  const uint32_t n = get_u32_be(std::span<const uint8_t, 4>(len->data(), 4));
  if (n > MEET_REPLY_MAX) co_return fail("meet reply too large: " + std::to_string(n));

  auto body = co_await recv.read_exact(n);
  if (!body) co_return fail("read addr: " + body.error().message);
  auto answered = decode_addr(*body);
  if (!answered) co_return fail("decode addr: " + answered.error());
  co_return std::move(*answered);
}

}  // namespace

rt::Task<MeetResult<endpoint::NetAddr>> probe(endpoint::Endpoint ep, endpoint::NetAddr addr) {
  auto wait = MEET_PROBE_RETRY_FIRST;
  for (unsigned tried = 0;; ++tried) {
    auto conn = co_await endpoint::connect(ep, addr, label_bytes(MEET_ALPN));
    if (!conn) co_return unexpected(MeetError::from_endpoint(std::move(conn.error())));
    auto r = co_await probe_on(*conn);
    if (r) {
      conn->close(0, std::string_view("met"));
      co_return r;
    }
    if (!refused_by_host(*conn)) co_return r;
    if (tried == MEET_PROBE_RETRIES) co_return fail("meet probe refused by the rendezvous host");
    // A host refuses while its places are held by probes that may still ask; they are past
    // their grace, or gone, within a fraction of a second.
    const auto jitter = std::chrono::milliseconds(
        randombytes_uniform(static_cast<uint32_t>(wait.count() / 2 + 1)));
    co_await rt::sleep(wait + jitter);
    wait *= 2;
  }
}

rt::Task<MeetResult<endpoint::Connection>> seek(endpoint::Endpoint ep, std::string name,
                                                uint64_t window) {
  // Declared first so that it goes last: every probe still running is stopped on any return.
  rt::TaskSet<MeetResult<endpoint::NetAddr>> probes;
  const rt::Handle runtime = co_await rt::current();
  for (const auto& s : rendezvous::window_secrets(name, window)) {
    const auto derived = identity::public_key_bytes(
        identity::identity_verifying_key(rendezvous_key(s)));
    auto id = identity::parse_public_key(derived);
    if (!id) co_return fail("derived id invalid: " + std::string(identity::to_string(id.error())));
    probes.spawn(runtime, "meet-probe", probe_within_bound(endpoint::share(ep), *id));
  }

  MeetError last = MeetError::protocol("rendezvous window empty");
  for (;;) {
    auto next = co_await probes.join_next();
    if (!next) co_return unexpected(std::move(last));
    if (!*next) {
      last = MeetError::protocol("probe task: " + next->error().text());
      continue;
    }
    if (!**next) {
      last = std::move((**next).error());
      continue;
    }
    probes.abort_all();
    auto conn = co_await endpoint::connect(ep, std::move(***next), label_bytes(wire::PAIR_ALPN));
    if (!conn) co_return unexpected(MeetError::from_endpoint(std::move(conn.error())));
    co_return std::move(*conn);
  }
}

}  // namespace qor::meet

// The rendezvous host and seeker.
#include "net/pairing/meet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The probes a serve has in hand, each with its source address, when it was taken and whether
// its answer is out. Finished ones are dropped as new ones come; dropping the set (the serve
// ended or was aborted) aborts those still running.
class ProbeTasks {
 public:
  struct InHand {
    asio::ip::address source;
    rt::Clock::time_point taken;
    endpoint::Connection conn;
    std::shared_ptr<std::atomic<bool>> answered;
    rt::JoinHandle<void> task;
  };

  ProbeTasks() = default;
  ProbeTasks(const ProbeTasks&) = delete;
  ProbeTasks& operator=(const ProbeTasks&) = delete;
  ~ProbeTasks() {
    for (auto& t : tasks_) t.task.abort();
    for (auto& t : lingering_) t.task.abort();
  }
  void reap() {
    auto finished = [](const InHand& t) { return t.task.is_finished(); };
    std::erase_if(tasks_, finished);
    std::erase_if(lingering_, finished);
  }
  size_t size() const { return tasks_.size(); }
  size_t from(const asio::ip::address& source) const {
    return static_cast<size_t>(std::count_if(
        tasks_.begin(), tasks_.end(), [&](const InHand& t) { return t.source == source; }));
  }
  // Takes out the probe whose place a newcomer gets: one whose answer is out and that only
  // waits for its prober to hang up, else the one held longest. The set must not be empty.
  InHand take_place() {
    auto victim = tasks_.begin();
    for (auto t = tasks_.begin(); t != tasks_.end(); ++t) {
      const bool a = t->answered->load(), v = victim->answered->load();
      if ((a && !v) || (a == v && t->taken < victim->taken)) victim = t;
    }
    InHand out = std::move(*victim);
    tasks_.erase(victim);
    return out;
  }
  // An answered probe whose place was taken. Its answer may still be on its way, which closing
  // the connection now would discard, so its task runs on outside the places, to its prober's
  // hang-up or its step bound, and reports then. At most MEET_SERVE_MAX_PROBES linger: past
  // that the one that has lingered longest is closed.
  void linger(InHand in) {
    std::erase_if(lingering_, [](const InHand& t) { return t.task.is_finished(); });
    if (lingering_.size() >= MEET_SERVE_MAX_PROBES) {
      lingering_.front().task.abort();
      lingering_.erase(lingering_.begin());
    }
    lingering_.push_back(std::move(in));
  }
  void spawn(const rt::Handle& h, InHand in, rt::Task<void> task) {
    in.task = rt::spawn(h, "meet-answer", std::move(task));
    tasks_.push_back(std::move(in));
  }

 private:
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

// The answer on a connection whose handshake is done: steps from the stream on. Sets
// `*answered` once the answer is out.
rt::Task<MeetResult<void>> answer_on(endpoint::Connection conn, endpoint::NetAddr pairing_addr,
                                     std::chrono::milliseconds step_bound,
                                     std::shared_ptr<std::atomic<bool>> answered);

// One probe's task: the answer, then its outcome to the report.
rt::Task<void> answer_and_report(endpoint::Connection conn, endpoint::NetAddr pairing_addr,
                                 ProbeReport report, std::chrono::milliseconds step_bound,
                                 std::shared_ptr<std::atomic<bool>> answered) {
  auto outcome =
      co_await answer_on(std::move(conn), std::move(pairing_addr), step_bound, std::move(answered));
  if (report) report(outcome);
}

}  // namespace

std::string MeetError::display() const {
  if (kind == Kind::Endpoint && endpoint) return "rendezvous meet: " + endpoint->text();
  return "rendezvous meet protocol error: " + text;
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
                               std::make_shared<std::atomic<bool>>(false));
}

namespace {

rt::Task<MeetResult<void>> answer_on(endpoint::Connection conn, endpoint::NetAddr pairing_addr,
                                     std::chrono::milliseconds step_bound,
                                     std::shared_ptr<std::atomic<bool>> answered) {
  // Every return below closes the connection (the serve keeps a handle of it, to refuse it).
  ClosedOnReturn closing(conn);
  auto bi = co_await rt::timeout(step_bound, conn.accept_bi());
  if (!bi) co_return too_slow("probe stream", step_bound);
  if (!*bi) co_return fail(pairing_text::stream_accept(bi->error().message));
  quic::SendStream send = std::move((*bi)->first);
  quic::RecvStream recv = std::move((*bi)->second);

  auto request = co_await rt::timeout(step_bound, recv.read_to_end(MEET_REQUEST_MAX));
  if (!request) co_return too_slow("read probe", step_bound);
  if (!*request) co_return fail("read probe: " + request->error().message);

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
  answered->store(true);

  // The prober hangs up once it has read the answer. One that does not is not waited for
  // further: the answer is out, and the connection goes with this task.
  (void)co_await rt::timeout(step_bound, conn.closed());
  co_return MeetResult<void>{};
}

}  // namespace

rt::Task<MeetResult<void>> serve(endpoint::Endpoint ep, endpoint::NetAddr pairing_addr,
                                 ProbeReport report, std::chrono::milliseconds step_bound) {
  const rt::Handle runtime = co_await rt::current();
  ProbeTasks probes;
  for (;;) {
    auto incoming = co_await endpoint::accept(ep);
    if (!incoming) co_return fail("meet endpoint closed");
    probes.reap();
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
      refuse(*conn);
      if (report) {
        report(fail("meet probe refused: " + std::to_string(MEET_SERVE_MAX_PROBES_PER_ADDR) +
                    " probes in hand from " + source.to_string()));
      }
      continue;
    }
    if (probes.size() >= MEET_SERVE_MAX_PROBES) {
      // Every place is taken: the newcomer gets the place of the probe held longest. A prober
      // that stalls must keep connecting to stay, and an honest probe, done in milliseconds, is
      // through before a crowd has come round to it.
      ProbeTasks::InHand out = probes.take_place();
      if (out.answered->load()) {
        probes.linger(std::move(out));
      } else {
        out.task.abort();
        refuse(out.conn);
        if (report) {
          const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
              rt::Clock::now() - out.taken);
          report(fail("meet probe put out: " + std::to_string(MEET_SERVE_MAX_PROBES) +
                      " probes in hand, this one for " + std::to_string(held.count()) + " ms"));
        }
      }
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    ProbeTasks::InHand in{source, rt::Clock::now(), *conn, answered, {}};
    probes.spawn(runtime, std::move(in),
                 answer_and_report(std::move(*conn), pairing_addr, report, step_bound,
                                   answered));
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
  auto conn = co_await endpoint::connect(ep, std::move(addr), label_bytes(MEET_ALPN));
  if (!conn) co_return unexpected(MeetError::from_endpoint(std::move(conn.error())));
  auto r = co_await probe_on(*conn);
  if (!r && refused_by_host(*conn)) co_return fail("meet probe refused by the rendezvous host");
  if (r) conn->close(0, std::string_view("met"));
  co_return r;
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

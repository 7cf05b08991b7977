// The QUIC endpoint's public face: bind, dial, accept, connections and streams.

#include "net/quic.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "net/quic_core.h"

namespace qor::quic {

using detail::Conn;
using detail::ConnToken;
using detail::Core;
using detail::Phase;
using detail::Stream;
using detail::WaiterPtr;

namespace {

std::string reason_text(const Bytes& r) { return std::string(r.begin(), r.end()); }

std::unexpected<IoError> lost(const Conn& c) {
  return io_error(ErrorKind::ConnectionReset,
                  "connection lost: " + (c.ended ? c.ended->text() : std::string("closed")));
}

bool is_open(const Conn& c) { return c.phase == Phase::Handshake || c.phase == Phase::Open; }

// Credits the peer for what was read of `s` and sends the new limits.
void settle_credit(Core& core, Conn& c, Stream& s) QOR_REQUIRES(core.mutex()) {
  size_t n;
  {
    std::lock_guard rl(s.rx_mu);
    n = std::exchange(s.rx_credit, 0);
  }
  if (n == 0) return;
  core.credit(c, s, n);
  core.flush(c);
}

bool has_arrived(Stream& s) {
  std::lock_guard rl(s.rx_mu);
  return s.rx_available() > 0;
}

// A stream whose sending side was shut before its end went out: the peer stopped it (STOP_SENDING
// makes ngtcp2 reset it), we reset it, or ngtcp2 closed it after either.
bool shut(const Stream& s) { return s.tx_shut || s.closed; }
std::unexpected<IoError> shut_error() {
  return io_error(ErrorKind::BrokenPipe, "stream stopped or reset");
}

// Why a stream takes no more bytes, if it does not. Runs with the endpoint's lock held.
Status writable(const Conn& c, const Stream& s) {
  if (s.tx.finish_requested()) return io_error(ErrorKind::Other, "stream already finished");
  if (!is_open(c) || c.ended) return lost(c);
  if (shut(s)) return shut_error();
  return {};
}

// What a read finds when no byte is available: the end, a failure, or nothing yet.
enum class Dry { Wait, End };
Result<Dry> dry_state(const Conn& c, const Stream& s) {
  if (s.rx_fin) return Dry::End;
  if (s.rx_reset) {
    return io_error(ErrorKind::ConnectionReset,
                    "stream reset by peer: error code " + std::to_string(*s.rx_reset));
  }
  if (s.rx_stopped) return io_error(ErrorKind::Other, "stream stopped");
  if (!is_open(c) || c.ended) return lost(c);
  return Dry::Wait;
}

}  // namespace

std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::LocallyClosed:
      return "closed locally";
    case Kind::ApplicationClosed:
      return "closed by peer: code " + std::to_string(code) +
             (reason.empty() ? std::string() : ", reason \"" + reason_text(reason) + "\"");
    case Kind::TransportClosed:
      if (code >= 0x100 && code <= 0x1ff) {
        return "peer closed the connection: TLS alert " +
               tls::alert_name(static_cast<uint8_t>(code - 0x100));
      }
      return "peer closed the connection: transport error " + std::to_string(code) +
             (reason.empty() ? std::string() : " (" + reason_text(reason) + ")");
    case Kind::TimedOut:
      return detail.empty() ? "timed out" : "timed out: " + detail;
    case Kind::Reset:
      return "connection reset by peer";
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::Failed:
      return detail;
  }
  return detail;
}

// --- SendStream ---

SendStream::SendStream(std::shared_ptr<ConnToken> t, std::shared_ptr<Stream> s)
    : token_(std::move(t)), stream_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream dropped(std::move(*this));
    token_ = std::move(o.token_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!token_ || !stream_) return;
  Core& core = *token_->core;
  std::lock_guard l(core.mutex());
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  // Dropped without a finish: finish it, so the peer sees a clean end of the data.
  if (is_open(c) && !s.tx.finish_requested() && !shut(s)) {
    s.tx.finish();
    detail::enqueue_stream(c, stream_);
    core.flush(c);
  }
}

int64_t SendStream::id() const { return stream_->id; }

Result<bool> SendStream::try_write(Bytes& data) { return queue_now(data, false); }

Result<bool> SendStream::try_write_final(Bytes& data) { return queue_now(data, true); }

// The data and, with `fin`, the end of the stream go into the queue under one hold of the lock
// and out in one flush, so no event of the connection can fall between them.
Result<bool> SendStream::queue_now(Bytes& data, bool fin) {
  Core& core = *token_->core;
  std::lock_guard l(core.mutex());
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  if (auto st = writable(c, s); !st) return std::unexpected(st.error());
  if (data.empty() && !fin) return true;
  if (!s.tx.append_whole(data)) return false;
  if (fin) s.tx.finish();
  detail::enqueue_stream(c, stream_);
  core.flush_written(c);
  return true;
}

Task<Status> SendStream::write_all(Bytes data) {
  auto ex = co_await asio::this_coro::executor;
  auto token = token_;
  auto stream = stream_;
  const size_t total = data.size();
  size_t pos = 0;
  for (;;) {
    WaiterPtr w;
    std::optional<Status> result;
    {
      Core& core = *token->core;
      std::lock_guard l(core.mutex());
      Conn& c = *token->conn;
      Stream& s = *stream;
      if (auto st = writable(c, s); !st) {
        result = std::move(st);
      } else {
        if (const size_t n = s.tx.append_some(data, pos); n > 0) {
          pos += n;
          detail::enqueue_stream(c, stream);
          core.flush_written(c);
        }
        if (pos == total) {
          result = Status();
        } else {
          w = rt::Waiter::create(ex);
          s.tx_waiter = w;
        }
      }
    }
    if (result) co_return *result;
    co_await w->wait();
  }
}

Status SendStream::finish() {
  Core& core = *token_->core;
  std::lock_guard l(core.mutex());
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  if (s.tx.finish_requested()) return io_error(ErrorKind::Other, "stream already finished");
  if (shut(s)) return shut_error();
  if (!is_open(c) || c.ended) return lost(c);
  s.tx.finish();
  detail::enqueue_stream(c, stream_);
  core.flush(c);
  return {};
}

void SendStream::reset(uint64_t code) {
  Core& core = *token_->core;
  std::lock_guard l(core.mutex());
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  if (shut(s) || !is_open(c)) return;
  ngtcp2_conn_shutdown_stream_write(c.nc, 0, s.id, code);
  s.tx_shut = true;
  detail::wake(s.tx_waiter);
  core.flush(c);
}

// --- RecvStream ---

RecvStream::RecvStream(std::shared_ptr<ConnToken> t, std::shared_ptr<Stream> s)
    : token_(std::move(t)), stream_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    RecvStream dropped(std::move(*this));
    token_ = std::move(o.token_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (token_ && stream_) stop(0);
}

int64_t RecvStream::id() const { return stream_->id; }

void RecvStream::stop(uint64_t code) {
  Core& core = *token_->core;
  std::lock_guard l(core.mutex());
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  if (s.rx_fin || s.rx_reset || s.rx_stopped || s.closed || !is_open(c)) return;
  ngtcp2_conn_shutdown_stream_read(c.nc, 0, s.id, code);
  s.rx_stopped = true;
  size_t owed;
  {
    std::lock_guard rl(s.rx_mu);
    owed = detail::drop_received(s) + std::exchange(s.rx_credit, 0);
  }
  core.credit(c, s, owed);
  detail::wake(s.rx_waiter);
  core.flush(c);
}

Task<Result<std::optional<Bytes>>> RecvStream::read_chunk(size_t max, Bytes* spare) {
  auto ex = co_await asio::this_coro::executor;
  auto token = token_;
  auto stream = stream_;
  Core& core = *token->core;
  Conn& c = *token->conn;
  Stream& s = *stream;
  if (max == 0) max = 1;
  for (;;) {
    std::optional<Bytes> got;
    bool owed_much = false;
    {
      std::lock_guard rl(s.rx_mu);
      if (s.rx_available() > 0) {
        if (const size_t n = std::min(max, s.rx_available());
            spare != nullptr && !spare->empty() && n >= (spare->size() + 1) / 2) {
          Bytes out = std::exchange(*spare, Bytes());
          if (out.size() > max) out.resize(max);
          detail::take_received_into(s, out);
          got = std::move(out);
        } else {
          // The chunk the bytes arrived in, handed over as it is where it can be: no second
          // copy of the bytes, no fresh memory to fault in.
          got = detail::take_received(s, max);
        }
        owed_much = s.rx_credit >= detail::kCreditLag;
      }
    }
    if (got) {
      // Credit at once when the endpoint is free; wait for it only once much is owed.
      if (core.mutex().try_lock()) {
        std::lock_guard l(core.mutex(), std::adopt_lock);
        settle_credit(core, c, s);
      } else if (owed_much) {
        std::lock_guard l(core.mutex());
        settle_credit(core, c, s);
      }
      co_return std::move(got);
    }
    // Nothing to read: learn why under the endpoint's lock, or wait. The peer may be waiting for
    // the credit of what was read, so it is settled first.
    WaiterPtr w;
    std::optional<Result<std::optional<Bytes>>> result;
    {
      std::lock_guard l(core.mutex());
      settle_credit(core, c, s);
      // Bytes arrive under this lock too: once none are here, none come before the waiter is.
      if (has_arrived(s)) continue;
      auto dry = dry_state(c, s);
      if (!dry) {
        result = std::unexpected(dry.error());
      } else if (*dry == Dry::End) {
        result = std::optional<Bytes>();
      } else {
        w = rt::Waiter::create(ex);
        s.rx_waiter = w;
      }
    }
    if (result) co_return std::move(*result);
    co_await w->wait();
  }
}

Task<Result<Bytes>> RecvStream::read_exact(size_t n) {
  Bytes out;
  out.reserve(std::min<size_t>(n, 1u << 20));
  while (out.size() < n) {
    auto chunk = co_await read_chunk(n - out.size());
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      co_return io_error(ErrorKind::UnexpectedEof,
                         "stream finished early: " + std::to_string(out.size()) + " of " +
                             std::to_string(n) + " bytes");
    }
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return out;
}

Task<Result<Bytes>> RecvStream::read_to_end(size_t limit) {
  Bytes out;
  for (;;) {
    auto chunk = co_await read_chunk(64u << 10);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    if ((*chunk)->size() > limit - out.size()) {
      co_return io_error(ErrorKind::InvalidData,
                         "stream longer than its limit of " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// --- Connection ---

Connection::Connection(std::shared_ptr<ConnToken> t) : token_(std::move(t)) {}

EndpointId Connection::remote_id() const {
  std::lock_guard l(token_->core->mutex());
  return *token_->conn->peer;
}

Bytes Connection::alpn() const {
  std::lock_guard l(token_->core->mutex());
  return token_->conn->alpn;
}

uint64_t Connection::stable_id() const { return token_->conn->id; }

Task<Result<BiStream>> Connection::open_bi() {
  auto ex = co_await asio::this_coro::executor;
  auto token = token_;
  for (;;) {
    WaiterPtr w;
    std::optional<Result<BiStream>> result;
    {
      Core& core = *token->core;
      std::lock_guard l(core.mutex());
      Conn& c = *token->conn;
      if (c.phase != Phase::Open || c.ended) {
        result = lost(c);
      } else {
        int64_t sid = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c.nc, &sid, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<Stream>(sid);
          c.streams.emplace(sid, s);
          result = BiStream(SendStream(token, s), RecvStream(token, s));
        } else if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
          w = rt::Waiter::create(ex);
          c.waiters.push_back(w);
        } else {
          result = io_error(ErrorKind::Other, std::string("open stream: ") + ngtcp2_strerror(rv));
        }
      }
    }
    if (result) co_return std::move(*result);
    co_await w->wait();
  }
}

Task<Result<BiStream>> Connection::accept_bi() {
  auto ex = co_await asio::this_coro::executor;
  auto token = token_;
  for (;;) {
    WaiterPtr w;
    std::optional<Result<BiStream>> result;
    {
      Core& core = *token->core;
      std::lock_guard l(core.mutex());
      Conn& c = *token->conn;
      if (!c.incoming.empty()) {
        auto s = c.incoming.front();
        c.incoming.pop_front();
        result = BiStream(SendStream(token, s), RecvStream(token, s));
      } else if (c.phase != Phase::Open || c.ended) {
        result = lost(c);
      } else {
        w = rt::Waiter::create(ex);
        c.waiters.push_back(w);
      }
    }
    if (result) co_return std::move(*result);
    co_await w->wait();
  }
}

void Connection::close(uint64_t code, std::span<const uint8_t> reason) {
  Core& core = *token_->core;
  std::lock_guard l(core.mutex());
  Bytes r(reason.begin(), reason.end());
  core.close_local(*token_->conn, code, reason,
                   CloseInfo{CloseInfo::Kind::LocallyClosed, code, std::move(r), {}});
}

Task<CloseInfo> Connection::closed() {
  auto ex = co_await asio::this_coro::executor;
  auto token = token_;
  for (;;) {
    WaiterPtr w;
    std::optional<CloseInfo> info;
    {
      std::lock_guard l(token->core->mutex());
      Conn& c = *token->conn;
      if (c.ended) {
        info = *c.ended;
      } else {
        w = rt::Waiter::create(ex);
        c.waiters.push_back(w);
      }
    }
    if (info) co_return *info;
    co_await w->wait();
  }
}

std::optional<CloseInfo> Connection::close_reason() const {
  std::lock_guard l(token_->core->mutex());
  return token_->conn->ended;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard l(token_->core->mutex());
  Conn& c = *token_->conn;
  if (c.phase == Phase::Handshake || c.phase == Phase::Open) {
    const ngtcp2_path* p = ngtcp2_conn_get_path(c.nc);
    SocketAddr remote;
    std::memcpy(remote.data(), p->remote.addr, p->remote.addrlen);
    remote.resize(p->remote.addrlen);
    return {PathInfo{remote, false}};
  }
  return {PathInfo{c.remote, true}};
}

PathStats Connection::path_stats() const {
  std::lock_guard l(token_->core->mutex());
  Conn& c = *token_->conn;
  PathStats st;
  st.largest_sent = c.largest_sent;
  if (!is_open(c)) return st;
  st.path_max_datagram = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.nc);
  ngtcp2_conn_info cs;
  ngtcp2_conn_get_conn_info(c.nc, &cs);
  st.cwnd = cs.cwnd;
  st.bytes_in_flight = cs.bytes_in_flight;
  st.ssthresh = cs.ssthresh;
  st.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  st.min_rtt = std::chrono::nanoseconds(cs.min_rtt);
  return st;
}

// --- Connecting and Incoming ---

Task<Result<Connection>> Connecting::handshake() {
  auto token = token_;
  std::optional<IoError> failed;
  {
    std::lock_guard l(token->core->mutex());
    Conn& c = *token->conn;
    // A server connection is handed over once its handshake completed, even when the peer has
    // closed it since: the acceptor sees it connected, then ended, as the dialler did.
    bool handed_over = c.server && c.handshake_completed;
    if (!handed_over && (c.phase != Phase::Open || c.ended)) failed = lost(c).error();
  }
  if (failed) co_return std::unexpected(*failed);
  co_return Connection(token);
}

Result<Connecting> Incoming::accept() { return Connecting(token_); }

SocketAddr Incoming::remote_addr() const {
  std::lock_guard l(token_->core->mutex());
  return token_->conn->remote;
}

// --- Endpoint ---

Endpoint::Endpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}

EndpointId Endpoint::id() const { return core_->own_id(); }

const EndpointConfig& Endpoint::config() const { return core_->config(); }

std::vector<SocketAddr> Endpoint::bound_addrs() const {
  std::lock_guard l(core_->mutex());
  return core_->bound_addrs_locked();
}

std::set<TransportAddr> Endpoint::direct_addrs() const {
  std::lock_guard l(core_->mutex());
  return core_->direct_addrs_locked();
}

size_t Endpoint::connection_count() const {
  std::lock_guard l(core_->mutex());
  return core_->connection_count();
}

bool Endpoint::is_closed() const {
  std::lock_guard l(core_->mutex());
  return core_->is_closed();
}

namespace {

// Addresses are dialled concurrently, staggered in the manner of "happy eyeballs" (RFC 8305):
// the next address is tried this long after the last one started, unless that one failed
// first. The first handshake that proves the id wins and the others are closed, so addresses
// that stay silent (anyone on the link can announce them for any id) cost a stagger each, not a
// time-out each.
constexpr auto kDialStagger = std::chrono::milliseconds(50);
// The caller's own addresses are tried one after the other, the next once the earlier ones have
// been silent this long (they keep running: a slow one may still win).
constexpr auto kNextAddressAfter = std::chrono::milliseconds(1000);

// Where a dial's addresses came from, which decides how it moves on between them.
enum class Source {
  Given,       // the caller's: a peer that answers and refuses is the dial's answer
  Discovered,  // the local network's: anyone may have answered, so every address is tried
  Cached,      // discovered earlier: an address that stays silent is given up on, even the last
};

struct Dialled {
  Connection conn;
  SocketAddr addr;
};

// Dial attempts in flight at once, in all (every dial of the endpoint) and for one id. Each holds
// a handshake's state, tens of KiB: 64 lookups answered with 16 addresses each would otherwise
// hold a thousand at once. An attempt past either bound waits its turn, or takes the place of an
// attempt that has heard nothing from its address for kNextAddressAfter (the one started first),
// so that a crowd of silent addresses, which anyone on the link can announce, holds no place for
// long; an attempt that has heard from its peer is never put out.
constexpr size_t kMaxDialsInFlight = 64;
constexpr size_t kMaxDialsPerId = 16;

// Makes room for an attempt at `id`: true when a place is free, or was freed by putting out the
// attempt (of `id` alone when that id's places are all taken) that has heard nothing for
// kNextAddressAfter and started first. False otherwise, with `*ripe` the time at which one such
// attempt will have been silent that long (unchanged when there is none). Runs with the
// endpoint's lock held.
bool make_place_locked(Core& core, const EndpointId& id, rt::Clock::time_point now,
                       rt::Clock::time_point* ripe) QOR_REQUIRES(core.mutex()) {
  detail::DialPlaces& places = core.dial_places();
  const bool id_full = places.of(id) >= kMaxDialsPerId;
  if (!id_full && places.size() < kMaxDialsInFlight) return true;
  std::shared_ptr<Conn> victim;
  rt::Clock::time_point victim_started = rt::Clock::time_point::max();
  for (const auto& p : places.all()) {
    if (id_full && !(p.id == id)) continue;
    auto c = p.conn.lock();
    if (!c || c->received || c->phase != Phase::Handshake || c->ended) continue;
    const auto silent_until = p.started + kNextAddressAfter;
    if (silent_until > now) {
      *ripe = std::min(*ripe, silent_until);
    } else if (p.started < victim_started) {
      victim = std::move(c);
      victim_started = p.started;
    }
  }
  if (!victim) return false;
  const uint64_t victim_id = victim->id;
  core.close_local(*victim, 0, {},
                   CloseInfo{CloseInfo::Kind::Failed, 0, {},
                             "no answer from " + socket_addr_text(victim->remote) +
                                 "; its place went to another address"});
  places.give_back(victim_id);
  return true;
}

// The places a dial holds, given back however it ends (an outcome, a failure, cancellation).
struct PlacesHeld {
  explicit PlacesHeld(std::shared_ptr<Core> c) : core(std::move(c)) {}
  std::shared_ptr<Core> core;
  std::vector<uint64_t> conn_ids;
  PlacesHeld(const PlacesHeld&) = delete;
  PlacesHeld& operator=(const PlacesHeld&) = delete;
  ~PlacesHeld() {
    if (conn_ids.empty()) return;
    std::lock_guard l(core->mutex());
    for (uint64_t c : conn_ids) core->dial_places().give_back(c);
  }
  void release_locked(uint64_t conn_id) {
    core->mutex().assert_held();  // the dial's step holds it, through a copy of `core`
    std::erase(conn_ids, conn_id);
    core->dial_places().give_back(conn_id);
  }
};

// One dial of `candidates`, staggered and concurrently, until one gives a confirmed connection
// to `id`. Its steps run with the endpoint's lock held; every attempt still live is closed when
// it goes.
class Dial {
 public:
  Dial(std::shared_ptr<Core> core, std::vector<SocketAddr> candidates, EndpointId id, Bytes alpn,
       Source source)
      : core_(core),
        candidates_(std::move(candidates)),
        id_(id),
        alpn_(std::move(alpn)),
        source_(source),
        stagger_(source == Source::Given ? rt::Clock::duration(kNextAddressAfter)
                                         : rt::Clock::duration(kDialStagger)),
        held_(std::move(core)) {}

  // Starts what is due and looks at every attempt: the dial's outcome once there is one. Else
  // `*w` is set to a waiter that a change of any attempt, or a place given back, wakes, and
  // `*wake_at` to when the dial must look again regardless (max: no such time). Attempts given
  // up on go to `dropped`, to be closed once the lock is released (their close takes it).
  std::optional<Result<Dialled>> step(const rt::Executor& ex, WaiterPtr* w,
                                      rt::Clock::time_point* wake_at,
                                      std::vector<std::shared_ptr<ConnToken>>& dropped) {
    core_->mutex().assert_held();  // dial_all holds it, through a copy of `core_`
    const auto now = rt::Clock::now();
    const bool waiting_place = start_due(now, wake_at);
    if (auto outcome = look_at_attempts(now, wake_at, dropped)) return outcome;
    if (live_.empty() && next_ >= candidates_.size()) {
      return io_error(ErrorKind::Other, last_error_);
    }
    // Waiting for a place, the next address is due whenever one is given back.
    if (next_ < candidates_.size() && !waiting_place) *wake_at = std::min(*wake_at, next_at_);
    *w = rt::Waiter::create(ex);
    for (auto& a : live_) a.token->conn->waiters.push_back(*w);
    if (waiting_place) core_->dial_places().wait(*w);
    return std::nullopt;
  }

 private:
  struct Attempt {
    std::shared_ptr<ConnToken> token;  // dropping it (failure, loss, cancellation) closes it
    SocketAddr addr;
    rt::Clock::time_point started;
  };

  // Starts the next addresses: one is due once the stagger has passed, or at once when nothing
  // is live; and it must have a place. True when the next one waits for a place.
  bool start_due(rt::Clock::time_point now, rt::Clock::time_point* wake_at)
      QOR_REQUIRES(core_->mutex()) {
    while (next_ < candidates_.size() && (live_.empty() || now >= next_at_)) {
      if (!make_place_locked(*core_, id_, now, wake_at)) return true;
      const SocketAddr& to = candidates_[next_++];
      auto r = core_->new_client(to, id_, alpn_);
      if (!r) {
        last_error_ = r.error().message;
        continue;
      }
      core_->dial_places().take(detail::DialPlace{(*r)->id, *r, id_, now});
      held_.conn_ids.push_back((*r)->id);
      live_.push_back(Attempt{std::make_shared<ConnToken>(core_, *r), to, now});
      next_at_ = now + stagger_;
    }
    return false;
  }

  // The outcome an attempt brought, if one did; the attempts that failed, or that stayed silent
  // too long, are dropped.
  std::optional<Result<Dialled>> look_at_attempts(
      rt::Clock::time_point now, rt::Clock::time_point* wake_at,
      std::vector<std::shared_ptr<ConnToken>>& dropped) {
    std::optional<Result<Dialled>> outcome;
    for (size_t i = 0; i < live_.size() && !outcome;) {
      if (look_at(live_[i], now, wake_at, outcome)) {
        held_.release_locked(live_[i].token->conn->id);
        dropped.push_back(std::move(live_[i].token));
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return outcome;
  }

  // Whether attempt `a` is to be dropped; sets `outcome` when it decides the dial.
  bool look_at(const Attempt& a, rt::Clock::time_point now, rt::Clock::time_point* wake_at,
               std::optional<Result<Dialled>>& outcome) {
    const Conn& conn = *a.token->conn;
    if (conn.phase == Phase::Open && !conn.ended) {
      outcome = Dialled{Connection(a.token), a.addr};
      return false;
    }
    if (conn.ended && conn.ended->kind == CloseInfo::Kind::ApplicationClosed &&
        conn.handshake_completed) {
      // The server took the connection and closed it at once (before its HANDSHAKE_DONE
      // reached us): an application close comes only from a server that admitted us. The
      // dial succeeds with a connection that has already ended.
      outcome = Dialled{Connection(a.token), a.addr};
      return false;
    }
    if (conn.ended || !is_open(conn)) {
      // A peer that answered and then failed the handshake (wrong id, bad certificate,
      // refused ALPN) is reachable: at an address of the caller's, its refusal is the
      // dial's answer. A discovered address may be anyone's: its refusal counts for nothing.
      last_error_ = conn.ended ? conn.ended->text() : "connection closed";
      if (conn.received && source_ == Source::Given) {
        outcome = io_error(ErrorKind::Other, last_error_);
      }
      return true;
    }
    if (source_ == Source::Cached && !conn.received) {
      if (now >= a.started + kNextAddressAfter) {
        last_error_ = "no answer from " + socket_addr_text(a.addr);
        return true;
      }
      *wake_at = std::min(*wake_at, a.started + kNextAddressAfter);
    }
    return false;
  }

  std::shared_ptr<Core> core_;
  std::vector<SocketAddr> candidates_;
  const EndpointId id_;
  const Bytes alpn_;
  const Source source_;
  const rt::Clock::duration stagger_;
  // Declared before `live_`: the places go back once the attempts are closed.
  PlacesHeld held_;
  std::vector<Attempt> live_;
  std::string last_error_ = "no address to dial";
  size_t next_ = 0;
  rt::Clock::time_point next_at_{};
};

// Dials `candidates` until one gives a confirmed connection to `id`; every other attempt is
// closed when the dial returns.
Task<Result<Dialled>> dial_all(std::shared_ptr<Core> core, std::vector<SocketAddr> candidates,
                               EndpointId id, Bytes alpn, Source source) {
  auto ex = co_await asio::this_coro::executor;
  Dial dial(core, std::move(candidates), id, std::move(alpn), source);
  for (;;) {
    std::vector<std::shared_ptr<ConnToken>> dropped;
    std::optional<Result<Dialled>> outcome;
    WaiterPtr w;
    rt::Clock::time_point wake_at = rt::Clock::time_point::max();
    {
      std::lock_guard l(core->mutex());
      outcome = dial.step(ex, &w, &wake_at, dropped);
    }
    if (outcome) co_return std::move(*outcome);  // the attempts still live are closed with `dial`
    dropped.clear();
    if (wake_at == rt::Clock::time_point::max()) {
      co_await w->wait();
    } else {
      const auto now = rt::Clock::now();
      if (wake_at > now) (void)co_await rt::timeout(wake_at - now, w->wait());
    }
  }
}

}  // namespace

// g++ 12 pairs a coroutine promise's sized operator delete with the global operator new once
// the frame's destructor is inlined here (GCC bug 109224, fixed in g++ 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, Bytes alpn) {
  auto core = core_;
  std::vector<SocketAddr> given;
  for (const auto& t : addr.addrs) {
    if (const auto* s = std::get_if<SocketAddr>(&t)) given.push_back(*s);
  }
  if (!given.empty()) {
    auto d = co_await dial_all(core, std::move(given), addr.id, std::move(alpn), Source::Given);
    if (!d) co_return std::unexpected(d.error());
    co_return std::move(d->conn);
  }
  if (!core->mdns()) {
    co_return io_error(ErrorKind::NotFound, "no direct address known for endpoint " +
                                                identity::public_key_hex(addr.id));
  }
  // An id alone: what the local network told us earlier, else what it answers now. Every
  // address found is still checked by the handshake, which proves the dialled id; an address
  // that proves it is kept ahead of the others for the next dial.
  const auto key = addr.id.bytes();
  auto cached = core->mdns()->cached(key);
  if (!cached.empty()) {
    auto d = co_await dial_all(core, std::move(cached), addr.id, alpn, Source::Cached);
    if (d) {
      core->mdns()->proven(key, d->addr);
      co_return std::move(d->conn);
    }
    core->mdns()->forget(key);
  }
  auto found = co_await mdns::resolve(core->mdns(), key, mdns::kLookupWait);
  if (!found) {
    co_return io_error(ErrorKind::Other, "lookup of endpoint " + identity::public_key_hex(addr.id) +
                                             " on the local network refused: " +
                                             found.error().message);
  }
  if (found->empty()) {
    std::string why = core->mdns()->unavailable();
    co_return io_error(ErrorKind::NotFound,
                       "no address found for endpoint " + identity::public_key_hex(addr.id) +
                           " on the local network" +
                           (why.empty() ? std::string()
                                        : " (multicast DNS unavailable: " + why + ")"));
  }
  auto d = co_await dial_all(core, std::move(*found), addr.id, std::move(alpn), Source::Discovered);
  if (!d) co_return std::unexpected(d.error());
  core->mdns()->proven(key, d->addr);
  co_return std::move(d->conn);
}
#pragma GCC diagnostic pop

Task<std::optional<Incoming>> Endpoint::accept() {
  auto ex = co_await asio::this_coro::executor;
  auto core = core_;
  for (;;) {
    WaiterPtr w;
    std::shared_ptr<Conn> got;
    bool closed = false;
    {
      std::lock_guard l(core->mutex());
      // Connections that ended while queued are handed over too: their handshake completed,
      // so the dialler counts them as made, and so must the acceptor.
      got = core->take_accepted();
      if (!got) {
        if (core->is_closed()) {
          closed = true;
        } else {
          w = rt::Waiter::create(ex);
          core->wait_accepted(w);
        }
      }
    }
    if (got) co_return Incoming(std::make_shared<ConnToken>(core, got));
    if (closed) co_return std::nullopt;
    co_await w->wait();
  }
}

Task<void> Endpoint::close() {
  auto core = core_;
  {
    std::lock_guard l(core->mutex());
    if (!core->is_closed()) core->close_all_locked(CloseInfo::Kind::EndpointClosed);
  }
  co_return;
}

Task<Result<Endpoint>> bind(EndpointConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto core = Core::create(rt::context_of(ex), std::move(config));
  if (!core) co_return std::unexpected(core.error());
  co_return Endpoint(*core);
}

}  // namespace qor::quic

// The QUIC endpoint's public face: bind, dial, accept, connections and streams.

#include "net/quic.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "net/quic_core.h"
#include "net/quic_dial.h"

namespace qor::quic {

using detail::Conn;
using detail::ConnLock;
using detail::ConnToken;
using detail::Core;
using detail::Phase;
using detail::Stream;
using detail::WaiterPtr;

namespace {

std::string reason_text(const Bytes& r) { return std::string(r.begin(), r.end()); }

std::unexpected<IoError> lost(const Conn& c) QOR_REQUIRES(c.mu) {
  return io_error(ErrorKind::ConnectionReset,
                  "connection lost: " + (c.ended ? c.ended->text() : std::string("closed")));
}

bool is_open(const Conn& c) QOR_REQUIRES(c.mu) {
  return c.phase == Phase::Handshake || c.phase == Phase::Open;
}

// Credits the peer for what was read of `s` and sends the new limits.
void settle_credit(Core& core, Conn& c, Stream& s) QOR_REQUIRES(core.mutex()) {
  core.assert_owns(c);
  c.assert_owns(s);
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
bool shut(const Stream& s) QOR_REQUIRES(s.mu) { return s.tx_shut || s.closed; }
std::unexpected<IoError> shut_error() {
  return io_error(ErrorKind::BrokenPipe, "stream stopped or reset");
}

// Why a stream takes no more bytes, if it does not. Runs with the endpoint's lock held.
Status writable(const Conn& c, const Stream& s) QOR_REQUIRES(c.mu, s.mu) {
  if (s.tx.finish_requested()) return io_error(ErrorKind::Other, "stream already finished");
  if (!is_open(c) || c.ended) return lost(c);
  if (shut(s)) return shut_error();
  return {};
}

// What a read finds when no byte is available: the end, a failure, or nothing yet.
enum class Dry { Wait, End };
Result<Dry> dry_state(const Conn& c, const Stream& s) QOR_REQUIRES(c.mu, s.mu) {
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
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  ConnLock l(core, c, s);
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
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  ConnLock l(core, c, s);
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
      Conn& c = *token->conn;
      Stream& s = *stream;
      ConnLock l(core, c, s);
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
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  ConnLock l(core, c, s);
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
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  ConnLock l(core, c, s);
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
  Conn& c = *token_->conn;
  Stream& s = *stream_;
  ConnLock l(core, c, s);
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
      ConnLock l(core, c, s);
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
  ConnLock l(*token_->core, *token_->conn);
  return *token_->conn->peer;
}

Bytes Connection::alpn() const {
  ConnLock l(*token_->core, *token_->conn);
  return token_->conn->alpn;
}

Task<Result<BiStream>> Connection::open_bi() {
  auto ex = co_await asio::this_coro::executor;
  auto token = token_;
  for (;;) {
    WaiterPtr w;
    std::optional<Result<BiStream>> result;
    {
      Core& core = *token->core;
      Conn& c = *token->conn;
      ConnLock l(core, c);
      if (c.phase != Phase::Open || c.ended) {
        result = lost(c);
      } else {
        int64_t sid = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c.nc, &sid, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<Stream>(sid, c.mu);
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
      Conn& c = *token->conn;
      ConnLock l(core, c);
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
  ConnLock l(core, *token_->conn);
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
      Conn& c = *token->conn;
      ConnLock l(*token->core, c);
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
  ConnLock l(*token_->core, *token_->conn);
  return token_->conn->ended;
}

std::vector<PathInfo> Connection::paths() const {
  Conn& c = *token_->conn;
  ConnLock l(*token_->core, c);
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
  Conn& c = *token_->conn;
  ConnLock l(*token_->core, c);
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
    Conn& c = *token->conn;
    ConnLock l(*token->core, c);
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
  ConnLock l(*token_->core, *token_->conn);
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
    auto d = co_await detail::dial_all(core, std::move(given), addr.id, std::move(alpn),
                                       detail::DialSource::Given);
    if (!d) co_return std::unexpected(d.error());
    co_return std::move(d->conn);
  }
  const auto agent = core->mdns();
  if (!agent) {
    co_return io_error(ErrorKind::NotFound, "no direct address known for endpoint " +
                                                identity::public_key_hex(addr.id));
  }
  // An id alone: what the local network told us earlier, else what it answers now. Every
  // address found is still checked by the handshake, which proves the dialled id; an address
  // that proves it is kept ahead of the others for the next dial, and leaves the cache only
  // once a dial to it fails (or its life ends), whatever anyone announces.
  const auto key = addr.id.bytes();
  auto cached = agent->cached(key);
  if (!cached.empty()) {
    auto tried = std::make_shared<std::vector<SocketAddr>>();
    auto d = co_await detail::dial_all(core, std::move(cached), addr.id, alpn,
                                       detail::DialSource::Cached, agent, tried);
    if (d) {
      agent->proven(key, d->addr);
      co_return std::move(d->conn);
    }
    agent->forget(key, *tried);
  }
  auto found = co_await mdns::resolve(agent, key, mdns::kLookupWait);
  if (!found) {
    co_return io_error(ErrorKind::Other, "lookup of endpoint " + identity::public_key_hex(addr.id) +
                                             " on the local network refused: " +
                                             found.error().message);
  }
  if (found->empty()) {
    std::string why = agent->unavailable();
    co_return io_error(ErrorKind::NotFound,
                       "no address found for endpoint " + identity::public_key_hex(addr.id) +
                           " on the local network" +
                           (why.empty() ? std::string()
                                        : " (multicast DNS unavailable: " + why + ")"));
  }
  auto d = co_await detail::dial_all(core, std::move(*found), addr.id, std::move(alpn),
                                     detail::DialSource::Discovered, agent);
  if (!d) co_return std::unexpected(d.error());
  agent->proven(key, d->addr);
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

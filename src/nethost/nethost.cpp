// The network host: start-up, admission into the connection table, dials and the op memories.

#include "nethost/nethost.h"

#include <asio/this_coro.hpp>
#include <limits>

#include "base/fatal.h"
#include "ipc/msg_net.h"
#include "net/pairing/ntp.h"
#include "net/pairing/ceremony.h"
#include "net/pairing/ratelimit.h"

namespace qor::nethost {

namespace {

using endpoint::Connection;
using endpoint::Endpoint;
using rt::Task;

using pairhost::PairingLock;

// ALPN names travel as raw bytes. bind_endpoint offers them and handle_incoming compares them in
// this one form, without a terminating zero.
Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::string_view kSeedProofRefused = "seed-proof failed: peer is not a subnet member";

// This node's endpoint address in its JSON form, or null when it cannot be written.
Json own_addr_json(const Endpoint& ep) {
  // A JSON failure becomes null instead of an exception, so an address that cannot be written does
  // not end the accept loop or a dial that only passes it along.
  try {
    return endpoint::net_addr_to_json(endpoint::own_addr(ep));
  } catch (const Json::exception&) {
    return nullptr;
  }
}

// The verified set a connection enters the table with: empty without a mesh-seed source, else
// what the seed-proof exchange in `role` accepted; none when it refused the peer.
Task<std::optional<std::set<std::string>>> seed_proof(
    Connection conn, identity::IdentityPublicKey own_key, seedproofx::SeedRole role,
    std::shared_ptr<const MeshSeedSource> mesh_seeds, seedproofx::HooksRef hooks, Json own_addr) {
  // An empty set is still a value, so the connection is admitted with nothing verified; callers
  // refuse only on nullopt. The two must stay distinct.
  if (!mesh_seeds) co_return std::set<std::string>{};
  // The source is asked anew for each connection, so a change in the seeds it returns counts from
  // the next exchange on.
  std::vector<MeshSeed> seeds = (*mesh_seeds)();
  seedproofx::ExchangeState st = seedproofx::new_state(
      std::move(conn), own_key, role, std::move(seeds), std::move(hooks), std::move(own_addr));
  co_return co_await seedproofx::run(std::move(st));
}

// ---- Tasks
// ---------------------------------------------------------------------------------------

Task<void> conn_close_watcher(std::shared_ptr<NetShared> shared, Connection conn,
                              std::string remote_id_hex, uint64_t conn_id) {
  (void)co_await conn.closed();
  std::optional<ConnEntry> removed;
  {
    auto conns = shared->conns.lock();
    auto it = conns->find(conn_id);
    if (it != conns->end()) {
      // Moved out before the erase, so that erasing destroys only an emptied entry while the table
      // lock is held.
      removed.emplace(std::move(it->second));
      conns->erase(it);
    }
  }
  removed.reset();  // the row's connection handle goes outside the table lock
  // Recorded after the row is gone, so whoever reacts to this event no longer finds the connection
  // in the table. It is recorded even when no row was found.
  shared->presence.lock()->record("disconnected", conn_id, std::move(remote_id_hex));
}

// Runs once per incoming connection, as a task of its own. After the handshake the negotiated ALPN
// decides: pairing goes to the responder ceremony, anything else must pass the seed-proof before
// on_connected gives it an id and a row. A failure at any step ends only this task.
Task<void> handle_incoming(endpoint::Incoming incoming, Json own_addr,
                           identity::IdentityPublicKey own_key, PairingLock pairing,
                           std::shared_ptr<NetShared> shared,
                           std::shared_ptr<const MeshSeedSource> mesh_seeds,
                           seedproofx::HooksRef hooks, pairhost::NodeFiles files) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return;
  // A pairing connection never reaches the table: it gets no connection id, no presence record and
  // no stream acceptor. It also branches off before the op_bound timeout below, which covers the
  // seed-proof alone.
  if (conn->alpn() == label(wire::PAIR_ALPN)) {
    co_await pairhost::respond(std::move(*conn), own_key, std::move(pairing), std::move(files));
    co_return;
  }
  // A peer that has proved nothing yet gets no more time than a dialer would: without a bound a
  // silent one (keep-alive holds its connection open) would hold this task and its connection
  // for ever.
  auto verified = co_await rt::timeout(shared->op_bound,
                                       seed_proof(*conn, own_key, seedproofx::SeedRole::Acceptor,
                                                  std::move(mesh_seeds), std::move(hooks),
                                                  std::move(own_addr)));
  // Refused or out of time: released, and so closed; no id, no row, no record.
  if (!verified || !*verified) co_return;
  (void)QuicNetHost::on_connected(h, std::move(shared), std::move(*conn), std::move(**verified));
}

Task<void> accept_loop(Endpoint ep, std::shared_ptr<NetShared> shared, PairingLock pairing,
                       seedproofx::HooksRef hooks, std::shared_ptr<const MeshSeedSource> mesh_seeds,
                       identity::IdentityPublicKey own_key, pairhost::NodeFiles files) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  for (;;) {
    auto incoming = co_await endpoint::accept(ep);
    if (!incoming) co_return;  // the endpoint is closed
    // Each connection is handled in its own task, so a slow handshake does not hold up the next
    // accept. Only `incoming` is moved; the other arguments are copied because the next round
    // needs them again. The own address is read afresh each time, so a changed one is used from
    // the next connection on.
    rt::spawn(h, "net-incoming",
              handle_incoming(std::move(*incoming), own_addr_json(ep), own_key, pairing, shared,
                              mesh_seeds, hooks, files));
  }
}

// The dialing counterpart of handle_incoming. It sets no time limit itself: dial() runs it through
// block_bounded, so connecting and the seed-proof share one bound. The arguments are taken by
// value, so the task refers to nothing of the caller's.
Task<Result<ConnInfo>> dial_task(Endpoint ep, endpoint::NetAddr addr,
                                 std::shared_ptr<NetShared> shared,
                                 identity::IdentityPublicKey own_key,
                                 std::shared_ptr<const MeshSeedSource> mesh_seeds,
                                 seedproofx::HooksRef hooks, Json own_addr) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  auto conn = co_await endpoint::connect_net(std::move(ep), std::move(addr));
  if (!conn) co_return io_error(ErrorKind::Other, conn.error().text());
  // The proof gets a copy of the connection handle; the original is still needed for on_connected
  // once the peer is accepted.
  auto verified = co_await seed_proof(*conn, own_key, seedproofx::SeedRole::Dialer,
                                      std::move(mesh_seeds), std::move(hooks), std::move(own_addr));
  if (!verified) {
    co_return io_error(ErrorKind::Other, std::string(kSeedProofRefused));  // conn released
  }
  co_return QuicNetHost::on_connected(h, std::move(shared), std::move(*conn), std::move(*verified));
}

Task<std::expected<Endpoint, endpoint::EndpointError>> bind_endpoint(
    identity::IdentityKey identity, endpoint::RelaySetting relay, bool no_mdns,
    endpoint::BindMode bind) {
  // One endpoint serves both protocols. A name left out here could not be negotiated, and
  // handle_incoming would never see its connections.
  std::vector<Bytes> alpns{label(endpoint::kNetAlpn), label(wire::PAIR_ALPN)};
  co_return co_await endpoint::bind(std::move(identity), std::move(relay), no_mdns,
                                    std::move(alpns), bind);
}

std::string no_such_conn(uint64_t id) { return "no such conn " + std::to_string(id); }
std::string no_such_stream(uint64_t id) { return "no such stream " + std::to_string(id); }

// `whole` and a fraction `frac` / (10 * `unit`) as a duration's text: every significant
// fractional digit and no trailing zeros ("1.5s", "250ms", "2s").
std::string decimal(uint64_t whole, uint64_t frac, uint64_t unit, std::string_view suffix) {
  // For 1'050'000 ns the caller passes whole 1, frac 50'000, unit 100'000: the first digit is 0,
  // then unit 10'000 gives 5, and the text is "1.05ms". `frac` must be below 10 * `unit`, or the
  // first digit would run past '9'.
  std::string out = std::to_string(whole);
  if (frac != 0) {
    out += '.';
    // Stopping as soon as the rest is zero is what leaves out trailing zeros, while zeros before a
    // significant digit are still written.
    while (frac != 0 && unit != 0) {
      out += static_cast<char>('0' + frac / unit);
      frac %= unit;
      unit /= 10;
    }
  }
  out += suffix;
  return out;
}

}  // namespace

// ---- Free helpers
// --------------------------------------------------------------------------------

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and reads "0ns".
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  // The largest unit that gives a whole part of at least 1 wins, and nothing is rounded:
  // 999'999'999 ns reads "999.999999ms", not "1s".
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 100'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 100'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 100, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string op_bound_exceeded_text(std::chrono::nanoseconds bound) {
  return "broker QUIC op exceeded the " + duration_text(bound) +
         " bound (peer unresponsive) \u2014 failing as an ordinary per-peer error";
}

namespace {

// Hands out the counter's old value and steps it by one. The limit is checked before the step,
// which a plain fetch_add could not do: the counter would already have wrapped and ids could
// repeat.
uint64_t take_id(std::atomic<uint64_t>& counter, std::string_view overflow) {
  uint64_t id = counter.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `id`, so the check runs again on the new value. If two threads
    // both read 5, one gets 5 and the other retries with 6. Relaxed order is enough, as only the
    // uniqueness of the number matters here.
    fatal_unless(id != std::numeric_limits<uint64_t>::max(), overflow);
  } while (!counter.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
  return id;
}

}  // namespace

// Connections and streams count separately, so the same number can name one of each.
uint64_t NetShared::take_conn_id() { return take_id(next_conn_id, "connection id overflow"); }

uint64_t NetShared::take_stream_id() { return take_id(next_stream_id, "stream id overflow"); }

// ---- The host
// ------------------------------------------------------------------------------------

Result<std::shared_ptr<QuicNetHost>> start(NetHostConfig config) {
  return QuicNetHost::start(std::move(config));
}

Result<std::shared_ptr<QuicNetHost>> QuicNetHost::start(NetHostConfig config) {
  // First, before anything can fail; a later start in this process overrides it.
  ntp::set_enabled(config.bind.kind() != endpoint::BindMode::Kind::Loopback);

  auto runtime = rt::Runtime::build(kRuntimeWorkers, std::string(kRuntimeThreadName));
  if (!runtime) return std::unexpected(runtime.error());

  endpoint::RelaySetting relay_copy = config.relay;
  const bool no_mdns = config.no_mdns;
  // The identity and the relay setting go in as copies, because both are needed again below: the
  // identity for the public key, the relay for spawn_meet.
  auto bound = (*runtime)->block_on(bind_endpoint(config.identity, relay_copy, no_mdns,
                                                  config.bind));
  // On failure the runtime is dropped here and its threads stop.
  if (!bound) return io_error(ErrorKind::Other, bound.error().text());
  Endpoint ep = endpoint::share(*bound);

  // Made before the accept loop starts, since its handlers write to it. They work on this state
  // and not on the host, so a peer may be admitted before the host object exists.
  auto shared = std::make_shared<NetShared>(config.op_bound, config.kept_bounds);
  identity::IdentityPublicKey own_key = identity::identity_verifying_key(config.identity);
  // One limiter behind one lock for the whole host, so pairing attempts over different connections
  // share the same count and the same lock.
  auto pairing = std::make_shared<rt::AsyncMutex<ratelimit::PairingRateLimiter>>();

  rt::Handle h = (*runtime)->handle();
  // The hooks and the seed source are copied here; the constructor call below moves the originals
  // out of `config`.
  rt::spawn(h, "net-accept",
            accept_loop(ep, shared, pairing, config.mesh_hooks, config.mesh_seeds, own_key,
                        config.files));
  pairhost::spawn_meet(h, endpoint::share(ep), config.relay, no_mdns, config.bind, config.files);
  std::weak_ptr<PairingLock::element_type> watched = pairing;
  pairing.reset();  // from here on the accept loop and its handlers are the only holders

  std::shared_ptr<QuicNetHost> host(
      new QuicNetHost(std::move(*runtime), std::move(ep), std::move(shared), own_key,
                      std::move(config.mesh_seeds), std::move(config.mesh_hooks),
                      std::move(config.files)));
  // A weak handle lets the host look at the lock without keeping it alive. Once the accept loop
  // and its handlers are gone it expires, which QuicNetHostTestAccess::pairing_busy reads as not
  // busy.
  host->pairing_ = std::move(watched);
  return host;
}

QuicNetHost::QuicNetHost(std::unique_ptr<rt::Runtime> runtime, Endpoint endpoint,
                         std::shared_ptr<NetShared> shared, identity::IdentityPublicKey own_key,
                         std::shared_ptr<const MeshSeedSource> mesh_seeds,
                         seedproofx::HooksRef hooks, pairhost::NodeFiles files)
    : runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      own_key_(own_key),
      mesh_seeds_(std::move(mesh_seeds)),
      hooks_(std::move(hooks)),
      files_(std::move(files)) {}

QuicNetHost::~QuicNetHost() {
  // The runtime goes first: afterwards no task of the host runs again, so nothing records into
  // the shared state, and every task's own handles of the endpoint and the shared state are gone.
  runtime_.reset();
  endpoint_.reset();
  shared_.reset();
}

// Blocks until the endpoint is closed, which also ends the accept loop. The host object and its
// tables stay usable for lookups. It needs the runtime, so it must come before destruction.
void QuicNetHost::close() { runtime_->block_on(endpoint::close(*endpoint_)); }

std::chrono::milliseconds QuicNetHost::op_bound() const { return shared_->op_bound; }

// The one way into the table for accepted and dialed connections alike, called only after the
// seed-proof step. It is given the shared state instead of a host, so tasks can call it without
// holding the host.
ConnInfo QuicNetHost::on_connected(const rt::Handle& rt, std::shared_ptr<NetShared> shared,
                                   Connection conn, std::set<std::string> verified) {
  // The endpoint id is an IdentityPublicKey: a handshake can only prove a valid key.
  std::string remote_id_hex = identity::public_key_hex(conn.remote_id());
  uint64_t conn_id = shared->take_conn_id();
  // The row comes before the "connected" record, so whoever reacts to the record can look the id
  // up. Each lock lasts one statement; the table and presence locks are not held together.
  shared->conns.lock()->emplace(conn_id, ConnEntry{conn, remote_id_hex, std::move(verified)});
  shared->presence.lock()->record("connected", conn_id, remote_id_hex);
  // Started only after the row and the record exist. Even if the connection has closed by now, the
  // watcher finds a row to remove and "disconnected" follows "connected".
  rt::spawn(rt, "net-close-watch", conn_close_watcher(shared, conn, remote_id_hex, conn_id));
  rt::spawn(rt, "net-streams", conn_stream_acceptor(conn, shared, conn_id, remote_id_hex));
  return ConnInfo{conn_id, std::move(remote_id_hex)};
}

// Includes the loopback row, once dial_loopback has made one.
uint64_t QuicNetHost::conn_count() { return shared_->conns.lock()->size(); }

std::string QuicNetHost::node_id_hex() { return endpoint::id_hex(*endpoint_); }

Json QuicNetHost::addr_json() { return own_addr_json(*endpoint_); }

Result<ConnInfo> QuicNetHost::dial(const endpoint::NetAddr& addr) {
  return block_bounded<ConnInfo>(dial_task(endpoint::share(*endpoint_), addr, shared_, own_key_,
                                           mesh_seeds_, hooks_, own_addr_json(*endpoint_)));
}

void QuicNetHost::remember_dial_op(uint64_t op_id, uint64_t conn_id) {
  (*dial_ops_.lock())[op_id] = conn_id;
}

// The remembered connection may have closed since: the close watcher removes its table row but not
// this entry. conn_info tells whether the row is still there.
std::optional<uint64_t> QuicNetHost::dialed_conn_for_op(uint64_t op_id) {
  auto ops = dial_ops_.lock();
  auto it = ops->find(op_id);
  if (it == ops->end()) return std::nullopt;
  return it->second;
}

std::optional<ConnInfo> QuicNetHost::conn_info(uint64_t conn_id) {
  auto conns = shared_->conns.lock();
  auto it = conns->find(conn_id);
  if (it == conns->end()) return std::nullopt;
  return ConnInfo{conn_id, it->second.remote_id_hex};
}

Json QuicNetHost::remote_addr(uint64_t conn_id) {
  std::optional<Connection> conn;
  {
    auto conns = shared_->conns.lock();
    auto it = conns->find(conn_id);
    if (it == conns->end() || !it->second.conn) return nullptr;
    // The handle is copied out so that the address is looked up and written as JSON without
    // holding the table lock. An unknown id, the loopback row and a peer without addresses all
    // give null.
    conn = it->second.conn;
  }
  endpoint::NetAddr addr = endpoint::peer_addr(*conn);
  if (addr.addrs.empty()) return nullptr;
  try {
    return endpoint::net_addr_to_json(addr);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

ConnInfo QuicNetHost::dial_loopback() {
  std::string own_hex = identity::public_key_hex(own_key_);
  // Held to the end of the function, so two first calls at once make one row and get the same id.
  // The table lock is taken inside this one; taking them the other way round elsewhere could
  // deadlock.
  auto slot = loopback_conn_.lock();
  if (*slot) return ConnInfo{**slot, own_hex};
  uint64_t conn_id = shared_->take_conn_id();
  // The missing connection handle marks the row as loopback, which open_stream and remote_addr
  // test for. There is no presence record and no close watcher, as nothing on the network can
  // close.
  shared_->conns.lock()->emplace(conn_id, ConnEntry{std::nullopt, own_hex, {}});
  *slot = conn_id;
  return ConnInfo{conn_id, own_hex};
}

std::expected<std::string, PairJoinError> QuicNetHost::pair_join(
    const std::string& subnet, const std::string& code,
    const std::optional<endpoint::NetAddr>& responder) {
  // Waits until the join has finished, without applying op_bound here. With no responder address,
  // the join has to find the responder by the code over the local network.
  return runtime_->block_on(
      pairhost::join(endpoint::share(*endpoint_), subnet, code, responder, files_));
}

Result<uint64_t> QuicNetHost::open_stream(uint64_t conn_id) {
  std::optional<Connection> conn;
  std::string remote_id_hex;
  {
    auto conns = shared_->conns.lock();
    auto it = conns->find(conn_id);
    if (it == conns->end()) return io_error(ErrorKind::NotFound, no_such_conn(conn_id));
    // Copied under the lock and used after it, because opening a stream can wait for the peer and
    // must not block the table meanwhile.
    conn = it->second.conn;
    remote_id_hex = it->second.remote_id_hex;
  }
  if (!conn) return runtime_->block_on(open_loopback_stream(shared_, conn_id, remote_id_hex));
  // Bounded inside: only the wait for the peer's stream credit can take time.
  return runtime_->block_on(open_quic_stream(std::move(*conn), shared_, conn_id,
                                             std::move(remote_id_hex), op_bound()));
}

void QuicNetHost::remember_stream_op(uint64_t op_id, uint64_t stream_id) {
  (*stream_ops_.lock())[op_id] = stream_id;
}

// Kept apart from the dial memory, so the same op id in both maps does not clash.
std::optional<uint64_t> QuicNetHost::opened_stream_for_op(uint64_t op_id) {
  auto ops = stream_ops_.lock();
  auto it = ops->find(op_id);
  if (it == ops->end()) return std::nullopt;
  return it->second;
}

Status QuicNetHost::send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) {
  std::shared_ptr<StreamEntry> row;
  {
    auto streams = shared_->streams.lock();
    auto it = streams->find(stream_id);
    if (it == streams->end()) return io_error(ErrorKind::NotFound, no_such_stream(stream_id));
    // Sharing the entry keeps it alive after the lock is released, even if its row is removed
    // while the send is still running.
    row = it->second;
  }
  // An owned copy, so a send that goes through the runtime does not depend on the caller's span.
  // It is moved on only when try_send_now gave no result.
  Bytes copy(bytes.begin(), bytes.end());
  // Most sends only queue their bytes: done here, they cost no round trip through the runtime.
  if (auto done = try_send_now(*row, copy, finish)) return std::move(*done);
  return block_bounded<void>(send_on_stream(std::move(row), std::move(copy), finish));
}

std::vector<msg::NetStreamInfo> QuicNetHost::streams() { return list_streams(*shared_); }

Status QuicNetHost::subscribe_stream(uint64_t stream_id, transport::ConnWriterRef writer,
                                     uint64_t from_seq) {
  SharedStreamBuffer buffer = find_stream_buffer(*shared_, stream_id);
  if (!buffer) return io_error(ErrorKind::NotFound, no_such_stream(stream_id));
  // The table lookup is over by now; only this stream's buffer is locked while the writer is
  // added.
  buffer->lock()->subscribe(std::move(writer), from_seq);
  return {};
}

void QuicNetHost::unsubscribe_stream_if(uint64_t stream_id,
                                        const transport::ConnWriterRef& writer) {
  // An unknown stream is not an error here, unlike in subscribe_stream: with no buffer there is no
  // subscription to end.
  if (SharedStreamBuffer buffer = find_stream_buffer(*shared_, stream_id)) {
    buffer->lock()->unsubscribe_if(writer);
  }
}

void QuicNetHost::subscribe_presence(transport::ConnWriterRef writer, uint64_t from_seq) {
  subscribe_and_replay(shared_->presence, std::move(writer), from_seq);
}

void QuicNetHost::unsubscribe_presence_if(const transport::ConnWriterRef& writer) {
  shared_->presence.lock()->unsubscribe_if(writer);
}

}  // namespace qor::nethost

// The network host: the node's QUIC endpoint on the system's one asynchronous runtime, the
// connection table it admits peers into, and the presence log of those connections.
//
//   auto host = nethost::start(NetHostConfig{.identity = key,
//                                            .bind = endpoint::BindMode::Loopback(),
//                                            .no_mdns = true}).value();
//   auto info = host->dial(peer_addr);   // ConnInfo{conn_id, remote_id_hex}, or the error
//   host->subscribe_presence(writer, 0); // replayed and live "net-presence-event" frames
//   host->close();                       // every connection ends; both sides record it
//
// Every operation is synchronous to its caller and is called from ordinary threads (the broker's
// connection threads), never from a task or worker of the host's runtime. Those that touch the
// network run one future on the runtime and wait for it; dial is bounded by the QUIC operation
// bound, and so are open_stream on a real connection and send. The runtime has exactly two
// workers, named "qor-broker-net", which run every task of the host: the accept loop, one handler
// per incoming connection, per admitted connection a close watcher and a stream acceptor, and one
// reader per stream.
//
// Admission: a connection that completes its handshake on "qor-core/net/0", in either direction,
// gets the next conn id, a row in the table and a "connected" event, in that order; when it ends,
// its row is removed and then "disconnected" is recorded. A connection that fails before
// admission leaves no row, no id and no event. Pairing connections ("qor-core/pair/0") are
// never admitted.
//
// Lock order: the loopback slot before the connection table; the connection table is released
// before the presence lock is taken; a subscriber's ConnWriter lock is innermost. No lock is held
// while a future runs.
//
// Peer streams (nethost/streams.h) live in the shared state beside the connection table: the
// stream table is never locked while the connection table is held, a stream's buffer lock comes
// after the stream table's, and the ledger of what the buffers keep after a buffer lock.
//
// Seed proofs: with a mesh-seed source, a node-to-node connection is admitted only after the
// seed-proof exchange (seedproofx.h) accepted the peer: the dialer runs it inside dial, under
// the operation bound ("seed-proof failed: peer is not a subnet member" when refused); the
// acceptor in the connection's handler, under the same bound, where a refused peer, or one that
// has not finished the exchange within the bound, is closed with no row, no id and no event. The
// source is called once per connection; the hooks (`NetHostConfig::mesh_hooks`) are the same for
// every connection.
//
// Pairing (nethost/pairhost.h): a pairing connection goes to the responder, which serves one
// ceremony at a time under the pairing lock; the rendezvous host starts with the host and keeps
// the node findable by subnet name and window; pair_join runs the joiner's side on the
// runtime from the calling thread, bounded by the pairing's own limits, not the op bound. The
// stores they read and write are those of `NetHostConfig::files`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/result.h"
#include "nethost/nethost_api.h"
#include "nethost/pairhost.h"
#include "nethost/presence.h"
#include "nethost/seedproofx.h"
#include "nethost/streams.h"
#include "net/endpoint.h"
#include "net/runtime.h"
#include "proto/identity.h"

namespace qor::nethost {

// The QUIC operation bound, in milliseconds, of dial, stream open and send.
inline constexpr uint64_t OP_BOUND_MS = 10000;
// The name of every worker thread of the host's runtime.
inline constexpr std::string_view kRuntimeThreadName = "qor-broker-net";
inline constexpr size_t kRuntimeWorkers = 2;

using seedproofx::MeshHooks;
using seedproofx::MeshSeed;

// Called once per node-to-node connection for the current list of held seeds.
using MeshSeedSource = std::function<std::vector<MeshSeed>()>;

struct NetHostConfig {
  // Where pairing reads and writes the node's store files, and its machine identifier.
  pairhost::NodeFiles files = {};
  endpoint::RelaySetting relay = endpoint::RelaySetting::Default();
  // The node's identity; its public key is the node id. Consumed by start.
  identity::IdentityKey identity;
  // When set, every node-to-node connection must pass the seed-proof exchange before admission.
  // Null: admitted on the handshake identity alone.
  std::shared_ptr<const MeshSeedSource> mesh_seeds = nullptr;
  endpoint::BindMode bind = endpoint::BindMode::Default();
  bool no_mdns = false;  // true: no local-network discovery
  // The QUIC operation bound of dial, stream open and send, and of the acceptor's side of a
  // seed-proof exchange. Fixed for the host's life.
  std::chrono::milliseconds op_bound{OP_BOUND_MS};
  // What the stream buffers may keep, per peer and in all.
  KeptBounds kept_bounds = {};
  // The hooks the seed-proof exchange calls on every node-to-node connection; null: none.
  seedproofx::HooksRef mesh_hooks = nullptr;
};

// One row of the connection table.
struct ConnEntry {
  std::optional<endpoint::Connection> conn;  // absent only in the loopback row
  std::string remote_id_hex;                 // the node's own id in the loopback row
  std::set<std::string> verified_subnets;    // what a seed-proof exchange accepted
};

// The state the host shares with its tasks.
struct NetShared {
  explicit NetShared(std::chrono::milliseconds bound = std::chrono::milliseconds(OP_BOUND_MS),
                     KeptBounds kept_bounds = {})
      : kept(kept_bounds), presence(PRESENCE_CAPACITY), op_bound(bound) {}

  // Takes the next conn id. The id space running out is a fatal stop, never a wrap.
  uint64_t take_conn_id();
  // Takes the next stream id, under the same rule.
  uint64_t take_stream_id();

  std::atomic<uint64_t> next_conn_id{1};
  std::atomic<uint64_t> next_stream_id{1};
  Mutex<std::unordered_map<uint64_t, ConnEntry>> conns;
  Mutex<StreamTable> streams;   // the stream lock
  Mutex<KeptLedger> kept;       // what the stream buffers keep; after a buffer lock
  Mutex<PresenceLog> presence;  // the presence lock
  size_t stream_capacity = STREAM_CAPACITY;  // given to every stream buffer
  // The QUIC operation bound: of dial, stream open and send, and of the acceptor's side of a
  // seed-proof exchange, which must not wait on a silent peer for longer than a dialer would.
  const std::chrono::milliseconds op_bound;
};

// "10s", "1.5s", "500ms", "1.5ms", "250µs", "7ns": whole or fractional units, the largest unit
// that leaves a whole part, trailing zeros dropped.
std::string duration_text(std::chrono::nanoseconds d);

// The error text of an operation that ran past `bound`.
std::string op_bound_exceeded_text(std::chrono::nanoseconds bound);

// Runs `op` under a time-out of `bound` counted from its first step. On time-out the operation
// is dropped where it stands (after it has unwound) and the result is the bound error, kind
// other. An operation that finished even though the time-out passed at the same moment keeps its
// result: a dial that reached admission is never reported as failed.
template <class T>
rt::Task<Result<T>> with_op_bound(std::chrono::milliseconds bound, rt::Task<Result<T>> op) {
  auto r = co_await rt::timeout(bound, std::move(op));
  if (r) co_return std::move(*r);
  co_return io_error(ErrorKind::Other, op_bound_exceeded_text(bound));
}

class QuicNetHost final : public NetHost {
 public:
  // Sets the process-wide NTP switch (off only for loopback binding), builds the runtime, binds
  // the endpoint with ALPN "qor-core/net/0" then "qor-core/pair/0", and starts the accept loop.
  // Errors: the runtime's build error unchanged, or kind other "endpoint bind failed: {}".
  static Result<std::shared_ptr<QuicNetHost>> start(NetHostConfig config);

  // Releases the runtime first: its workers stop and every task is dropped where it stands, so a
  // host dropped without close records nothing further. Then the endpoint and the shared state.
  // Must run on an ordinary thread, not on one of the host's workers.
  ~QuicNetHost() override;

  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;

  // Closes every connection of the endpoint and the endpoint itself; returns once that is done.
  // The close watchers then record each "disconnected" on the workers, possibly after this
  // returns. The loopback row, the presence history and the op memories stay readable.
  void close();

  std::chrono::milliseconds op_bound() const;

  // Admits one connection: id, row, "connected", close watcher, stream acceptor. Never waits;
  // runs inside the host's runtime (`rt` is that runtime).
  static ConnInfo on_connected(const rt::Handle& rt, std::shared_ptr<NetShared> shared,
                               endpoint::Connection conn, std::set<std::string> verified);

  // The shared state, for tests and scenarios that inspect the table and the log.
  const std::shared_ptr<NetShared>& shared() const { return shared_; }

  // NetHost.
  uint64_t conn_count() override;
  std::string node_id_hex() override;
  Json addr_json() override;

  Result<ConnInfo> dial(const endpoint::NetAddr& addr) override;
  void remember_dial_op(uint64_t op_id, uint64_t conn_id) override;
  std::optional<uint64_t> dialed_conn_for_op(uint64_t op_id) override;
  std::optional<ConnInfo> conn_info(uint64_t conn_id) override;
  Json remote_addr(uint64_t conn_id) override;
  ConnInfo dial_loopback() override;

  std::expected<std::string, PairJoinError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<endpoint::NetAddr>& responder) override;

  Result<uint64_t> open_stream(uint64_t conn_id) override;
  void remember_stream_op(uint64_t op_id, uint64_t stream_id) override;
  std::optional<uint64_t> opened_stream_for_op(uint64_t op_id) override;
  Status send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) override;
  std::vector<msg::NetStreamInfo> streams() override;

  Status subscribe_stream(uint64_t stream_id, transport::ConnWriterRef writer,
                          uint64_t from_seq) override;
  void subscribe_presence(transport::ConnWriterRef writer, uint64_t from_seq) override;
  void unsubscribe_stream_if(uint64_t stream_id, const transport::ConnWriterRef& writer) override;
  void unsubscribe_presence_if(const transport::ConnWriterRef& writer) override;

 private:
  QuicNetHost(std::unique_ptr<rt::Runtime> runtime, endpoint::Endpoint endpoint,
              std::shared_ptr<NetShared> shared, identity::IdentityPublicKey own_key,
              std::shared_ptr<const MeshSeedSource> mesh_seeds, seedproofx::HooksRef hooks,
              pairhost::NodeFiles files);

  // Lets tests see whether a responder ceremony holds the pairing lock (to wait for one to begin,
  // or for every one to be over and its lines out); defined in test code only.
  friend class QuicNetHostTestAccess;

  // Runs `op` under the op bound on the runtime, from the calling thread.
  template <class T>
  Result<T> block_bounded(rt::Task<Result<T>> op) {
    return runtime_->block_on(with_op_bound<T>(op_bound(), std::move(op)));
  }

  using OpMap = std::unordered_map<uint64_t, uint64_t>;

  // Released in this order by the destructor: runtime, endpoint, shared state, then the rest.
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<endpoint::Endpoint> endpoint_;
  std::shared_ptr<NetShared> shared_;
  Mutex<OpMap> dial_ops_;
  Mutex<OpMap> stream_ops_;
  const identity::IdentityPublicKey own_key_;
  std::shared_ptr<const MeshSeedSource> mesh_seeds_;
  const seedproofx::HooksRef hooks_;
  const pairhost::NodeFiles files_;
  Mutex<std::optional<uint64_t>> loopback_conn_;
  // The pairing lock, owned by the accept loop and its handlers; watched only.
  std::weak_ptr<pairhost::PairingLock::element_type> pairing_;
};

// QuicNetHost::start.
Result<std::shared_ptr<QuicNetHost>> start(NetHostConfig config);

}  // namespace qor::nethost

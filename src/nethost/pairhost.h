// The pairing host: both sides of a pairing as the network host runs them.
//
// Joiner (`join`): reaches a member of the subnet (the responder) at a given address or through
// the rendezvous by subnet name and window, runs the joiner's ceremony under a time bound,
// retries once against the previous code step when key confirmation fails, and on success
// stores the subnet seed, the roster and the responder's address.
//
//   auto joined = co_await pairhost::join(ep, "home", "123456", std::nullopt, files);
//   // "joined subnet 'home'", or a PairJoinError whose case is the broker's reply class
//
// Responder (`respond`): serves one inbound "qor-core/pair/0" connection under the node's
// pairing lock (a second one meanwhile is closed at once with code 1, "pairing busy"), runs the
// responder's ceremony on the attached subnets under a time bound, with each wait for the joiner
// bounded on its own (a joiner gone quiet frees the lock after one step bound, not the whole
// ceremony's) and, for an accepted joiner, records its address, repairs the subnet's registry
// file and saves the roster.
//
// Rendezvous host (`spawn_meet`): one task per network host that, for every 30-second window,
// binds one rendezvous endpoint per attached subnet, answering probes with this node's pairing
// address (each probe on its own and bounded, net/pairing/meet.h); each window's endpoints live
// through that window and the next.
//
// Files. Every store file is read and written through the store's locked read-modify-write:
// a ceremony works on what it loaded, and on success only its own changes are applied again to
// the files as they then are, under their locks, so that a join and a responder ceremony (or
// two joins) on one node never undo each other's saves. A failed join writes nothing; a
// failed responder ceremony writes nothing.
//
// Standard error lines: "PAIRED: joiner {} recorded in subnet '{}'", "PAIRING_ROSTER_SAVE_FAIL:
// {}", "PAIRING_ATTEMPT_FAIL: {}", "PAIRING_TIMEOUT: ceremony exceeded {}s",
// "PEER_ADDR_SEED_FAIL:{}: {}", "PAIR_MEET_UP:{} step={} id={} addr={}", "PAIR_MEET_BIND_FAIL:
// {}: {}", "PAIR_MEET_ANSWERED:{} step={}", "PAIR_MEET_SERVE_ERR:{}: {}", the joiner's "(code
// had just rotated — accepted against the previous step)", and the registry repair's
// MACHINE_REKEYED notices (registryhost.h).
//
// Lock order: the pairing lock is the outermost lock of a responder ceremony; the NTP offset
// cache's lock and the store files' locks (the roster's, then a registry file's) come inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "nethost/nethost_api.h"
#include "net/endpoint.h"
#include "net/pairing/ceremony.h"
#include "net/pairing/meet.h"
#include "net/pairing/ratelimit.h"
#include "net/pairing/wire.h"
#include "net/runtime.h"
#include "platform/machine_guid.h"
#include "proto/identity.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qor::pairhost {

using nethost::PairJoinError;

// The node's pairing rate limiter behind the async mutex that lets one responder ceremony run
// at a time.
using PairingLock = std::shared_ptr<rt::AsyncMutex<ratelimit::PairingRateLimiter>>;

// Where a node's files are: the environment its data root comes from, and the operating
// system's machine identifier behind its machine id.
struct NodeFiles {
  perch::EnvLookup env = perch::process_env();
  std::filesystem::path machine_guid_path = platform::kMachineGuidPath;
};

// The bounds of a pairing. The defaults are the system's; tests shorten them.
struct Limits {
  std::chrono::milliseconds ceremony{60'000};      // one ceremony, either side
  std::chrono::milliseconds step{wire::RESPONDER_STEP_BOUND};  // responder, each joiner step
  std::chrono::milliseconds search{75'000};        // rendezvous searches, from the first
  std::chrono::milliseconds search_pause{500};     // after each failed search
  std::chrono::milliseconds retry_pause{1'200};    // after a key-confirmation failure
  std::chrono::milliseconds close_wait{10'000};    // responder, for the joiner to hang up
  std::chrono::milliseconds meet_step{meet::MEET_SERVE_STEP_BOUND};  // each wait on a prober
};

// The close of a pairing connection refused because another ceremony runs.
inline constexpr uint64_t kBusyCloseCode = 1;
inline constexpr std::string_view kBusyCloseReason = "pairing busy";

// The text "ceremony exceeded {}s" of a ceremony stopped by `bound` (whole seconds).
std::string ceremony_exceeded_text(std::chrono::milliseconds bound);

// ---- Shared by both sides ---------------------------------------------------------------------

// The one clock of every pairing step, window and roster stamp: ntp::ceremony_now. May block
// while the NTP offset is refreshed.
uint64_t ceremony_now();

// The connection's remote node id as 64 lowercase hex characters.
std::string remote_key_hex(const endpoint::Connection& conn);

// The JSON form of the connection's peer address; nothing when it holds no transport address or
// cannot be written.
std::optional<Json> peer_addr_value(const endpoint::Connection& conn);

// Records the connection's peer address under `key` in the peer-address file; a failure only
// writes "PEER_ADDR_SEED_FAIL:{key}: {error}". Nothing happens without an address.
void save_peer_addr(const endpoint::Connection& conn, std::string_view key,
                    const perch::EnvLookup& env);
// The same with an address taken earlier (`peer_addr_value`).
void save_peer_addr_value(std::optional<Json> value, std::string_view key,
                          const perch::EnvLookup& env);

// The joiner's roster knowledge of the responder: the member (subnet, key) gets the
// connection's address (nothing else changes), or, when absent, is merged in with empty label
// and machine id, the address, last_seen now and lease epoch 0. Without an address nothing
// changes.
void record_responder_addr(roster::RosterStore& roster, std::string_view subnet,
                           const endpoint::Connection& conn);

// What the node says of itself in its roster entries.
struct SelfEntry {
  std::string label;       // the machine name, or empty
  std::string machine_id;  // the machine id, or empty
  uint64_t epoch = 0;      // the node's epoch, 0 when unreadable
  std::string last_seen;   // decimal ceremony seconds
};
SelfEntry self_entry(const NodeFiles& files);

// Upserts the node's own entry (key `own_hex`, no address) for every subnet of `subnets`.
void upsert_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                 std::string_view own_hex, const SelfEntry& self);
void upsert_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                 std::string_view own_hex, const NodeFiles& files);

// The intro of a joiner's hello: the machine name and the machine id, present only when both
// are.
std::optional<wire::Intro> own_intro(const NodeFiles& files);

// ---- Joiner -----------------------------------------------------------------------------------

// A connection to the responder with ALPN "qor-core/pair/0": directly at `responder`, or by
// rendezvous searches for the current window, repeated after `search_pause` until `search` has
// passed. NoSeedHolder with the connect or last search error's text otherwise.
rt::Task<std::expected<endpoint::Connection, PairJoinError>> connect_responder(
    endpoint::Endpoint ep, std::string subnet, std::optional<endpoint::NetAddr> responder,
    Limits limits = {});

// The whole join; see the header comment. Success: "joined subnet '{}'".
rt::Task<std::expected<std::string, PairJoinError>> join(endpoint::Endpoint ep, std::string subnet,
                                                         std::string code,
                                                         std::optional<endpoint::NetAddr> responder,
                                                         NodeFiles files, Limits limits = {});

// ---- Responder --------------------------------------------------------------------------------

// Serves one inbound pairing connection; reports only through standard error.
rt::Task<void> respond(endpoint::Connection conn, identity::IdentityPublicKey own_key,
                       PairingLock pairing, NodeFiles files, Limits limits = {});

// Merges the accepted joiner (label and machine id from its intro, else empty; `address`, the
// connection's peer_addr_value; last_seen now; lease epoch 0): a joiner already held stays
// unchanged. The responder takes the address when the connection is handed over: a joiner
// that hangs up as soon as it has the seed leaves no open path to read it from afterwards.
void merge_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                  const std::optional<wire::Intro>& intro, std::optional<Json> address);

// ---- Rendezvous host --------------------------------------------------------------------------

// The bind mode of rendezvous endpoints: a fixed port becomes the default addresses (the
// node's own port is never used for them); the other modes stay as they are.
endpoint::BindMode meet_bind_mode(const endpoint::BindMode& node_bind);

// Seconds to sleep from ceremony time `now` until the next window starts, at least 1.
uint64_t secs_until_next_window(uint64_t now);

// The names of the subnets in the store, in store order, less the detached ones.
std::vector<std::string> attached_subnets(const perch::EnvLookup& env);

// Spawns meet_task on `rt`, keeping no handle: it lives as long as the runtime.
void spawn_meet(const rt::Handle& rt, endpoint::Endpoint pairing_ep, endpoint::RelaySetting relay,
                bool no_mdns, endpoint::BindMode bind, NodeFiles files, Limits limits = {});

// One cycle per window, forever: the window's answer tasks for every attached subnet (the
// stores read afresh), a sleep until the next window, then the abort of the cycle before.
rt::Task<void> meet_task(endpoint::Endpoint pairing_ep, endpoint::RelaySetting relay, bool no_mdns,
                         endpoint::BindMode bind, NodeFiles files, Limits limits);

// Binds the rendezvous endpoint of (subnet, window) and answers its probes with `pairing_addr`
// until aborted, one line per probe; ends at once when the bind fails, and after a
// "PAIR_MEET_SERVE_ERR" line when the endpoint has gone.
rt::Task<void> meet_answer(std::string subnet, uint64_t window, endpoint::RelaySetting relay,
                           endpoint::NetAddr pairing_addr, bool no_mdns, endpoint::BindMode bind,
                           Limits limits);

}  // namespace qor::pairhost

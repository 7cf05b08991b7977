// The pairing ceremony: the joiner and responder sides that bring a new node into a subnet over
// one QUIC connection with ALPN "qor-core/pair/0". The joiner opens one bidirectional stream and
// both sides then speak strictly in turn:
//
//   joiner                                  responder
//   Hello {subnet, step, intro}   ──▶      admit: subnet known, limiter allows, step within ±1,
//                                 ◀──      Announce {epoch}                     seed readable
//   Spake1 {A}                    ──▶
//                                 ◀──      Spake2 {B, responder tag}
//   Confirm {joiner tag}, finish  ──▶
//                                 ◀──      Done {true}, Seed {seed, epoch, members, tombstones}
//
// Either side may end early with an Abort (wire.h's reasons); a refused joiner tag gets
// Done {false}. The code itself never travels: SPAKE2 with key confirmation proves it.
//
// Effects. The joiner changes its subnet and roster stores only once Done {true} and the Seed
// have arrived; a failure or an abandoned run leaves them untouched. The responder changes no
// store, only its rate limiter: the admission check marks the subnet active, and the exchange's
// outcome is recorded as a success or a failure, except a failure of the responder's own
// (ResponderFailed: unreadable seed, roster too large for a Seed frame), which only ends the
// active ceremony. Saving stores and the bound of the whole ceremony are the caller's.
//
// The stores and the limiter are passed by pointer: the caller keeps them alive, and has
// exclusive use of them, until the returned task has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/pairing/ratelimit.h"
#include "net/pairing/wire.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "proto/identity.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qor::wire {

// The ALPN label of a pairing connection.
inline constexpr std::string_view PAIR_ALPN = "qor-core/pair/0";

// How long the responder waits for each step of the joiner: its stream, its Hello, its Spake1,
// its Confirm. The joiner answers each at once, so this only ends a joiner that has gone
// quiet; without it one silent joiner would keep the node's only ceremony slot for the whole
// ceremony bound.
inline constexpr std::chrono::seconds RESPONDER_STEP_BOUND{10};

// What the responder learns of an accepted joiner.
struct PairedJoiner {
  std::string pubkey_hex;  // the connection's remote id
  std::string subnet;      // as named in the joiner's Hello
  std::optional<Intro> intro;
  bool operator==(const PairedJoiner&) const = default;
};

// The six-digit code of `seed` at `step`, zero-padded.
inline std::string totp_code_string(const Seed& seed, uint64_t step) {
  return totp::code_string(seed, step);
}

// Runs the joiner's side. `own_key` must be the key the responder sees as this connection's
// remote id; `code` is the six-digit code of step `step_of(now) - back` (floored at 0). On
// success `subnets` holds a record of `subnet` (an existing record of that name is kept as it
// was) and `roster` has the responder's members and tombstones merged in.
rt::Task<PairResult<void>> run_joiner(quic::Connection conn, identity::IdentityPublicKey own_key,
                                      std::string subnet, std::string code,
                                      subnet::SubnetStore* subnets, roster::RosterStore* roster,
                                      uint64_t now, uint64_t back, std::optional<Intro> intro);

// Runs the responder's side on an incoming pairing connection, at ceremony time `now`. Each wait
// for the joiner is bounded by `step_bound`; one that passes ends the ceremony with Io "joiner
// sent nothing within the {}s step bound" (counted as a failure once the joiner was admitted).
rt::Task<PairResult<PairedJoiner>> run_responder(
    quic::Connection conn, identity::IdentityPublicKey own_key, const subnet::SubnetStore* subnets,
    const roster::RosterStore* roster, ratelimit::PairingRateLimiter* limiter, uint64_t now,
    std::chrono::milliseconds step_bound = RESPONDER_STEP_BOUND);

// Everything the responder's exchange needs once the joiner has been admitted.
struct ResponderExchange {
  HelloMsg hello;
  uint64_t epoch = 0;         // the subnet record's
  std::optional<Seed> seed;   // absent when the stored seed text is malformed
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  identity::IdentityPublicKey joiner_key;
  identity::IdentityPublicKey own_key;
  uint64_t now = 0;
  std::chrono::milliseconds step_bound = RESPONDER_STEP_BOUND;  // each read of the joiner
};

// The responder's part after admission: window and seed checks, Announce, SPAKE2 and, once the
// joiner's tag verified, Done and Seed. A roster too large for one Seed frame is refused before
// Done {true} is sent (with Abort ResponderFailure and ResponderFailed here), so that neither
// side counts a pairing that cannot complete. The halves must outlive the returned task.
rt::Task<PairResult<void>> run_responder_exchange(quic::SendStream* send, quic::RecvStream* recv,
                                                  ResponderExchange x);

// Writes one Abort frame and finishes the sending half (whose own outcome is ignored). The half
// must outlive the returned task.
rt::Task<PairResult<void>> send_abort(quic::SendStream* send, uint8_t reason, uint64_t value);

// Merges a received Seed's lists into `roster`: members (given the subnet name the wire form
// lacks) replace an entry only with a larger lease epoch; a tombstone already held is kept.
void apply_seed(roster::RosterStore& roster, std::string_view subnet,
                std::vector<roster::RosterEntry> members,
                const std::vector<roster::Tombstone>& tombstones);

}  // namespace qor::wire

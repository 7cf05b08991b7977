// The seed-proof exchange: before a node-to-node connection of a host that holds mesh seeds is
// admitted, each side proves, on one bidirectional stream opened by the dialer, that it holds
// the seeds of the subnets the two have in common, without sending them. Only a peer that proved
// some common subnet is admitted.
//
//   auto st = seedproofx::new_state(conn, own_key, SeedRole::Dialer, seeds, hooks, own_addr);
//   std::optional<std::set<std::string>> verified = co_await seedproofx::run(std::move(st));
//   // none: refused. Else the subnets whose current seed the peer proved (possibly none, when
//   // it proved only previous seeds).
//
// On the stream, frames of a u32 big-endian length (1 to SEEDPROOF_MSG_MAX) and a body:
//   1 D->A  Offer  dialer nonce, every held name (list order, duplicates kept)
//   2 A->D  Offer  acceptor nonce, the offered names it holds, sorted by bytes, each once;
//                  empty: the acceptor finishes and refuses, and so does the dialer
//   3 D->A  Proofs one per common name, in that order
//   4 A->D  Proofs one per common name, only after all of step 3 was read
//   5 both  roster sync, 6 both seed hand-over (only with a hook set and only when this side
//           accepted the peer; see rostersync.h)
//   7 both  finish the sending half
// A Proofs carries (epoch, tag) for the current seed and, when kept, the previous one. Each tag
// binds the subnet, the epoch, both keys, both nonces of this connection and the prover's role,
// so a proof recorded from another connection, or made by the other side, never verifies.
//
// The judgement per subnet uses the node's own epochs: a peer one generation ahead proves our
// current seed with its previous pair; a peer one behind proves only our previous seed
// (PreviousOnly). Such a peer is admitted without that subnet in its verified set, and, with a
// hook set, is handed our current seed. A hook's `seed_policy` can deny a subnet or ask for the
// current seed only.
//
// Every failure (a frame out of range, a stream that ends, a body that does not decode, a message
// of another kind) refuses the exchange; there is no error text. Nothing here takes a lock; the
// hooks are called synchronously and must be callable from several threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"
#include "net/mesh/seedproof.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "nethost/rostersync.h"
#include "proto/identity.h"

namespace qor::seedproofx {

using seedproof::SeedRole;
using VerifiedSubnets = std::set<std::string>;

enum class SeedPolicy : uint8_t { AllowPrevious = 0, Deny = 1, CurrentOnly = 2 };

// The host's optional hook set. Nothing in this system installs one; a component that shares
// rosters and seeds across a mesh would. All four must be set.
struct MeshHooks {
  // The roster to send to a peer that proved `verified`; `own_addr` is this node's endpoint
  // address in its JSON form (null when it has none).
  std::function<RosterLists(const VerifiedSubnets& verified, const Json& own_addr)> export_roster;
  std::function<void(std::vector<RosterEntry>, std::vector<Tombstone>)> import_roster;
  // The policy for `subnet` with the peer `peer_hex` (64 lowercase hex); none: AllowPrevious.
  std::function<std::optional<SeedPolicy>(const std::string& subnet, const std::string& peer_hex)>
      seed_policy;
  std::function<void(const std::string& subnet, Bytes seed, uint64_t epoch)> import_seed;
};
using HooksRef = std::shared_ptr<const MeshHooks>;

// The material of one subnet and one seed generation.
struct ProofInput {
  seedproof::ProofContext ctx;
  seedproof::MeshKey key{};
  uint64_t epoch() const { return ctx.epoch; }
};

struct SubnetProofs {
  std::string name;
  ProofInput current;
  std::optional<ProofInput> previous;
};

using ProofPairs = std::vector<std::pair<uint64_t, seedproof::ProofTag>>;

enum class ProofVerdict : uint8_t { Verified = 0, PreviousOnly = 1, Rejected = 2 };

struct MeshVerdict {
  std::vector<std::string> previous_only;  // in common-list order
  VerifiedSubnets verified;
  bool operator==(const MeshVerdict&) const = default;
};

// Everything one exchange needs; lives until `run` returns.
struct ExchangeState {
  quic::Connection conn;
  identity::IdentityPublicKey own_key;
  SeedRole role;
  std::vector<MeshSeed> seeds;
  HooksRef hooks;  // null: no hook set
  Json own_addr;   // this node's endpoint address in JSON form, or null
};

// ---- Frames -------------------------------------------------------------------------------------

template <class R>
concept MsgSource = requires(R& r, size_t n) {
  { r.read_exact(n) } -> std::same_as<rt::Task<Result<Bytes>>>;
};
template <class S>
concept MsgSink = requires(S& s, Bytes b) {
  { s.write_all(std::move(b)) } -> std::same_as<rt::Task<Status>>;
};

namespace detail {
// Coroutine parameters by value: the halves are reached through pointers.
template <MsgSource R>
rt::Task<std::optional<Bytes>> read_msg_from(R* recv, size_t max) {
  auto len = co_await recv->read_exact(4);
  if (!len || len->size() != 4) co_return std::nullopt;
  const uint32_t n = get_u32_be(std::span<const uint8_t, 4>(len->data(), 4));
  if (!frame_length_ok(n, max)) co_return std::nullopt;  // before any allocation
  auto body = co_await recv->read_exact(n);
  if (!body || body->size() != n) co_return std::nullopt;
  co_return std::move(*body);
}

template <MsgSink S>
rt::Task<bool> write_msg_to(S* send, Bytes body) {
  Bytes len(4);
  put_u32_be(std::span<uint8_t, 4>(len.data(), 4), static_cast<uint32_t>(body.size()));
  if (!co_await send->write_all(std::move(len))) co_return false;
  co_return static_cast<bool>(co_await send->write_all(std::move(body)));
}
}  // namespace detail

// One body of at most `max` bytes (always SEEDPROOF_MSG_MAX on the stream), or none when the
// stream fails or ends, or the length is 0 or above `max`. The half must outlive the task.
template <MsgSource R>
rt::Task<std::optional<Bytes>> read_msg(R& recv, size_t max) {
  return detail::read_msg_from(&recv, max);
}

// The body's u32 length, then the body; false on the first failed write. Does not check the
// limit: the follow-up writers below refuse an oversized body before it gets here.
template <MsgSink S>
rt::Task<bool> write_msg(S& send, Bytes body) {
  return detail::write_msg_to(&send, std::move(body));
}

// ---- The exchange -------------------------------------------------------------------------------

ExchangeState new_state(quic::Connection conn, identity::IdentityPublicKey own_key, SeedRole role,
                        std::vector<MeshSeed> seeds, HooksRef hooks, Json own_addr);

// Opens (dialer) or accepts (acceptor) the stream and runs that side on it.
rt::Task<std::optional<VerifiedSubnets>> run(ExchangeState st);

// What one side runs on the stream `run` obtained.
struct Side {
  quic::SendStream* send;
  quic::RecvStream* recv;
  identity::IdentityPublicKey dialer_key;
  identity::IdentityPublicKey acceptor_key;
  std::string peer_hex;
  std::vector<MeshSeed> seeds;
  HeldSeeds held;
  HooksRef hooks;
  Json own_addr;
};
rt::Task<std::optional<VerifiedSubnets>> dialer(Side side);
rt::Task<std::optional<VerifiedSubnets>> acceptor(Side side);

// The proof inputs of `names`, in order; none when a name is not held.
std::optional<std::vector<SubnetProofs>> build_proofs(
    const std::vector<std::string>& names, const HeldSeeds& held,
    const identity::IdentityPublicKey& dialer_key, const identity::IdentityPublicKey& acceptor_key,
    const seedproof::Nonce& dialer_nonce, const seedproof::Nonce& acceptor_nonce);

// This side's pairs for one subnet: current, then previous when kept.
ProofPairs own_proofs(const SubnetProofs& p, SeedRole own_role);

// The verdict table.
ProofVerdict verdict(std::optional<SeedPolicy> policy, bool current_ok, bool previous_ok);

// Judges the peer's pairs, `received[i]` for `proofs[i]`, made with `peer_role`. The policy of
// each subnet comes from `hooks` (none without a hook set).
MeshVerdict judge(const std::vector<SubnetProofs>& proofs, const std::vector<ProofPairs>& received,
                  SeedRole peer_role, const MeshHooks* hooks, const std::string& peer_hex);

// Refused (none) when nothing was judged Verified or PreviousOnly; else the verified set.
std::optional<VerifiedSubnets> outcome(const MeshVerdict& v);

// ---- Roster sync and seed hand-over -------------------------------------------------------------
//
// They run only for an accepted peer (`outcome` gave a set): a refused one is sent nothing of
// ours, and nothing it sends reaches a hook. Each step does nothing without a hook set. The dialer
// writes first, the acceptor reads first. What they meet never changes the exchange's result.
// The roster sent is `export_roster` of `v.verified`; the seeds sent are the current ones of
// `v.previous_only`. Of what arrives only what the peer proved is imported (roster_to_import,
// seeds_to_import). A side never sends a body its peer would refuse (above SEEDPROOF_MSG_MAX, or
// one that does not decode): it writes a SEEDPROOF_SEND_REFUSED line on stderr, finishes its
// sending half so that the peer's next read ends instead of waiting, and stops the follow-ups;
// the step then returns false. True: the stream is still in step.

rt::Task<bool> roster_sync_dialer(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                                  MeshVerdict v, Json own_addr);
rt::Task<bool> roster_sync_acceptor(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                                    MeshVerdict v, Json own_addr);
rt::Task<bool> seed_handover_dialer(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                                    MeshVerdict v, HeldSeeds held);
rt::Task<bool> seed_handover_acceptor(quic::SendStream* send, quic::RecvStream* recv,
                                      HooksRef hooks, MeshVerdict v, HeldSeeds held);

// The members and tombstones of `got` whose subnet the peer proved, with its current seed or
// only the previous one: the peer is a member of those subnets, and of no other we know of.
RosterLists roster_to_import(RosterLists got, const MeshVerdict& v);
// The seeds of `got` for subnets whose current seed the peer proved. One that proved only our
// previous seed is a generation behind us and has nothing newer to give.
std::vector<SeedUpdate> seeds_to_import(std::vector<SeedUpdate> got, const MeshVerdict& v);

// The check the follow-up writers make: none when `body` may be sent, else the reason.
std::optional<std::string> refuse_roster_body(std::span<const uint8_t> body);
std::optional<std::string> refuse_seed_body(std::span<const uint8_t> body);

}  // namespace qor::seedproofx

// The seed-proof exchange, its judgement, and the roster and seed follow-ups.
#include "nethost/seedproofx.h"

#include <algorithm>
#include <variant>

#include "base/log.h"

namespace qor::seedproofx {
namespace {

using rt::Task;
using seedproof::Nonce;
using seedproof::SeedProofMsg;

// Both sides' nonces enter each ProofContext, which ties the proofs to one exchange. std::copy
// checks no bound, so a Nonce must be at least as long as the secret.
Nonce make_nonce() {
  // The secret bytes of a throw-away identity: 32 bytes from the operating system's source.
  identity::SecretBytes secret = identity::identity_secret_bytes(identity::generate_identity());
  Nonce n{};
  std::copy(secret.begin(), secret.end(), n.begin());
  return n;
}

// Reads one message and insists on the kind expected at this step. A failed read, a body that does
// not decode and a valid message of another kind all give none, and the callers end the run on it
// without telling them apart.
template <class M>
Task<std::optional<M>> read_as(quic::RecvStream* recv) {
  auto body = co_await read_msg(*recv, SEEDPROOF_MSG_MAX);
  if (!body) co_return std::nullopt;
  auto msg = SeedProofMsg::decode(*body);
  if (!msg) co_return std::nullopt;
  auto* m = std::get_if<M>(&msg->body);
  if (!m) co_return std::nullopt;
  co_return std::move(*m);
}

// Sends one message for one subnet. It carries no subnet name, so the receiver matches it by
// position: both sides must go through the subnets in the same order.
Task<bool> send_proofs(quic::SendStream* send, const SubnetProofs& p, SeedRole own_role) {
  SeedProofMsg msg{seedproof::ProofsMsg{own_proofs(p, own_role)}};
  Bytes body = msg.encode();
  co_return co_await write_msg(*send, std::move(body));
}

// A body the peer would refuse is not sent: the peer would drop it and wait for another that
// never comes. Finishing the half ends the peer's next read instead.
void stop_follow_ups(quic::SendStream* send, std::string_view what, const std::string& why) {
  eprint_line("SEEDPROOF_SEND_REFUSED: " + std::string(what) + " message not sent: " + why);
  (void)send->finish();
}

// A returned value means the body must not be sent, the reverse of the decoders, where none is the
// failure. Size is tested first because the callers pass decodes as false for an oversized body
// they never decoded.
std::optional<std::string> refuse_body(std::span<const uint8_t> body, bool decodes) {
  if (body.size() > SEEDPROOF_MSG_MAX) {
    return "its " + std::to_string(body.size()) + " bytes are over the " +
           std::to_string(SEEDPROOF_MSG_MAX) + "-byte frame limit";
  }
  if (!decodes) return std::string("it would not decode (a text that is not UTF-8, or an address "
                                   "that is not one JSON value)");
  return std::nullopt;
}

// An absent or undecodable body is dropped without an error, since the proofs have already settled
// the outcome. seeds_to_import returns a new vector that lives through the loop, so each seed can
// be moved out of it.
void import_seeds(const MeshHooks& hooks, std::optional<Bytes> body, const MeshVerdict& v) {
  if (!body) return;
  auto updates = SeedUpdateMsg::decode(*body);
  if (!updates) return;
  for (SeedUpdate& u : seeds_to_import(std::move(*updates), v)) {
    hooks.import_seed(u.name, std::move(u.seed), u.epoch);
  }
}

// The lists are filtered by proved subnet before the hook sees them. The hook is called once even
// when nothing is left, whereas import_seeds calls its hook once per seed.
void import_roster(const MeshHooks& hooks, std::optional<Bytes> body, const MeshVerdict& v) {
  if (!body) return;
  auto lists = RosterMsg::decode(*body);
  if (!lists) return;
  RosterLists kept = roster_to_import(std::move(*lists), v);
  hooks.import_roster(std::move(kept.members), std::move(kept.tombstones));
}

// Roster sync and seed hand-over, then the finish: the tail both sides share. A refused peer
// gets neither step: nothing it sends reaches the hooks, and it is sent nothing of ours.
Task<void> follow_ups_and_finish(Side* s, SeedRole own_role, const MeshVerdict& v) {
  // Only a peer that proved no subnet at all stops here. With verified empty and previous_only
  // holding "home" the steps go on, because that peer is the one the seed hand-over is for.
  if (!outcome(v)) {
    (void)s->send->finish();
    co_return;
  }
  // Arguments are named values moved in: g++ 12 mishandles temporaries that live across a
  // suspension inside a co_await expression.
  HooksRef h1 = s->hooks, h2 = s->hooks;
  // Each step takes its arguments by value and the first one consumes its set, so the second needs
  // copies of its own.
  MeshVerdict v1 = v, v2 = v;
  Json addr = s->own_addr;
  HeldSeeds held = s->held;
  // Becomes false when this side refused its own roster body and finished its sending half; the
  // hand-over must then not write to it. A failed read or write still counts as in step.
  bool in_step = false;
  // The dialer writes first in each step and the acceptor reads first. The branches must stay
  // mirror images, or both sides would wait for the other.
  if (own_role == SeedRole::Dialer) {
    in_step = co_await roster_sync_dialer(s->send, s->recv, std::move(h1), std::move(v1),
                                          std::move(addr));
    if (in_step) {
      (void)co_await seed_handover_dialer(s->send, s->recv, std::move(h2), std::move(v2),
                                          std::move(held));
    }
  } else {
    in_step = co_await roster_sync_acceptor(s->send, s->recv, std::move(h1), std::move(v1),
                                            std::move(addr));
    if (in_step) {
      (void)co_await seed_handover_acceptor(s->send, s->recv, std::move(h2), std::move(v2),
                                            std::move(held));
    }
  }
  (void)s->send->finish();
}

}  // namespace

// Runs the peer's own check on our bytes and keeps only whether it passed. The && keeps an
// oversized body from being decoded.
std::optional<std::string> refuse_roster_body(std::span<const uint8_t> body) {
  return refuse_body(body, body.size() <= SEEDPROOF_MSG_MAX && RosterMsg::decode(body));
}

std::optional<std::string> refuse_seed_body(std::span<const uint8_t> body) {
  return refuse_body(body, body.size() <= SEEDPROOF_MSG_MAX && SeedUpdateMsg::decode(body));
}

ExchangeState new_state(quic::Connection conn, identity::IdentityPublicKey own_key, SeedRole role,
                        std::vector<MeshSeed> seeds, HooksRef hooks, Json own_addr) {
  return ExchangeState{std::move(conn), own_key,          role, std::move(seeds),
                       std::move(hooks), std::move(own_addr)};
}

namespace {

// One side on the stream it opened or accepted; the halves live in this frame until it ends.
Task<std::optional<VerifiedSubnets>> run_on(quic::BiStream bi, Side side, bool dialing) {
  // These pointers are good only while this coroutine is suspended on the side it runs. Returning
  // the dialer's or acceptor's task without awaiting it would leave them pointing into a frame
  // that is gone.
  side.send = &bi.first;
  side.recv = &bi.second;
  std::optional<VerifiedSubnets> out;
  if (dialing) {
    out = co_await dialer(std::move(side));
  } else {
    out = co_await acceptor(std::move(side));
  }
  co_return out;
}

// Opens (dialer) or accepts (acceptor) the one stream, then runs the side on it.
// g++ 12 with the sanitizers inlines Asio's frame allocation here and then takes the frame's own
// operator delete for a mismatch with ::operator new; the pair is Asio's and does match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::optional<VerifiedSubnets>> open_and_run(quic::Connection conn, Side side, bool dialing) {
  Result<quic::BiStream> bi = io_error(ErrorKind::Other, "no stream");
  if (dialing) {
    bi = co_await conn.open_bi();
  } else {
    bi = co_await conn.accept_bi();
  }
  if (!bi) co_return std::nullopt;
  quic::BiStream halves = std::move(*bi);
  std::optional<VerifiedSubnets> out = co_await run_on(std::move(halves), std::move(side), dialing);
  co_return out;
}
#pragma GCC diagnostic pop

// run is a plain function and cannot co_return, so this supplies a task that yields none; its
// caller awaits the same type either way.
Task<std::optional<VerifiedSubnets>> refused() { co_return std::nullopt; }

}  // namespace

// Not a coroutine itself: it only prepares the side.
Task<std::optional<VerifiedSubnets>> run(ExchangeState st) {
  // The peer's key is taken from the connection, not from a message of the exchange.
  auto peer = identity::parse_public_key(st.conn.remote_id().bytes());
  if (!peer) return refused();
  const bool dialing = st.role == SeedRole::Dialer;
  // The keys are placed by role, not as own and peer. Both sides thus build the same ProofContext;
  // swapped on one side, the proofs would be checked against a different context.
  Side side{nullptr,
            nullptr,
            dialing ? st.own_key : *peer,
            dialing ? *peer : st.own_key,
            identity::public_key_hex(*peer),
            std::move(st.seeds),
            {},
            std::move(st.hooks),
            std::move(st.own_addr)};
  // The list is kept beside the map because the dialer offers names from it. A name listed twice
  // is offered twice, and the acceptor's set reduces it to one.
  side.held = held_seeds(side.seeds);
  return open_and_run(std::move(st.conn), std::move(side), dialing);
}

// The order is offer out, answer in, proofs out, proofs in, follow-ups. acceptor runs the same
// steps from the other end, so a message added here needs its counterpart there.
Task<std::optional<VerifiedSubnets>> dialer(Side s) {
  const Nonce dialer_nonce = make_nonce();
  seedproof::OfferMsg offer{dialer_nonce, {}};
  for (const MeshSeed& m : s.seeds) offer.names.push_back(m.name);
  Bytes offer_body = SeedProofMsg{std::move(offer)}.encode();
  if (!co_await write_msg(*s.send, std::move(offer_body))) co_return std::nullopt;

  auto answer = co_await read_as<seedproof::OfferMsg>(s.recv);
  if (!answer) co_return std::nullopt;
  // No names in the answer means no subnet in common, so there is nothing to prove.
  if (answer->names.empty()) {
    (void)s.send->finish();
    co_return std::nullopt;
  }
  // Proofs follow the order of the answer's names. The acceptor built its own from the same list,
  // which is what makes matching by position work.
  auto proofs = build_proofs(answer->names, s.held, s.dialer_key, s.acceptor_key, dialer_nonce,
                             answer->nonce);
  if (!proofs) {  // the acceptor named a subnet this side does not hold
    (void)s.send->finish();
    co_return std::nullopt;
  }
  // All proofs go out before any is read, since the acceptor sends none until it has read one
  // message per common subnet.
  for (const SubnetProofs& p : *proofs) {
    if (!co_await send_proofs(s.send, p, SeedRole::Dialer)) co_return std::nullopt;
  }
  std::vector<ProofPairs> received;
  for (size_t i = 0; i < proofs->size(); ++i) {
    auto got = co_await read_as<seedproof::ProofsMsg>(s.recv);
    if (!got) co_return std::nullopt;
    received.push_back(std::move(got->proofs));
  }
  // The role given is the peer's: its tags were made with that role, not ours.
  MeshVerdict v = judge(*proofs, received, SeedRole::Acceptor, s.hooks.get(), s.peer_hex);
  // Taken before the follow-ups, so a failed roster or seed step does not change what the caller
  // gets.
  auto result = outcome(v);
  co_await follow_ups_and_finish(&s, SeedRole::Dialer, v);
  co_return result;
}

Task<std::optional<VerifiedSubnets>> acceptor(Side s) {
  auto offer = co_await read_as<seedproof::OfferMsg>(s.recv);
  if (!offer) co_return std::nullopt;  // nothing has been sent
  // The set drops repeated names and sorts them. An offer of work, home, home with both held gives
  // home, work, and the dialer then proves them in that order.
  std::set<std::string> held_offered;
  for (std::string& name : offer->names) {
    if (s.held.contains(name)) held_offered.insert(std::move(name));
  }
  std::vector<std::string> common(held_offered.begin(), held_offered.end());

  const Nonce acceptor_nonce = make_nonce();
  Bytes answer = SeedProofMsg{seedproof::OfferMsg{acceptor_nonce, common}}.encode();
  if (!co_await write_msg(*s.send, std::move(answer))) co_return std::nullopt;
  if (common.empty()) {
    (void)s.send->finish();
    co_return std::nullopt;
  }
  // Every common name is held: build_proofs cannot refuse here.
  auto proofs = build_proofs(common, s.held, s.dialer_key, s.acceptor_key, offer->nonce,
                             acceptor_nonce);
  if (!proofs) co_return std::nullopt;
  // Proofs are only collected here. judge runs after our own have been sent, so the dialer
  // receives them whatever its proofs turn out to be worth.
  std::vector<ProofPairs> received;
  for (size_t i = 0; i < proofs->size(); ++i) {
    auto got = co_await read_as<seedproof::ProofsMsg>(s.recv);
    if (!got) co_return std::nullopt;
    received.push_back(std::move(got->proofs));
  }
  for (const SubnetProofs& p : *proofs) {
    if (!co_await send_proofs(s.send, p, SeedRole::Acceptor)) co_return std::nullopt;
  }
  MeshVerdict v = judge(*proofs, received, SeedRole::Dialer, s.hooks.get(), s.peer_hex);
  auto result = outcome(v);
  co_await follow_ups_and_finish(&s, SeedRole::Acceptor, v);
  co_return result;
}

// One name that is not held refuses the whole list, so a result has one entry per name in the same
// order. Each generation gets its own context and key: home at epoch 7 with a previous seed at 6
// gives two inputs, one per epoch.
std::optional<std::vector<SubnetProofs>> build_proofs(
    const std::vector<std::string>& names, const HeldSeeds& held,
    const identity::IdentityPublicKey& dialer_key, const identity::IdentityPublicKey& acceptor_key,
    const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  auto input = [&](const std::string& name, const Bytes& seed, uint64_t epoch) {
    return ProofInput{
        seedproof::ProofContext{name, epoch, dialer_key, acceptor_key, dialer_nonce,
                                acceptor_nonce},
        seedproof::derive_mesh_key(seed, name, epoch)};
  };
  std::vector<SubnetProofs> out;
  for (const std::string& name : names) {
    auto it = held.find(name);
    if (it == held.end()) return std::nullopt;
    const MeshSeed& m = it->second;
    SubnetProofs p{name, input(name, m.seed, m.epoch), std::nullopt};
    if (m.prev) p.previous = input(name, m.prev->first, m.prev->second);
    out.push_back(std::move(p));
  }
  return out;
}

// Each tag travels with its epoch so the peer can pick the pair for a generation it holds. A side
// at epoch 7 that kept 6 sends two pairs, 7 first.
ProofPairs own_proofs(const SubnetProofs& p, SeedRole own_role) {
  ProofPairs out;
  out.emplace_back(p.current.epoch(), seedproof::proof_tag(p.current.ctx, p.current.key, own_role));
  if (p.previous) {
    out.emplace_back(p.previous->epoch(),
                     seedproof::proof_tag(p.previous->ctx, p.previous->key, own_role));
  }
  return out;
}

// Deny comes first so that it outweighs a good current proof. An unset policy equals neither
// value, so it permits the previous generation: with only previous_ok true, no policy gives
// PreviousOnly and CurrentOnly gives Rejected.
ProofVerdict verdict(std::optional<SeedPolicy> policy, bool current_ok, bool previous_ok) {
  if (policy == SeedPolicy::Deny) return ProofVerdict::Rejected;
  if (current_ok) return ProofVerdict::Verified;
  if (policy == SeedPolicy::CurrentOnly) return ProofVerdict::Rejected;
  return previous_ok ? ProofVerdict::PreviousOnly : ProofVerdict::Rejected;
}

// Judges by our epochs, so the two sides can differ. Say we hold 7 and the peer holds 8 with 7 as
// previous. Its pair for 7 matches our current seed and we call it verified, while our pair
// matches only its previous one, so it lists the subnet in previous_only and hands us the seed for
// 8.
MeshVerdict judge(const std::vector<SubnetProofs>& proofs, const std::vector<ProofPairs>& received,
                  SeedRole peer_role, const MeshHooks* hooks, const std::string& peer_hex) {
  auto proves = [&](const ProofPairs& pairs, const ProofInput& in) {
    // The peer's epochs against our own: its pair must name our epoch for this generation.
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
      return pair.first == in.epoch() &&
             seedproof::verify_proof(in.ctx, in.key, peer_role, pair.second);
    });
  };
  MeshVerdict v;
  // The exchange reads one message per proof, so the sizes agree there; the minimum keeps the
  // index in range for other callers.
  const size_t n = std::min(proofs.size(), received.size());
  for (size_t i = 0; i < n; ++i) {
    const SubnetProofs& p = proofs[i];
    const bool current_ok = proves(received[i], p.current);
    const bool previous_ok = p.previous && proves(received[i], *p.previous);
    std::optional<SeedPolicy> policy;
    // Without hooks the policy stays unset, and the proofs alone decide.
    if (hooks) policy = hooks->seed_policy(p.name, peer_hex);
    switch (verdict(policy, current_ok, previous_ok)) {
      case ProofVerdict::Verified:
        v.verified.insert(p.name);
        break;
      case ProofVerdict::PreviousOnly:
        v.previous_only.push_back(p.name);
        break;
      case ProofVerdict::Rejected:
        break;
    }
  }
  return v;
}

// None and an empty set differ: a peer that proved only previous seeds gives an empty set, which
// is still a success with no verified subnet.
std::optional<VerifiedSubnets> outcome(const MeshVerdict& v) {
  if (v.verified.empty() && v.previous_only.empty()) return std::nullopt;
  return v.verified;
}

// Entries are kept by the subnet they name, proved with either generation. With only home proved,
// a work entry is dropped and the home ones stay. This is wider than the export, which covers
// verified subnets alone.
RosterLists roster_to_import(RosterLists got, const MeshVerdict& v) {
  auto proved = [&](const std::string& subnet) {
    return v.verified.contains(subnet) ||
           std::find(v.previous_only.begin(), v.previous_only.end(), subnet) !=
               v.previous_only.end();
  };
  std::erase_if(got.members, [&](const RosterEntry& e) { return !proved(e.subnet); });
  std::erase_if(got.tombstones, [&](const Tombstone& t) { return !proved(t.subnet); });
  return got;
}

// Stricter than the roster filter. A previous_only peer is behind us on that subnet, so its seed
// is not taken; a peer that is ahead appears as verified here, and its newer seed passes.
std::vector<SeedUpdate> seeds_to_import(std::vector<SeedUpdate> got, const MeshVerdict& v) {
  std::erase_if(got, [&](const SeedUpdate& u) { return !v.verified.contains(u.name); });
  return got;
}

// ---- Follow-ups ---------------------------------------------------------------------------------

Task<bool> roster_sync_dialer(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                              MeshVerdict v, Json own_addr) {
  // Without hooks nothing is written or read. True is still right, as the hand-over gets the same
  // hooks and also returns at once.
  if (!hooks) co_return true;
  // Only verified subnets are exported; a subnet in previous_only is left out.
  RosterLists mine = hooks->export_roster(v.verified, own_addr);
  Bytes body = RosterMsg::encode(mine.members, mine.tombstones);
  if (auto why = refuse_roster_body(body)) {
    stop_follow_ups(send, "roster", *why);
    co_return false;
  }
  if (!co_await write_msg(*send, std::move(body))) co_return true;  // nothing is read
  std::optional<Bytes> got = co_await read_msg(*recv, SEEDPROOF_MSG_MAX);
  import_roster(*hooks, std::move(got), v);
  co_return true;
}

Task<bool> roster_sync_acceptor(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                                MeshVerdict v, Json own_addr) {
  if (!hooks) co_return true;
  std::optional<Bytes> got = co_await read_msg(*recv, SEEDPROOF_MSG_MAX);
  // The dialer's entries reach the hooks before our own roster is exported. If nothing came, the
  // import does nothing and our roster is still sent.
  import_roster(*hooks, std::move(got), v);
  RosterLists mine = hooks->export_roster(v.verified, own_addr);
  Bytes body = RosterMsg::encode(mine.members, mine.tombstones);
  if (auto why = refuse_roster_body(body)) {
    stop_follow_ups(send, "roster", *why);
    co_return false;
  }
  (void)co_await write_msg(*send, std::move(body));  // its outcome is not looked at
  co_return true;
}

Task<bool> seed_handover_dialer(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                                MeshVerdict v, HeldSeeds held) {
  if (!hooks) co_return true;
  // A message goes out even with nothing to hand over, as four zero bytes, because the peer is
  // waiting to read one.
  Bytes body = SeedUpdateMsg::encode(seed_updates_for(v.previous_only, held));
  if (auto why = refuse_seed_body(body)) {
    stop_follow_ups(send, "seed update", *why);
    co_return false;
  }
  if (!co_await write_msg(*send, std::move(body))) co_return true;
  std::optional<Bytes> got = co_await read_msg(*recv, SEEDPROOF_MSG_MAX);
  import_seeds(*hooks, std::move(got), v);
  co_return true;
}

Task<bool> seed_handover_acceptor(quic::SendStream* send, quic::RecvStream* recv, HooksRef hooks,
                                  MeshVerdict v, HeldSeeds held) {
  if (!hooks) co_return true;
  std::optional<Bytes> got = co_await read_msg(*recv, SEEDPROOF_MSG_MAX);
  import_seeds(*hooks, std::move(got), v);
  // held was copied before the exchange's follow-ups began, so seeds imported just above are not
  // in it; what goes out is what this side held at the start.
  Bytes body = SeedUpdateMsg::encode(seed_updates_for(v.previous_only, held));
  if (auto why = refuse_seed_body(body)) {
    stop_follow_ups(send, "seed update", *why);
    co_return false;
  }
  (void)co_await write_msg(*send, std::move(body));
  co_return true;
}

}  // namespace qor::seedproofx

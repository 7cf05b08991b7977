// The joiner and responder sides of the pairing ceremony.
#include "net/pairing/ceremony.h"

#include <utility>

#include "base/fatal.h"
#include "net/pairing/spake.h"
#include "net/pairing/stream_text.h"
#include "net/pairing/totp.h"
#include "net/pairing/transcript.h"
#include "net/pairing/wire_io.h"

// g++ 12 pairs the promise's sized operator delete with the global operator new once a frame
// destructor holding JSON values is inlined, and warns although the allocation is the promise's
// own (GCC bug 109224, fixed in g++ 13).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qor::wire {

namespace {

using std::unexpected;

// Sends an Abort and then fails with `err`, unless the Abort itself could not be written: the
// peer then never learns the reason, and the write failure is what this side reports.
rt::Task<PairResult<void>> abort_with(quic::SendStream* send, AbortReason reason, uint64_t value,
                                      PairError err) {
  auto sent = co_await send_abort(send, static_cast<uint8_t>(reason), value);
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return unexpected(std::move(err));
}

// Stands for a failed code check on both sides: the joiner reports it on Done {false}, the
// responder on a bad Confirm tag or when the joiner aborts.
PairError confirmation_failed() {
  return PairError::from_spake(spake::SpakeError::confirmation_failed());
}

// Whole seconds are shown as such and the rest in milliseconds: 5000 gives "5s", 1500 gives
// "1500ms".
std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

PairError joiner_silent(std::chrono::milliseconds bound) {
  return PairError::io("joiner sent nothing within the " + bound_text(bound) + " step bound");
}

// The joiner's next frame, unless it keeps quiet past `bound`.
rt::Task<PairResult<PairMsg>> read_joiner_frame(quic::RecvStream* recv,
                                                std::chrono::milliseconds bound) {
  // The result has two layers: the outer one is empty when time ran out, the inner one is the
  // read's own success or error. The bound covers the whole frame, so a joiner sending it byte by
  // byte gains no extra time.
  auto read = co_await rt::timeout(bound, read_frame(*recv));
  if (!read) co_return unexpected(joiner_silent(bound));
  co_return std::move(*read);
}

}  // namespace

// The stream is finished after the Abort, so it must be the last thing sent on it. If the write
// fails, that error is returned and the stream is not finished.
rt::Task<PairResult<void>> send_abort(quic::SendStream* send, uint8_t reason, uint64_t value) {
  auto written = co_await write_frame(*send, encode_abort(reason, value));
  if (!written) co_return unexpected(std::move(written.error()));
  (void)send->finish();
  co_return PairResult<void>{};
}

// Each member's subnet is overwritten with the name given here, whatever the entry carried, so the
// received members cannot land in the roster under another subnet.
void apply_seed(roster::RosterStore& roster, std::string_view subnet,
                std::vector<roster::RosterEntry> members,
                const std::vector<roster::Tombstone>& tombstones) {
  for (auto& m : members) {
    m.subnet = std::string(subnet);
    (void)roster.merge_member(std::move(m));
  }
  for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

// The frames go Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, with the joiner sending the
// first, third and fifth. An Abort may stand in for Announce, Spake2 or Done. The strings and the
// key are taken by value so that they live in the coroutine's frame across suspensions, while the
// two stores are borrowed and must outlive the task.
rt::Task<PairResult<void>> run_joiner(quic::Connection conn, identity::IdentityPublicKey own_key,
                                      std::string subnet, std::string code,
                                      subnet::SubnetStore* subnets, roster::RosterStore* roster,
                                      uint64_t now, uint64_t back, std::optional<Intro> intro) {
  // The joiner opens the stream and the responder accepts it. A QUIC peer only learns of a stream
  // once something is sent on it, so the joiner has to speak first.
  auto bi = co_await conn.open_bi();
  if (!bi) co_return unexpected(PairError::io(pairing_text::stream_open(bi.error().message)));
  quic::SendStream send = std::move(bi->first);
  quic::RecvStream recv = std::move(bi->second);

  // The key is that of the connection's remote end, not one claimed in a frame, which ties the
  // exchange to this very connection.
  auto responder_key = remote_key(conn.remote_id().bytes());
  if (!responder_key) co_return unexpected(std::move(responder_key.error()));

  const uint64_t current = totp::step_of(now);
  // `back` picks an earlier time step, for a code that was read a little while ago: step 10 with
  // back 1 gives 9. At step 0 the result stays 0 instead of wrapping round to 2^64-1.
  const uint64_t step = current >= back ? current - back : 0;

  if (auto w = co_await write_frame(send, encode_hello(subnet, step, intro)); !w) {
    co_return unexpected(std::move(w.error()));
  }

  auto announce = co_await read_frame(recv);
  if (!announce) co_return unexpected(std::move(announce.error()));
  // Tested before the expected type, so that the responder's reason is reported and not just an
  // unexpected frame.
  if (const auto* a = announce->get_if<PairMsg::Abort>()) {
    co_return unexpected(abort_error(a->reason, a->value, subnet));
  }
  const auto* ann = announce->get_if<PairMsg::Announce>();
  if (!ann) co_return unexpected(expected_error("Announce", *announce));
  const uint64_t epoch = ann->epoch;

  // Both sides must build the same transcript: joiner key first, responder key second. The
  // responder fills it with x.joiner_key and x.own_key, so "own" sits in a different place there.
  transcript::Transcript t{subnet, epoch, step, own_key, *responder_key};
  // Gives the secret state, kept for finish_joiner, and the message that goes to the responder.
  auto started = spake::start_joiner(std::move(t), code);
  spake::JoinerSpake state = std::move(started.first);
  if (auto w = co_await write_frame(send, encode_spake1(started.second)); !w) {
    co_return unexpected(std::move(w.error()));
  }

  auto reply = co_await read_frame(recv);
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (const auto* a = reply->get_if<PairMsg::Abort>()) {
    co_return unexpected(abort_error(a->reason, a->value, subnet));
  }
  const auto* s2 = reply->get_if<PairMsg::Spake2>();
  if (!s2) co_return unexpected(expected_error("Spake2", *reply));

  auto finished = spake::finish_joiner(std::move(state), s2->msg, s2->tag);
  // The responder is waiting for Confirm at this point, so it is told with an Abort rather than
  // left to run into its step bound.
  if (!finished) {
    co_return co_await abort_with(&send, AbortReason::JoinerFailure, 0,
                                  PairError::from_spake(std::move(finished.error())));
  }
  // The joiner's last frame. Its sending side is closed afterwards, but it still reads Done and
  // Seed.
  if (auto w = co_await write_frame(send, encode_confirm(finished->tag)); !w) {
    co_return unexpected(std::move(w.error()));
  }
  (void)send.finish();

  auto done = co_await read_frame(recv);
  if (!done) co_return unexpected(std::move(done.error()));
  if (const auto* a = done->get_if<PairMsg::Abort>()) {
    co_return unexpected(abort_error(a->reason, a->value, subnet));
  }
  const auto* d = done->get_if<PairMsg::Done>();
  if (!d) co_return unexpected(expected_error("Done", *done));
  if (!d->ok) co_return unexpected(confirmation_failed());

  // An Abort is not looked for here: after Done {true} the responder sends only the Seed, having
  // checked its size beforehand. Any other frame is reported as unexpected.
  auto seeded = co_await read_frame(recv);
  if (!seeded) co_return unexpected(std::move(seeded.error()));
  auto* seed = std::get_if<PairMsg::Seed>(&seeded->body);
  if (!seed) co_return unexpected(expected_error("Seed", *seeded));

  // The only place the joiner touches its stores. A record already held under this name stays
  // as it is: the ceremony does not overwrite a seed the node already trusts.
  (void)subnets->add(subnet, seed->seed, seed->epoch);
  // Runs even when the add above kept an existing record, so members and tombstones are still
  // merged for a subnet the node already holds.
  apply_seed(*roster, subnet, std::move(seed->members), seed->tombstones);
  co_return PairResult<void>{};
}

// Runs the ceremony from the Announce on; the caller has already read the Hello and passed the
// rate limiter. The kind of error returned matters, because run_responder settles the limiter by
// it: ResponderFailed is not held against the joiner, other kinds are. The streams are borrowed
// from the caller, who waits for the result.
rt::Task<PairResult<void>> run_responder_exchange(quic::SendStream* send, quic::RecvStream* recv,
                                                  ResponderExchange x) {
  const uint64_t own_step = totp::step_of(x.now);
  // Done before a code is computed, since the joiner chooses the step and the code is later made
  // for that step.
  if (!totp::within_window(own_step, x.hello.step)) {
    co_return co_await abort_with(send, AbortReason::TotpWindow, 0, PairError::totp_window());
  }
  // The seed is optional because a stored one may not be readable. That is this node's problem, so
  // the error is of the kind that does not count against the joiner.
  if (!x.seed) {
    co_return co_await abort_with(send, AbortReason::ResponderFailure, 0,
                                  PairError::responder_failed("stored seed is malformed"));
  }
  // The joiner's step, not ours: a joiner one step behind or ahead still holds a valid code.
  const std::string code = totp_code_string(*x.seed, x.hello.step);
  // The joiner needs the epoch for its transcript and cannot send Spake1 before it has this frame.
  if (auto w = co_await write_frame(*send, encode_announce(x.epoch)); !w) {
    co_return unexpected(std::move(w.error()));
  }

  auto first = co_await read_joiner_frame(recv, x.step_bound);
  if (!first) co_return unexpected(std::move(first.error()));
  // Whatever reason the joiner's Abort gives, it is not read: an Abort in place of a step counts
  // as a failed confirmation.
  if (first->get_if<PairMsg::Abort>()) co_return unexpected(confirmation_failed());
  const auto* s1 = first->get_if<PairMsg::Spake1>();
  if (!s1) co_return unexpected(expected_error("Spake1", *first));

  transcript::Transcript t{x.hello.subnet, x.epoch, x.hello.step, x.joiner_key, x.own_key};
  auto responded = spake::respond(std::move(t), code, s1->msg);
  if (!responded) {
    co_return co_await abort_with(send, AbortReason::ResponderFailure, 0,
                                  PairError::from_spake(std::move(responded.error())));
  }
  // The responder's tag goes out first, so the joiner checks this side before it sends its own
  // tag.
  if (auto w = co_await write_frame(*send, encode_spake2(responded->msg_b, responded->tag)); !w) {
    co_return unexpected(std::move(w.error()));
  }

  auto second = co_await read_joiner_frame(recv, x.step_bound);
  if (!second) co_return unexpected(std::move(second.error()));
  if (second->get_if<PairMsg::Abort>()) co_return unexpected(confirmation_failed());
  const auto* confirm = second->get_if<PairMsg::Confirm>();
  if (!confirm) co_return unexpected(expected_error("Confirm", *second));

  // The state is moved in and used up, so one exchange can test one Confirm only; another try
  // needs a new ceremony.
  auto verified = spake::verify_joiner(std::move(responded->state), confirm->tag);
  if (!verified) {
    // A wrong tag is answered with Done {false} rather than an Abort, and the joiner turns it into
    // the same confirmation error.
    auto w = co_await write_frame(*send, encode_done(false));
    if (!w) co_return unexpected(std::move(w.error()));
    (void)send->finish();
    co_return unexpected(confirmation_failed());
  }

  // An empty seed returned early above and x.seed has not been changed since, so this guards the
  // dereference below against later edits to the order of steps.
  fatal_unless(x.seed.has_value(), "seed present on the confirm-success path");
  // Done {true} commits the joiner to waiting for the Seed, so the Seed must be known to fit in
  // a frame before Done is sent: otherwise this side would count a pairing that the joiner
  // cannot complete.
  Bytes seed_body = encode_seed(*x.seed, x.epoch, x.members, x.tombstones);
  if (check_frame_length(seed_body.size())) {
    co_return co_await abort_with(
        send, AbortReason::ResponderFailure, 0,
        PairError::responder_failed("roster too large to send: seed message of " +
                            std::to_string(seed_body.size()) + " bytes exceeds the " +
                            std::to_string(PAIR_FRAME_MAX) + "-byte frame limit"));
  }
  // Done and Seed go out back to back, in the order the joiner reads them. The Seed sent is the
  // same buffer whose length was checked, so the check holds for what is written.
  if (auto w = co_await write_frame(*send, encode_done(true)); !w) {
    co_return unexpected(std::move(w.error()));
  }
  if (auto w = co_await write_frame(*send, std::move(seed_body)); !w) {
    co_return unexpected(std::move(w.error()));
  }
  (void)send->finish();
  co_return PairResult<void>{};
}

// Accepts the joiner's stream, reads its Hello, looks up the subnet, asks the limiter and then
// runs the exchange. Once the limiter has admitted an attempt, each return is preceded by one of
// release, record_failure or record_success; a new early return after that point must do the same.
// The stores and the limiter are borrowed and must outlive the task.
rt::Task<PairResult<PairedJoiner>> run_responder(
    quic::Connection conn, identity::IdentityPublicKey own_key, const subnet::SubnetStore* subnets,
    const roster::RosterStore* roster, ratelimit::PairingRateLimiter* limiter, uint64_t now,
    std::chrono::milliseconds step_bound) {
  // The bound applies to each wait on its own: this accept, the Hello, Spake1 and Confirm. With a
  // bound of 10 seconds a slow joiner can thus take up to 40 seconds of waiting in all.
  auto opened = co_await rt::timeout(step_bound, conn.accept_bi());
  if (!opened) co_return unexpected(joiner_silent(step_bound));
  auto bi = std::move(*opened);
  if (!bi) co_return unexpected(PairError::io(pairing_text::stream_accept(bi.error().message)));
  quic::SendStream send = std::move(bi->first);
  quic::RecvStream recv = std::move(bi->second);

  auto joiner_key = remote_key(conn.remote_id().bytes());
  if (!joiner_key) co_return unexpected(std::move(joiner_key.error()));

  auto first = co_await read_joiner_frame(&recv, step_bound);
  if (!first) co_return unexpected(std::move(first.error()));
  const auto* hello_msg = first->get_if<PairMsg::Hello>();
  if (!hello_msg) co_return unexpected(expected_error("Hello", *first));
  HelloMsg hello = *hello_msg;

  // Looked up before the limiter is asked, so names this node does not hold never reach the
  // limiter.
  const subnet::SubnetRecord* record = subnets->find(hello.subnet);
  if (!record) {
    auto r = co_await abort_with(&send, AbortReason::UnknownSubnet, 0,
                                 PairError::unknown_subnet(hello.subnet));
    // abort_with has no successful outcome, so r always holds an error here. It is unwrapped only
    // because the two result types differ.
    co_return unexpected(std::move(r.error()));
  }

  if (auto admitted = limiter->check(hello.subnet, now); !admitted) {
    const auto refusal = admitted.error();
    const auto reason = refusal.kind == ratelimit::PairRefusal::Kind::Busy
                            ? AbortReason::Busy
                            : AbortReason::RateLimited;
    // For a rate limit the Abort carries the seconds to wait, so a retry_after_secs of 30 is sent
    // as 30. Busy has no such time and sends 0.
    const uint64_t value =
        reason == AbortReason::Busy ? 0 : refusal.retry_after_secs;
    auto r = co_await abort_with(&send, reason, value, PairError::refused(refusal));
    co_return unexpected(std::move(r.error()));
  }

  // Narrows the roster to the subnet being joined, so members of this node's other subnets are not
  // sent along.
  roster::RosterStore view = roster->subnet_view(hello.subnet);
  // Filled before the next suspension, and `record` is not used again after it, so the pointer
  // into the store is not held while the exchange waits for the joiner.
  ResponderExchange x{hello,
                      record->epoch,
                      record->seed(),
                      std::move(view.members),
                      std::move(view.tombstones),
                      *joiner_key,
                      own_key,
                      now,
                      step_bound};
  auto exchanged = co_await run_responder_exchange(&send, &recv, std::move(x));
  if (!exchanged) {
    // A failure of this side's own making says nothing about the joiner's code: it neither
    // backs the joiner off nor clears what earlier joiners earned.
    if (exchanged.error().kind == PairError::Kind::ResponderFailed) {
      limiter->release(hello.subnet);
    } else {
      // Covers all other failures, a silent joiner or a lost connection as well as a wrong code.
      limiter->record_failure(hello.subnet, now);
    }
    co_return unexpected(std::move(exchanged.error()));
  }
  // Success means that the Seed was written, not that the joiner has stored it: no reply follows
  // the Seed.
  limiter->record_success(hello.subnet);
  co_return PairedJoiner{identity::public_key_hex(*joiner_key), hello.subnet, hello.intro};
}

}  // namespace qor::wire

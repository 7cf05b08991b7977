/*
 * Runs both ends of the pairing exchange in one process and checks where each kind of disagreement
 * or malformed input stops it. Most exchange tests start from one base transcript and the code
 * "123456", then alter one side, a message or a tag and compare the exact error. The order start,
 * respond, finish, verify matters because each state is moved into the next step and cannot be
 * used again. The transcript tests at the end leave the exchange out and pin the byte layouts of
 * the identities and confirmation tags, which both ends must build identically.
 */
#include "net/pairing/spake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "net/pairing/labels.h"
#include "net/pairing/transcript.h"

namespace qor::spake {
namespace {

using transcript::TranscriptRole;
using Key = identity::IdentityPublicKey;

// Generated on first use and then kept, so both ends' transcripts carry the same key. A new
// identity per call would make the two sides disagree in every exchange.
const Key& joiner_key() {
  static const Key k = identity::generate_identity().public_key();
  return k;
}
const Key& responder_key() {
  static const Key k = identity::generate_identity().public_key();
  return k;
}

// The subnet "home" and epoch 4 are repeated as literal bytes in the identity layout test, so
// changing them here means changing them there.
Transcript base_transcript() { return {"home", 4, 56666666, joiner_key(), responder_key()}; }

// Records how far a run got. An empty optional means the step was never reached, while an optional
// holding an error means it ran and refused; the tests rely on telling these apart.
struct Exchange {
  std::expected<Responded, SpakeError> responded;
  std::optional<std::expected<JoinerFinished, SpakeError>> joined;
  std::optional<std::expected<ResponderFinished, SpakeError>> verified;
};

// One whole exchange, as far as it gets.
Exchange exchange(Transcript jt, std::string_view jcode, Transcript rt, std::string_view rcode) {
  // The joiner's transcript and code are separate from the responder's, so a test can alter one
  // end and leave the other as it was.
  auto [js, a] = start_joiner(std::move(jt), jcode);
  Exchange run{respond(std::move(rt), rcode, a), {}, {}};
  if (!run.responded) return run;
  run.joined = finish_joiner(std::move(js), run.responded->msg_b, run.responded->tag);
  // The first dereference opens the optional, which was just filled; the negation then tests the
  // expected inside. On a refusal, verified stays empty.
  if (!*run.joined) return run;
  run.verified = verify_joiner(std::move(run.responded->state), (*run.joined)->tag);
  return run;
}

TEST(SpakeTest, SameCodeAndTranscriptAgreeOnOneKey) {
  Exchange run = exchange(base_transcript(), "123456", base_transcript(), "123456");
  ASSERT_TRUE(run.responded) << run.responded.error().display();
  ASSERT_TRUE(run.joined && *run.joined) << run.joined->error().display();
  ASSERT_TRUE(run.verified && *run.verified) << run.verified->error().display();
  // The two keys are derived independently, one in finish_joiner and one in respond, so equality
  // shows that both ends hashed the same inputs.
  EXPECT_EQ((*run.joined)->key, (*run.verified)->key);
  EXPECT_EQ((*run.joined)->responder_key, responder_key());
  EXPECT_EQ((*run.verified)->joiner_key, joiner_key());
  // 33 bytes are one side byte and a 32-byte compressed point; 0x42 is side B.
  EXPECT_EQ(run.responded->msg_b.size(), 33u);
  EXPECT_EQ(run.responded->msg_b[0], 0x42);
  // The roles' tags differ, and the responder's does not pass as the joiner's.
  EXPECT_NE((*run.joined)->tag, run.responded->tag);
}

// The tag here has the right key, transcript and messages and differs from a valid one in the role
// alone, so the refusal shows that the role is part of the tag.
TEST(SpakeTest, ResponderTagDoesNotVerifyAsTheJoiners) {
  auto [js, a] = start_joiner(base_transcript(), "123456");
  auto r = respond(base_transcript(), "123456", a);
  ASSERT_TRUE(r);
  auto v = verify_joiner(std::move(r->state), r->tag);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), SpakeError::confirmation_failed());
}

// Each case changes what the joiner holds, never what the responder holds. The changes reach the
// key through the password or the hashed identities, so neither end sees a malformed message and
// the mismatch surfaces as a failed tag.
TEST(SpakeTest, AnyDisagreementFailsTheFirstTagCheck) {
  struct Case {
    const char* what;
    std::function<void(Transcript&)> change;
    std::string joiner_code;
  };
  // "homf" keeps the subnet's length, so the difference lies in its content. In the swapped case
  // the same two keys are present but in each other's place. The trailing space shows that the
  // code is compared byte for byte.
  const Case cases[] = {
      {"one digit off", [](Transcript&) {}, "123457"},
      {"joiner one step behind", [](Transcript& t) { t.step -= 1; }, "123456"},
      {"epoch", [](Transcript& t) { t.epoch += 1; }, "123456"},
      {"subnet", [](Transcript& t) { t.subnet = "homf"; }, "123456"},
      {"keys swapped", [](Transcript& t) { std::swap(t.joiner_key, t.responder_key); },
       "123456"},
      {"code with a trailing space", [](Transcript&) {}, "123456 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transcript jt = base_transcript();
    c.change(jt);
    Exchange run = exchange(std::move(jt), c.joiner_code, base_transcript(), "123456");
    // The responder cannot notice the mismatch yet: message A is a valid group element whatever
    // code blinded it.
    ASSERT_TRUE(run.responded);
    // This asserts that the joiner's step ran at all; the next assertion looks at its result.
    ASSERT_TRUE(run.joined.has_value());
    // The joiner finds out first and never produces a tag of its own.
    ASSERT_FALSE(*run.joined);
    EXPECT_EQ(run.joined->error(), SpakeError::confirmation_failed());
    EXPECT_EQ(run.joined->error().display(), "key confirmation failed — pairing aborted");
    EXPECT_FALSE(run.verified.has_value());
  }
}

TEST(SpakeTest, ResponderRefusesAWrongTagFromTheJoiner) {
  auto [js, a] = start_joiner(base_transcript(), "123456");
  auto r = respond(base_transcript(), "123456", a);
  ASSERT_TRUE(r);
  auto j = finish_joiner(std::move(js), r->msg_b, r->tag);
  ASSERT_TRUE(j);
  for (size_t len : {31u, 32u, 33u}) {
    Bytes tag(j->tag.begin(), j->tag.end());
    tag.resize(len, 0);
    if (len == 32) tag[31] ^= 1;
    // verify_joiner takes the responder's state by value, so each round starts a new exchange to
    // get another one.
    auto [js2, a2] = start_joiner(base_transcript(), "123456");
    auto r2 = respond(base_transcript(), "123456", a2);
    ASSERT_TRUE(r2);
    EXPECT_FALSE(verify_joiner(std::move(r2->state), tag)) << len;
  }
}

// Code and transcript are equal throughout, which leaves the secret scalar drawn in State::start
// as the source of the differences. A repeat by chance is negligible.
TEST(SpakeTest, EachExchangeDrawsFreshRandomness) {
  auto [j1, a1] = start_joiner(base_transcript(), "123456");
  auto [j2, a2] = start_joiner(base_transcript(), "123456");
  EXPECT_NE(a1, a2);
  Exchange r1 = exchange(base_transcript(), "123456", base_transcript(), "123456");
  Exchange r2 = exchange(base_transcript(), "123456", base_transcript(), "123456");
  // Both runs must have reached the end before their keys can be read below.
  ASSERT_TRUE(r1.verified && *r1.verified && r2.verified && *r2.verified);
  EXPECT_NE((*r1.verified)->key, (*r2.verified)->key);
}

// An order-8 point of the curve (not in the prime-order group).
Bytes small_order_point() {
  return {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
          0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
          0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
}

// Puts the side byte in front, turning a 32-byte point into the 33-byte wire form. Neither the
// side nor the point is checked, so it can build bad messages too.
Bytes message(uint8_t side, Bytes point) {
  point.insert(point.begin(), side);
  return point;
}

// The joiner's real message A is the starting point, and the responder receives each altered form.
// State::finish checks length, then side, then point, so each case has to be correct up to the
// check it is meant to hit.
TEST(SpakeTest, MalformedPeerMessagesAreRefusedWithTheirText) {
  auto [js, a] = start_joiner(base_transcript(), "123456");
  Bytes valid = a;

  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  // Points are encoded as y in little-endian order, so a first byte of 1 followed by zeros is y =
  // 1, the neutral element.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes identity_signed = identity;
  // The top bit of the last byte holds the sign of x. The identity has x = 0, so setting it yields
  // a second spelling that must be refused as well.
  identity_signed[31] = 0x80;
  // A prime-order element plus a small-order one: on the curve, outside the group.
  Bytes mixed(32);
  // The + 1 skips the side byte. Subtracting the blinding from this sum works, since it is a curve
  // point; the scalar multiplication is what refuses it.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), valid.data() + 1, small_order_point().data()), 0);
  // The same element with y + p: a non-canonical encoding.
  Bytes big_y(32, 0xff);
  // p = 2^255 - 19 is encoded as 0xed, thirty bytes of 0xff and 0x7f. A first byte of 0xee
  // therefore makes p + 1, which reduces to y = 1.
  big_y[0] = 0xee;
  big_y[31] = 0x7f;  // y = p + 1, the identity again

  struct Case {
    const char* what;
    Bytes msg;
    std::string text;
  };
  // The empty message must stop at the length check, because the side check reads byte 0. The two
  // side cases keep a valid point, so the side byte alone is at fault.
  const Case cases[] = {
      {"32 bytes", Bytes(valid.begin() + 1, valid.end()), "invalid length"},
      {"34 bytes", [&] { Bytes b = valid; b.push_back(0); return b; }(), "invalid length"},
      {"empty", {}, "invalid length"},
      {"side B byte at the responder", message(0x42, Bytes(valid.begin() + 1, valid.end())),
       "bad side"},
      {"side byte 0", message(0, Bytes(valid.begin() + 1, valid.end())), "bad side"},
      {"not a point", message(0x41, not_a_point), "corrupt message"},
      {"identity", message(0x41, identity), "corrupt message"},
      {"identity, sign bit set", message(0x41, identity_signed), "corrupt message"},
      {"identity, y not reduced", message(0x41, big_y), "corrupt message"},
      {"small order", message(0x41, small_order_point()), "corrupt message"},
      {"outside the prime-order group", message(0x41, mixed), "corrupt message"},
  };
  for (const Case& c : cases) {
    auto r = respond(base_transcript(), "123456", c.msg);
    ASSERT_FALSE(r) << c.what;
    // Equality covers both the kind and the text, so a refusal for another reason fails the case.
    EXPECT_EQ(r.error(), SpakeError::handshake(c.text)) << c.what;
    EXPECT_EQ(r.error().display(), "SPAKE2 handshake failed: " + c.text) << c.what;
  }
  // The untouched message is accepted.
  EXPECT_TRUE(respond(base_transcript(), "123456", valid));
}

TEST(SpakeTest, ReflectedMessageAFailsAtTheJoiner) {
  // Sent back as it was: the wrong side.
  {
    auto [js, a] = start_joiner(base_transcript(), "123456");
    // The all-zero tag is never looked at: side A expects 0x42 in byte 0, finds its own 0x41 and
    // stops before any tag check.
    auto j = finish_joiner(std::move(js), a, transcript::Tag{});
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error(), SpakeError::handshake("bad side"));
  }
  // With the side byte rewritten, it passes as a point, and no tag an attacker can make checks.
  {
    // After the side byte is rewritten, the joiner removes side B's blinding from its own element,
    // giving K = x·(x·G + w·M - w·N). The result is a valid key that depends on the joiner's
    // secret x.
    auto [js, a] = start_joiner(base_transcript(), "123456");
    Bytes reflected = a;
    reflected[0] = 0x42;
    // The best an attacker holding the code could offer is a tag under some key it knows.
    spake2::SharedKey guess;
    // Transcript, role and both messages are what the joiner will check against, so the key is the
    // one input that differs.
    auto tag = transcript::confirm_tag(base_transcript(), guess.span(), TranscriptRole::Responder,
                                       a, reflected);
    auto j = finish_joiner(std::move(js), reflected, tag);
    ASSERT_FALSE(j);
    // ConfirmationFailed rather than Handshake proves that the reflected point got through
    // State::finish.
    EXPECT_EQ(j.error(), SpakeError::confirmation_failed());
  }
}

// The side byte is right for a message B, so the refusal comes from the point, and the placeholder
// tag plays no part.
TEST(SpakeTest, MessageBRefusalsAtTheJoiner) {
  auto [js, a] = start_joiner(base_transcript(), "123456");
  auto j = finish_joiner(std::move(js), message(0x42, small_order_point()), transcript::Tag{});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), SpakeError::handshake("corrupt message"));
}

// ---------------------------------------------------------------------------------------------
// Transcript encodings.

TEST(TranscriptTest, IdentityBytesLayout) {
  const Transcript t = base_transcript();
  const Bytes id = transcript::spake_identity(t, TranscriptRole::Joiner);
  // The fixed part is 135 bytes: 22 of label, 4 + 9 of role, 4 of subnet length and 4 + 8 of epoch
  // make 51, and 84 follow. With "home" the total is 139.
  ASSERT_EQ(id.size(), 135u + t.subnet.size());
  EXPECT_EQ(std::string(id.begin(), id.begin() + 22), labels::kSpakeIdentity);
  // lp(role name), then lp(subnet), then lp(8-byte epoch).
  EXPECT_EQ(Bytes(id.begin() + 22, id.begin() + 26), (Bytes{0, 0, 0, 9}));
  EXPECT_EQ(std::string(id.begin() + 26, id.begin() + 35), labels::kRoleJoiner);
  EXPECT_EQ(Bytes(id.begin() + 35, id.begin() + 39), (Bytes{0, 0, 0, 4}));
  // Bytes 39 to 42 hold "home", so the epoch's length prefix starts at 43 and its eight big-endian
  // bytes end at 54.
  EXPECT_EQ(Bytes(id.begin() + 43, id.begin() + 55),
            (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 4}));
  // The responder's key comes last even in the joiner's identity; the role name near the front is
  // what tells the two identities apart.
  EXPECT_EQ(Bytes(id.end() - 32, id.end()),
            Bytes(t.responder_key.bytes().begin(), t.responder_key.bytes().end()));
  EXPECT_NE(id, transcript::spake_identity(t, TranscriptRole::Responder));

  Transcript empty = t;
  empty.subnet = "";
  // The same 135 holds for the other role because both role names are nine bytes long.
  EXPECT_EQ(transcript::spake_identity(empty, TranscriptRole::Responder).size(), 135u);
}

// The confirmation tag recomputed from its documented layout.
transcript::Tag tag_by_layout(const Transcript& t, const spake2::SharedKey& key,
                              std::string_view role, const Bytes& a, const Bytes& b) {
  // Builds the input by hand instead of calling the transcript code, so a change of order, width
  // or prefix there shows up as a different tag.
  Bytes input;
  auto raw = [&](std::span<const uint8_t> s) { input.insert(input.end(), s.begin(), s.end()); };
  auto str = [&](std::string_view s) { input.insert(input.end(), s.begin(), s.end()); };
  auto u32 = [&](uint32_t v) {
    // Most significant byte first: a length of 33 becomes 0, 0, 0, 33.
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The order of these appends is the layout itself. The messages and the subnet vary in length
  // and get a u32 prefix; the other fields go in without one.
  str(labels::kConfirmTag);
  str(role);
  u32(static_cast<uint32_t>(a.size()));
  raw(a);
  u32(static_cast<uint32_t>(b.size()));
  raw(b);
  u32(static_cast<uint32_t>(t.subnet.size()));
  str(t.subnet);
  u64(t.epoch);
  u64(t.step);
  raw(t.joiner_key.bytes());
  raw(t.responder_key.bytes());
  // Three length prefixes (12), two 33-byte messages (66), epoch and step (16) and two keys (64)
  // make 158, leaving 36 for label and role. The sum holds only for 33-byte messages.
  EXPECT_EQ(input.size(), 194u + t.subnet.size());
  transcript::Tag out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.bytes().data(), key.bytes().size());
  crypto_auth_hmacsha256_update(&st, input.data(), input.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

TEST(TranscriptTest, ConfirmTagFollowsItsLayoutAndEveryFieldCounts) {
  std::array<uint8_t, 32> k{};
  k[0] = 9;
  const spake2::SharedKey key(k);
  // Plain filler of the real message length, which the size check in tag_by_layout depends on; no
  // exchange is run here.
  const Bytes a(33, 0x41), b(33, 0x42);
  const Transcript t = base_transcript();
  const auto tag = transcript::confirm_tag(t, key.span(), TranscriptRole::Responder, a, b);
  EXPECT_EQ(tag, tag_by_layout(t, key, labels::kRoleResponder, a, b));
  EXPECT_TRUE(
      transcript::verify_confirm_tag(t, key.span(), TranscriptRole::Responder, a, b, tag));

  const Key other = identity::generate_identity().public_key();
  struct Case {
    const char* what;
    std::function<void(Transcript&)> change;
  };
  // Each case changes one field: the epoch goes from 4 to 5, the step from 56666666 to 56666667,
  // and the subnet grows by a letter.
  const Case cases[] = {
      {"subnet", [](Transcript& x) { x.subnet += "x"; }},
      {"epoch", [](Transcript& x) { x.epoch ^= 1; }},
      {"step", [](Transcript& x) { x.step ^= 1; }},
      {"joiner key", [&](Transcript& x) { x.joiner_key = other; }},
      {"responder key", [&](Transcript& x) { x.responder_key = other; }},
  };
  // Every field has to alter the identity as well as the tag, so a disagreement affects both the
  // derived key and its confirmation.
  for (const Case& c : cases) {
    Transcript changed = t;
    c.change(changed);
    EXPECT_NE(transcript::confirm_tag(changed, key.span(), TranscriptRole::Responder, a, b), tag)
        << c.what;
    EXPECT_NE(transcript::spake_identity(changed, TranscriptRole::Joiner),
              transcript::spake_identity(t, TranscriptRole::Joiner))
        << c.what;
  }
  // One flipped bit inside message A must change the tag, which ties the tag to the exact bytes
  // exchanged.
  Bytes a2 = a;
  a2[5] ^= 1;
  EXPECT_NE(transcript::confirm_tag(t, key.span(), TranscriptRole::Responder, a2, b), tag);
  EXPECT_NE(transcript::confirm_tag(t, key.span(), TranscriptRole::Joiner, a, b), tag);

  // The first 32 bytes are the correct tag, so comparing just a prefix would accept this.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(
      transcript::verify_confirm_tag(t, key.span(), TranscriptRole::Responder, a, b, longer));
  // Cutting to 31 leaves a correct but short prefix, which must fail too: the length has to match
  // exactly.
  longer.resize(31);
  EXPECT_FALSE(
      transcript::verify_confirm_tag(t, key.span(), TranscriptRole::Responder, a, b, longer));
}

}  // namespace
}  // namespace qor::spake

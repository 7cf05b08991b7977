/*
 * Runs the joiner and the responder against each other over loopback endpoints, then compares both
 * results, the stores and the rate limiter with what is expected. The fixture spawns the responder
 * as a task, blocks on the joiner, and joins the responder before handing back both outcomes, so
 * the stores are read only after both tasks have ended. The refusals form a table that rebuilds
 * the fixture by hand for each case. One test puts a scripted peer in the joiner's place, and the
 * last one calls apply_seed directly, without a network.
 */
#include "net/pairing/ceremony.h"

#include <gtest/gtest.h>

#include <functional>

#include "net/endpoint.h"
#include "net/pairing/totp.h"
#include "net/pairing/wire_io.h"

// g++ 12 pairs a coroutine promise's sized operator delete with the global operator new once a
// frame destructor holding JSON values is inlined (GCC bug 109224, fixed in g++ 13).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qor::wire {
namespace {

using namespace std::chrono_literals;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::NetAddr;
using ratelimit::PairingRateLimiter;
using ratelimit::PairRefusal;
using roster::RosterEntry;
using roster::RosterStore;
using roster::Tombstone;
using subnet::SubnetStore;

constexpr uint64_t kNow = 1'700'000'010;  // 10 s into its 30-second step
const Seed kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

Bytes pair_alpn() { return Bytes(PAIR_ALPN.begin(), PAIR_ALPN.end()); }

// The code depends only on the step that contains `now`, so a test gets the previous step's code
// by passing a time 30 seconds earlier.
std::string code_at(uint64_t now) { return totp::code_string(kSeed, totp::step_of(now)); }

PairError spake_failed() { return PairError::from_spake(spake::SpakeError::confirmation_failed()); }

// The connection handle travels out with the result: if the side that ends first dropped its
// handle, the connection could close before the peer had read the last frame.
struct Held {
  std::optional<Connection> conn;  // kept open until both sides are done
};

struct Responded : Held {
  // Starts as an error, so a coroutine that returns before the ceremony begins reports "not run"
  // and cannot be mistaken for a success.
  PairResult<PairedJoiner> result = std::unexpected(PairError::io("not run"));
};
struct Joined : Held {
  PairResult<void> result = std::unexpected(PairError::io("not run"));
};

// Accepts a single connection and runs one ceremony on it. The stores and the limiter are
// borrowed, so the caller must join this task before reading or destroying them.
rt::Task<Responded> respond_one(Endpoint ep, identity::IdentityPublicKey own,
                                const SubnetStore* subnets, const RosterStore* roster,
                                PairingRateLimiter* limiter, uint64_t now) {
  Responded out;
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return out;
  auto connecting = in->accept();
  if (!connecting) co_return out;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return out;
  // Stored before the ceremony starts, so the connection stays open on a refusal too and the Abort
  // can still reach the joiner.
  out.conn = *conn;
  out.result = co_await run_responder(*conn, own, subnets, roster, limiter, now);
  co_return out;
}

// The defaults describe a pairing that succeeds at kNow. A case names just the fields it changes,
// as in {.code = "000000"}, and the rest keep these values.
struct JoinArgs {
  std::string subnet = "home";
  std::string code = code_at(kNow);
  uint64_t now = kNow;
  uint64_t back = 0;
  std::optional<Intro> intro = Intro{"laptop", "m-1"};
};

rt::Task<Joined> join_one(Endpoint ep, NetAddr to, identity::IdentityPublicKey own, JoinArgs a,
                          SubnetStore* subnets, RosterStore* roster) {
  Joined out;
  auto conn = co_await endpoint::connect(ep, std::move(to), pair_alpn());
  if (!conn) {
    // The connect error's text replaces "not run", so a transport problem shows up in the test
    // output as what it is.
    out.result = std::unexpected(PairError::io(conn.error().text()));
    co_return out;
  }
  out.conn = *conn;
  out.result = co_await run_joiner(*conn, own, a.subnet, a.code, subnets, roster, a.now, a.back,
                                   a.intro);
  co_return out;
}

class CeremonyTest : public ::testing::Test {
 public:  // the case table reaches the state from outside the test body
  // Also called directly by the refusal table, so it must work again after TearDown. It appends to
  // the responder's stores without clearing them; a caller that repeats it has to empty them
  // first.
  void SetUp() override {
    // Comes first because bind() blocks on this runtime.
    rt_ = std::move(*rt::Runtime::build(2, "ceremony-test"));
    joiner_ep_ = bind(joiner_key_);
    responder_ep_ = bind(responder_key_);
    (void)responder_subnets_.add("home", kSeed, 7);
    responder_roster_.members.push_back(member("home", 'a', 3));
    responder_roster_.members.push_back(member("work", 'b', 1));  // another subnet's
    responder_roster_.tombstones.push_back(Tombstone{std::string(64, 'c'), "home", "1699999999"});
  }
  void TearDown() override {
    // The endpoints go before the runtime they were bound on.
    joiner_ep_.reset();
    responder_ep_.reset();
    rt_.reset();
  }

  // Every text field derives from `key`: 'a' gives a key of 64 letters a, the label "node-a" and
  // "mid-a". Equal arguments give equal entries, so a test can compare a received member with a
  // freshly built one.
  static RosterEntry member(std::string subnet, char key, uint64_t lease) {
    return RosterEntry{std::string(64, key), std::move(subnet), "node-" + std::string(1, key),
                       "mid-" + std::string(1, key), Json::parse(R"({"id":"x"})"), "1699999000",
                       lease};
  }

  Endpoint bind(const identity::IdentityKey& key) {
    auto ep = rt_->block_on(endpoint::bind(key, endpoint::RelaySetting::Disabled(), true,
                                           {pair_alpn()}, endpoint::BindMode::Loopback()));
    // Throws because gtest's ASSERT macros work only in functions returning void.
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }

  // One ceremony between the two endpoints; the responder runs at ceremony time `now`.
  std::pair<Joined, Responded> pair(JoinArgs a, uint64_t now = kNow) {
    // Spawned before the joiner is driven, since block_on does not return until the joiner has
    // ended, and the joiner needs a responder to answer it.
    auto responder = rt_->spawn(
        "responder", respond_one(*responder_ep_, responder_key_.public_key(), &responder_subnets_,
                                 &responder_roster_, &limiter_, now));
    Joined j = rt_->block_on(join_one(*joiner_ep_, endpoint::own_addr(*responder_ep_),
                                      joiner_key_.public_key(), std::move(a), &joiner_subnets_,
                                      &joiner_roster_));
    // `j` still holds the joiner's connection during this wait, so the responder can finish its
    // side. After the join nothing else uses the stores or the limiter.
    auto r = rt_->block_on(responder.join());
    if (!r) throw std::runtime_error(r.error().text());
    return {std::move(j), std::move(*r)};
  }

  // Declared before the endpoints, so that it is destroyed after them, members being destroyed in
  // reverse order.
  std::unique_ptr<rt::Runtime> rt_;
  // Both keys last as long as the fixture object, so they stay the same when the refusal table
  // repeats SetUp.
  identity::IdentityKey joiner_key_ = identity::generate_identity();
  identity::IdentityKey responder_key_ = identity::generate_identity();
  std::optional<Endpoint> joiner_ep_, responder_ep_;
  SubnetStore responder_subnets_, joiner_subnets_;
  RosterStore responder_roster_, joiner_roster_;
  PairingRateLimiter limiter_;
};

TEST_F(CeremonyTest, JoinerReceivesSeedAndTheSubnetsRosterResponderNamesTheJoiner) {
  auto [j, r] = pair({});
  ASSERT_TRUE(j.result.has_value()) << j.result.error().display();
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();

  EXPECT_EQ(*r.result, (PairedJoiner{identity::public_key_hex(joiner_key_.public_key()), "home",
                                     Intro{"laptop", "m-1"}}));
  ASSERT_EQ(joiner_subnets_.subnets.size(), 1u);
  EXPECT_EQ(joiner_subnets_.subnets[0].name, "home");
  EXPECT_EQ(joiner_subnets_.subnets[0].seed(), std::optional<subnet::Seed>(kSeed));
  // The epoch given to the responder's record in SetUp, which the joiner can only have learned
  // over the wire.
  EXPECT_EQ(joiner_subnets_.subnets[0].epoch, 7u);
  // Only the subnet's own part of the roster travels, and arrives under the subnet's name.
  ASSERT_EQ(joiner_roster_.members.size(), 1u);
  EXPECT_EQ(joiner_roster_.members[0], member("home", 'a', 3));
  EXPECT_EQ(joiner_roster_.tombstones, responder_roster_.tombstones);
  // The success cleared the subnet's limiter entry.
  ASSERT_NE(limiter_.entry("home"), nullptr);
  // The entry remains but equals a default one: no failures and no active ceremony.
  EXPECT_EQ(*limiter_.entry("home"), ratelimit::RateEntry{});
}

TEST_F(CeremonyTest, AJoinerAlreadyHoldingTheSubnetKeepsItsRecordAndMergesTheRoster) {
  // One byte 9 followed by zeros, stored at epoch 1. It differs from the responder's seed and its
  // epoch 7, so overwriting the record would show in the comparison with `before`.
  const Seed other{9};
  (void)joiner_subnets_.add("home", other, 1);
  const auto before = joiner_subnets_;
  joiner_roster_.members.push_back(member("home", 'a', 5));  // newer lease than the responder's

  auto [j, r] = pair({});
  ASSERT_TRUE(j.result.has_value()) << j.result.error().display();
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(joiner_subnets_, before);
  // The responder offers the same member with lease 3, which is not larger than 5, so the joiner's
  // entry stays. The tombstone was not held before and is added.
  EXPECT_EQ(joiner_roster_.members, std::vector<RosterEntry>{member("home", 'a', 5)});
  EXPECT_EQ(joiner_roster_.tombstones.size(), 1u);
}

// Each refusal on both sides, what reaches the joiner, and what the limiter keeps.
TEST_F(CeremonyTest, RefusalsReachBothSidesAndLeaveTheJoinersStoresAlone) {
  // One row: `setup` changes the fresh fixture, `join` configures the joiner, and the remaining
  // fields give the responder's time and the outcome expected on each side.
  struct Case {
    const char* name;
    std::function<void(CeremonyTest&)> setup;
    JoinArgs join;
    uint64_t responder_now;
    std::optional<PairError> joiner_error;  // nothing: the pairing succeeds
    std::optional<PairError> responder_error;
    uint32_t failures_after;  // of the "home" limiter entry (never left active); 99: no entry
  };
  auto nothing = [](CeremonyTest&) {};
  std::vector<Case> cases;
  cases.push_back({"wrong code", nothing, {.code = "000000"}, kNow, spake_failed(),
                   spake_failed(), 1});
  // With back 1 the joiner names the step before its current one, the step this code belongs to,
  // and the responder accepts a distance of one.
  cases.push_back({"code of the previous step, back 1", nothing,
                   {.code = code_at(kNow - 30), .back = 1}, kNow, std::nullopt, std::nullopt,
                   0});
  cases.push_back({"joiner clock one step ahead", nothing,
                   {.code = code_at(kNow + 30), .now = kNow + 30}, kNow, std::nullopt,
                   std::nullopt, 0});
  // The joiner's clock is 60 seconds behind, two steps, outside the window of one. The single
  // failure shows that the window is checked after the limiter has admitted the joiner.
  cases.push_back({"step two away", nothing, {.code = code_at(kNow - 60), .now = kNow - 60},
                   kNow, PairError::totp_window(), PairError::totp_window(), 1});
  // Time 10 lies in step 0, and going back one must stay at 0; plain unsigned subtraction would
  // wrap to a huge step. The responder at time 20 is in step 0 too.
  cases.push_back({"step floors at zero", nothing,
                   {.code = totp::code_string(kSeed, 0), .now = 10, .back = 1}, 20,
                   std::nullopt, std::nullopt, 0});
  // 99 because an unknown name is refused before the limiter makes an entry for it.
  cases.push_back({"unknown subnet", nothing, {.subnet = "garden"}, kNow,
                   PairError::unknown_subnet("garden"), PairError::unknown_subnet("garden"), 99});
  // The set-up check starts a ceremony that never gets an outcome, so the subnet is still active
  // when the joiner arrives five seconds later. Being turned away is not counted as a failure.
  cases.push_back({"busy",
                   [](CeremonyTest& t) { ASSERT_TRUE(t.limiter_.check("home", kNow - 5)); },
                   {}, kNow, PairError::refused(PairRefusal::busy()),
                   PairError::refused(PairRefusal::busy()), 0});
  // Each failure is recorded after its own successful check, as in a real ceremony. The count
  // stays at 3, so the refused attempt adds nothing.
  cases.push_back({"rate-limited after three failures",
                   [](CeremonyTest& t) {
                     for (uint64_t at : {kNow - 3, kNow - 2, kNow}) {
                       ASSERT_TRUE(t.limiter_.check("home", at));
                       t.limiter_.record_failure("home", at);
                     }
                   },
                   {}, kNow, PairError::refused(PairRefusal::rate_limited(4)),
                   PairError::refused(PairRefusal::rate_limited(4)), 3});
  // The joiner learns only that the responder failed, while the detail stays in the responder's
  // own error. The limiter counts no failure, as the joiner did nothing wrong.
  cases.push_back({"malformed stored seed",
                   [](CeremonyTest& t) { t.responder_subnets_.subnets[0].seed_hex = "not hex"; },
                   {}, kNow, PairError::responder_failed(),
                   PairError::responder_failed("stored seed is malformed"), 0});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing the stores between TearDown and SetUp, the members and tombstones would
    // pile up from case to case, and the limiter would carry failures over.
    TearDown();
    responder_subnets_ = {};
    responder_roster_ = {};
    joiner_subnets_ = {};
    joiner_roster_ = {};
    limiter_ = {};
    SetUp();
    // Must follow SetUp, since the malformed-seed case edits the subnet record that SetUp adds.
    c.setup(*this);

    auto [j, r] = pair(c.join, c.responder_now);
    if (c.joiner_error) {
      ASSERT_FALSE(j.result.has_value());
      EXPECT_EQ(j.result.error(), *c.joiner_error) << j.result.error().display();
      EXPECT_EQ(joiner_subnets_, SubnetStore{});
      EXPECT_EQ(joiner_roster_, RosterStore{});
    } else {
      EXPECT_TRUE(j.result.has_value()) << j.result.error().display();
      EXPECT_EQ(joiner_subnets_.subnets.size(), 1u);
    }
    if (c.responder_error) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error(), *c.responder_error) << r.result.error().display();
    } else {
      EXPECT_TRUE(r.result.has_value()) << r.result.error().display();
    }
    const auto* entry = limiter_.entry("home");
    if (c.failures_after == 99) {
      EXPECT_EQ(limiter_.size(), 0u);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->failures, c.failures_after);
      // Wrapped in a string_view to compare the text and not the pointers. The busy case is exempt
      // because its set-up check is left without an outcome.
      if (c.name != std::string_view("busy")) {
        EXPECT_FALSE(entry->active_since.has_value());
      }
    }
  }
}

// A roster too large for one Seed frame used to get Done true and a recorded success on the
// responder while the joiner failed on the frame: now both sides fail before Done, the joiner
// learns it was the responder's failure (not a wrong code), and the limiter counts nothing.
TEST_F(CeremonyTest, ARosterTooLargeForOneFrameFailsBothSidesBeforeDone) {
  // The repeated 'f' fields alone come to 400 times 64, or 25600 bytes.
  for (int i = 0; i < 400; ++i) {
    auto key = identity::public_key_hex(identity::generate_identity().public_key());
    responder_roster_.members.push_back(RosterEntry{key, "home", "member " + std::to_string(i),
                                                    std::string(64, 'f'), std::nullopt,
                                                    "1699999000", 1});
  }
  const auto view = responder_roster_.subnet_view("home");
  // Guards the premise: should the frame limit grow past this roster, the test stops here and not
  // at a confusing later check.
  ASSERT_GT(encode_seed(kSeed, 7, view.members, view.tombstones).size(), PAIR_FRAME_MAX);

  auto [j, r] = pair({});
  ASSERT_FALSE(j.result.has_value());
  EXPECT_EQ(j.result.error(), PairError::responder_failed()) << j.result.error().display();
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind, PairError::Kind::ResponderFailed);
  EXPECT_NE(r.result.error().text.find("roster too large to send"), std::string::npos)
      << r.result.error().display();
  EXPECT_EQ(joiner_subnets_, SubnetStore{});
  EXPECT_EQ(joiner_roster_, RosterStore{});
  ASSERT_NE(limiter_.entry("home"), nullptr);
  EXPECT_EQ(*limiter_.entry("home"), ratelimit::RateEntry{});
}

// A scripted joiner: Hello, then an Abort where Spake1 belongs. The responder does not read the
// reason, and counts a failure.
rt::Task<PairResult<void>> hello_then_abort(Endpoint ep, NetAddr to) {
  auto conn = co_await endpoint::connect(ep, std::move(to), pair_alpn());
  if (!conn) co_return std::unexpected(PairError::io(conn.error().text()));
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(PairError::io(bi.error().message));
  quic::SendStream send = std::move(bi->first);
  quic::RecvStream recv = std::move(bi->second);
  // The step matches the responder's clock, so this Hello is admitted and whatever follows counts
  // against the subnet.
  if (auto w = co_await write_frame(send, encode_hello("home", totp::step_of(kNow), {})); !w) {
    co_return std::unexpected(w.error());
  }
  // Waiting for Announce keeps the turns in order and proves that the Abort lands where Spake1 is
  // expected.
  auto announce = co_await read_frame(recv);
  if (!announce) co_return std::unexpected(announce.error());
  if (!announce->get_if<PairMsg::Announce>())
    co_return std::unexpected(expected_error("Announce", *announce));
  // Busy is chosen to differ from the expected error: had the responder passed the reason on, the
  // test would see a refusal and not a confirmation failure.
  if (auto w = co_await send_abort(&send, static_cast<uint8_t>(AbortReason::Busy), 0); !w) {
    co_return std::unexpected(w.error());
  }
  (void)co_await rt::timeout(5s, conn->closed());
  co_return PairResult<void>{};
}

TEST_F(CeremonyTest, AnAbortInPlaceOfSpake1IsAConfirmationFailureWhateverItsReason) {
  auto responder = rt_->spawn(
      "responder", respond_one(*responder_ep_, responder_key_.public_key(), &responder_subnets_,
                               &responder_roster_, &limiter_, kNow));
  auto scripted = rt_->spawn("joiner", hello_then_abort(*joiner_ep_,
                                                        endpoint::own_addr(*responder_ep_)));
  auto r = rt_->block_on(responder.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->result.has_value());
  EXPECT_EQ(r->result.error(), spake_failed()) << r->result.error().display();
  EXPECT_EQ(limiter_.entry("home")->failures, 1u);
  // Drops the responder's handle so that the script's wait for the close can end before its five
  // seconds are up.
  r->conn.reset();
  auto j = rt_->block_on(scripted.join());
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->has_value()) << j->error().display();
}

TEST(ApplySeedTest, MembersTakeTheSubnetNameAndOnlyNewerLeasesReplace) {
  RosterStore roster;
  roster.members.push_back(RosterEntry{"k1", "home", "old", "", std::nullopt, "1", 5});
  roster.tombstones.push_back(Tombstone{"t1", "home", "100"});
  // The subnet fields are empty, as in the wire form. Starting from k1 at lease 5, lease 4 is
  // ignored, k2 is added even at lease 0, and lease 6 replaces k1 in place. Tombstone t1 keeps its
  // time "100", and t2 is added under "home".
  apply_seed(roster, "home",
             {RosterEntry{"k1", "", "older", "", std::nullopt, "2", 4},
              RosterEntry{"k2", "", "new", "", std::nullopt, "3", 0},
              RosterEntry{"k1", "", "newer", "", std::nullopt, "4", 6}},
             {Tombstone{"t1", "", "200"}, Tombstone{"t2", "", "300"}});
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0].label, "newer");
  EXPECT_EQ(roster.members[1].subnet, "home");
  EXPECT_EQ(roster.tombstones,
            (std::vector<Tombstone>{{"t1", "home", "100"}, {"t2", "home", "300"}}));
}

}  // namespace
}  // namespace qor::wire

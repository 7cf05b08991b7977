/*
 * Checks the seed-proof exchange at three levels: framing over in-memory fakes, the judging and
 * filtering functions called directly, and complete exchanges between two loopback endpoints. In
 * the end-to-end tests a real side runs either against another real side or against a scripted
 * peer that sends hand-made bodies, so that replays, wrong roles and bad answers can be produced
 * on a live connection. Control goes from the fixture through a time limit into a coroutine that
 * starts the acceptor, connects the dialer and joins both results. Hook calls land in a recorder
 * whose logs are compared after the exchange has ended. The side coroutines keep their connections
 * until the other side is done, because an early drop would lose the last messages.
 */
#include "nethost/seedproofx.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.h"
#include "base/mutex.h"
#include "net/endpoint.h"

namespace qor::seedproofx {
namespace {

using namespace std::chrono_literals;
using endpoint::Endpoint;
using rt::Task;
using seedproof::OfferMsg;
using seedproof::ProofsMsg;
using seedproof::SeedProofMsg;
using Result2 = std::optional<VerifiedSubnets>;

// ---- Frames over a fixed byte source
// --------------------------------------------------------------

struct FakeRecv {
  // The whole stream as the reader will see it, length prefix included; the end of `data` is the
  // end of the stream.
  Bytes data;
  size_t pos = 0;
  // The size of every read requested, failed ones included, so a test can prove that a body was
  // never asked for.
  std::vector<size_t> asked;

  // Gives exactly `n` bytes or an error, never a short result. `pos` never passes `data.size()`,
  // so the unsigned subtraction below cannot wrap.
  Task<Result<Bytes>> read_exact(size_t n) {
    asked.push_back(n);
    if (data.size() - pos < n) {
      // A failed read uses up what was left, so a later read of one or more bytes fails too.
      pos = data.size();
      co_return io_error(ErrorKind::UnexpectedEof, "stream ended early");
    }
    Bytes out(data.begin() + static_cast<ptrdiff_t>(pos),
              data.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
    co_return out;
  }
};

// Collects successful writes in order. With `fail_from` = k the first k writes succeed and later
// ones fail without adding to `sent`; the default of -1 never fails. A refused write is not
// counted in `writes`.
struct FakeSend {
  Bytes sent;
  int writes = 0;
  int fail_from = -1;
  Task<Status> write_all(Bytes b) {
    if (fail_from >= 0 && writes >= fail_from) co_return io_error(ErrorKind::BrokenPipe, "stopped");
    ++writes;
    sent.insert(sent.end(), b.begin(), b.end());
    co_return Status{};
  }
};

// A frame whose announced length and real body size are chosen separately, so the prefix can lie:
// framed(10, 9) announces ten bytes and carries nine.
Bytes framed(uint32_t len, size_t body_bytes) {
  Bytes out(4 + body_bytes, 0x5a);
  put_u32_be(std::span<uint8_t, 4>(out.data(), 4), len);
  return out;
}

TEST(SeedProofFrameTest, LengthIsCheckedBeforeTheBodyIsRead) {
  auto rt = std::move(*rt::Runtime::build(1, "frame-test"));
  struct Case {
    uint32_t len;
    bool read;
  };
  // Both edges of the accepted range, 1 and 65536, with the nearest refused value on each side,
  // and the largest u32, which would ask for about 4 GiB if it were believed.
  for (Case c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false},
                 Case{std::numeric_limits<uint32_t>::max(), false}}) {
    SCOPED_TRACE(c.len);
    // Refused lengths still get 16 body bytes, so the expected failure comes from the length
    // itself and not from a stream that has run dry.
    FakeRecv r{framed(c.len, c.read ? c.len : 16), 0, {}};
    auto got = rt->block_on(read_msg(r, SEEDPROOF_MSG_MAX));
    EXPECT_EQ(got.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(got->size(), c.len);
    } else {
      EXPECT_EQ(r.asked, std::vector<size_t>{4});  // nothing asked of the body
    }
  }
  // A body one byte short of its announced length, then a stream that ends inside the length
  // prefix: both must give none, not a partial body.
  FakeRecv cut{framed(10, 9), 0, {}};
  EXPECT_FALSE(rt->block_on(read_msg(cut, SEEDPROOF_MSG_MAX)));
  FakeRecv no_len{Bytes{0, 0}, 0, {}};
  EXPECT_FALSE(rt->block_on(read_msg(no_len, SEEDPROOF_MSG_MAX)));

  FakeSend s;
  EXPECT_TRUE(rt->block_on(write_msg(s, Bytes{1, 2, 3})));
  EXPECT_EQ(s.sent, (Bytes{0, 0, 0, 3, 1, 2, 3}));
  // Write 0, the length, succeeds and write 1, the body, fails. This relies on write_msg making
  // two separate writes.
  FakeSend broken{{}, 0, 1};
  EXPECT_FALSE(rt->block_on(write_msg(broken, Bytes{1})));
  EXPECT_EQ(broken.sent, (Bytes{0, 0, 0, 1}));  // nothing after the failed write
}

// ---- The verdict table
// ----------------------------------------------------------------------------

TEST(SeedProofJudgeTest, VerdictTable) {
  using P = std::optional<SeedPolicy>;
  using V = ProofVerdict;
  // One line of the table: a policy, whether the peer's proofs matched our current and our
  // previous seed, and the verdict expected. An absent policy must act like AllowPrevious.
  struct Row {
    P policy;
    bool current_ok, previous_ok;
    V want;
  };
  const P none;
  // A current proof wins over a previous one whenever the policy admits the subnet. Deny overrides
  // both proofs, and CurrentOnly turns what would be PreviousOnly into Rejected.
  const Row rows[] = {
      {none, true, false, V::Verified},
      {none, true, true, V::Verified},
      {none, false, true, V::PreviousOnly},
      {none, false, false, V::Rejected},
      {SeedPolicy::AllowPrevious, true, true, V::Verified},
      {SeedPolicy::AllowPrevious, false, true, V::PreviousOnly},
      {SeedPolicy::AllowPrevious, false, false, V::Rejected},
      {SeedPolicy::Deny, true, true, V::Rejected},
      {SeedPolicy::Deny, true, false, V::Rejected},
      {SeedPolicy::Deny, false, true, V::Rejected},
      {SeedPolicy::CurrentOnly, true, false, V::Verified},
      {SeedPolicy::CurrentOnly, true, true, V::Verified},
      {SeedPolicy::CurrentOnly, false, true, V::Rejected},
      {SeedPolicy::CurrentOnly, false, false, V::Rejected},
  };
  for (const Row& r : rows) {
    // The trace prints -1 for no policy, because 0 is already AllowPrevious.
    SCOPED_TRACE(::testing::Message() << (r.policy ? static_cast<int>(*r.policy) : -1) << " "
                                    << r.current_ok << r.previous_ok);
    EXPECT_EQ(verdict(r.policy, r.current_ok, r.previous_ok), r.want);
  }
  // The initialisers follow the field order, previous_only first and verified second. So {{"s"},
  // {}} is a peer that proved only a previous seed: it is admitted with an empty set, which
  // differs from the none of a refusal.
  EXPECT_EQ(outcome(MeshVerdict{}), std::nullopt);
  EXPECT_EQ(outcome(MeshVerdict{{"s"}, {}}), VerifiedSubnets{});
  EXPECT_EQ(outcome(MeshVerdict{{}, {"s"}}), VerifiedSubnets{"s"});
}

// ---- Exchanges over real loopback connections
// -----------------------------------------------------

MeshSeed seed(std::string name, uint8_t fill, uint64_t epoch,
              std::optional<std::pair<uint8_t, uint64_t>> prev = std::nullopt) {
  // The seed is 20 copies of `fill`, so two seeds are equal exactly when their fills are. `prev`
  // is given as (fill, epoch) of the generation before.
  MeshSeed m{std::move(name), Bytes(20, fill), epoch, std::nullopt};
  if (prev) m.prev = std::pair{Bytes(20, prev->first), prev->second};
  return m;
}

// Hook doubles that record every call in order.
struct Recorder {
  // The logs sit behind mutexes because hooks run inside the exchange's tasks while the test body
  // owns the recorder. `to_export` and `policies` have no lock and must be filled in before the
  // exchange starts.
  Mutex<std::vector<std::string>> calls;
  Mutex<RosterLists> imported;
  Mutex<std::vector<SeedUpdate>> seeds;
  RosterLists to_export;
  std::map<std::string, SeedPolicy> policies;
  Mutex<std::vector<Json>> export_addrs;
  Mutex<std::vector<VerifiedSubnets>> export_sets;

  // The closures capture `this`, so the recorder must stay in place and outlive every exchange
  // that was given these hooks.
  HooksRef hooks() {
    auto h = std::make_shared<MeshHooks>();
    // Notes the arguments as well as the call: the verified set shows what the exchange judged,
    // and the address shows that this node's own one was passed through.
    h->export_roster = [this](const VerifiedSubnets& v, const Json& addr) {
      calls.lock()->push_back("export");
      export_sets.lock()->push_back(v);
      export_addrs.lock()->push_back(addr);
      return to_export;
    };
    h->import_roster = [this](std::vector<RosterEntry> m, std::vector<Tombstone> t) {
      calls.lock()->push_back("import_roster");
      *imported.lock() = RosterLists{std::move(m), std::move(t)};
    };
    h->seed_policy = [this](const std::string& subnet, const std::string& peer) {
      // Policy lookups are checked here but not added to `calls`, so the call sequences that tests
      // compare hold only exports and imports.
      EXPECT_EQ(peer.size(), 64u);
      auto it = policies.find(subnet);
      return it == policies.end() ? std::nullopt : std::optional<SeedPolicy>(it->second);
    };
    h->import_seed = [this](const std::string& name, Bytes s, uint64_t epoch) {
      calls.lock()->push_back("import_seed");
      seeds.lock()->push_back(SeedUpdate{name, std::move(s), epoch});
    };
    return h;
  }
};

// What a test chooses for one side. The field order matters, since tests write {seeds, hooks,
// addr} and leave off the tail; the defaults mean no hook set and no address.
struct SideSetup {
  std::vector<MeshSeed> seeds;
  HooksRef hooks = nullptr;
  Json addr = nullptr;
};

// One side's outcome, with its connection. Dropping a connection's last handle closes it at
// once, and the close discards what the other side has not yet received (the last message, the
// finish), so each side's connection is held until both sides have ended.
struct Ended {
  // None both for a refusal by the exchange and for a connection that never came about.
  Result2 result;
  std::optional<quic::Connection> conn;
};

// Runs the acceptor for one incoming connection. Each failed step before the exchange ends with an
// empty Ended, which the caller sees as a none result.
Task<Ended> accept_and_run(Endpoint ep, SideSetup s) {
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return Ended{};
  auto connecting = in->accept();
  if (!connecting) co_return Ended{};
  auto conn = co_await connecting->handshake();
  if (!conn) co_return Ended{};
  // The state gets its own handle and gives it up when `run` is over. The local one survives and
  // is moved into the result, which keeps the connection open until the caller has joined.
  ExchangeState st = new_state(*conn, endpoint::public_key(ep), SeedRole::Acceptor,
                               std::move(s.seeds), std::move(s.hooks), std::move(s.addr));
  Result2 r = co_await run(std::move(st));
  co_return Ended{std::move(r), std::move(*conn)};
}

Task<std::pair<Result2, Result2>> both_sides(Endpoint d_ep, Endpoint a_ep, SideSetup d,
                                             SideSetup a) {
  // The acceptor is spawned first so that it can answer the handshake while this task goes on to
  // dial; awaiting it in place would block before anyone had connected.
  rt::Handle h = co_await rt::current();
  auto acc = rt::spawn(h, "test-acceptor", accept_and_run(a_ep, std::move(a)));
  Result2 dres;
  auto conn = co_await endpoint::connect_net(d_ep, endpoint::own_addr(a_ep));
  if (conn) {
    ExchangeState st = new_state(*conn, endpoint::public_key(d_ep), SeedRole::Dialer,
                                 std::move(d.seeds), std::move(d.hooks), std::move(d.addr));
    dres = co_await run(std::move(st));
  }
  // `conn` is still in scope here, so the dialer's connection stays open until the acceptor has
  // read everything. The acceptor's own handle lives in `ares`.
  auto ares = co_await acc.join();
  co_return std::pair{dres, ares ? ares->result : std::nullopt};
}

// What a scripted peer saw: the bodies it read, in order, until its peer's half ended.
using Script = std::function<std::vector<Bytes>(const std::vector<Bytes>& read_so_far)>;

// A peer that writes `first` (none for a peer that reads first), then, after every read, what
// `next` gives; when that is nothing, it finishes its half (and goes on reading) until the
// stream ends.
Task<std::vector<Bytes>> scripted(quic::SendStream* send, quic::RecvStream* recv,
                                  std::vector<Bytes> first, Script next) {
  std::vector<Bytes> seen;
  // Write errors are ignored on purpose: the real side may refuse and stop reading at any point,
  // and what counts is its result and what it sent.
  for (Bytes& b : first) (void)co_await write_msg(*send, std::move(b));
  for (;;) {
    auto body = co_await read_msg(*recv, SEEDPROOF_MSG_MAX);
    if (!body) break;
    seen.push_back(std::move(*body));
    // The script gets all bodies read so far, not just the newest, so it can tell the step of the
    // protocol from `seen.size()`.
    std::vector<Bytes> more = next(seen);
    // Finishing lets a real side that waits for another message see the end of the stream instead
    // of hanging. Reading goes on, so whatever it still sends is recorded.
    if (more.empty()) (void)send->finish();
    for (Bytes& b : more) (void)co_await write_msg(*send, std::move(b));
  }
  (void)send->finish();
  co_return seen;
}

// The real acceptor against a scripted dialer.
Task<std::pair<Result2, std::vector<Bytes>>> scripted_dialer(Endpoint d_ep, Endpoint a_ep,
                                                             SideSetup a, std::vector<Bytes> first,
                                                             Script next) {
  rt::Handle h = co_await rt::current();
  auto acc = rt::spawn(h, "test-acceptor", accept_and_run(a_ep, std::move(a)));
  std::vector<Bytes> seen;
  auto conn = co_await endpoint::connect_net(d_ep, endpoint::own_addr(a_ep));
  if (conn) {
    // The dialer opens the stream, so the script has to do so here; `first` is the send half and
    // `second` the receive half.
    auto bi = co_await conn->open_bi();
    if (bi) seen = co_await scripted(&bi->first, &bi->second, std::move(first), std::move(next));
  }
  // Joined while `conn` is alive, for the same reason as with two real sides.
  auto ares = co_await acc.join();
  co_return std::pair{ares ? ares->result : std::nullopt, std::move(seen)};
}

// The dialer's counterpart of accept_and_run, made to be spawned: the connection travels back in
// the result so that the scripted acceptor can finish reading before it closes.
Task<Ended> dial_and_run(Endpoint d_ep, Endpoint a_ep, SideSetup d) {
  auto conn = co_await endpoint::connect_net(d_ep, endpoint::own_addr(a_ep));
  if (!conn) co_return Ended{};
  ExchangeState st = new_state(*conn, endpoint::public_key(d_ep), SeedRole::Dialer,
                               std::move(d.seeds), std::move(d.hooks), std::move(d.addr));
  Result2 r = co_await run(std::move(st));
  co_return Ended{std::move(r), std::move(*conn)};
}

// The real dialer against a scripted acceptor.
Task<std::pair<Result2, std::vector<Bytes>>> scripted_acceptor(Endpoint d_ep, Endpoint a_ep,
                                                               SideSetup d, Script next) {
  rt::Handle h = co_await rt::current();
  auto dial = rt::spawn(h, "test-dialer", dial_and_run(d_ep, a_ep, std::move(d)));
  std::vector<Bytes> seen;
  auto in = co_await endpoint::accept(a_ep);
  std::optional<quic::Connection> conn;
  if (in) {
    // The connection is copied out to the outer `conn`, because it has to outlast this block and
    // the stream until the dialer is joined.
    if (auto c = in->accept()) {
      auto hs = co_await c->handshake();
      if (hs) conn = *hs;
    }
  }
  if (conn) {
    auto bi = co_await conn->accept_bi();
    // Nothing to send up front: the acceptor's first message answers the dialer's Offer, so the
    // script speaks only after a read.
    std::vector<Bytes> none;
    if (bi) seen = co_await scripted(&bi->first, &bi->second, std::move(none), std::move(next));
  }
  auto d_res = co_await dial.join();
  co_return std::pair{d_res ? d_res->result : std::nullopt, std::move(seen)};
}

// Puts a limit of 10 seconds on a task and gives none when it expires, so a protocol deadlock
// shows up as a failed test and not as a hung run.
template <class T>
Task<std::optional<T>> bounded(Task<T> t) {
  auto r = co_await rt::timeout(10s, std::move(t));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

class ExchangeTest : public ::testing::Test {
 protected:
  // Both endpoints last for the whole test, so several connections within one test share the same
  // two keys.
  void SetUp() override {
    rt_ = std::move(*rt::Runtime::build(2, "exchange-test"));
    d_ep_ = bind();
    a_ep_ = bind();
  }
  // The endpoints were bound on this runtime and are released before it goes.
  void TearDown() override {
    d_ep_.reset();
    a_ep_.reset();
    rt_.reset();
  }

  // An endpoint with a fresh identity, reachable on loopback only and with relays off. It throws
  // on failure because gtest's ASSERT macros cannot be used in a function that returns a value.
  Endpoint bind() {
    auto ep = rt_->block_on(
        endpoint::bind(identity::generate_identity(), endpoint::RelaySetting::Disabled(), true,
                       {Bytes(endpoint::kNetAlpn.begin(), endpoint::kNetAlpn.end())},
                       endpoint::BindMode::Loopback()));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }

  // Runs two real sides and returns (dialer, acceptor). A timeout records a failure and then
  // yields none for both, so a case that expects a refusal cannot pass by hanging.
  std::pair<Result2, Result2> exchange(SideSetup d, SideSetup a) {
    auto r = rt_->block_on(bounded(both_sides(*d_ep_, *a_ep_, std::move(d), std::move(a))));
    if (!r) ADD_FAILURE() << "the exchange did not end";
    return r.value_or(std::pair<Result2, Result2>{});
  }

  // The context both sides would build for `s` on a connection with these nonces.
  ProofInput input_for(const MeshSeed& s, const seedproof::Nonce& dn, const seedproof::Nonce& an) {
    // Takes the keys from the fixture's endpoints, dialer first. Both keys and nonces are bound
    // into the tag, so swapping either pair would give a proof that the real side rejects.
    return build_proofs({s.name}, held_seeds({s}), endpoint::public_key(*d_ep_),
                        endpoint::public_key(*a_ep_), dn, an)
        .value()[0]
        .current;
  }

  std::unique_ptr<rt::Runtime> rt_;
  std::optional<Endpoint> d_ep_, a_ep_;
};

Bytes offer(const seedproof::Nonce& n, std::vector<std::string> names) {
  return SeedProofMsg{OfferMsg{n, std::move(names)}}.encode();
}

// Throws when the body is not an Offer, which ends the test at the unexpected message.
OfferMsg as_offer(const Bytes& b) {
  return std::get<OfferMsg>(SeedProofMsg::decode(b).value().body);
}

// In every case none means refused, while an empty set means admitted with no current seed proved.
// The two sides can differ, because each judges the other's pairs against its own generations.
TEST_F(ExchangeTest, OutcomesOfHeldSeeds) {
  const VerifiedSubnets S{"S"};
  struct Case {
    const char* what;
    std::vector<MeshSeed> dialer, acceptor;
    Result2 want_dialer, want_acceptor;
  };
  // Traced for "one generation behind": the acceptor sends pairs for epochs 7 and 6, and the
  // second matches the dialer's current seed, so the dialer gets {S}. The dialer sends only epoch
  // 6, which matches the acceptor's previous seed, so the acceptor gets the empty set.
  const Case cases[] = {
      {"same current seed", {seed("S", 1, 3)}, {seed("S", 1, 3)}, S, S},
      {"no seeds on the dialer", {}, {seed("S", 1, 3)}, std::nullopt, std::nullopt},
      {"no subnet in common", {seed("T", 1, 3)}, {seed("S", 1, 3)}, std::nullopt, std::nullopt},
      {"same name, another subnet's seed", {seed("S", 2, 3)}, {seed("S", 1, 3)}, std::nullopt,
       std::nullopt},
      {"same seed, other epoch", {seed("S", 1, 4)}, {seed("S", 1, 3)}, std::nullopt, std::nullopt},
      {"offered twice and out of order",
       {seed("N2", 2, 1), seed("N1", 1, 1), seed("N2", 2, 1)},
       {seed("N1", 1, 1), seed("N2", 2, 1)},
       VerifiedSubnets{"N1", "N2"},
       VerifiedSubnets{"N1", "N2"}},
      // The acceptor moved on to epoch 7 and keeps 6; the dialer still has 6.
      {"one generation behind", {seed("S", 6, 6)}, {seed("S", 7, 7, std::pair{6, 6})}, S,
       VerifiedSubnets{}},
      {"one generation ahead", {seed("S", 7, 7, std::pair{6, 6})}, {seed("S", 6, 6)},
       VerifiedSubnets{}, S},
      {"a failed subnet does not spoil another", {seed("S", 1, 3), seed("T", 9, 1)},
       {seed("S", 1, 3), seed("T", 8, 1)}, S, S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [d, a] = exchange({c.dialer}, {c.acceptor});
    EXPECT_EQ(d, c.want_dialer);
    EXPECT_EQ(a, c.want_acceptor);
  }
}

TEST_F(ExchangeTest, PoliciesFromTheAcceptorsHooks) {
  Recorder current_only, deny_t;
  current_only.policies["S"] = SeedPolicy::CurrentOnly;
  deny_t.policies["T"] = SeedPolicy::Deny;

  // Epoch 7 with 6 kept against a peer on 6: only previous seeds prove, which CurrentOnly refuses.
  auto [d1, a1] = exchange({{seed("S", 6, 6)}}, {{seed("S", 7, 7, std::pair{6, 6})},
                                                 current_only.hooks()});
  // The refusal is the acceptor's alone. The dialer still received its proofs, found its own
  // current seed among them and reports S.
  EXPECT_EQ(a1, std::nullopt);
  EXPECT_EQ(d1, VerifiedSubnets{"S"});

  // Deny on T removes that subnet without refusing the peer, as S is proved too. The dialer has no
  // hooks, so no policy applies there and it verifies both.
  auto [d2, a2] = exchange({{seed("S", 1, 1), seed("T", 2, 1)}},
                           {{seed("S", 1, 1), seed("T", 2, 1)}, deny_t.hooks()});
  EXPECT_EQ(a2, VerifiedSubnets{"S"});
  EXPECT_EQ(d2, (VerifiedSubnets{"S", "T"}));
}

TEST_F(ExchangeTest, TheAcceptorAnswersWithHeldNamesSortedOnceAndDeniesUnexpectedFirstMessages) {
  const seedproof::Nonce dn{1};
  SideSetup acceptor{{seed("N1", 1, 1), seed("N2", 2, 1)}};
  // The offer has a duplicate, is out of order and names X, which the acceptor does not hold. The
  // script finishes after the answer, so the acceptor's wait for proofs ends.
  auto r = rt_->block_on(bounded(scripted_dialer(
      *d_ep_, *a_ep_, acceptor, {offer(dn, {"N2", "N1", "N2", "X"})},
      [](const std::vector<Bytes>&) { return std::vector<Bytes>{}; })));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->second.empty());
  EXPECT_EQ(as_offer(r->second[0]).names, (std::vector<std::string>{"N1", "N2"}));
  EXPECT_EQ(r->first, std::nullopt);  // the scripted dialer sent no proofs

  // A first message that is not an Offer gets no answer at all.
  for (Bytes first :
       {SeedProofMsg{ProofsMsg{}}.encode(), SeedProofMsg{seedproof::NonceMsg{}}.encode(),
        SeedProofMsg{seedproof::ProofMsg{}}.encode(), Bytes{9}}) {
    // An empty `second` means the acceptor ended its half without one message, so it gave away
    // neither a nonce nor which names it holds.
    auto got = rt_->block_on(bounded(scripted_dialer(
        *d_ep_, *a_ep_, {{seed("S", 1, 1)}}, {first},
        [](const std::vector<Bytes>&) { return std::vector<Bytes>{}; })));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, std::nullopt);
    EXPECT_TRUE(got->second.empty());
  }
}

TEST_F(ExchangeTest, ProofsFromAnotherConnectionOrForTheOtherRoleAreRejected) {
  const MeshSeed s = seed("S", 1, 3);
  const seedproof::Nonce dn{7};
  // First connection: a dialer that holds the seed proves it honestly; its proof is recorded.
  Bytes recorded;
  // Answers the acceptor's Offer, the first body seen, with valid proofs. On any later body it
  // returns nothing, which makes the scripted peer finish its half.
  auto honest = [&](const std::vector<Bytes>& seen) {
    std::vector<Bytes> out;
    if (seen.size() != 1) return out;
    // The acceptor's nonce is known only from its Offer, so the proof has to be built inside the
    // script, while the connection is live.
    ProofInput in = input_for(s, dn, as_offer(seen[0]).nonce);
    recorded = SeedProofMsg{ProofsMsg{
                                {{3, seedproof::proof_tag(in.ctx, in.key, SeedRole::Dialer)}}}}
                   .encode();
    out.push_back(recorded);
    return out;
  };
  auto first = rt_->block_on(
      bounded(scripted_dialer(*d_ep_, *a_ep_, {{s}}, {offer(dn, {"S"})}, honest)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, VerifiedSubnets{"S"});

  // Second connection, same dialer nonce: the acceptor's nonce is new, so the replay fails.
  auto replay = [&](const std::vector<Bytes>& seen) {
    // The recorded bytes go out unchanged. Keys, seed, epoch and dialer nonce are the same as
    // before, which leaves the acceptor's nonce as the one input that differs.
    return seen.size() == 1 ? std::vector<Bytes>{recorded} : std::vector<Bytes>{};
  };
  auto second = rt_->block_on(
      bounded(scripted_dialer(*d_ep_, *a_ep_, {{s}}, {offer(dn, {"S"})}, replay)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, std::nullopt);

  // The right epoch and nonces, but a tag made for the acceptor's role.
  auto wrong_role = [&](const std::vector<Bytes>& seen) {
    std::vector<Bytes> out;
    if (seen.size() != 1) return out;
    // Everything but the role is right, so this fails only because the tag binds the prover's
    // role. Without that, a dialer could send an acceptor's own tag back to it.
    ProofInput in = input_for(s, dn, as_offer(seen[0]).nonce);
    out.push_back(
        SeedProofMsg{ProofsMsg{{{3, seedproof::proof_tag(in.ctx, in.key, SeedRole::Acceptor)}}}}
            .encode());
    return out;
  };
  auto third = rt_->block_on(
      bounded(scripted_dialer(*d_ep_, *a_ep_, {{s}}, {offer(dn, {"S"})}, wrong_role)));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, std::nullopt);
}

TEST_F(ExchangeTest, TheDialerRefusesAnAnswerNamingASubnetItDoesNotHold) {
  auto answer_with = [](std::vector<std::string> names) {
    // `names` is captured by value because the returned script outlives this call.
    return [names](const std::vector<Bytes>& seen) {
      std::vector<Bytes> out;
      if (seen.size() == 1) out.push_back(offer(seedproof::Nonce{2}, names));
      return out;
    };
  };
  // The first answer adds a name the dialer never offered, the second is the empty list by which
  // an acceptor refuses. Either must stop the dialer before it sends proofs.
  for (auto names : {std::vector<std::string>{"S", "other"}, std::vector<std::string>{}}) {
    auto r = rt_->block_on(
        bounded(scripted_acceptor(*d_ep_, *a_ep_, {{seed("S", 1, 1)}}, answer_with(names))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, std::nullopt);
    // The single body is the dialer's Offer.
    EXPECT_EQ(r->second.size(), 1u) << "the dialer sent proofs after a bad answer";
  }
}

TEST_F(ExchangeTest, HooksOnBothSidesSwapRostersAndHandOverTheNewerSeed) {
  Recorder d, a;
  RosterEntry from_d{std::string(64, 'd'), "S", "dialer", "m1", std::nullopt, "1", 1};
  RosterEntry from_a{std::string(64, 'a'), "S", "acceptor", "m2", Json::parse(R"({"id":"x"})"),
                     "2", 2};
  d.to_export = {{from_d}, {}};
  a.to_export = {{from_a}, {{std::string(64, 'e'), "S", "3"}}};
  const Json a_addr = Json::parse(R"({"id":"self","addrs":[]})");

  // The dialer is one generation behind, so this one run covers the roster swap and the seed
  // hand-over together.
  auto [dr, ar] = exchange({{seed("S", 6, 6)}, d.hooks()},
                           {{seed("S", 7, 7, std::pair{6, 6})}, a.hooks(), a_addr});
  EXPECT_EQ(dr, VerifiedSubnets{"S"});
  EXPECT_EQ(ar, VerifiedSubnets{});

  // The dialer writes first and the acceptor reads first, hence the mirrored order of export and
  // import. If both sides read first, each would wait for the other.
  EXPECT_EQ(*d.calls.lock(), (std::vector<std::string>{"export", "import_roster", "import_seed"}));
  EXPECT_EQ(*a.calls.lock(), (std::vector<std::string>{"import_roster", "export"}));
  // The rosters arrive whole on both sides. The acceptor takes S entries from a peer that proved
  // only the previous seed, since such a peer still counts as a member of S.
  EXPECT_EQ(*d.imported.lock(), a.to_export);
  EXPECT_EQ(*a.imported.lock(), d.to_export);
  // One export call with an empty set: the dialer proved no current seed of the acceptor's, so S
  // is missing from what the hook is told.
  EXPECT_EQ(*a.export_sets.lock(), std::vector<VerifiedSubnets>(1));
  EXPECT_EQ(*a.export_addrs.lock(), std::vector<Json>{a_addr});
  // The dialer proved only the acceptor's previous seed: it is handed the current one.
  EXPECT_EQ(*d.seeds.lock(), (std::vector<SeedUpdate>{{"S", Bytes(20, 7), 7}}));
  // The dialer saw its current seed proved, so it had nothing to hand over.
  EXPECT_TRUE(a.seeds.lock()->empty());
}

TEST_F(ExchangeTest, HooksOnOneSideOnlyImportNothingAndChangeNoResult) {
  for (bool on_dialer : {true, false}) {
    SCOPED_TRACE(on_dialer ? "dialer hooks" : "acceptor hooks");
    Recorder r;
    r.to_export = {{RosterEntry{std::string(64, 'd'), "S", "l", "m", std::nullopt, "1", 1}}, {}};
    SideSetup d{{seed("S", 1, 1)}}, a{{seed("S", 1, 1)}};
    (on_dialer ? d : a).hooks = r.hooks();
    // The side without hooks skips the follow-ups and finishes, so the other side's read of a
    // roster ends without one. The set-ups are passed as copies.
    auto [dr, ar] = exchange(d, a);
    EXPECT_EQ(dr, VerifiedSubnets{"S"});
    EXPECT_EQ(ar, VerifiedSubnets{"S"});
    EXPECT_EQ(*r.imported.lock(), RosterLists{});
    EXPECT_TRUE(r.seeds.lock()->empty());
    auto calls = *r.calls.lock();
    // The side with hooks still exports once. Only exports are counted, so the check does not
    // depend on whether an import hook is called with nothing.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "export"), 1);
  }
}

// The hooks hear only from a peer the acceptor accepted, and only about subnets it proved. A
// scripted dialer offers S, proves it honestly or not, then sends a roster and seeds naming S
// and T (which the acceptor holds too, but the peer never offered).
TEST_F(ExchangeTest, ARefusedPeerReachesNoHookAndOnlyProvedSubnetsAreImported) {
  const MeshSeed s = seed("S", 1, 3);
  const seedproof::Nonce dn{5};
  auto member = [](const char* subnet) {
    return RosterEntry{std::string(64, 'b'), subnet, "l", "m", std::nullopt, "1", 1};
  };
  const Bytes roster = RosterMsg::encode({member("S"), member("T")},
                                         {{std::string(64, 'c'), "S", "1"},
                                          {std::string(64, 'c'), "T", "1"}});
  // T carries a higher epoch than S, so leaving it out must come from the missing proof and not
  // from its age.
  const Bytes seeds = SeedUpdateMsg::encode({{"S", Bytes(20, 4), 4}, {"T", Bytes(20, 9), 9}});
  for (bool honest : {false, true}) {
    SCOPED_TRACE(honest ? "proved S" : "proved nothing");
    Recorder a;
    a.to_export = {{member("S")}, {}};
    // Everything at once after the acceptor's offer: a refusing acceptor must not read on.
    auto script = [&](const std::vector<Bytes>& seen) {
      std::vector<Bytes> out;
      if (seen.size() != 1) return out;
      ProofInput in = input_for(s, dn, as_offer(seen[0]).nonce);
      seedproof::ProofTag tag = seedproof::proof_tag(in.ctx, in.key, SeedRole::Dialer);
      // One flipped bit spoils the tag while the message still decodes, so the refusal comes from
      // the judgement and not from parsing.
      if (!honest) tag[0] ^= 1;
      out.push_back(SeedProofMsg{ProofsMsg{{{3, tag}}}}.encode());
      out.push_back(roster);
      out.push_back(seeds);
      return out;
    };
    // The acceptor holds T as well, but the common list has only the offered S. T therefore ends
    // up in neither part of the verdict, and everything naming it is dropped.
    auto r = rt_->block_on(bounded(scripted_dialer(
        *d_ep_, *a_ep_, {{s, seed("T", 2, 9)}, a.hooks()}, {offer(dn, {"S"})}, script)));
    ASSERT_TRUE(r);
    if (!honest) {
      EXPECT_EQ(r->first, std::nullopt);
      EXPECT_TRUE(a.calls.lock()->empty()) << "a refused peer reached the hooks";
      ASSERT_EQ(r->second.size(), 2u);  // the offer and the proofs: no roster of ours
      continue;
    }
    EXPECT_EQ(r->first, VerifiedSubnets{"S"});
    // The acceptor imports the roster before it exports its own, and the seed comes last because
    // the hand-over follows the roster sync.
    EXPECT_EQ(*a.calls.lock(),
              (std::vector<std::string>{"import_roster", "export", "import_seed"}));
    EXPECT_EQ(*a.imported.lock(), (RosterLists{{member("S")}, {{std::string(64, 'c'), "S", "1"}}}));
    EXPECT_EQ(*a.seeds.lock(), (std::vector<SeedUpdate>{{"S", Bytes(20, 4), 4}}));
  }
}

TEST(SeedProofFollowUpTest, OnlyWhatThePeerProvedIsImported) {
  const MeshVerdict v{{"P"}, {"V"}};  // P proved with the previous seed only, V with the current
  auto member = [](const char* subnet) {
    return RosterEntry{std::string(64, 'b'), subnet, "l", "m", std::nullopt, "1", 1};
  };
  // X, which was not proved, stands between the other two members and first among the tombstones,
  // so the expected lists also show that filtering keeps the order.
  RosterLists got{{member("V"), member("X"), member("P")},
                  {{"t", "X", "1"}, {"t", "P", "1"}, {"t", "V", "1"}}};
  EXPECT_EQ(roster_to_import(got, v),
            (RosterLists{{member("V"), member("P")}, {{"t", "P", "1"}, {"t", "V", "1"}}}));
  // Rosters and seeds are filtered differently: P counts for rosters, but its seed is dropped,
  // because a peer that is a generation behind has nothing newer to give.
  EXPECT_EQ(seeds_to_import({{"P", {1}, 1}, {"V", {2}, 2}, {"X", {3}, 3}}, v),
            (std::vector<SeedUpdate>{{"V", {2}, 2}}));
  EXPECT_EQ(roster_to_import(got, MeshVerdict{}), RosterLists{});
}

TEST_F(ExchangeTest, ARosterOverTheFrameLimitIsNotSentAndNothingWaitsForIt) {
  Mutex<std::vector<std::string>> lines;
  // The sink is global and holds a reference to the local `lines`, which is locked because the
  // line is written from within the exchange.
  set_line_sink([&](std::string_view l) { lines.lock()->emplace_back(l); });
  Recorder d, a;
  // Members of 300 bytes each: 300 of them pass the 64 KiB frame.
  for (int i = 0; i < 300; ++i) {
    d.to_export.members.push_back(
        RosterEntry{std::string(64, 'd'), "S", std::string(150, 'x'), "m", std::nullopt, "1", 1});
  }
  a.to_export = {{RosterEntry{std::string(64, 'a'), "S", "l", "m", std::nullopt, "1", 1}}, {}};

  // The dialer is one generation behind, so without the refusal it would have been handed seed 7.
  // That makes its empty seed log below a real sign that the follow-ups stopped.
  auto [dr, ar] = exchange({{seed("S", 6, 6)}, d.hooks()},
                           {{seed("S", 7, 7, std::pair{6, 6})}, a.hooks()});
  // Removed before the checks, and before `lines` goes out of scope, so nothing logged later can
  // reach it.
  set_line_sink(nullptr);
  // The results match those of a run without the refusal: the follow-ups come after the judgement
  // and do not alter it.
  EXPECT_EQ(dr, VerifiedSubnets{"S"});
  EXPECT_EQ(ar, VerifiedSubnets{});
  EXPECT_EQ(*a.imported.lock(), RosterLists{});  // never sent
  EXPECT_TRUE(d.seeds.lock()->empty());          // the dialer stopped after its refusal
  auto got = *lines.lock();
  ASSERT_EQ(got.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // line is left open.
  EXPECT_EQ(got[0].rfind("SEEDPROOF_SEND_REFUSED: roster message not sent: its ", 0), 0u) << got[0];
}

TEST(SeedProofWriterTest, RefusesBodiesItsPeerWouldRefuse) {
  // An empty list still encodes to a body that may be sent, so a side with nothing to say can keep
  // the stream in step.
  EXPECT_FALSE(refuse_roster_body(RosterMsg::encode({}, {})));
  EXPECT_FALSE(refuse_seed_body(SeedUpdateMsg::encode({})));
  // Exactly at the limit is sent; one byte more is not.
  const size_t fixed = 4 + 4 + 8 + 4;  // count, name length, seed length, epoch
  for (size_t seed_len : {SEEDPROOF_MSG_MAX - fixed - 1, SEEDPROOF_MSG_MAX - fixed}) {
    Bytes body = SeedUpdateMsg::encode({{"S", Bytes(seed_len, 1), 1}});
    EXPECT_EQ(refuse_seed_body(body).has_value(), body.size() > SEEDPROOF_MSG_MAX) << body.size();
  }
  // The bytes 0xff here and 0xc0 below never occur in UTF-8. Both bodies are far under the limit,
  // so the refusal has to come from their content.
  RosterEntry bad_label{std::string(64, 'a'), "S", "\xff", "m", std::nullopt, "1", 1};
  EXPECT_TRUE(refuse_roster_body(RosterMsg::encode({bad_label}, {})));
  EXPECT_TRUE(refuse_seed_body(SeedUpdateMsg::encode({{"\xc0", {}, 1}})));
}

}  // namespace
}  // namespace qor::seedproofx

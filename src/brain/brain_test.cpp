/*
 * Drives a BrainConn against a scripted fake broker in one thread and checks what each read
 * returns and where the sequence cursors stand afterwards. The small frame builders at the top
 * make well-formed or deliberately broken envelopes. The fake client sends them, and the test then
 * calls read_event or net_status and compares the outcome. Cursors belong to a connection and
 * persist between reads, so the order of frames within a test is part of what it tests. Requests
 * travel the other way and are checked by receiving them on the client side.
 */
#include "brain/brain.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_broker.h"
#include "base/record.h"
#include "ipc/msg.h"

namespace qor::frame {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Envelope. With it a failed comparison prints the envelope as JSON instead of raw bytes.
void PrintTo(const Envelope& env, std::ostream* os) { *os << to_json(env).dump(); }
}  // namespace qor::frame

namespace qor::brain {
namespace {

using frame::Envelope;
using qor::testing::FakeBroker;
using qor::testing::FakeClient;

// A cursor holds the next wanted number, one above the last accepted. For this value that sum
// would wrap to 0, which is why it is the boundary the overflow cases use.
constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();

// The result is a view and owns nothing, so the text must outlive it. The callers here pass it
// straight into a frame builder within one expression.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The remote id is a fixed run of 64 characters, since the tests that use this helper look only at
// the sequence number and the cursor.
Envelope presence(uint64_t seq, uint64_t conn_id = 1) {
  return msg::net_presence_event_frame({seq, "connected", conn_id, std::string(64, 'a')});
}
Envelope output(uint64_t session_id, uint64_t seq, std::string_view text) {
  return msg::output_frame(session_id, seq, bytes_of(text));
}
// Puts the text into the frame as given, without encoding it. Unlike `output`, it can therefore
// carry invalid base64, or a valid repeat such as "YQ==", which decodes to "a".
Envelope output_b64(uint64_t session_id, uint64_t seq, std::string data_b64) {
  return msg::make_frame(msg::OutputEvent{session_id, seq, std::move(data_b64)});
}
Envelope stream_data(uint64_t stream_id, uint64_t seq, std::string_view text) {
  return msg::net_stream_data_frame(stream_id, seq, bytes_of(text));
}
Envelope stream_data_b64(uint64_t stream_id, uint64_t seq, std::string data_b64) {
  return msg::make_frame(msg::NetStreamData{stream_id, seq, std::move(data_b64)});
}
// Builds an envelope without going through the typed messages, so kind, version and payload need
// not fit together. The payload text itself must still be valid JSON.
Envelope raw(std::string kind, std::string_view payload_json, uint32_t version = 1) {
  return Envelope{version, std::move(kind), Json::parse(payload_json)};
}

// Asks the decoder for its own message, so the expected lines below do not repeat its wording. If
// the text unexpectedly decodes, the placeholder enters the expected line and the comparison fails
// visibly.
std::string b64_error(std::string_view text) {
  auto r = msg::b64_decode(text);
  return r ? "(decodes)" : r.error().display();
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One line per read: what came back, and the presence cursor after it.
std::string describe(const Result<BrainEvent>& r, const BrainConn& brain) {
  std::string out;
  // The failure test must come first, because the branches after it look inside the value. Each
  // get_if yields null for a different alternative, so one branch at most matches.
  if (!r) {
    out = "error " + std::string(kind_name(r.error().kind)) + ": " + r.error().message;
  } else if (auto* o = r->get_if<BrainEvent::Output>()) {
    out = "output s" + std::to_string(o->session_id) + " #" + std::to_string(o->seq) + " " +
          text_of(o->data);
  } else if (auto* d = r->get_if<BrainEvent::NetStreamData>()) {
    out = "data st" + std::to_string(d->stream_id) + " #" + std::to_string(d->seq) + " " +
          text_of(d->data);
  } else if (auto* p = r->get_if<BrainEvent::NetPresence>()) {
    out = "presence #" + std::to_string(p->seq);
  } else if (auto* e = r->get_if<BrainEvent::Error>()) {
    out = "error event: " + e->message;
  } else if (auto* env = r->get_if<BrainEvent::Other>()) {
    out = "other " + std::to_string(env->protocol_version) + " " + env->kind + " " +
          env->payload.dump();
  } else {
    // Alternatives without a branch of their own are shown by index, so an unexpected event still
    // gives a readable line in the comparison.
    out = "alternative " + std::to_string(r->value.index());
  }
  // Read here, inside the body, and not passed in as an argument: the callers write
  // `describe(conn->read_event(), *conn)`, and the read is then certain to have moved the cursor
  // already.
  auto cursor = brain.presence_cursor();
  return out + " | cursor " + (cursor ? std::to_string(*cursor) : "-");
}

// Gives a test one connected pair: `brain_` is the side under test and `client_` the broker's end
// of the same connection. A fatal failure in SetUp keeps the test body from running, so the bodies
// may dereference both optionals unchecked.
class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = BrainConn::connect(broker_.name(), 1, broker_.options());
    ASSERT_TRUE(conn) << conn.error().message;
    brain_.emplace(std::move(*conn));
    auto client = broker_.accept();
    ASSERT_TRUE(client) << client.error().message;
    client_.emplace(std::move(*client));
  }

  // Declared first so that it is destroyed last, after both ends of the connection.
  FakeBroker broker_;
  // Optional because the connection exists only once SetUp has made it.
  std::optional<BrainConn> brain_;
  std::optional<FakeClient> client_;
};

// The broker writes every frame of a script and closes; the brain reads until the end, so an
// event delivered or dropped wrongly shows as a changed line, never as a hang.
TEST_F(BrainTest, SequenceChecksAndDecodingTable) {
  struct Case {
    const char* name;
    // Empty means that no subscription is sent, so the presence cursor starts unset and shows as
    // "-".
    std::optional<uint64_t> subscribe_from;
    std::vector<Envelope> frames;
    std::vector<std::string> reads;  // `describe` of each read, the final end of file included
  };
  const std::string eof = "error unexpected end of file: failed to fill whole buffer";
  // Skipped frames produce no read, so a case can list fewer reads than frames. From cursor 5,
  // presence 3 is dropped, 7 is a gap that leaves 5 in place, 5 moves it to 6, the second 5 and
  // the 4 are dropped, and 6 moves it to 7. Base64 is decoded after the cursor moves: a bad output
  // 0 leaves the cursor at 1, so a valid output 0 is then dropped. A payload with a missing or
  // mistyped field fails earlier, before the cursor moves.
  const std::vector<Case> cases = {
      {"subscribed from 0, events 0 and 1",
       0,
       {presence(0), presence(1)},
       {"presence #0 | cursor 1", "presence #1 | cursor 2", eof + " | cursor 2"}},
      {"older skipped, newer is a gap that keeps the cursor, equal advances",
       5,
       {presence(3), presence(7), presence(5), presence(5), presence(4), presence(6)},
       {"error invalid data: presence gap: got seq 7 want 5 | cursor 5",
        "presence #5 | cursor 6", "presence #6 | cursor 7", eof + " | cursor 7"}},
      {"without a subscription the first presence event is taken whatever its seq",
       std::nullopt,
       {presence(9), presence(9), presence(11)},
       {"presence #9 | cursor 10",
        "error invalid data: presence gap: got seq 11 want 10 | cursor 10", eof + " | cursor 10"}},
      {"one output cursor from 0 for every session",
       std::nullopt,
       {output(1, 0, "a"), output(2, 3, "x"), output(2, 1, "b"), output(1, 0, "a"),
        output(1, 2, "c")},
       {"output s1 #0 a | cursor -", "error invalid data: output gap: got seq 3 want 1 | cursor -",
        "output s2 #1 b | cursor -", "output s1 #2 c | cursor -", eof + " | cursor -"}},
      {"a fresh connection wants output 0",
       std::nullopt,
       {output(1, 3, "x"), output(1, 0, "a")},
       {"error invalid data: output gap: got seq 3 want 0 | cursor -",
        "output s1 #0 a | cursor -", eof + " | cursor -"}},
      {"a cursor per peer stream, started by its first chunk",
       std::nullopt,
       {stream_data(4, 12, "a"), stream_data(4, 14, "x"), stream_data(9, 0, "b"),
        stream_data(4, 13, "c"), stream_data(4, 12, "a"), stream_data(9, 1, "d")},
       {"data st4 #12 a | cursor -",
        "error invalid data: stream 4 gap: got seq 14 want 13 | cursor -",
        "data st9 #0 b | cursor -", "data st4 #13 c | cursor -", "data st9 #1 d | cursor -",
        eof + " | cursor -"}},
      {"invalid base64 at the cursor fails after the cursor moved, so a repeat is skipped",
       std::nullopt,
       {output_b64(1, 0, "!!!!"), output_b64(1, 0, "YQ=="), output(1, 1, "b"),
        stream_data_b64(2, 5, "YQ="), stream_data_b64(2, 5, "YQ=="), stream_data(2, 6, "c")},
       {"error invalid data: " + b64_error("!!!!") + " | cursor -", "output s1 #1 b | cursor -",
        "error invalid data: " + b64_error("YQ=") + " | cursor -", "data st2 #6 c | cursor -",
        eof + " | cursor -"}},
      {"a payload that does not fit its kind moves no cursor",
       0,
       {raw("net-presence-event", R"({"seq":0,"kind":"connected","remote_id_hex":"aa"})"),
        presence(0), raw("output", R"({"session_id":1,"seq":0})"), output(1, 0, "a"),
        raw("net-stream-data", R"({"stream_id":3,"seq":8,"data_b64":7})"),
        stream_data(3, 2, "b")},
       {"error invalid data: missing field `conn_id` | cursor 0", "presence #0 | cursor 1",
        "error invalid data: missing field `data_b64` | cursor 1", "output s1 #0 a | cursor 1",
        "error invalid data: invalid type: integer `7`, expected a string | cursor 1",
        "data st3 #2 b | cursor 1", eof + " | cursor 1"}},
      // No cursor can move past the largest number: such an event is refused as bad data and a
      // first one leaves no cursor behind.
      {"a first event numbered with the largest value",
       std::nullopt,
       {presence(kMaxSeq), presence(3), stream_data(4, kMaxSeq, "x"), stream_data(4, 0, "a")},
       {"error invalid data: presence cursor overflow: got seq 18446744073709551615 | cursor -",
        "presence #3 | cursor 4",
        "error invalid data: stream 4 cursor overflow: got seq 18446744073709551615 | cursor 4",
        "data st4 #0 a | cursor 4", eof + " | cursor 4"}},
      {"subscribed at the largest value",
       kMaxSeq,
       {presence(kMaxSeq), presence(kMaxSeq - 1)},
       {"error invalid data: presence cursor overflow: got seq 18446744073709551615 | cursor "
        "18446744073709551615",
        eof + " | cursor 18446744073709551615"}},
      {"unknown kinds come back whole, and an error event is an event",
       std::nullopt,
       {raw("Output", R"({"session_id":1,"seq":5,"data_b64":"!"})", 7),
        msg::make_frame(msg::BrainRestarted{true}), raw("net-presence-event ", "[1,2]"),
        raw("", "null"), msg::make_frame(msg::ErrorEvent{"no such session 4"})},
       {R"(other 7 Output {"session_id":1,"seq":5,"data_b64":"!"} | cursor -)",
        R"(other 1 brain-restarted {"honored":true} | cursor -)",
        "other 1 net-presence-event  [1,2] | cursor -", "other 1  null | cursor -",
        "error event: no such session 4 | cursor -", eof + " | cursor -"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker and connection for each case, so no cursor carries over from the one before.
    FakeBroker broker;
    auto conn = BrainConn::connect(broker.name(), 1, broker.options());
    ASSERT_TRUE(conn) << conn.error().message;
    auto client = broker.accept();
    ASSERT_TRUE(client) << client.error().message;
    // Subscribing sets the cursor on the brain's side. The request is then received here, so it is
    // off the connection before the script begins.
    if (c.subscribe_from) {
      ASSERT_TRUE(conn->subscribe_presence(*c.subscribe_from));
      ASSERT_TRUE(client->recv());
    }
    for (const auto& f : c.frames) ASSERT_TRUE(client->send(f));
    // Closing after the last frame is what produces the end-of-file line that finishes each
    // expected list.
    client->close();

    std::vector<std::string> got;
    // Reads exactly as often as lines are expected. An event delivered in excess pushes the
    // end-of-file line out of the list, and one wrongly dropped brings that line forward.
    for (size_t i = 0; i < c.reads.size(); ++i) got.push_back(describe(conn->read_event(), *conn));
    // An expectation and not an assertion, so one failing case does not hide the results of those
    // after it.
    EXPECT_EQ(got, c.reads);
  }
}

// Sends one frame and checks the decoded event three ways: its index in the variant, its type and
// its value. The index check catches a reordering of the alternatives that type and value alone
// would miss. A failed ASSERT returns only from this helper, so the calling test goes on with its
// next kind.
template <class Alt>
void expect_alternative(FakeClient& client, BrainConn& brain, const Envelope& env, size_t index,
                        const Alt& want) {
  SCOPED_TRACE(env.kind);
  ASSERT_TRUE(client.send(env));
  auto ev = brain.read_event();
  ASSERT_TRUE(ev) << ev.error().message;
  EXPECT_EQ(ev->value.index(), index);
  const Alt* got = ev->get_if<Alt>();
  // Must be fatal, as the next line dereferences the pointer.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, want);
}

// All the frames share one connection, so the numbered ones have to satisfy its cursors: output
// starts at 0, as a fresh connection demands. Chunk data is sent as text and expected back as
// decoded bytes.
TEST_F(BrainTest, EveryKnownKindDecodesIntoItsOwnAlternativeInTableOrder) {
  FakeClient& c = *client_;
  BrainConn& b = *brain_;
  using E = BrainEvent;
  expect_alternative(c, b, output(3, 0, "hi"), 0, E::Output{3, 0, Bytes{'h', 'i'}});
  expect_alternative(c, b, msg::make_frame(msg::Spawned{3, 77}), 1, E::Spawned{3, 77});
  expect_alternative(c, b, msg::make_frame(msg::ExitEvent{3, -1}), 2, E::Exit{3, -1});
  msg::SubscribedReply sub{3, msg::SubscribeOutcome(msg::outcome::BusyControlled{"ops"})};
  expect_alternative(c, b, msg::make_frame(sub), 3, sub);
  expect_alternative(c, b, msg::size_frame(3, 24, 80), 4, E::Size{3, 24, 80});
  expect_alternative(c, b, msg::displaced_frame(3, "ops"), 5, E::Displaced{3, "ops"});
  expect_alternative(c, b, msg::viewer_evicted_frame(3), 6, E::ViewerEvicted{3});
  expect_alternative(c, b, msg::applied_frame(3, 9, true), 7, E::Applied{3, 9, true});
  E::NetStatus status{true, std::string(64, 'b'), Json::parse(R"({"id":"x","addrs":[]})"), 2};
  expect_alternative(c, b, msg::make_frame(status), 8, status);
  E::NetDialed dialed{5, std::string(64, 'c'), 11, true, Json()};
  expect_alternative(c, b, msg::make_frame(dialed), 9, dialed);
  E::NetStreamOpened opened{6, 5, std::nullopt, true};
  expect_alternative(c, b, msg::make_frame(opened), 10, opened);
  expect_alternative(c, b, msg::make_frame(E::NetSent{6, 12, false}), 11, E::NetSent{6, 12, false});
  E::NetStreams streams{{msg::NetStreamInfo{6, 5, std::string(64, 'c'), 3, true, false}}};
  expect_alternative(c, b, msg::make_frame(streams), 12, streams);
  E::Sessions sessions{{msg::SessionInfo{3, "shell", 40, std::nullopt}}};
  expect_alternative(c, b, msg::make_frame(sessions), 13, sessions);
  E::PairJoined joined{false, "wrong-code", std::nullopt, "pairing confirmation failed"};
  expect_alternative(c, b, msg::make_frame(joined), 14, joined);
  expect_alternative(c, b, stream_data(6, 0, "yo"), 15, E::NetStreamData{6, 0, Bytes{'y', 'o'}});
  expect_alternative(c, b, msg::net_stream_eof_frame(6, 1), 16, E::NetStreamEof{6, 1});
  E::NetPresence ev{0, "disconnected", 5, std::string(64, 'c')};
  expect_alternative(c, b, msg::net_presence_event_frame(ev), 17, ev);
  expect_alternative(c, b, msg::make_frame(E::Error{"boom"}), 18, E::Error{"boom"});
  // This kind has no alternative of its own, so the whole envelope comes back unchanged, at index
  // 19.
  expect_alternative(c, b, msg::endpoint_injected_frame("term", true), 19,
                     msg::endpoint_injected_frame("term", true));
}

TEST_F(BrainTest, NetStatusTurnsAnErrorEventIntoAnErrorAndDropsOtherEvents) {
  // 1: an "error" answer. 2: a gap met while waiting. 3: a reply behind numbered events, which
  // are consumed: their cursors move, but nobody sees them.
  ASSERT_TRUE(client_->send(msg::make_frame(msg::ErrorEvent{"net disabled"})));
  // The answer is already waiting when the request goes out, which lets one thread play both
  // sides.
  auto failed = brain_->net_status();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (IoError{ErrorKind::Other, "net disabled"}));

  // Sets the wanted number to 2, so the presence event 4 sent next is a gap.
  ASSERT_TRUE(brain_->subscribe_presence(2));
  ASSERT_TRUE(client_->send(presence(4)));
  auto gap = brain_->net_status();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), (IoError{ErrorKind::InvalidData, "presence gap: got seq 4 want 2"}));
  // The gap left the cursor in place, so presence 2 in the next script is still acceptable.
  EXPECT_EQ(brain_->presence_cursor(), 2u);

  msg::NetStatusReply reply{true, std::string(64, 'd'), Json::parse(R"({"id":"d","addrs":[]})"),
                            1};
  // Presence 2 moves its cursor to 3, output 0 moves the output cursor to 1, and the spawned event
  // is discarded. Presence 3 stands behind the reply, to show that net_status stops reading there.
  for (const auto& f : {presence(2), output(1, 0, "a"), msg::make_frame(msg::Spawned{1, 2}),
                        msg::make_frame(reply), presence(3)}) {
    ASSERT_TRUE(client_->send(f));
  }
  auto status = brain_->net_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, reply);
  EXPECT_EQ(brain_->presence_cursor(), 3u);
  // The output cursor moved too: a repeat of output 0 is skipped.
  ASSERT_TRUE(client_->send(output(1, 0, "a")));
  ASSERT_TRUE(client_->send(output(1, 1, "b")));
  auto next = brain_->read_event();  // presence 3 was left unread by net_status
  ASSERT_TRUE(next && next->is<BrainEvent::NetPresence>());
  next = brain_->read_event();
  ASSERT_TRUE(next) << next.error().message;
  // Cursor 4 comes from presence 3, read just before. Output 1 is the first output seen because
  // the repeated 0 was dropped inside this same read.
  EXPECT_EQ(describe(next, *brain_), "output s1 #1 b | cursor 4");

  // Every call sent one "net-status" request with a null payload.
  const Envelope status_req = Envelope::make("net-status", Json());
  // Requests have gathered unread on the client side and come out in call order: the first
  // net_status, the subscription, then the two later net_status calls.
  for (const auto& want : {status_req, raw("net-presence-subscribe", R"({"from_seq":2})"),
                           status_req, status_req}) {
    auto req = client_->recv();
    ASSERT_TRUE(req) << req.error().message;
    EXPECT_EQ(*req, want);
  }
}

TEST_F(BrainTest, RequestsGoOutAsOneEnvelopeEach) {
  ASSERT_TRUE(brain_->send_request("net-dial", Json::parse(R"({"addr":null,"op_id":4})")));
  ASSERT_TRUE(brain_->subscribe_presence(17));
  // The cursor is set by the call itself, before the broker has received or answered anything.
  EXPECT_EQ(brain_->presence_cursor(), 17u);
  auto dial = client_->recv();
  ASSERT_TRUE(dial) << dial.error().message;
  // `raw` defaults to version 1, so this comparison also fixes the protocol version of outgoing
  // requests.
  EXPECT_EQ(*dial, raw("net-dial", R"({"addr":null,"op_id":4})"));
  auto sub = client_->recv();
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ(*sub, raw("net-presence-subscribe", R"({"from_seq":17})"));
}

// With the peer closed the request cannot be written, yet the cursor already holds the requested
// number. A caller therefore cannot take a set cursor as proof that the subscription was sent.
TEST_F(BrainTest, BrokenPipeFailsTheSubscriptionButKeepsTheCursor) {
  client_->close();
  auto sent = brain_->subscribe_presence(5);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::BrokenPipe) << sent.error().message;
  EXPECT_EQ(brain_->presence_cursor(), 5u);
}

TEST_F(BrainTest, BrokerClosingThePipeEndsTheNextReadWithUnexpectedEof) {
  EXPECT_EQ(brain_->presence_cursor(), std::nullopt);
  ASSERT_TRUE(client_->send(presence(0)));
  client_->close();
  // A frame sent before the close is still delivered; the end of the stream shows only on the read
  // after it.
  auto first = brain_->read_event();
  ASSERT_TRUE(first) << first.error().message;
  auto end = brain_->read_event();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
  // Reading again after the end reports the same kind of error, so a caller that retries gets an
  // answer instead of blocking.
  auto again = brain_->read_event();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::UnexpectedEof);
}

// A plain TEST, since the fixture would insist on a working connection. The broker listens under
// its own name and only lends its options here, so the lookup happens in the same place but finds
// nothing under the other name.
TEST(BrainConnect, WithoutAListenerFailsWithTheSocketsError) {
  FakeBroker broker;
  auto conn = BrainConn::connect("nobody-listens", 1, broker.options());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::NotFound) << conn.error().message;
}

}  // namespace
}  // namespace qor::brain

/*
 * Drives the network commands through a real broker connection and compares each answer as exact
 * text. A client sends a command and its JSON payload, the broker's handler calls a fake host, and
 * the test then checks both the reply and the calls the host recorded. The host is shared between
 * test and broker, so a test can script its next failure and inspect it afterwards. Conn and
 * stream ids are counted up by the fake host, which makes the order of requests inside a test part
 * of its expectations.
 */
#include "broker/net_handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_test_util.h"
#include "tests/support/fake_nethost.h"
#include "tests/support/eventually.h"

namespace qor::broker {
namespace {

using nethost::FakeNetHost;
using nethost::PairJoinError;
using testing::BrokerTest;
using testing::Client;
using testing::Conversation;

// An endpoint address in its JSON form (the RFC 8032 test key as the node id), compact.
const std::string kPeerId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Must stay below kPeerId, which it reads while the file's constants are initialized in order. The
// text is compact and in the reply's key order because it also serves as the expected remote_addr.
const std::string kAddr = R"({"id":")" + kPeerId + R"(","addrs":[{"Ip":"127.0.0.1:4433"}]})";

// The op_id key is left out entirely when there is none. dial_payload(7) gives the address
// followed by "op_id":7.
std::string dial_payload(std::optional<uint64_t> op_id) {
  std::string p = R"({"addr":)" + kAddr;
  if (op_id) p += R"(,"op_id":)" + std::to_string(*op_id);
  return p + "}";
}

// Builds the whole expected frame: the kind, a space and the compact JSON in the order the broker
// writes its keys. Without an op id the key is absent, not null.
std::string dialed(uint64_t conn_id, std::optional<uint64_t> op_id, bool applied_now) {
  std::string r = R"(net-dialed {"conn_id":)" + std::to_string(conn_id) + R"(,"remote_id_hex":")" +
                  kPeerId + R"(")";
  if (op_id) r += R"(,"op_id":)" + std::to_string(*op_id);
  return r + R"(,"applied_now":)" + (applied_now ? "true" : "false") + R"(,"remote_addr":)" +
         kAddr + "}";
}

// The message is inserted without JSON escaping, so this fits only texts free of double quotes and
// backslashes.
std::string error(std::string_view message) {
  return R"(error {"message":")" + std::string(message) + R"("})";
}

// Reads in binary mode so that line ends are compared as written. A file that cannot be opened
// gives an empty string, which then fails the comparison in the test.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class NetHandlersTest : public BrokerTest {
 protected:
  // Held here as well as by the broker, so its call records can be read at any point of the test.
  // Each test gets a new one, with ids starting at 1.
  std::shared_ptr<FakeNetHost> host_ = std::make_shared<FakeNetHost>();
};

TEST_F(NetHandlersTest, WithoutAHostOnlyStatusAndBrainRestartAnswer) {
  Broker broker = bind(nullptr);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  const std::string no_host = error(kNetDisabledNoHost);
  const std::string disabled = error(kNetDisabled);
  struct Case {
    const char* kind;
    std::string payload;
    std::string answer;
  };
  // Two texts are expected for a missing host: the dial and pairing commands give the long one,
  // the stream and presence commands the short one. The op ids and stream ids in these payloads
  // are never looked up.
  const Case cases[] = {
      {"net-status", R"({"ignored":1})",
       R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})"},
      {"net-dial", dial_payload(7), no_host},
      {"net-dial-loopback", "null", no_host},
      {"pair-join", R"({"subnet":"home","code":"123456"})", no_host},
      {"net-stream-open", R"({"conn_id":1,"op_id":2})", disabled},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","finish":true})", disabled},
      {"net-streams", "null", disabled},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", disabled},
      {"net-presence-subscribe", R"({"from_seq":0})", disabled},
      {"brain-restart", "null", R"(brain-restarted {"honored":false})"},
      // The payload is read before the host is looked for.
      {"net-dial", "{}", error("bad net-dial payload: missing field `addr`")},
      {"pair-join", R"({"subnet":"home"})", error("bad pair-join payload: missing field `code`")},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"abc"})",
       error("bad net-stream-send base64: Invalid padding")},
      {"net-stream-subscribe", R"({"stream_id":1})",
       error("bad net-stream-subscribe payload: missing field `from_seq`")},
      {"net-presence-subscribe", "null",
       error("bad net-presence-subscribe payload: invalid type: null, expected struct "
             "NetPresenceSubscribeReq")},
  };
  // All rows run over one connection, so each one also shows that the errors before it did not end
  // the conversation.
  for (const Case& c : cases) {
    EXPECT_EQ(client.ask(c.kind, c.payload), c.answer) << c.kind << " " << c.payload;
  }
  EXPECT_TRUE(conv.finish());
}

// The broker adds nothing of its own to these replies: id, address and connection count are
// whatever the host reports at that moment.
TEST_F(NetHandlersTest, StatusAndLoopbackComeFromTheHost) {
  const std::string me(64, 'a');
  host_->set_node_id_hex(me);
  host_->set_addr_json(Json{{"id", me}, {"addrs", Json::array()}});
  Broker broker = bind(host_);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  auto status = [&](int conns) {
    return R"(net-status-reply {"enabled":true,"node_id_hex":")" + me + R"(","addr":{"id":")" +
           me + R"(","addrs":[]},"conn_count":)" + std::to_string(conns) + "}";
  };
  EXPECT_EQ(client.ask("net-status"), status(0));
  const std::string loopback = R"(net-dialed {"conn_id":1,"remote_id_hex":")" + me +
                               R"(","applied_now":true,"remote_addr":null})";
  // The op_id in this payload is ignored. The answer has no op_id key, and the second request
  // below still reports applied_now as true.
  EXPECT_EQ(client.ask("net-dial-loopback", R"({"op_id":3})"), loopback);
  EXPECT_EQ(client.ask("net-dial-loopback"), loopback);
  // Both requests reached the host, yet both named connection 1, so the status below counts one
  // connection and not two.
  EXPECT_EQ(host_->count("dial_loopback"), 2u);
  EXPECT_EQ(client.ask("net-status"), status(1));
}

// Op id 5 is used three times: for a dial, for its repeat and for a send. Only the first of them
// touches the network.
TEST_F(NetHandlersTest, AnOpIdDialsOnceAndNamesOneEffectAcrossCommands) {
  Broker broker = bind(host_);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  EXPECT_EQ(client.ask("net-dial", dial_payload(5)), dialed(1, 5, true));
  EXPECT_EQ(client.ask("net-dial", dial_payload(5)), dialed(1, 5, false));
  EXPECT_EQ(host_->count("dial"), 1u);
  ASSERT_EQ(host_->calls_of("remember_dial_op").size(), 1u);
  // The ids are the op id and then the connection id, so op 5 is tied to connection 1. The
  // repeated dial found this entry and did not record it again.
  EXPECT_EQ(host_->calls_of("remember_dial_op")[0].ids, (std::vector<uint64_t>{5, 1}));

  // The same op id on a send is the same key: already applied, nothing is sent.
  EXPECT_EQ(client.ask("net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","op_id":5})"),
            R"(net-sent {"stream_id":1,"op_id":5,"applied_now":false})");
  EXPECT_EQ(host_->count("send"), 0u);
  // One PENDING line and one DONE line for key 0 5 is the whole journal: neither the repeated dial
  // nor the send under the same op id added to it.
  EXPECT_EQ(file_text(journal()), "PENDING 0 5 net-dial\nDONE 0 5\n");
}

TEST_F(NetHandlersTest, DialFailuresAndLostConnections) {
  Broker broker = bind(host_);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  const std::string timed_out = "connect failed: timed out";

  // Each scripted failure is used up by one dial, so it is set again before the second request.
  // The pair shows that the host's text goes out bare without an op id and prefixed with one.
  host_->fail_next_dial(timed_out);
  EXPECT_EQ(client.ask("net-dial", dial_payload(std::nullopt)), error(timed_out));
  host_->fail_next_dial(timed_out);
  EXPECT_EQ(client.ask("net-dial", dial_payload(9)), error("net-dial failed: " + timed_out));
  // The failed key stays pending: the retry dials again.
  EXPECT_EQ(client.ask("net-dial", dial_payload(9)), dialed(1, 9, true));
  EXPECT_EQ(client.ask("net-dial", dial_payload(std::nullopt)), dialed(2, std::nullopt, true));
  // Four dials: the two that failed, the retry of op 9 and the plain one. Only the successful ones
  // took a connection id, 1 and 2.
  EXPECT_EQ(host_->count("dial"), 4u);

  // Op 9 still maps to connection 1, but its row is gone. The request fails rather than dialing
  // again, so the count below stays at four.
  host_->close_conn(1);
  EXPECT_EQ(client.ask("net-dial", dial_payload(9)),
            error("dialed connection missing from the conn table"));
  EXPECT_EQ(host_->count("dial"), 4u);

  // A null addr passes the payload read, since the field is present, and fails only when it is
  // converted. Neither this request nor the next one reaches the host.
  EXPECT_EQ(client.ask("net-dial", R"({"addr":null})"),
            error("bad net-dial addr: invalid type: null, expected struct NetAddr"));
  EXPECT_EQ(client.ask("net-dial", R"({"addr":{"addrs":[]},"op_id":10})"),
            error("bad net-dial addr: missing field `id`"));
  EXPECT_EQ(host_->count("dial"), 4u);
}

// A restart is played by two brokers over one journal, each with its own host. The journal
// survives; what the first host remembered about op ids 1 and 2 does not.
TEST_F(NetHandlersTest, AfterARestartOverTheSameJournalOpsAskForAFreshOpId) {
  {
    // This broker and its connection live in an inner block, so both are gone before the second
    // broker is bound.
    Broker first = bind(host_, "first");
    Conversation conv(first);
    Client& client = conv.client();
    client.hello();
    EXPECT_EQ(client.ask("net-dial", dial_payload(1)), dialed(1, 1, true));
    EXPECT_EQ(client.ask("net-stream-open", R"({"conn_id":1,"op_id":2})"),
              R"(net-stream-opened {"stream_id":1,"conn_id":1,"op_id":2,"applied_now":true})");
    EXPECT_EQ(client.ask("net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","op_id":3})"),
              R"(net-sent {"stream_id":1,"op_id":3,"applied_now":true})");
    EXPECT_TRUE(conv.finish());
  }
  // A new host has no connections and no remembered op ids, as after a real restart.
  auto fresh = std::make_shared<FakeNetHost>();
  Broker second = bind(fresh, "second");
  Conversation conv(second);
  Client& client = conv.client();
  client.hello();
  EXPECT_EQ(client.ask("net-dial", dial_payload(1)),
            error("net-dial op already applied but its connection is no longer held (broker "
                  "restarted); retry with a fresh op_id"));
  EXPECT_EQ(client.ask("net-stream-open", R"({"conn_id":1,"op_id":2})"),
            error("stream-open op already applied but its stream is no longer held (broker "
                  "restarted); retry with a fresh op_id"));
  // A send needs nothing from the host to answer a repeat, so op 3 is reported as already applied
  // even though the new host has no stream 1.
  EXPECT_EQ(client.ask("net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","op_id":3})"),
            R"(net-sent {"stream_id":1,"op_id":3,"applied_now":false})");
  // A fresh op id works at once. The connection id is 1 again because the new host counts from the
  // start.
  EXPECT_EQ(client.ask("net-dial", dial_payload(4)), dialed(1, 4, true));
  // The single dial belongs to op 4. The three repeated op ids caused no dial, open or send on the
  // new host.
  EXPECT_EQ(fresh->count("dial"), 1u);
  EXPECT_EQ(fresh->count("open_stream"), 0u);
  EXPECT_EQ(fresh->count("send"), 0u);
}

TEST_F(NetHandlersTest, StreamOpenSendAndList) {
  Broker broker = bind(host_);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  // The rows below open streams on connection 1, so the dial has to succeed and get exactly that
  // id; otherwise the test stops here.
  ASSERT_EQ(client.ask("net-dial", dial_payload(std::nullopt)), dialed(1, std::nullopt, true));
  struct Case {
    const char* kind;
    const char* payload;
    std::string answer;
  };
  // The rows depend on their order. The failed opens on connection 9 use up no stream id, so the
  // next two opens get 1 and 2, and repeating op 21 gives stream 2 again instead of a third one.
  const Case cases[] = {
      {"net-stream-open", R"({"conn_id":9})", error("no such conn 9")},
      {"net-stream-open", R"({"conn_id":9,"op_id":20})",
       error("net-stream-open failed: no such conn 9")},
      {"net-stream-open", R"({"conn_id":1})",
       R"(net-stream-opened {"stream_id":1,"conn_id":1,"applied_now":true})"},
      {"net-stream-open", R"({"conn_id":1,"op_id":21})",
       R"(net-stream-opened {"stream_id":2,"conn_id":1,"op_id":21,"applied_now":true})"},
      {"net-stream-open", R"({"conn_id":1,"op_id":21})",
       R"(net-stream-opened {"stream_id":2,"conn_id":1,"op_id":21,"applied_now":false})"},
      // Without an op id a send that succeeds has no answer at all.
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","finish":true})", ""},
      {"net-stream-send", R"({"stream_id":7,"data_b64":""})", error("no such stream 7")},
      {"net-stream-send", R"({"stream_id":7,"data_b64":"","op_id":22})",
       error("net-stream-send failed: no such stream 7")},
      {"net-stream-send", R"({"stream_id":2,"data_b64":"AAEC","op_id":23})",
       R"(net-sent {"stream_id":2,"op_id":23,"applied_now":true})"},
      {"net-stream-send", R"({"stream_id":2,"data_b64":"AAEC","op_id":23})",
       R"(net-sent {"stream_id":2,"op_id":23,"applied_now":false})"},
      // The host's order is kept (this one lists the newest first).
      {"net-streams", "null",
       R"(net-streams-reply {"streams":[)"
       R"({"stream_id":2,"conn_id":1,"remote_id_hex":")" + kPeerId +
           R"(","next_seq":0,"finished":false,"initiated_locally":true},)"
           R"({"stream_id":1,"conn_id":1,"remote_id_hex":")" + kPeerId +
           R"(","next_seq":0,"finished":false,"initiated_locally":true}]})"},
  };
  // An empty expected answer means that the command produced no frame, as for the plain send that
  // succeeds.
  for (const Case& c : cases) {
    EXPECT_EQ(client.ask(c.kind, c.payload), c.answer) << c.kind << " " << c.payload;
  }
  auto sends = host_->calls_of("send");
  ASSERT_EQ(sends.size(), 4u);  // the two to stream 7 failed; op 23 sent once
  // The ids are the stream and the finish flag as 1 or 0: the first send finished stream 1, while
  // the last one, {2, 0}, left stream 2 open.
  EXPECT_EQ(sends[0].ids, (std::vector<uint64_t>{1, 1}));
  // The fake host records the decoded bytes as hex: "aGk=" is the two bytes 68 69, and "AAEC"
  // further down is 00 01 02.
  EXPECT_EQ(sends[0].text, "6869");
  EXPECT_EQ(sends[3].ids, (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(sends[3].text, "000102");

  // A send that failed under its op id is tried again with it.
  host_->fail_next_send("stream reset by peer");
  EXPECT_EQ(client.ask("net-stream-send", R"({"stream_id":2,"data_b64":"","op_id":24})"),
            error("net-stream-send failed: stream reset by peer"));
  EXPECT_EQ(client.ask("net-stream-send", R"({"stream_id":2,"data_b64":"","op_id":24})"),
            R"(net-sent {"stream_id":2,"op_id":24,"applied_now":true})");
}

// Covers success and each failure class. All of them must arrive as pair-joined; only a malformed
// responder address gives an error event.
TEST_F(NetHandlersTest, PairJoinAnswersEveryOutcomeAsAReply) {
  Broker broker = bind(host_);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  using ratelimit::PairRefusal;
  struct Case {
    std::expected<std::string, PairJoinError> result;
    std::string answer;
  };
  // The raw strings use the delimiter x because some details end in a parenthesis right before the
  // closing quote, as in "(wrong code?)", which would end a plain raw string early. Note that busy
  // and the 30 second limit share one class, and only the latter has retry_after_secs.
  const Case cases[] = {
      {"joined subnet 'home'", R"x(pair-joined {"ok":true,"detail":"joined subnet 'home'"})x"},
      {std::unexpected(PairJoinError::no_seed_holder("nobody answered")),
       R"x(pair-joined {"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: nobody answered"})x"},
      {std::unexpected(PairJoinError::wrong_code()),
       R"x(pair-joined {"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
      {std::unexpected(PairJoinError::refused(PairRefusal::busy())),
       R"x(pair-joined {"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})x"},
      {std::unexpected(PairJoinError::refused(PairRefusal::rate_limited(30))),
       R"x(pair-joined {"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})x"},
      {std::unexpected(PairJoinError::unknown_subnet("home")),
       R"x(pair-joined {"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})x"},
      {std::unexpected(PairJoinError::clock_skew()),
       R"x(pair-joined {"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})x"},
      {std::unexpected(PairJoinError::other("ceremony timed out")),
       R"x(pair-joined {"ok":false,"class":"other","detail":"ceremony timed out"})x"},
  };
  for (const Case& c : cases) {
    // The host keeps returning this result until it is replaced. After the loop the last one,
    // cases[7], is therefore still in force for the requests below.
    host_->set_pair_join_result(c.result);
    EXPECT_EQ(client.ask("pair-join", R"({"subnet":"home","code":"123456"})"), c.answer);
  }

  // The responder's address is converted and handed on; null is no address.
  EXPECT_EQ(client.ask("pair-join", R"({"subnet":"s","code":"1","responder_addr":)" + kAddr + "}"),
            cases[7].answer);
  EXPECT_EQ(client.ask("pair-join", R"({"subnet":"s","code":"2","responder_addr":null})"),
            cases[7].answer);
  EXPECT_EQ(client.ask("pair-join", R"({"subnet":"s","code":"3","responder_addr":{"id":"ab"}})"),
            error("bad pair-join responder_addr: missing field `addrs`"));
  auto joins = host_->calls_of("pair_join");
  // The eight rows plus the requests with codes 1 and 2 make ten. The one with code 3 was refused
  // while its address was converted and never became a call.
  ASSERT_EQ(joins.size(), std::size(cases) + 2);
  // The recorded text is subnet, code and address. Index 8 is the first call after the eight rows;
  // the null address at index 9 leaves only "s 2".
  EXPECT_EQ(joins[8].text, "s 1 " + kAddr);
  EXPECT_EQ(joins[9].text, "s 2");
}

TEST_F(NetHandlersTest, SubscriptionsAreDroppedWithTheVeryWriterWhenTheClientLeaves) {
  // Recorded before the broker exists, so the client can see these two events only through a
  // replay. They get sequence numbers 0 and 1.
  host_->record_presence("connected", 1, kPeerId);
  host_->record_presence("disconnected", 1, kPeerId);
  Broker broker = bind(host_);
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  ASSERT_EQ(client.ask("net-dial", dial_payload(std::nullopt)), dialed(1, std::nullopt, true));
  // Only some answer is required here. The two opens create streams 1 and 2, which are subscribed
  // below.
  ASSERT_NE(client.ask("net-stream-open", R"({"conn_id":1})"), "");
  ASSERT_NE(client.ask("net-stream-open", R"({"conn_id":1})"), "");

  const std::string event0 = R"(net-presence-event {"seq":0,"kind":"connected","conn_id":1,)"
                             R"("remote_id_hex":")" + kPeerId + R"("})";
  const std::string event1 = R"(net-presence-event {"seq":1,"kind":"disconnected","conn_id":1,)"
                             R"("remote_id_hex":")" + kPeerId + R"("})";
  // The replay comes first, with no reply before or after it.
  EXPECT_EQ(client.ask("net-presence-subscribe", R"({"from_seq":0})"), event0 + "\n" + event1);
  // Sequence 2 lies just past the last event, so there is nothing to replay and the answer is
  // empty. The same connection stays the subscriber.
  EXPECT_EQ(client.ask("net-presence-subscribe", R"({"from_seq":2})"), "");
  EXPECT_EQ(client.ask("net-stream-subscribe", R"({"stream_id":9,"from_seq":0})"),
            error("no such stream 9"));
  // Stream 2 is subscribed before stream 1 on purpose: the unsubscribe calls at the end are
  // expected in this same order.
  EXPECT_EQ(client.ask("net-stream-subscribe", R"({"stream_id":2,"from_seq":0})"), "");
  EXPECT_EQ(client.ask("net-stream-subscribe", R"({"stream_id":1,"from_seq":4})"), "");
  // Subscribing twice and failing once must not cause any leave while the client is still
  // connected.
  EXPECT_EQ(host_->count("unsubscribe_stream_if"), 0u);

  // Later events reach the subscribed connection as they happen.
  host_->record_presence("connected", 2, kPeerId);
  // The event has no request of its own to be read with, so an unrelated command follows it. The
  // event was queued first and therefore appears ahead of that command's reply.
  EXPECT_EQ(client.ask("sessions"),
            R"(net-presence-event {"seq":2,"kind":"connected","conn_id":2,"remote_id_hex":")" +
                kPeerId + "\"}\n" + R"(sessions-reply {"sessions":[]})");

  // Until the connection ends the host holds its writer, as every call was given it.
  transport::ConnWriterRef writer = host_->presence_subscriber();
  ASSERT_NE(writer, nullptr);
  for (const auto& c : host_->calls_of("subscribe_stream")) EXPECT_TRUE(c.writer_is(writer));
  for (const auto& c : host_->calls_of("subscribe_presence")) EXPECT_TRUE(c.writer_is(writer));
  EXPECT_EQ(host_->stream_subscriber(1), writer);
  // A weak reference lets the test recognize the writer later without keeping it alive, which
  // would stop the connection from closing.
  const std::weak_ptr<transport::ConnWriter> gone = writer;

  // A frame above the limit ends the connection, which then leaves its subscriptions with that
  // same writer; held by nobody any more, the connection closes.
  client.send_raw(testing::length_only(codec::FRAME_MAX + 1));
  { auto drop = std::move(writer); }
  // Waits for the broker's side of the conversation to end, so the calls made while leaving are
  // all recorded before they are checked.
  EXPECT_TRUE(conv.finish());

  auto left = host_->calls_of("unsubscribe_stream_if");
  ASSERT_EQ(left.size(), 2u);  // the failed subscription is not left
  EXPECT_EQ(left[0].ids, (std::vector<uint64_t>{2}));
  EXPECT_EQ(left[1].ids, (std::vector<uint64_t>{1}));
  auto unpresence = host_->calls_of("unsubscribe_presence_if");
  ASSERT_EQ(unpresence.size(), 1u);
  // Compares ownership instead of locking the pointers, since the writer no longer exists by now.
  // Two handles for which neither orders before the other share one owner, and this holds after
  // expiry too.
  auto same_as_subscriber = [&](const FakeNetHost::Call& c) {
    return !c.writer.owner_before(gone) && !gone.owner_before(c.writer);
  };
  for (const auto& c : left) EXPECT_TRUE(same_as_subscriber(c));
  EXPECT_TRUE(same_as_subscriber(unpresence[0]));
  EXPECT_EQ(host_->presence_subscriber(), nullptr);
  EXPECT_EQ(host_->stream_subscriber(1), nullptr);
  EXPECT_EQ(host_->stream_subscriber(2), nullptr);
  // The host, the broker and the test have all let go of the writer. Only then can the client see
  // the end of the stream, which is checked next.
  ASSERT_TRUE(gone.expired());
  EXPECT_TRUE(client.sees_eof());
}

// Eight clients on their own connections send the same dial with op id 77 at nearly the same time.
// The effect journal has to let one through and give the others its result.
TEST_F(NetHandlersTest, ConcurrentClientsWithOneOpIdShareOneDial) {
  Broker broker = bind(host_);
  // serve runs on its own thread until stop_accepting is called below, because this thread has to
  // start and join the clients.
  std::thread accept = spawn_joinable("test-accept", [&] { (void)broker.serve(); });
  constexpr int kClients = 8;
  std::latch ready(kClients);
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(spawn_joinable("test-client", [&, i] {
      auto stream = transport::connect("broker", opts_);
      ASSERT_TRUE(stream) << stream.error().message;
      Client client(std::move(*stream));
      client.hello();
      // Each client finishes its connect and hello before any of them goes on, so that the dials
      // overlap instead of running one after another.
      ready.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. The answers are read after the threads are joined.
      answers[i] = client.ask("net-dial", dial_payload(77));
    }));
  }
  for (auto& t : clients) t.join();
  broker.stop_accepting();
  accept.join();
  EXPECT_EQ(host_->count("dial"), 1u);
  // Which client wins is not fixed, so the loop counts the winners. Exactly one answer may have
  // applied_now true, and the others must name the same connection 1 with false.
  int fresh = 0;
  for (const std::string& a : answers) {
    if (a == dialed(1, 77, true)) {
      ++fresh;
    } else {
      EXPECT_EQ(a, dialed(1, 77, false));
    }
  }
  EXPECT_EQ(fresh, 1);
  // The clients have closed their ends, but the broker notices that on its own threads. The count
  // is therefore polled for up to ten seconds instead of being read once.
  EXPECT_TRUE(qor::testing::eventually([&] { return broker.live_connections() == 0; },
                                        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qor::broker

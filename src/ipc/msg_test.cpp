/*
 * Pins the wire form of the message frames. The builders return an envelope whose payload is JSON;
 * the first test compares its compact text with a literal, the second reads payloads back into
 * their records, and the third encodes envelopes with the generic codec and holds the direct
 * data-frame writers to the same bytes. The tests share no state beyond one small helper, so each
 * can be run or changed alone.
 */
#include "ipc/msg.h"

#include <gtest/gtest.h>

#include <limits>

#include "ipc/codec.h"
#include "ipc/msg_test_util.h"

namespace qor::msg {
namespace {

using testing::envelope_text;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Whole strings are compared, so a reordered, missing or extra key fails as surely as a wrong
// value. The table also fixes how absent values look, which differs by field: a net-dialed frame
// without an op_id leaves the key out, while an exit without a code writes `"code":null`.
TEST(FrameBuilders, BuildEnvelopesOfTheirKind) {
  struct Case {
    frame::Envelope env;
    const char* text;
  } cases[] = {
      {size_frame(3, 24, 80),
       R"({"protocol_version":1,"kind":"size","payload":{"session_id":3,"rows":24,"cols":80}})"},
      {output_frame(1, 0, bytes_of("hi")),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,)"
       R"("data_b64":"aGk="}})"},
      {applied_frame(2, 9, true),
       R"({"protocol_version":1,"kind":"applied","payload":{"session_id":2,"op_id":9,)"
       R"("applied_now":true}})"},
      {viewer_evicted_frame(4),
       R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":4}})"},
      {displaced_frame(5, "them"),
       R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":5,"by":"them"}})"},
      {net_dialed_frame(1, "ab", std::nullopt, true, nullptr),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab",)"
       R"("applied_now":true,"remote_addr":null}})"},
      {net_dialed_frame(2, "cd", 9, false, Json{{"id", "cd"}, {"addrs", Json::array()}}),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":2,"remote_id_hex":"cd",)"
       R"("op_id":9,"applied_now":false,"remote_addr":{"id":"cd","addrs":[]}}})"},
      {subscribed_frame(1, SubscribeOutcome::BusyControlled{"viewer cap reached"}),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":1,)"
       R"("role":"busy_controlled","by":"viewer cap reached"}})"},
      {subscribed_frame(7, SubscribeOutcome::Viewer{}),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":7,"role":"viewer"}})"},
      {net_stream_eof_frame(4, 3),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":4,"next_seq":3}})"},
      {net_stream_data_frame(4, 0, bytes_of("foob")),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":0,)"
       R"("data_b64":"Zm9vYg=="}})"},
      {endpoint_injected_frame("ep", false),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"ep",)"
       R"("delivered":false}})"},
      {net_presence_event_frame(NetPresenceEvent{0, "connected", 1, "ab"}),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,)"
       R"("kind":"connected","conn_id":1,"remote_id_hex":"ab"}})"},
      {make_frame(ExitEvent{5, std::nullopt}),
       R"({"protocol_version":1,"kind":"exit","payload":{"session_id":5,"code":null}})"},
      {make_frame(ErrorEvent{"bad spawn payload: missing field `program`"}),
       R"({"protocol_version":1,"kind":"error","payload":{"message":)"
       R"("bad spawn payload: missing field `program`"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_text(c.env), c.text);
}

// What a client reads back from a frame is what the broker put in.
TEST(FrameBuilders, PayloadsReadBackAsTheirRecords) {
  Bytes data(8192);
  // 7 is odd, so the low byte of i * 7 runs through all 256 values before it repeats. 8192 leaves
  // a remainder of 2 when divided by 3, so the decoder also meets a padded last group.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto env = output_frame(9, 41, data);
  auto event = read_json<OutputEvent>(env.payload);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->seq, 41u);
  EXPECT_EQ(b64_decode(event->data_b64).value(), data);

  auto sub = read_json<SubscribedReply>(
      subscribed_frame(3, SubscribeOutcome::TookControl{}).payload);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(*sub, (SubscribedReply{3, SubscribeOutcome::TookControl{}}));
}

// The direct writers of the two data frames against the generic codec, byte for byte: every
// base64 tail, the widest numbers, a whole stream read, and the size limit with its text.
TEST(FrameBuilders, DataFrameWritersMatchTheCodecByteForByte) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    size_t size;
    uint64_t id;
    uint64_t seq;
  } cases[] = {{0, 0, 0},      {1, 1, 1},       {2, 7, 41},         {3, 12, 9},
               {4, kMax, kMax}, {5, 3, 1000000}, {8192, 1, 4096},   {65535, 2, 3},
               {65536, 9, 77}, {65537, 10, 0},  {1 << 20, 5, kMax - 1}};
  // Declared outside the loop and filled in advance: a writer that appended to its output, or left
  // part of the old text behind, would already differ on the first, empty frame.
  std::string fast = "left over from an earlier frame, longer than the next one";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data(c.size);
    // The size shifts where the pattern starts: size 5 gives 5, 136, 11, 142, 17.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + c.size);
    std::string generic;
    ASSERT_TRUE(codec::encode_frame(generic, output_frame(c.id, c.seq, data)));
    ASSERT_TRUE(encode_output_frame(fast, c.id, c.seq, data));
    EXPECT_EQ(fast, generic);
    ASSERT_TRUE(codec::encode_frame(generic, net_stream_data_frame(c.id, c.seq, data)));
    ASSERT_TRUE(encode_net_stream_data_frame(fast, c.id, c.seq, data));
    EXPECT_EQ(fast, generic);
  }

  // 12 MiB of bytes are exactly FRAME_MAX characters of base64: the body around them is over.
  Bytes huge(12u << 20, 0xA5);
  std::string generic;
  // 12,582,912 bytes / 3 * 4 = 16,777,216 characters before the envelope adds its own. The codec's
  // refusal is kept as the reference, so the direct writer's message is compared with it and not
  // with a second copy of the text.
  auto refused = codec::encode_frame(generic, output_frame(1, 2, huge));
  ASSERT_FALSE(refused);
  // A known value goes in so that the last check can tell a refused write from a partial one: on
  // failure the output must keep what it held.
  fast = "kept";
  auto st = encode_output_frame(fast, 1, 2, huge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(st.error().message, refused.error().message);
  EXPECT_EQ(fast, "kept");
}

}  // namespace
}  // namespace qor::msg

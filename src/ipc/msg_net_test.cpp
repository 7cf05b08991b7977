/*
 * Pins the JSON text of the network records in both directions. Each reading table pairs an input
 * with the one text it must lead to: the record written out again, or the exact error message, so
 * a row covers parsing, defaults and writing together. The write checks build records in code and
 * compare the dumped text, which fixes key order and how absent values look. Moving a field,
 * changing its default or making it optional therefore shows up here as changed text.
 */
#include "ipc/msg_net.h"

#include <gtest/gtest.h>

#include "ipc/msg_test_util.h"

namespace qor::msg {
namespace {

using testing::expect_reads;

TEST(NetCommands, Read) {
  // Null is a value for `addr`, but a missing key is not: `{"addr":null}` reads while `{}` fails.
  // For `op_id`, null and missing mean the same and both are left out on writing. An array fills
  // fields by position, so one element is enough when only `op_id` is left over, while a third
  // element is an error and not ignored.
  expect_reads<NetDialReq>({
      {R"({"addr":{"x":1}})", R"({"addr":{"x":1}})"},
      {R"({"addr":null,"op_id":null})", R"({"addr":null})"},
      {R"({"addr":{"id":"ab","addrs":[]},"op_id":7})",
       R"({"addr":{"id":"ab","addrs":[]},"op_id":7})"},
      {"{}", "missing field `addr`"},
      {"null", "invalid type: null, expected struct NetDialReq"},
      {R"([{"x":1}])", R"({"addr":{"x":1}})"},
      {R"([{"x":1},7,8])", "invalid length 3, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct NetDialReq with 2 elements"},
  });
  // The code has to arrive as a string; a bare number is refused and not converted, which also
  // keeps leading zeros intact.
  expect_reads<PairJoinReq>({
      {R"({"subnet":"home","code":"123456"})", R"({"subnet":"home","code":"123456"})"},
      {R"({"subnet":"home","code":"1","responder_addr":null})", R"({"subnet":"home","code":"1"})"},
      {R"({"subnet":"home","code":123456})", "invalid type: integer `123456`, expected a string"},
      {R"({"subnet":"home"})", "missing field `code`"},
      {R"(["home"])", "invalid length 1, expected struct PairJoinReq with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct PairJoinReq"},
  });
  // A default stands in for a missing key only. Leaving `finish` out gives false, but null or 1 is
  // an error, unlike an optional field, where null reads as absent.
  expect_reads<NetStreamSendReq>({
      {R"({"stream_id":3,"data_b64":""})", R"({"stream_id":3,"data_b64":"","finish":false})"},
      {R"({"stream_id":3,"data_b64":"","finish":true})",
       R"({"stream_id":3,"data_b64":"","finish":true})"},
      {R"({"stream_id":3,"data_b64":"","finish":null})", "invalid type: null, expected a boolean"},
      {R"({"stream_id":3,"data_b64":"","finish":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"[3]", "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
      {R"([3,""])", R"({"stream_id":3,"data_b64":"","finish":false})"},
  });
  // A repeated key is not an error: the last value wins, so 1 followed by 2 reads as 2.
  expect_reads<NetStreamOpenReq>({
      {R"({"conn_id":1,"conn_id":2})", R"({"conn_id":2})"},
      {"[1]", R"({"conn_id":1})"},
      {"[]", "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
  });
  // The second position has no default here, so the one-element array that suits the open request
  // falls short.
  expect_reads<NetStreamSubscribeReq>({
      {"[1]", "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
  });
  // 18446744073709551615 is the largest u64 and must survive unrounded. One more no longer fits an
  // integer, so it arrives as a rounded floating point number and fails on type, whereas -1 is
  // still an integer and fails on value. Key names match by exact case: `FROM_SEQ` counts as
  // unknown and is skipped like `extra`, which leaves `from_seq` missing.
  expect_reads<NetPresenceSubscribeReq>({
      {R"({"from_seq":18446744073709551615})", R"({"from_seq":18446744073709551615})"},
      {R"({"from_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"from_seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"from_seq":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"from_seq":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"from_seq":0,"extra":[1,2]})", R"({"from_seq":0})"},
      {R"({"FROM_SEQ":1})", "missing field `from_seq`"},
      {"[5]", R"({"from_seq":5})"},
      {"[]", "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {"[5,6]", "invalid length 2, expected fewer elements in array"},
  });
  EXPECT_EQ(write_json(NetPresenceSubscribeReq{42}).dump(), R"({"from_seq":42})");
}

TEST(NetReplies, WriteLeavesOutAbsentValues) {
  // Two kinds of nothing differ on writing: an absent `node_id_hex` loses its key, while an empty
  // `addr` is a JSON null and keeps it.
  EXPECT_EQ(write_json(NetStatusReply{}).dump(), R"({"enabled":false,"addr":null,"conn_count":0})");
  EXPECT_EQ(write_json(NetStatusReply{true, "ab", Json{{"id", "ab"}}, 2}).dump(),
            R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":2})");
  EXPECT_EQ(write_json(NetDialed{1, "ab", std::nullopt, true, nullptr}).dump(),
            R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  // With a value, `op_id` takes its place between `remote_id_hex` and `applied_now`; the dial
  // before it shows the same spot closed up.
  EXPECT_EQ(write_json(NetDialed{1, "ab", 9, false, nullptr}).dump(),
            R"({"conn_id":1,"remote_id_hex":"ab","op_id":9,"applied_now":false,)"
            R"("remote_addr":null})");
  EXPECT_EQ(write_json(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 'home'"})
                .dump(),
            R"({"ok":true,"detail":"joined subnet 'home'"})");
  EXPECT_EQ(write_json(PairJoinReply{false, "rate-limited", 30, "rate-limited — retry in 30s"})
                .dump(),
            R"({"ok":false,"class":"rate-limited","retry_after_secs":30,)"
            R"("detail":"rate-limited — retry in 30s"})");
  // Optional keys drop out one by one: `class` stays although `retry_after_secs` is absent.
  EXPECT_EQ(write_json(PairJoinReply{false, "wrong-code", std::nullopt, "x"}).dump(),
            R"({"ok":false,"class":"wrong-code","detail":"x"})");
  EXPECT_EQ(write_json(NetStreamOpened{2, 1, std::nullopt, true}).dump(),
            R"({"stream_id":2,"conn_id":1,"applied_now":true})");
  EXPECT_EQ(write_json(NetSent{2, 5, false}).dump(),
            R"({"stream_id":2,"op_id":5,"applied_now":false})");
  // An empty list is not an absent value, so its key is still written.
  EXPECT_EQ(write_json(NetStreamsReply{}).dump(), R"({"streams":[]})");
  EXPECT_EQ(write_json(NetStreamsReply{{NetStreamInfo{1, 2, "ab", 3, true, false}}}).dump(),
            R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,)"
            R"("finished":true,"initiated_locally":false}]})");
  EXPECT_EQ(write_json(NetPresenceEvent{0, "connected", 1, "ab"}).dump(),
            R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})");
}

TEST(NetReplies, Read) {
  // Only `ok` must be present. A missing `detail` becomes an empty string and is then written, so
  // the output can hold a key the input lacked.
  expect_reads<PairJoinReply>({
      {R"({"ok":false})", R"({"ok":false,"detail":""})"},
      {R"({"class":"other"})", "missing field `ok`"},
      {R"({"ok":false,"class":null,"retry_after_secs":null,"detail":"d"})",
       R"({"ok":false,"detail":"d"})"},
      {R"({"ok":false,"detail":null})", "invalid type: null, expected a string"},
      {"[]", "invalid length 0, expected struct PairJoinReply with 4 elements"},
  });
  // A missing `addr` reads as null here, while the dial request treats it as an error.
  expect_reads<NetStatusReply>({
      {R"({"enabled":true})", R"({"enabled":true,"addr":null,"conn_count":0})"},
      {R"({"enabled":true,"conn_count":-1})", "invalid value: integer `-1`, expected u64"},
      {"[]", "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {"[true]", R"({"enabled":true,"addr":null,"conn_count":0})"},
  });
  expect_reads<NetDialed>({
      {R"({"conn_id":1,"remote_id_hex":"ab"})",
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
      {R"({"conn_id":1,"remote_id_hex":"ab","applied_now":null})",
       "invalid type: null, expected a boolean"},
      {"[1]", "invalid length 1, expected struct NetDialed with 5 elements"},
  });
  expect_reads<NetStreamOpened>({
      {"[1]", "invalid length 1, expected struct NetStreamOpened with 4 elements"},
  });
  // `op_id` is required in this reply, though the dialed reply may go without it.
  expect_reads<NetSent>({
      {R"({"stream_id":1,"applied_now":true})", "missing field `op_id`"},
      {R"({"stream_id":1,"op_id":2})", R"({"stream_id":1,"op_id":2,"applied_now":false})"},
      {"[1]", "invalid length 1, expected struct NetSent with 3 elements"},
  });
  // The outer `[]` is the reply itself in positional form with no elements, not a list of streams;
  // it passes because `streams` has a default. In the short inner array the three given values
  // fill positions 0 to 2, so reading stops at position 3, and the inner record's message comes
  // through unchanged.
  expect_reads<NetStreamsReply>({
      {"{}", R"({"streams":[]})"},
      {"[]", R"({"streams":[]})"},
      {R"({"streams":null})", "invalid type: null, expected a sequence"},
      {R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0}]})",
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,)"
       R"("finished":false,"initiated_locally":false}]})"},
      {R"({"streams":[[1,2,"ab"]]})",
       "invalid length 3, expected struct NetStreamInfo with 6 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct NetStreamsReply"},
  });
  expect_reads<NetStreamData>({
      {"[1,2]", "invalid length 2, expected struct NetStreamData with 3 elements"},
  });
  expect_reads<NetStreamEof>({
      {"[1]", "invalid length 1, expected struct NetStreamEof with 2 elements"},
      {R"({"stream_id":1,"next_seq":3})", R"({"stream_id":1,"next_seq":3})"},
  });
  // Both forms stop at the same last field: the object error names it, the array error gives its
  // position, 3.
  expect_reads<NetPresenceEvent>({
      {R"({"seq":0,"kind":"connected","conn_id":1})", "missing field `remote_id_hex`"},
      {R"({"seq":0,"kind":"left","conn_id":1,"remote_id_hex":"ab"})",
       R"({"seq":0,"kind":"left","conn_id":1,"remote_id_hex":"ab"})"},
      {R"([0,"connected",1])",
       "invalid length 3, expected struct NetPresenceEvent with 4 elements"},
  });
}

}  // namespace
}  // namespace qor::msg

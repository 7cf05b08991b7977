/*
 * Pins the JSON text of the session events, commands and replies by reading inputs, writing
 * records back and comparing whole strings. A reading row expects either the rewritten record or
 * the exact error, so it also fixes which problem is reported first when an input has several.
 * Commands drop absent optional values, while records marked `absent_as_null` write them as null,
 * and the tables hold both habits apart. The later tests add the nested session list and the
 * subscribe outcome, whose keys share one object with `session_id`.
 */
#include "ipc/msg_session.h"

#include <gtest/gtest.h>

#include "ipc/msg_test_util.h"

namespace qor::msg {
namespace {

using testing::expect_reads;

TEST(SessionEvents, ReadAndWrite) {
  EXPECT_EQ(write_json(ExitEvent{5, std::nullopt}).dump(), R"({"session_id":5,"code":null})");
  EXPECT_EQ(write_json(ExitEvent{5, -1}).dump(), R"({"session_id":5,"code":-1})");
  // Missing `code` reads as none and comes back as an explicit null, in object and array form
  // alike. 2147483648 is one above the largest i32, so it is refused and not wrapped to a negative
  // code.
  expect_reads<ExitEvent>({
      {R"({"session_id":5})", R"({"session_id":5,"code":null})"},
      {R"([5])", R"({"session_id":5,"code":null})"},
      {R"({"session_id":5,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
  });
  // `applied_now` falls back to false only when its key is missing; an explicit null is an error.
  expect_reads<AppliedEvent>({
      {R"({"session_id":1,"op_id":9})", R"({"session_id":1,"op_id":9,"applied_now":false})"},
      {R"({"session_id":1})", "missing field `op_id`"},
      {R"({"session_id":1,"op_id":9,"applied_now":null})",
       "invalid type: null, expected a boolean"},
  });
  // Rows and columns are 16 bits wide: 65535 is the last value that fits, so 65536 fails and is
  // not cut down to 0.
  expect_reads<SizeEvent>({
      {R"({"session_id":3,"rows":24,"cols":80})", R"({"session_id":3,"rows":24,"cols":80})"},
      {R"({"session_id":3,"rows":24,"cols":65536})",
       "invalid value: integer `65536`, expected u16"},
  });
  expect_reads<OutputEvent>({
      {R"({"session_id":1,"seq":0,"data_b64":7})", "invalid type: integer `7`, expected a string"},
  });
  expect_reads<ErrorEvent>({{R"({})", "missing field `message`"}});
}

TEST(SessionCommands, SpawnReq) {
  // Shared result of several rows below. Defaulted fields appear even when empty (`args`,
  // `endpoint`, `env`), while the absent optionals `cwd` and `translation_binary` leave no key.
  const char* minimal = R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":"","env":{}})";
  // The length in a too-short error is the position of the first field that cannot be filled, not
  // the element count: `["cmd"]` has one element, `args` at position 1 takes its default, and
  // `rows` at position 2 fails, hence 2. Values are checked as they are read and missing keys only
  // at the end, so `{"rows":"x"}` reports the bad type before the missing `program`. Missing
  // fields are then reported in declared order, `program` before `rows`. A float is refused even
  // when whole, as with 24.0, and `env` comes back sorted because it is a `std::map`.
  expect_reads<SpawnReq>({
      {R"({"program":"cmd","rows":24,"cols":80})", minimal},
      {R"(["cmd",[],24,80])", minimal},
      {R"(["cmd"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
      {R"(["cmd",[],24,80,"",null,{},null,1])",
       "invalid length 9, expected fewer elements in array"},
      {R"({"program":"cmd","rows":65536,"cols":80})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"program":"cmd","rows":-1,"cols":80})", "invalid value: integer `-1`, expected u16"},
      {R"({"program":"cmd","rows":24.0,"cols":80})",
       "invalid type: floating point `24.0`, expected u16"},
      {R"({"program":"cmd","rows":0,"cols":65535})",
       R"({"program":"cmd","args":[],"rows":0,"cols":65535,"endpoint":"","env":{}})"},
      {R"({"program":"cmd","rows":24,"cols":80,"cwd":null,"translation_binary":null})", minimal},
      {R"({"program":"cmd","rows":24,"cols":80,"endpoint":null})",
       "invalid type: null, expected a string"},
      {R"({"program":"cmd","rows":24,"cols":80,"args":null})",
       "invalid type: null, expected a sequence"},
      {R"({"program":"cmd","rows":24,"cols":80,"env":null})", "invalid type: null, expected a map"},
      {R"({"program":"cmd","rows":24,"cols":80,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"rows":"x"})", "invalid type: string \"x\", expected u16"},
      {R"({"cols":1})", "missing field `program`"},
      {R"({"program":"cmd"})", "missing field `rows`"},
      {R"({"program":"cmd","rows":10,"cols":80,"rows":40,"other":{"any":[null]}})",
       R"({"program":"cmd","args":[],"rows":40,"cols":80,"endpoint":"","env":{}})"},
      {R"({"program":"p","args":["a",""],"rows":1,"cols":2,"endpoint":"e","cwd":"/",)"
       R"("env":{"b":"1","a":"2"},"translation_binary":"t"})",
       R"({"program":"p","args":["a",""],"rows":1,"cols":2,"endpoint":"e","cwd":"/",)"
       R"("env":{"a":"2","b":"1"},"translation_binary":"t"})"},
      {"null", "invalid type: null, expected struct SpawnReq"},
  });
}

TEST(SessionCommands, SubscribeInputAndTheSmallOnes) {
  // An intent is a name in exact lower case or a map with that name as its single key;
  // `{"take":null}` is read and written back as plain `"take"`. Null is neither form and does not
  // select the default, which needs the key to be missing. `from_seq` has no default, so `[1]`
  // stops at position 1.
  expect_reads<SubscribeReq>({
      {R"({"session_id":1,"from_seq":0})", R"({"session_id":1,"from_seq":0,"intent":"control"})"},
      {R"({"session_id":1,"from_seq":0,"intent":"Control"})",
       "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {R"({"session_id":1,"from_seq":0,"intent":{"take":null},"by":"me"})",
       R"({"session_id":1,"from_seq":0,"intent":"take","by":"me"})"},
      {R"({"session_id":1,"from_seq":0,"intent":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"session_id":1,"from_seq":0,"by":null})",
       R"({"session_id":1,"from_seq":0,"intent":"control"})"},
      {R"([1,2,"viewer"])", R"({"session_id":1,"from_seq":2,"intent":"viewer"})"},
      {R"([1])", "invalid length 1, expected struct SubscribeReq with 4 elements"},
  });
  // A missing `ack` reads as true and is then always written, so only an explicit false turns it
  // off. `op_id` is the opposite case: null is accepted as absent and its key disappears.
  expect_reads<InputReq>({
      {R"({"session_id":1,"data_b64":"","op_id":5})",
       R"({"session_id":1,"data_b64":"","op_id":5,"ack":true})"},
      {R"({"session_id":1,"data_b64":"","op_id":5,"ack":false})",
       R"({"session_id":1,"data_b64":"","op_id":5,"ack":false})"},
      {R"({"session_id":1,"data_b64":"","ack":null})", "invalid type: null, expected a boolean"},
      {R"({"session_id":1,"data_b64":"","op_id":null})",
       R"({"session_id":1,"data_b64":"","ack":true})"},
      {R"({"session_id":18446744073709551615,"data_b64":"QQ=="})",
       R"({"session_id":18446744073709551615,"data_b64":"QQ==","ack":true})"},
      {R"({"session_id":-5,"data_b64":""})", "invalid value: integer `-5`, expected u64"},
      {R"([1])", "invalid length 1, expected struct InputReq with 4 elements"},
  });
  // Unknown keys such as `signal` are skipped without an error, so a sender gets no hint that they
  // had no effect.
  expect_reads<KillReq>({
      {"null", "invalid type: null, expected struct KillReq"},
      {"[]", "invalid length 0, expected struct KillReq with 1 element"},
      {R"({"session_id":2,"signal":9})", R"({"session_id":2})"},
  });
  expect_reads<UnsubscribeReq>({
      {"true", "invalid type: boolean `true`, expected struct UnsubscribeReq"},
      {"[]", "invalid length 0, expected struct UnsubscribeReq with 1 element"},
  });
  // Array order is the order in `json_def`: 1, 2, 3 become session, rows, columns. Swapping two
  // entries there would silently swap values for positional senders.
  expect_reads<ResizeReq>({
      {"[1,2]", "invalid length 2, expected struct ResizeReq with 3 elements"},
      {"[1,2,3]", R"({"session_id":1,"rows":2,"cols":3})"},
  });
  // A bare string is not taken as the endpoint name; the record must be an object or an array.
  expect_reads<EndpointInputReq>({
      {R"({"endpoint":"e"})", "missing field `data_b64`"},
      {R"(["e"])", "invalid length 1, expected struct EndpointInputReq with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct EndpointInputReq"},
  });
  // `InputReq` and `SubscribeReq` use these functions as member initialisers, so they also decide
  // what a record built in code starts with.
  EXPECT_TRUE(default_ack());
  EXPECT_EQ(default_intent(), AttachIntent::Control);
}

TEST(SessionReplies, WritesEveryKeyWithNullForAbsent) {
  // Unlike the commands, this reply keeps the key of an absent value, so a client can look up
  // `pid` without testing for it first.
  EXPECT_EQ(write_json(Spawned{1, std::nullopt}).dump(), R"({"session_id":1,"pid":null})");
  EXPECT_EQ(write_json(Spawned{1, 4242}).dump(), R"({"session_id":1,"pid":4242})");
  EXPECT_EQ(write_json(SessionsReply{}).dump(), R"({"sessions":[]})");
  // `SessionsReply` does not set `absent_as_null` itself; the null for `controller_by` comes from
  // the setting of `SessionInfo`, which holds for each element inside the list.
  EXPECT_EQ(write_json(SessionsReply{{SessionInfo{2, "e", 7, std::nullopt},
                                      SessionInfo{3, "", 0, "me"}}})
                .dump(),
            R"({"sessions":[{"session_id":2,"endpoint":"e","resume_seq":7,"controller_by":null},)"
            R"({"session_id":3,"endpoint":"","resume_seq":0,"controller_by":"me"}]})");
  EXPECT_EQ(write_json(BrainRestarted{false}).dump(), R"({"honored":false})");
  EXPECT_EQ(write_json(EndpointInjected{"ep", false}).dump(),
            R"({"endpoint":"ep","delivered":false})");
  // The outcome is flattened: `role` and `by` stand beside `session_id`, with no `outcome` key
  // around them.
  EXPECT_EQ(write_json(SubscribedReply{1, SubscribeOutcome::BusyControlled{"viewer cap reached"}})
                .dump(),
            R"({"session_id":1,"role":"busy_controlled","by":"viewer cap reached"})");
  // An outcome without fields of its own adds nothing but `role`.
  EXPECT_EQ(write_json(SubscribedReply{4, SubscribeOutcome::TookControl{}}).dump(),
            R"({"session_id":4,"role":"took_control"})");
}

TEST(SessionReplies, Read) {
  // In `[[]]` the outer array is the list and the inner one a session in positional form, which
  // fails at position 0 because `session_id` has no default.
  expect_reads<SessionsReply>({
      {"{}", R"({"sessions":[]})"},
      {"[]", R"({"sessions":[]})"},
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"sessions":[{"session_id":3}]})",
       R"({"sessions":[{"session_id":3,"endpoint":"","resume_seq":0,"controller_by":null}]})"},
      {R"({"sessions":[[]]})", "invalid length 0, expected struct SessionInfo with 4 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct SessionsReply"},
  });
  // 4294967296 is one above the largest u32. The lone element of `[1]` fills `session_id`, and
  // `pid` may stay empty.
  expect_reads<Spawned>({
      {"[1]", R"({"session_id":1,"pid":null})"},
      {"[]", "invalid length 0, expected struct Spawned with 2 elements"},
      {R"({"session_id":1,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":1})", "missing field `session_id`"},
  });
  // The outcome is read last, so `{"role":"bogus"}` reports the missing `session_id` and never
  // gets to the bad role; for the same reason `role` may come before `session_id`. Position 2
  // selects `busy_controlled`, which then needs `by`, whereas a viewer ignores `by` like any other
  // extra key. Position 4 is a number of the right type but out of range, while -1 and 1.0 are
  // refused as the wrong type.
  expect_reads<SubscribedReply>({
      {R"({"session_id":1,"role":"viewer","by":"x","extra":5})",
       R"({"session_id":1,"role":"viewer"})"},
      {R"({"session_id":1,"role":2,"by":"x"})",
       R"({"session_id":1,"role":"busy_controlled","by":"x"})"},
      {R"({"role":"controller","session_id":9})", R"({"session_id":9,"role":"controller"})"},
      {R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {R"({"session_id":1,"role":"busy_controlled","by":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"session_id":1})", "missing field `role`"},
      {R"({"role":"viewer"})", "missing field `session_id`"},
      {R"({"role":"bogus"})", "missing field `session_id`"},
      {R"({"session_id":"1","role":"viewer"})", "invalid type: string \"1\", expected u64"},
      {R"({"session_id":1,"role":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"session_id":1,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {R"({"session_id":1,"role":null})", "invalid type: null, expected variant identifier"},
      {R"({"session_id":1,"role":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"session_id":1,"role":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"([1,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
      {"null", "invalid type: null, expected struct SubscribedReply"},
  });
}

}  // namespace
}  // namespace qor::msg

// Table helpers shared by the message-model tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "base/record.h"
#include "ipc/frame.h"

namespace qor::msg::testing {

// One reading case: the payload text and what reading it gives, either the error's text or,
// for a payload that reads, the compact JSON the read record writes back (which shows every
// default that was filled in).
struct ReadCase {
  const char* payload;
  const char* outcome;
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    auto value = parse_json(c.payload);
    ASSERT_TRUE(value) << c.payload << ": " << value.error();
    auto r = read_json<T>(*value);
    std::string got = r ? write_json(*r).dump() : r.error();
    EXPECT_EQ(got, c.outcome) << "payload " << c.payload;
  }
}

// The compact text of an envelope, keys in their fixed order.
inline std::string envelope_text(const frame::Envelope& env) {
  Json j = Json::object();
  j["protocol_version"] = env.protocol_version;
  j["kind"] = env.kind;
  j["payload"] = env.payload;
  return j.dump();
}

}  // namespace qor::msg::testing

/*
 * Runs JSON texts through the intent reader from one table, each row naming either the intent or
 * the exact error text expected, then checks the writer and the name lookup.
 */
#include "ipc/attach.h"

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace qor::attach {
namespace {

TEST(AttachIntent, ReadsNamesAndSingleKeyObjects) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads as `intent`
    // Error rows leave this at its default, which is not compared for them.
    AttachIntent intent = AttachIntent::Viewer;
  } cases[] = {
      {R"("viewer")", "", AttachIntent::Viewer},
      {R"("control")", "", AttachIntent::Control},
      {R"("take")", "", AttachIntent::Take},
      {R"({"take":null})", "", AttachIntent::Take},
      {R"("Control")", "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {R"({"steal":null})", "unknown variant `steal`, expected one of `viewer`, `control`, `take`"},
      {R"({"take":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"take":null,"viewer":null})", "invalid value: map, expected map with a single key"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(["take"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    // Dereferenced unchecked, so each row must be well-formed JSON; the errors tested come from
    // reading the intent.
    auto r = intent_from_json(*parse_json(c.json));
    if (*c.error == '\0') {
      // Ends the test on failure, before `*r` is read without a value.
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, c.intent) << c.json;
    } else {
      // An unexpected success shows up as "ok" against the wanted text, without calling `error()`
      // on a value.
      EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.json;
    }
  }
  EXPECT_EQ(intent_to_json(AttachIntent::Take), Json("take"));
  EXPECT_EQ(intent_name(AttachIntent::Viewer), "viewer");
}

}  // namespace
}  // namespace qor::attach

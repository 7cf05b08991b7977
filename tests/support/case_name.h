// Names for the cases of a parameterised test, from the sentence that describes each case:
// "a query split across reads" becomes "AQuerySplitAcrossReads". The name stays the same from
// build to build and run to run, so that one case can be run (--gtest_filter) and followed by
// name, where GoogleTest's default would print the parameter's bytes, pointers included.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::Values(...),
//                            qor::testing::CaseNamed());
//
// The case type has a `what` field. Header-only.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qor::testing {

// Each run of letters and digits of `what`, its first letter raised; everything else dropped.
inline std::string case_name(std::string_view what) {
  std::string out;
  bool word_start = true;
  for (const char ch : what) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalnum(c)) {
      out.push_back(word_start ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return out.empty() ? std::string("Case") : out;
}

// The fourth argument of INSTANTIATE_TEST_SUITE_P for a case type with a `what` field.
struct CaseNamed {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.what);
  }
};

// Checks that every test of the instantiated suite `suite` ("Cases/ReaderTable") is named by its
// case's sentence, and that its parameter prints as that sentence: what a case without the name
// generator (an index) or without a PrintTo (its bytes, pointers included) would not be.
inline void expect_named_by_sentence(std::string_view suite) {
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  size_t cases = 0;
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *all.GetTestSuite(i);
    if (s.name() != suite) continue;
    for (int j = 0; j < s.total_test_count(); ++j) {
      const ::testing::TestInfo& t = *s.GetTestInfo(j);
      ASSERT_NE(t.value_param(), nullptr) << t.name();
      const std::string name = t.name();
      const std::string sentence = t.value_param();
      EXPECT_EQ(name.substr(name.find('/') + 1), case_name(sentence)) << name;
      EXPECT_EQ(sentence.find("-byte object"), std::string::npos) << sentence;
      ++cases;
    }
  }
  EXPECT_GT(cases, 0u) << "no suite " << suite;
}

}  // namespace qor::testing

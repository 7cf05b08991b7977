// A small harness for the end-to-end scenario program: named tests, each run on a thread of its
// own (by default all at once), one result line per test and a last line "N passed, M failed".
//
// A test passes when its body returns and fails when it throws: `fail`, the `check*` helpers,
// `expect_ok` and `qor::fatal` all stop it with a message.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor::harness {

struct TestCase {
  std::string name;
  std::function<void()> body;
};

// Stops the running test with `message`.
class TestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(std::string message) { throw TestFailure(std::move(message)); }

// Stops the test with `message` unless `ok`.
inline void check(bool ok, std::string_view message) {
  if (!ok) fail(std::string(message));
}

namespace detail {

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool is_plain_integer = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                  !std::is_same_v<T, char>;

std::string quote_text(std::string_view text);

// A value as an assertion report shows it: texts quoted, pairs and optionals spelled out.
template <class T>
std::string show(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quote_text(std::string_view(value));
  } else if constexpr (IsPair<T>::value) {
    return "(" + show(value.first) + ", " + show(value.second) + ")";
  } else if constexpr (IsOptional<T>::value) {
    return value ? "Some(" + show(*value) + ")" : std::string("None");
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (is_plain_integer<T>) {
    return std::to_string(value);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

// Integers compare by value whatever their signedness; everything else with `==`.
template <class A, class B>
bool equal(const A& left, const B& right) {
  if constexpr (is_plain_integer<A> && is_plain_integer<B>) {
    return std::cmp_equal(left, right);
  } else if constexpr (IsPair<A>::value && IsPair<B>::value) {
    return equal(left.first, right.first) && equal(left.second, right.second);
  } else {
    return left == right;
  }
}

// The text of an error value: an I/O error's message, a text as it is, or a `display()`.
template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { error.message; }) {
    return std::string(error.message);
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { error.display(); }) {
    return std::string(error.display());
  } else {
    return "error";
  }
}

}  // namespace detail

// Stops the test with an equality report showing both values, and `message` when given.
template <class A, class B>
void check_eq(const A& left, const B& right, std::string_view message = {}) {
  if (detail::equal(left, right)) return;
  std::string report = "assertion `left == right` failed";
  if (!message.empty()) report.append(": ").append(message);
  report.append("\n  left: ").append(detail::show(left));
  report.append("\n right: ").append(detail::show(right));
  fail(std::move(report));
}

// The value of a step that must succeed; otherwise the test stops with "<step>: <error>".
template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view step) {
  if (!result) fail(std::string(step) + ": " + detail::describe_error(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Parses the command line and runs the chosen tests.
//   --list            print the chosen tests' names, one a line, and run nothing
//   --exact           a filter matches a whole name instead of any part of one
//   --serial          run the tests one at a time, in order, instead of all at once
//   --time-limit S    end the whole run after S seconds (default 300; 0 = no limit): every test
//                     that has not finished by then fails
//   FILTER...         run only the tests a filter matches (all tests without a filter)
// Returns the exit status for a usage error (2) or a listing (0). After a run it ends the process
// itself, with 0 when every chosen test passed and 1 otherwise: threads of unfinished tests, and
// whatever the tests left running, must not outlive the report or hold up the exit.
int run_main(int argc, char** argv, const std::vector<TestCase>& tests);

}  // namespace qor::harness

// Waiting in a test for something it can observe: a count, a state, a line. The bound is long on
// purpose: it costs time only when the condition never comes, and a loaded machine running the
// sanitizers can take seconds where an idle one takes milliseconds.
//
//   ASSERT_TRUE(eventually([&] { return host->conn_count() == 1; }));      // default bound
//   ASSERT_TRUE(eventually([&] { return done.load(); }, 30s));             // a bound of its own
//
// A file whose conditions all want another default bound or poll interval makes its own waiter:
//
//   constexpr qor::testing::Eventually eventually{5s, 10ms};
//
// Header-only, so that every test program can use it without linking any test double.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace qor::testing {

class Eventually {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kDefaultBound = std::chrono::seconds(20);
  static constexpr Duration kDefaultPoll = std::chrono::milliseconds(5);

  constexpr Eventually() = default;
  constexpr explicit Eventually(Duration bound, Duration poll = kDefaultPoll)
      : bound_(bound), poll_(poll) {}

  // Polls `ok` until it holds (true) or the default bound has passed (false). The condition is
  // tested once more after the bound, so one that comes at the last moment still counts.
  template <class Condition>
  bool operator()(Condition&& ok) const {
    return (*this)(std::forward<Condition>(ok), bound_);
  }

  // The same with a bound of this wait's own.
  template <class Condition>
  bool operator()(Condition&& ok, Duration within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (ok()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(poll_);
    }
  }

  constexpr Duration bound() const { return bound_; }
  constexpr Duration poll() const { return poll_; }

 private:
  Duration bound_ = kDefaultBound;
  Duration poll_ = kDefaultPoll;
};

// The waiter of every test that needs no other default.
inline constexpr Eventually eventually{};

}  // namespace qor::testing

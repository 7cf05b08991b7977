// For tests of what meets a poisoned lock: poisons a Mutex the one way the system does, by
// leaving a critical section while an exception unwinds.
#pragma once

#include "base/mutex.h"

namespace qor::testing {

// Takes `m`'s lock and leaves it by an exception, as a fatal stop inside the section would. A
// mutex that is poisoned already stays so.
template <class T>
void poison(Mutex<T>& m) {
  struct Unwinding {};
  try {
    auto held = m.lock_unpoisoned();
    if (held) throw Unwinding{};
  } catch (const Unwinding&) {
  }
}

}  // namespace qor::testing

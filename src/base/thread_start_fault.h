// The system's refusal to start a thread, made up on demand, for tests that cannot make the
// system run out (a process limit does not bind root). Nothing of the product includes this:
// the hook is one for the whole process, consulted by every start of base/fatal.h.
#pragma once

#include <string_view>

namespace qor {

// Given the new thread's name: an errno value to fail that start with, or 0 to start it.
using ThreadStartFault = int (*)(std::string_view name);

// Installs `fault` for every later thread start of the process; null (the default) removes it.
// The start then fails as a refused pthread_create does, with std::system_error.
void set_thread_start_fault_for_tests_only(ThreadStartFault fault);

}  // namespace qor

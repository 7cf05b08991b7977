// Which processes are there: this one's id, and whether a process with a given id still runs,
// for finding what a writer that is gone left behind.
#pragma once

#include <cstdint>

namespace qor::platform {

// The id of this process.
uint32_t current_process_id();

// Whether a process with id `pid` exists now (whoever owns it). Ids are reused, so true may
// name another process than the one meant; false is sure. An id that no process can have (0,
// or past the largest) is false.
bool process_exists(uint64_t pid);

}  // namespace qor::platform

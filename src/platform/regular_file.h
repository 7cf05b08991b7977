// Opening a file that must be a regular file, without ever blocking on something else planted
// in its place.
//
// A FIFO blocks an ordinary open until a peer opens its other end, and a device (a link to
// /dev/zero) reads without end; a state file or a lock file that is either is an error, found at
// once. The file is opened with O_NONBLOCK (which changes nothing for a regular file) and checked
// with fstat on the open descriptor, so nothing can be swapped in between the check and the use.
// Every error names the path.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/unique_fd.h"

namespace qor::platform {

struct RegularOpen {
  // Read only, or write only with the file created (0600) when absent; never truncated, and
  // always close-on-exec.
  bool create_for_writing = false;
  // Whether a symbolic link is followed to the file it names. When it is not, a link is an
  // error; when it is, a link that names nothing is an error too, never a missing file.
  bool follow_links = true;
};

// The open descriptor of the regular file at `path`. Errors, each "<path>: <cause>": the
// operating system's, where no file is there (ENOENT, or ENOTDIR: a parent is not a directory)
// being kind NotFound and nothing else; and kind InvalidInput
// "not a regular file (a FIFO)" (or "(a directory)", "(a character device)", "(a block
// device)", "(a socket)", "(a symbolic link)"), or "symbolic link to nothing" for a dangling link.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, const RegularOpen& how);

}  // namespace qor::platform

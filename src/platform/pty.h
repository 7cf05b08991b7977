// Pseudo-terminals: the Linux stand-in for the pseudo console a session's program runs in.
//
//   auto pair = open_pty({24, 80, 0, 0});            // master + slave, sized
//   auto child = pair->spawn(Command("sh").arg("-i"));  // the slave is its controlling terminal
//   pair->release_slave();                           // only the master stays with the daemon
//   auto out = pair->master.clone_reader();           // the program's output
//   auto in = pair->master.take_writer();             // the program's input
//
// The master is opened with posix_openpt (close-on-exec, never our controlling terminal). The
// child starts in a session of its own (setsid) and opens the slave by name there,
// which makes the slave its controlling terminal; the slave becomes its standard input, output
// and error. Reader and writer are separate descriptors of the master, so reading on one thread
// and writing on another never share a file position or a lock. When the last program on the
// slave side has gone, reading the master reports the end of the output (Linux says EIO).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/child_process.h"

namespace qor::platform {

struct PtySize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

struct PtyPair;

// The daemon's side of a pseudo-terminal.
class PtyMaster {
 public:
  // Sets the terminal's size (TIOCSWINSZ); the program's foreground group gets SIGWINCH.
  Status resize(PtySize size) const;
  // A new descriptor of the master for reading the program's output.
  Result<FdReader> clone_reader() const;
  // A new descriptor of the master for writing the program's input. Only one is given out.
  Result<FdWriter> take_writer();

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  bool writer_taken_ = false;
};

struct PtyPair {
  PtyMaster master;
  // The slave's path (/dev/pts/N) and the daemon's descriptor of it, held until released.
  std::string slave_path;
  UniqueFd slave;

  // Starts `command` on the slave side, as its controlling terminal.
  Result<Process> spawn(const Command& command) const;
  // Closes the daemon's descriptor of the slave, so that the end of the program is seen as the
  // end of the output.
  void release_slave() { slave.reset(); }
};

// Opens a pseudo-terminal pair of `size`.
Result<PtyPair> open_pty(PtySize size);

}  // namespace qor::platform

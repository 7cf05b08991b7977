// Pseudo-terminals: the Linux stand-in for the pseudo console a session's program runs in.
//
//   auto pair = open_pty({24, 80, 0, 0});            // master + slave, sized
//   auto child = pair->spawn(Command("sh").arg("-i"));  // the slave is its controlling terminal
//   pair->release_slave();                           // only the master stays with the daemon
//   auto out = pair->master.clone_reader();           // the program's output
//   auto in = pair->master.take_writer();             // the program's input
//   pair->master.end()->signal();                     // the session is over: no wait goes on
//
// The master is opened with posix_openpt (close-on-exec, never our controlling terminal). The
// child starts in a session of its own (setsid) and opens the slave by name there,
// which makes the slave its controlling terminal; the slave becomes its standard input, output
// and error. Reader and writer are separate descriptors of the master, so reading on one thread
// and writing on another never share a file position or a lock. When the last program on the
// slave side has gone, reading the master reports the end of the output (Linux says EIO).
//
// Nothing waits in the kernel on a terminal: a program that never reads its input would hold a
// blocked write (and with it a thread and the terminal) for as long as it lives, and longer,
// since the kernel does not always wake a writer when the slave side closes. The master is
// non-blocking, and the reader and the writer wait in poll on the master together with the pair's
// end (`PtyEnd`), which the owner signals when the session is over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// How long the output reader goes on after the end is signalled, reading what the terminal
// still holds (the last words of a program that has just exited) before it reports the end of
// the output even though something on the slave side still holds it open.
inline constexpr std::chrono::milliseconds PTY_OUTPUT_DRAIN{500};

// The end of a terminal's use, shared by its master and every descriptor given out of it: an
// eventfd that stays readable once signalled. Signalling is idempotent and safe from any thread.
class PtyEnd {
 public:
  static Result<std::shared_ptr<const PtyEnd>> make();
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  // Ends every wait on the terminal, now and from now on.
  void signal() const;
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  int fd() const { return fd_.get(); }

 private:
  explicit PtyEnd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  mutable std::atomic<bool> signalled_{false};
};

// The program's output, on a descriptor of its own. A read waits for output or for the end;
// after the end it returns what the terminal holds and what still comes, for PTY_OUTPUT_DRAIN
// from the moment it first sees the end, then the end of the output (0). The end of the slave
// side is the end of the output as well. Interrupted waits are retried inside.
class PtyOutput final : public ByteReader {
 public:
  PtyOutput(UniqueFd fd, std::shared_ptr<const PtyEnd> end)
      : fd_(std::move(fd)), end_(std::move(end)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<const PtyEnd> end_;
  std::optional<std::chrono::steady_clock::time_point> drain_until_;
};

// The program's input, on a descriptor of its own. A write takes what the terminal has room
// for (at least one byte), waiting for room and for the end together. Once the end is signalled
// every write, one waiting included, fails at once with broken-pipe "the terminal has ended"; a
// terminal whose slave side has gone while it has no room fails with broken-pipe "the terminal
// has hung up". Nothing is buffered.
class PtyInput final : public ByteWriter {
 public:
  PtyInput(UniqueFd fd, std::shared_ptr<const PtyEnd> end)
      : fd_(std::move(fd)), end_(std::move(end)) {}
  Result<size_t> write(std::span<const uint8_t> buf) override;
  Status flush() override { return {}; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<const PtyEnd> end_;
};

// The daemon's side of a pseudo-terminal.
class PtyMaster {
 public:
  // Sets the terminal's size (TIOCSWINSZ); the program's foreground group gets SIGWINCH.
  Status resize(PtySize size) const;
  // A new descriptor of the master for reading the program's output.
  Result<PtyOutput> clone_reader() const;
  // A new descriptor of the master for writing the program's input. Only one is given out.
  Result<PtyInput> take_writer();
  // The end shared by this master, its reader and its writer.
  const std::shared_ptr<const PtyEnd>& end() const { return end_; }

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  PtyMaster(UniqueFd fd, std::shared_ptr<const PtyEnd> end)
      : fd_(std::move(fd)), end_(std::move(end)) {}
  UniqueFd fd_;
  std::shared_ptr<const PtyEnd> end_;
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

// Opens a pseudo-terminal pair of `size`, its master non-blocking.
Result<PtyPair> open_pty(PtySize size);

}  // namespace qor::platform

// A session's program under a pseudo-terminal: input, output, size, kill, exit.
//
//   auto s = spawn_session_pty("sh", {"-c", "echo hi"}, pty_size(24, 80), std::nullopt, {});
//   if (!s) return "spawn failed: " + s.error().display();
//   auto out = (*s)->take_reader();     // once: the output reader's stream
//   (*s)->write(bytes);                 // the program's input
//   auto status = (*s)->wait();         // blocks until it exits; status->code
//
// Every part a thread can touch has a lock of its own and no operation takes two: the writer
// (held for one write and flush, so that two writers never interleave inside one write; the
// session's input writer is the one that waits in it for a program to read, which is why no
// other thread of the session writes the input), the master (resizing), the child (held by
// `wait` for the child's whole life), the kill handle (so `kill` never waits for a blocked
// `wait`) and the reader slot (emptied once). A poisoned lock stops the calling thread.
//
// The session's terminal ends with its program: once `wait` has seen the child exit (killed or
// by itself), a write to the terminal that is waiting for room fails at once, and so does every
// later one (`ended` is then true), so that input the program never read holds no thread and no
// descriptor; the output stream gives what the terminal still holds, then its end.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/child_process.h"
#include "platform/pty.h"

namespace qor::pty {

struct TerminalSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const TerminalSize&) const = default;
};

// A request's rows and columns as a size, without pixel dimensions.
inline TerminalSize pty_size(uint16_t rows, uint16_t cols) { return {rows, cols, 0, 0}; }

class PtyError {
 public:
  enum class Kind { OpenPty, Spawn, Io, WriterTaken, ReaderTaken };

  static PtyError open_pty(std::string cause) { return {Kind::OpenPty, std::move(cause), {}}; }
  static PtyError spawn(std::string cause) { return {Kind::Spawn, std::move(cause), {}}; }
  static PtyError io(IoError err) { return {Kind::Io, {}, std::move(err)}; }
  static PtyError writer_taken() { return {Kind::WriterTaken, {}, {}}; }
  static PtyError reader_taken() { return {Kind::ReaderTaken, {}, {}}; }

  Kind kind() const { return kind_; }
  // The I/O error of an Io case.
  const IoError& io_error() const { return io_; }
  // "failed to open a pty: ...", "failed to spawn a child under the pty: ...",
  // "surface i/o failed: ...", "the surface writer was already taken",
  // "the surface reader was already taken".
  std::string display() const;

 private:
  PtyError(Kind kind, std::string text, IoError io)
      : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  IoError io_;
};

template <class T>
using PtyResult = std::expected<T, PtyError>;

// The terminal's input, behind the lock of its writes.
using PtyWriter = Mutex<std::unique_ptr<ByteWriter>>;

class PtySession {
 public:
  // Opens a pseudo-terminal of `size`, starts `command` on it and keeps only the master side.
  // On failure nothing is left running or open.
  static PtyResult<std::shared_ptr<PtySession>> spawn(const platform::Command& command,
                                                      TerminalSize size);

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Writes all of `bytes`, then flushes. A failed write returns at once, without the flush; a
  // write that waits for the program to read ends with the program (`ended`).
  PtyResult<void> write(std::span<const uint8_t> bytes);
  // True once the program has exited and its terminal takes no more input.
  bool ended() const { return end_->signalled(); }
  PtyResult<void> resize(TerminalSize size);
  // The child's process id as the layer reported it at the spawn.
  std::optional<uint32_t> pid() const { return pid_; }
  // The output stream, once; then ReaderTaken.
  PtyResult<std::unique_ptr<ByteReader>> take_reader();
  std::shared_ptr<PtyWriter> writer_handle() const { return writer_; }
  // Kills the child. Whatever the system answers (a child that has already exited included) is
  // of no consequence: a kill always succeeds.
  void kill();
  // Blocks until the child has exited, then ends the terminal; its exit code is 128 + N when
  // signal N ended it.
  PtyResult<platform::ExitStatus> wait();

 private:
  PtySession(std::optional<uint32_t> pid, std::shared_ptr<PtyWriter> writer,
             platform::PtyMaster master, platform::Process child, platform::KillHandle killer,
             std::unique_ptr<ByteReader> reader, std::shared_ptr<const platform::PtyEnd> end)
      : pid_(pid),
        writer_(std::move(writer)),
        master_(std::move(master)),
        child_(std::move(child)),
        killer_(std::move(killer)),
        reader_(std::move(reader)),
        end_(std::move(end)) {}

  const std::optional<uint32_t> pid_;
  std::shared_ptr<PtyWriter> writer_;
  Mutex<platform::PtyMaster> master_;
  Mutex<platform::Process> child_;
  Mutex<platform::KillHandle> killer_;
  Mutex<std::unique_ptr<ByteReader>> reader_;
  const std::shared_ptr<const platform::PtyEnd> end_;
};

// The command `spawn_session_pty` starts: the resolved program, its leading arguments (a
// script's interpreter arguments), then `args`; `cwd` when given; the pairs of `env` laid over
// the daemon's environment in ascending order of their names.
platform::Command session_command(std::string_view program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& cwd,
                                  const std::map<std::string, std::string>& env);

// Starts a session's program: `session_command`, then `PtySession::spawn`.
PtyResult<std::shared_ptr<PtySession>> spawn_session_pty(
    std::string_view program, const std::vector<std::string>& args, TerminalSize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env);

}  // namespace qor::pty

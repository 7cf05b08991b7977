/*
 * Runs a program under a pseudo-terminal and gives its callers input, output, resizing, killing
 * and waiting. `spawn_session_pty` resolves the program into a command, and `PtySession::spawn`
 * opens the terminal, starts the child and splits the result into separately locked parts.
 * Afterwards `wait` is the call that ends the terminal, which releases a writer still blocked on
 * it.
 */
#include "term/pty.h"

#include "term/winprog.h"

namespace qor::pty {

namespace {

platform::PtySize to_platform(TerminalSize s) {
  // The fields are filled by position, so this order has to match that of `PtySize`.
  return {s.rows, s.cols, s.pixel_width, s.pixel_height};
}

// The layer's own failures reach callers as generic I/O errors with the layer's text.
PtyError layer_io(const IoError& err) {
  // Only the message survives; the kind becomes `Other`. Errors from `write` and `wait` skip this
  // function and keep their kind.
  return PtyError::io(IoError{ErrorKind::Other, err.message});
}

}  // namespace

std::string PtyError::display() const {
  switch (kind_) {
    case Kind::OpenPty: return "failed to open a pty: " + text_;
    case Kind::Spawn: return "failed to spawn a child under the pty: " + text_;
    case Kind::Io: return "surface i/o failed: " + io_.message;
    case Kind::WriterTaken: return "the surface writer was already taken";
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  return "surface i/o failed";
}

PtyResult<std::shared_ptr<PtySession>> PtySession::spawn(const platform::Command& command,
                                                         TerminalSize size) {
  auto pair = platform::open_pty(to_platform(size));
  if (!pair) return std::unexpected(PtyError::open_pty(pair.error().message));

  auto child = pair->spawn(command);
  if (!child) return std::unexpected(PtyError::spawn(child.error().message));
  // The child needs the slave side to start, so it is released only now. If this process kept it
  // open, the output stream would not end when the program exits.
  pair->release_slave();

  // From here a failure must not leave a started program behind with nobody to wait for it.
  auto give_up = [&child](PtyError err) {
    (void)child->kill();
    (void)child->wait();
    // The kill precedes the wait, which could otherwise block for as long as the program runs.
    // Both results are dropped because the caller needs the first error.
    return std::unexpected(std::move(err));
  };
  auto reader = pair->master.clone_reader();
  if (!reader) return give_up(layer_io(reader.error()));
  auto writer = pair->master.take_writer();
  if (!writer) return give_up(layer_io(writer.error()));

  // The kill handle, the pid and the terminal's end are taken while `child` and `pair->master` are
  // still whole; both are moved into the session below.
  platform::KillHandle killer = child->kill_handle();
  std::optional<uint32_t> pid = child->pid();
  auto shared_writer = std::make_shared<PtyWriter>(
      std::unique_ptr<ByteWriter>(new platform::PtyInput(std::move(*writer))));
  std::unique_ptr<ByteReader> out(new platform::PtyOutput(std::move(*reader)));
  std::shared_ptr<const platform::PtyEnd> end = pair->master.end();
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<PtySession>(
      new PtySession(pid, std::move(shared_writer), std::move(pair->master), std::move(*child),
                     std::move(killer), std::move(out), std::move(end)));
}

PtyResult<void> PtySession::write(std::span<const uint8_t> bytes) {
  auto w = writer_->lock();
  // One star reaches the owning pointer inside the lock, the second the writer itself. The lock
  // stays held through the flush.
  if (auto r = write_all(**w, bytes); !r) return std::unexpected(PtyError::io(r.error()));
  if (auto r = (*w)->flush(); !r) return std::unexpected(PtyError::io(r.error()));
  return {};
}

PtyResult<void> PtySession::resize(TerminalSize size) {
  auto m = master_.lock();
  if (auto r = m->resize(to_platform(size)); !r) return std::unexpected(layer_io(r.error()));
  return {};
}

PtyResult<std::unique_ptr<ByteReader>> PtySession::take_reader() {
  auto slot = reader_.lock();
  if (!*slot) return std::unexpected(PtyError::reader_taken());
  // Moving the pointer out leaves the slot null, and that null is what the check above reads as
  // taken. The lock ensures that only one of two simultaneous callers gets the stream.
  return std::move(*slot);
}

void PtySession::kill() {
  auto k = killer_.lock();
  (void)k->kill();
}

PtyResult<platform::ExitStatus> PtySession::wait() {
  auto c = child_.lock();
  auto st = c->wait();
  // Whatever the answer, the program is gone or beyond waiting for: nothing may go on waiting
  // on its terminal.
  end_->signal();
  // The error is looked at only after the signal, so a failed wait ends the terminal too.
  if (!st) return std::unexpected(PtyError::io(st.error()));
  return *st;
}

platform::Command session_command(std::string_view program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& cwd,
                                  const std::map<std::string, std::string>& env) {
  winprog::ProgramCommand resolved = winprog::command_for_program(program);
  platform::Command cmd(std::move(resolved.program));
  // The leading arguments must precede the caller's, or an interpreter would take the caller's
  // first argument for its own.
  for (auto& a : resolved.leading_args) cmd.arg(std::move(a));
  for (const auto& a : args) cmd.arg(a);
  cmd.cwd = cwd;
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  return cmd;
}

PtyResult<std::shared_ptr<PtySession>> spawn_session_pty(
    std::string_view program, const std::vector<std::string>& args, TerminalSize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env) {
  return PtySession::spawn(session_command(program, args, cwd, env), size);
}

}  // namespace qor::pty

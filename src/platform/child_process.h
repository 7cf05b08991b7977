// Child processes: how the daemon starts a program, waits for it and kills it, and the variant
// whose standard input and output are pipes to the daemon (a helper spoken to in lines).
//
// A program is described by a `Command`: the program, its arguments as a vector (never one shell
// string), an optional working directory and variables laid over the daemon's own environment.
// A program without '/' is searched in the daemon's `PATH`. No text may contain a NUL byte: the
// C interfaces would cut it there and start something else than was asked for, so such a
// command is refused before anything starts.
//
// A started child is held as a `Process`: its pid and a pidfd. Killing and waiting go through
// the pidfd, so a signal can never reach an unrelated process that happens to reuse the pid
// after the child was reaped. A `KillHandle` shares the pidfd, so one thread can kill the child
// while another is blocked waiting for it. A child killed by signal N exits with code 128 + N,
// as a shell reports it.
//
// In the child every signal the daemon ignores (SIGPIPE above all) is back to its default and
// the signal mask is empty. Every descriptor the daemon opens here is close-on-exec.
//
// Children of the daemon end with it, whatever they do with their input or with signals they can
// ignore: each child is told to receive SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG). The kernel ties that signal to the starting *thread*, not the process, so
// every child, of every caller, is started from one thread of this layer's that runs for as
// long as the process does; a caller's thread may end without taking its children along, and
// the end of the process (however it comes, kill -9 included) takes them all. The exception is
// a program that gains privileges at exec (set-user-id, file capabilities): the kernel clears
// the setting for it.
//
// The setting is not inherited by the child's own children, so a child that leaves helpers
// behind (a script's `sleep 60 &`) can be started in a process group of its own instead
// (`ProcessGroup::Own`): the group is led by a keeper (a shell that waits and starts nothing),
// and `Process::end_group` kills everything still in the group at once, the helpers with it,
// when their owner ends. The keeper is told of the daemon's end as every child is, and then
// kills its group, so that the helpers end with the daemon too; the child starts its program
// only once the keeper is ready for that. What leaves the group (a `setsid` of its own) is out
// of reach of both; a reader of such a child's pipe is ended by its owner instead (`PipeEnd`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace qor::platform {

// What to start.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // The working directory; none means the daemon's own.
  std::optional<std::string> cwd;
  // Variables set on top of the daemon's environment, in order: a pair replaces an inherited
  // variable of the same name (and an earlier pair). A name must be non-empty and without '='.
  std::vector<std::pair<std::string, std::string>> env;

  explicit Command(std::string program_) : program(std::move(program_)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// The end of a pipe's use, signalled by its owner: an eventfd that stays readable once
// signalled, so that a reader blocked on a pipe that someone else still holds open (a child's
// helper that outlived it) wakes and ends. Signalling is idempotent and safe from any thread.
class PipeEnd {
 public:
  static Result<std::shared_ptr<const PipeEnd>> make();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Ends every read that waits with this end, now and from now on.
  void signal() const;
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  int fd() const { return fd_.get(); }

 private:
  explicit PipeEnd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  mutable std::atomic<bool> signalled_{false};
};

// A blocking reader over a descriptor. `eio_is_eof`: a pseudo-terminal master reports the end
// of its slave side (every program on it has gone) as EIO, which is the end of the output.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(UniqueFd fd, bool eio_is_eof = false)
      : fd_(std::move(fd)), eio_is_eof_(eio_is_eof) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  int fd() const { return fd_.get(); }
  // From now on a read waits for input and for `end` together: once `end` is signalled, a read
  // (one waiting included) gives the end of the input (0) at once, whatever is still there.
  void stop_with(std::shared_ptr<const PipeEnd> end) { end_ = std::move(end); }

 private:
  UniqueFd fd_;
  bool eio_is_eof_;
  std::shared_ptr<const PipeEnd> end_;
};

// A blocking writer over a descriptor. Nothing is buffered, so `flush` has nothing to do.
// Writing to a pipe whose reader has gone raises SIGPIPE unless the process ignores it, as every
// program of ours does from its `main`; the write then fails with broken-pipe.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // Like `write`, but waits for room only until `deadline`: at least one byte is taken, or the
  // result is a timed-out error "write timed out" with nothing taken. The descriptor is
  // non-blocking for this call only.
  Result<size_t> write_before(std::span<const uint8_t> buf,
                              std::chrono::steady_clock::time_point deadline);
  Status flush() override { return {}; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// How a child ended: its exit code, or 128 + N when signal N killed it.
struct ExitStatus {
  uint32_t code = 0;
  // The signal that killed it, when one did.
  std::optional<int> signal;
  bool success() const { return code == 0 && !signal; }
  bool operator==(const ExitStatus&) const = default;
};

class Process;

namespace detail {
struct Pidfd;
struct Group;
struct SpawnExtras;
Result<Process> spawn(const Command& command, const SpawnExtras& extras);
}  // namespace detail

// Kills a child through the pidfd it shares with the `Process`.
class KillHandle {
 public:
  // Sends SIGKILL. A child that has already exited (reaped or not) gives an error of kind
  // NotFound ("no such process"), never a signal to someone else.
  Status kill() const;

 private:
  friend class Process;
  explicit KillHandle(std::shared_ptr<const detail::Pidfd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const detail::Pidfd> fd_;
};

// A started child. Dropping it neither kills nor waits (a child never waited for stays a zombie
// until the daemon ends): whoever starts one is expected to wait for it.
class Process {
 public:
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;

  uint32_t pid() const { return pid_; }
  KillHandle kill_handle() const { return KillHandle(fd_); }
  Status kill() const { return kill_handle().kill(); }

  // Blocks until the child has exited and reaps it. Later calls return the same status.
  Result<ExitStatus> wait();
  // The status when the child has exited (reaping it), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();

  // For a child started in a group of its own: sends SIGKILL to every process still in the
  // group (the child too, unless it has left it) and reaps the group's keeper. Safe whether or
  // not the child has been reaped: the group's id stays the keeper's until this call, so the
  // signal never reaches a group that another process formed under a reused id. Later calls,
  // and children started in the daemon's group, do nothing. A failure to signal the group is
  // the error; the keeper is ended and reaped either way.
  Status end_group();

  // Adopts a child just started by this process (the pid must be an unreaped child of ours).
  static Result<Process> adopt(int pid);

 private:
  friend Result<Process> detail::spawn(const Command& command, const detail::SpawnExtras& extras);
  Process(uint32_t pid, std::shared_ptr<const detail::Pidfd> fd) : pid_(pid), fd_(std::move(fd)) {}
  Result<std::optional<ExitStatus>> wait_impl(bool block);

  uint32_t pid_ = 0;
  std::shared_ptr<const detail::Pidfd> fd_;
  std::optional<ExitStatus> status_;
  // The group's keeper, for a child in a group of its own; null once moved from.
  std::shared_ptr<detail::Group> group_;
};

// An anonymous pipe, both ends close-on-exec: what is written to `writer` is read from `reader`.
struct Pipe {
  FdReader reader;
  FdWriter writer;
};
Result<Pipe> make_pipe();

// Which process group a child starts in.
enum class ProcessGroup {
  Daemons,  // the daemon's own
  Own,      // one of its own, with a keeper: see `Process::end_group`
};

// A child with pipes on its standard input and output; standard error is the daemon's.
struct ChildProcess {
  Process process;
  std::optional<FdWriter> stdin_pipe;
  std::optional<FdReader> stdout_pipe;

  static Result<ChildProcess> spawn_piped(const Command& command,
                                          ProcessGroup group = ProcessGroup::Daemons);
};

namespace detail {

// One prepared child: its argument vector and its whole environment ("NAME=value"). Refuses NUL
// bytes and bad variable names.
struct SpawnPlan {
  std::vector<std::string> argv_store;
  std::vector<std::string> envp_store;

  static Result<SpawnPlan> prepare(const Command& command);
};

// One step on the child's descriptors before it starts the program.
struct ChildFd {
  int target = -1;        // the descriptor to set in the child
  int source = -1;        // duplicated onto `target`...
  std::string open_path;  // ...or, when not empty, this path opened read-write as `target`
};

// What a caller adds to the child's start: descriptor steps (in order), a new session or a
// process group of its own.
struct SpawnExtras {
  std::vector<ChildFd> fds;
  bool new_session = false;  // the child leads a session of its own (before the steps above)
  // The child joins a new process group that its keeper leads (not with `new_session`).
  bool own_group = false;
};

// Starts `command` and adopts the child. Errors carry the system's text, prefixed by what
// failed; a NUL byte is an invalid-input error.
Result<Process> spawn(const Command& command, const SpawnExtras& extras);

}  // namespace detail

}  // namespace qor::platform

// Named local sockets: the Linux stand-in for the named pipes the daemon and its clients meet on.
//
// A name maps to an AF_UNIX stream socket `<dir>/<name>`, where `<dir>` is a private per-user
// directory (`$XDG_RUNTIME_DIR/qor-core`, else `/tmp/qor-core-<uid>`), created with mode 0700 and
// checked before use: it must be a real directory (not a symbolic link), owned by this user, with
// no access for group or others. The socket file is 0600. A socket file that nobody listens on
// any more (connecting gives "connection refused") is replaced by the next listener; a listener
// removes its own file when it is destroyed. Each side checks the other's uid (SO_PEERCRED): a
// client of another user is dropped by the listener as if it had never connected, and a client
// refuses a listener of another user.
//
// Every descriptor is close-on-exec, writes never raise SIGPIPE, and a connection reset seen on a
// read counts as the end of the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace qor::platform {

// The directory for local sockets: `$XDG_RUNTIME_DIR/qor-core` when XDG_RUNTIME_DIR holds an
// absolute path, else `/tmp/qor-core-<effective uid>`. Reads the environment at each call.
std::string default_socket_dir();

// The rule behind `default_socket_dir`, for a given value of XDG_RUNTIME_DIR (null when unset).
std::string socket_dir_for(const char* xdg_runtime_dir, uint32_t uid);

// The socket path of `name` inside `dir`. The name must be usable as one file name: not empty,
// not "." or "..", without NUL or '/'; and the whole path must fit a socket address. Anything else
// is an invalid-input error.
Result<std::string> socket_path(std::string_view dir, std::string_view name);

struct LocalOptions {
  // The socket directory; empty means `default_socket_dir()` at the time of the call.
  std::string dir;
  // The uid the other side must have; unset means this process's effective uid. Only tests set
  // it, to exercise the refusal of a peer of another user.
  std::optional<uint32_t> peer_uid;
};

enum class Shutdown { Read, Write, Both };

namespace detail {
// A socket descriptor shared by a stream and its halves; closed with the last owner.
using SharedFd = std::shared_ptr<const UniqueFd>;

Result<size_t> read_some(int fd, std::span<uint8_t> buf);
Result<size_t> write_some(int fd, std::span<const uint8_t> buf);
Result<size_t> write_some_gathered(int fd, std::span<const std::span<const uint8_t>> pieces);
Result<size_t> write_some_before(int fd, std::span<const uint8_t> buf,
                                 std::chrono::steady_clock::time_point deadline);
Result<size_t> write_some_gathered_before(int fd, std::span<const std::span<const uint8_t>> pieces,
                                          std::chrono::steady_clock::time_point deadline);
void shutdown_fd(int fd, Shutdown how);
}  // namespace detail

// A sending side whose writes can be bounded in time and whose connection can be cut from any
// thread. A thread that serves many clients writes through this, so that one client that stops
// reading cannot hold it: when time runs out it cuts that client off instead of waiting.
class DeadlineWriter : public ByteWriter {
 public:
  // Like `write`, but waits for room in the socket only until `deadline`: at least one byte is
  // taken, or the result is a timed-out error "local socket write timed out" (nothing taken).
  // Other errors as for `write`. The stream stays blocking for every other write.
  virtual Result<size_t> write_before(std::span<const uint8_t> buf,
                                      std::chrono::steady_clock::time_point deadline) = 0;
  // `write_before` of the pieces in order as one gathered send, as `write_gathered` is to
  // `write`.
  virtual Result<size_t> write_gathered_before(std::span<const std::span<const uint8_t>> pieces,
                                               std::chrono::steady_clock::time_point deadline) = 0;
  // Ends both directions of the connection at once, for every half of it: a thread blocked
  // reading or writing it wakes up (the reader sees the end of the stream). Safe to call while
  // another thread writes.
  virtual void cut_off() const = 0;
};

// The receiving half of a split stream. Reading it while another thread writes the sending half
// is the normal use.
class LocalReadHalf final : public ByteReader {
 public:
  explicit LocalReadHalf(detail::SharedFd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Ends the connection's directions for both halves (and wakes a thread blocked on either).
  void shutdown(Shutdown how = Shutdown::Both) const;

 private:
  detail::SharedFd fd_;
};

// The sending half of a split stream.
class LocalWriteHalf final : public DeadlineWriter {
 public:
  explicit LocalWriteHalf(detail::SharedFd fd) : fd_(std::move(fd)) {}
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // One gathered send of the pieces.
  Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces) override;
  Result<size_t> write_before(std::span<const uint8_t> buf,
                              std::chrono::steady_clock::time_point deadline) override;
  Result<size_t> write_gathered_before(std::span<const std::span<const uint8_t>> pieces,
                                       std::chrono::steady_clock::time_point deadline) override;
  Status flush() override { return {}; }
  void shutdown(Shutdown how = Shutdown::Both) const;
  void cut_off() const override { shutdown(Shutdown::Both); }

 private:
  detail::SharedFd fd_;
};

// A connected, blocking, bidirectional local stream. A stream that was moved from (or split) is
// empty and must not be used.
class LocalStream final : public ByteReader, public DeadlineWriter {
 public:
  // Connects to the listener of `name`, blocking until it is made or fails. The socket
  // directory is checked (not created); the listener must run as the expected user.
  static Result<LocalStream> connect(std::string_view name, const LocalOptions& options = {});

  // Two connected streams without a name (socketpair), for tests and benchmarks.
  static Result<std::pair<LocalStream, LocalStream>> pair();

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // One gathered send of the pieces.
  Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces) override;
  Result<size_t> write_before(std::span<const uint8_t> buf,
                              std::chrono::steady_clock::time_point deadline) override;
  Result<size_t> write_gathered_before(std::span<const std::span<const uint8_t>> pieces,
                                       std::chrono::steady_clock::time_point deadline) override;
  // Nothing is buffered: always succeeds.
  Status flush() override { return {}; }
  void cut_off() const override { shutdown(Shutdown::Both); }

  // Ends one or both directions of the connection; a thread blocked in a read of this stream or
  // of one of its halves wakes up and sees the end of the stream.
  void shutdown(Shutdown how = Shutdown::Both) const;

  // Splits into a receiving and a sending half that share the descriptor; it is closed when both
  // halves are gone.
  std::pair<LocalReadHalf, LocalWriteHalf> split() &&;

  // The uid of the process on the other end, as it was when the connection was made.
  uint32_t peer_uid() const { return peer_uid_; }

 private:
  friend class LocalListener;
  LocalStream(detail::SharedFd fd, uint32_t peer_uid) : fd_(std::move(fd)), peer_uid_(peer_uid) {}

  detail::SharedFd fd_;
  uint32_t peer_uid_;
};

// True for an error that passes with time: the process or the system ran out of descriptors
// (EMFILE, ENFILE) or of memory for a socket (ENOBUFS, ENOMEM). An accept loop that meets one
// pauses and accepts again instead of giving up.
bool is_resource_exhaustion(const IoError& e);

// A listener on a name. Accepting blocks; every accepted stream is blocking.
class LocalListener {
 public:
  // Creates the socket directory when missing (0700) and checks it, then listens on the name's
  // socket (0600). A stale socket file is replaced; a name another listener serves is an
  // address-in-use error.
  static Result<LocalListener> bind(std::string_view name, const LocalOptions& options = {});

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Closes the listener and removes its socket file, unless the file is no longer its own.
  ~LocalListener();

  // Waits for the next client of the expected user. A client of another user is closed at once
  // and the wait goes on; connections aborted before they were taken are skipped. After
  // `shutdown` it fails with kind Other, "listener shut down".
  Result<LocalStream> accept();

  // Makes a blocked `accept` (on another thread) return, and every later one fail at once.
  void shutdown();

  // The socket's path.
  const std::string& path() const;

 private:
  struct State;
  explicit LocalListener(std::unique_ptr<State> state);
  void close();

  std::unique_ptr<State> state_;
};

}  // namespace qor::platform

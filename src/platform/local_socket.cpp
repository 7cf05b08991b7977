// Local sockets in a private per-user directory, standing in for named pipes.

#include "platform/local_socket.h"

#include "platform/fd_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qor::platform {

// User ids travel as uint32_t in the options, the streams and the listener; equal sizes mean the
// casts from uid_t lose nothing.
static_assert(sizeof(uid_t) == sizeof(uint32_t));

namespace {


// The size test keeps the root directory: "/run//" becomes "/run", while "/" stays "/" and an
// empty string stays empty.
std::string strip_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Both `connect` and `bind` find their directory here, so equal options and environment lead
// client and server to the same path. An empty `dir` selects the default.
std::string resolve_dir(const LocalOptions& options) {
  return strip_trailing_slashes(options.dir.empty() ? default_socket_dir() : options.dir);
}

// The uid the other end must have, by default our own effective uid. Setting `peer_uid` does not
// loosen the directory check, which still compares the owner with our effective uid.
uint32_t expected_uid(const LocalOptions& options) {
  return options.peer_uid.value_or(static_cast<uint32_t>(::geteuid()));
}

// The mask leaves at most four octal digits, so the text and its NUL fit in the buffer: a
// directory of mode 0755 gives "0755", without the file-type bits.
std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::unexpected<IoError> unsafe_dir(const std::string& dir, std::string_view why) {
  return io_error(ErrorKind::PermissionDenied,
                  "unsafe socket directory " + dir + ": " + std::string(why));
}

// Checks that `st` describes a directory of our own that nobody else can enter.
Status check_private(const std::string& dir, const struct stat& st) {
  // This can only match when `st` comes from lstat, as in `open_private_dir`; stat would describe
  // the link's target instead.
  if (S_ISLNK(st.st_mode)) return unsafe_dir(dir, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe_dir(dir, "it is not a directory");
  if (st.st_uid != ::geteuid()) {
    return unsafe_dir(dir, "it is owned by uid " + std::to_string(st.st_uid));
  }
  // Any group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return unsafe_dir(dir, "other users have access (mode " + octal_mode(st.st_mode) + ")");
  }
  return {};
}

// Opens the socket directory after checking it, creating it first (0700) when `create` is set.
// The open refuses a symbolic link, and the opened directory must be the one that was checked.
Result<UniqueFd> open_private_dir(const std::string& dir, bool create) {
  // An existing entry is no error here, because the checks below decide whether it may be used.
  // Only the last component is created, so a missing parent fails.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error(errno, "create socket directory " + dir);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno_error(errno, "socket directory " + dir);
  if (auto ok = check_private(dir, st); !ok) return std::unexpected(ok.error());
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno, "open socket directory " + dir);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return errno_error(errno, "socket directory " + dir);
  // The path is looked up twice, by lstat and by open, and could name another directory the second
  // time. Equal device and inode numbers show that the checks above apply to the descriptor being
  // returned.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return unsafe_dir(dir, "it was replaced while being checked");
  }
  return fd;
}

// `path` must have passed the length check in `socket_path`, since the copy has no bound of its
// own. The zeroed struct supplies the final NUL, which `len` counts: with `sun_path` at offset 2,
// a 6-byte path gives 2 + 6 + 1 = 9.
sockaddr_un make_addr(const std::string& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

// The kernel records these credentials when the connection is set up, so the peer cannot choose
// the uid reported here.
Result<uint32_t> peer_uid_of(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errno_error(errno, "read peer credentials");
  }
  return static_cast<uint32_t>(cred.uid);
}

// Goes back to waiting when a signal interrupts it. An flock belongs to the open directory
// description, and each listener opens its own, so two listeners in one process also exclude each
// other.
void lock_dir(int dir_fd, int op) {
  while (::flock(dir_fd, op) != 0 && errno == EINTR) {
  }
}

// What `bind` may do with a socket file in its way: leave it alone when Alive, unlink it when
// Stale, and simply bind again when Gone.
enum class Probe { Alive, Stale, Gone };

// Whether something listens on `path`: a non-blocking connect answers at once.
Result<Probe> probe_listener(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno_error(errno, "socket");
  socklen_t len;
  sockaddr_un addr = make_addr(path, len);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return Probe::Alive;
  switch (errno) {
    case EAGAIN:  // the backlog is full: it is alive
    case EINPROGRESS:
      return Probe::Alive;
    // The socket file exists but no socket is listening behind it, as after a server that ended
    // without removing its file. A socket bound but not yet listening looks the same, which is why
    // `bind` probes under the directory lock.
    case ECONNREFUSED:
      return Probe::Stale;
    case ENOENT:
      return Probe::Gone;
    default:
      return errno_error(errno, "probe " + path);
  }
}

}  // namespace

// --- names and directories ---

std::string socket_dir_for(const char* xdg_runtime_dir, uint32_t uid) {
  // Only an absolute XDG_RUNTIME_DIR is meaningful; a relative one is ignored as the XDG base
  // directory rules say.
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    // "/run/user/1000/" gives "/run/user/1000/qor-core". The root already ends in its slash, so
    // "/" gives "/qor-core" and not "//qor-core".
    std::string base = strip_trailing_slashes(xdg_runtime_dir);
    if (base != "/") base.push_back('/');
    return base + "qor-core";
  }
  // `/tmp` is shared by all users, so the uid in the name keeps their directories apart;
  // `open_private_dir` still checks the owner and mode.
  return "/tmp/qor-core-" + std::to_string(uid);
}

std::string default_socket_dir() {
  return socket_dir_for(std::getenv("XDG_RUNTIME_DIR"), static_cast<uint32_t>(::geteuid()));
}

// The name must be one plain path component, so that the socket lies directly in the checked
// directory. A NUL is refused in either part because the system calls would take the path as
// ending there.
Result<std::string> socket_path(std::string_view dir, std::string_view name) {
  auto invalid = [](std::string why) { return io_error(ErrorKind::InvalidInput, std::move(why)); };
  if (name.empty()) return invalid("local socket name is empty");
  if (name.find('\0') != std::string_view::npos) {
    return invalid("local socket name contains a NUL character");
  }
  if (name.find('/') != std::string_view::npos) return invalid("local socket name contains '/'");
  if (name == "." || name == "..") return invalid("local socket name is \".\" or \"..\"");
  if (dir.find('\0') != std::string_view::npos) {
    return invalid("socket directory contains a NUL character");
  }
  std::string path(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  // One byte is kept for the NUL. On Linux `sun_path` has 108 bytes, so 107 remain: with
  // "/tmp/qor-core-1000" and its slash taking 19, a name may have up to 88 bytes.
  constexpr size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
  if (path.size() > kMax) {
    return invalid("local socket path is too long (" + std::to_string(path.size()) +
                   " bytes, at most " + std::to_string(kMax) + "): " + path);
  }
  return path;
}

// --- descriptors and streams ---

namespace detail {

namespace {
// The pieces one gathered send takes (the kernel's IOV_MAX on Linux).
constexpr size_t kMaxPieces = 1024;
}  // namespace

// Blocks on a blocking descriptor until there is something to read, and may return fewer bytes
// than `buf` holds. For a non-empty buffer, 0 means the end of the stream.
Result<size_t> read_some(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // The peer went away with data still unread on its side: for us, the stream has ended.
    if (errno == ECONNRESET) return size_t{0};
    return errno_error(errno, "read from local socket");
  }
}

Result<size_t> write_some(int fd, std::span<const uint8_t> buf) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it, SIGPIPE would
    // by default end the process. The count may be smaller than `buf`, and the caller sends the
    // rest.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return errno_error(errno, "write to local socket");
  }
}

namespace {

// The iovecs of the non-empty pieces, at most kMaxPieces (a send takes at most IOV_MAX
// pieces; the caller goes on with the rest).
size_t fill_iov(iovec (&iov)[kMaxPieces], std::span<const std::span<const uint8_t>> pieces) {
  size_t count = 0;
  for (std::span<const uint8_t> piece : pieces) {
    if (count == kMaxPieces) break;
    // Empty pieces take no slot, so only non-empty ones count towards the limit: of 1500 non-empty
    // pieces the first 1024 are sent, and the returned byte count tells the caller where to go on.
    if (piece.empty()) continue;
    // An iovec has no const form; the cast is sound because sendmsg only reads the bytes.
    iov[count++] = iovec{const_cast<uint8_t*>(piece.data()), piece.size()};
  }
  return count;
}

Status wait_for_room(int fd, std::chrono::steady_clock::time_point deadline) {
  return wait_writable(fd, deadline, "local socket write timed out",
                       "wait for room in local socket");
}

// One sendmsg of `pieces`. With a deadline it is non-blocking for this call only (the descriptor
// stays blocking for its other writers) and waits for room until the deadline has passed.
Result<size_t> send_gathered(int fd, std::span<const std::span<const uint8_t>> pieces,
                             const std::chrono::steady_clock::time_point* deadline) {
  iovec iov[kMaxPieces];
  const size_t count = fill_iov(iov, pieces);
  // With nothing to send, the result is 0 without a system call, so neither a closed peer nor a
  // passed deadline is noticed.
  if (count == 0) return size_t{0};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Without a deadline every error other than EINTR ends the call. With one, a full buffer leads
    // to a wait and another try, and the deadline is looked at only in that wait: a write that
    // finds room succeeds even when the deadline has already passed.
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return errno_error(errno, "write to local socket");
    }
    if (auto st = wait_for_room(fd, *deadline); !st) return std::unexpected(std::move(st.error()));
  }
}

}  // namespace

// Returns after the first send that takes any bytes, so the deadline bounds the wait for room and
// not the delivery of the whole buffer. A caller that loops over the rest passes the same deadline
// again to bound the total.
Result<size_t> write_some_before(int fd, std::span<const uint8_t> buf,
                                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Non-blocking for this one call only: the descriptor stays blocking for its other writers.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error(errno, "write to local socket");
    if (auto st = wait_for_room(fd, deadline); !st) return std::unexpected(std::move(st.error()));
  }
}

Result<size_t> write_some_gathered(int fd, std::span<const std::span<const uint8_t>> pieces) {
  return send_gathered(fd, pieces, nullptr);
}

Result<size_t> write_some_gathered_before(int fd, std::span<const std::span<const uint8_t>> pieces,
                                          std::chrono::steady_clock::time_point deadline) {
  // The pointer refers to this function's own parameter, which outlives the call; a null pointer
  // is how `send_gathered` is told to block without limit.
  return send_gathered(fd, pieces, &deadline);
}

// Acts on the socket itself, not on one descriptor or owner, so every stream half that shares it
// is affected. The descriptor stays open until its last owner goes.
void shutdown_fd(int fd, Shutdown how) {
  int h = how == Shutdown::Read ? SHUT_RD : how == Shutdown::Write ? SHUT_WR : SHUT_RDWR;
  ::shutdown(fd, h);  // ENOTCONN on a stream whose peer is gone changes nothing
}

}  // namespace detail

Result<size_t> LocalReadHalf::read(std::span<uint8_t> buf) {
  return detail::read_some(fd_->get(), buf);
}
// The direction is the caller's choice even on a half: as both halves share one socket,
// Shutdown::Write here also stops the write half.
void LocalReadHalf::shutdown(Shutdown how) const { detail::shutdown_fd(fd_->get(), how); }

Result<size_t> LocalWriteHalf::write(std::span<const uint8_t> buf) {
  return detail::write_some(fd_->get(), buf);
}
Result<size_t> LocalWriteHalf::write_gathered(std::span<const std::span<const uint8_t>> pieces) {
  return detail::write_some_gathered(fd_->get(), pieces);
}
Result<size_t> LocalWriteHalf::write_before(std::span<const uint8_t> buf,
                                            std::chrono::steady_clock::time_point deadline) {
  return detail::write_some_before(fd_->get(), buf, deadline);
}
Result<size_t> LocalWriteHalf::write_gathered_before(
    std::span<const std::span<const uint8_t>> pieces,
    std::chrono::steady_clock::time_point deadline) {
  return detail::write_some_gathered_before(fd_->get(), pieces, deadline);
}
void LocalWriteHalf::shutdown(Shutdown how) const { detail::shutdown_fd(fd_->get(), how); }

Result<size_t> LocalStream::read(std::span<uint8_t> buf) {
  return detail::read_some(fd_->get(), buf);
}
Result<size_t> LocalStream::write(std::span<const uint8_t> buf) {
  return detail::write_some(fd_->get(), buf);
}
Result<size_t> LocalStream::write_gathered(std::span<const std::span<const uint8_t>> pieces) {
  return detail::write_some_gathered(fd_->get(), pieces);
}
Result<size_t> LocalStream::write_before(std::span<const uint8_t> buf,
                                         std::chrono::steady_clock::time_point deadline) {
  return detail::write_some_before(fd_->get(), buf, deadline);
}
Result<size_t> LocalStream::write_gathered_before(
    std::span<const std::span<const uint8_t>> pieces,
    std::chrono::steady_clock::time_point deadline) {
  return detail::write_some_gathered_before(fd_->get(), pieces, deadline);
}
void LocalStream::shutdown(Shutdown how) const { detail::shutdown_fd(fd_->get(), how); }

// Both halves share ownership of the one descriptor, which closes when the second of them is gone.
// The stream's own pointer is moved out, so the stream must not be read, written or shut down
// afterwards.
std::pair<LocalReadHalf, LocalWriteHalf> LocalStream::split() && {
  auto fd = std::move(fd_);
  return {LocalReadHalf(fd), LocalWriteHalf(fd)};
}

Result<LocalStream> LocalStream::connect(std::string_view name, const LocalOptions& options) {
  const std::string dir = resolve_dir(options);
  auto path = socket_path(dir, name);
  if (!path) return std::unexpected(path.error());
  // A directory that is not private may belong to someone waiting for our requests.
  if (auto d = open_private_dir(dir, /*create=*/false); !d) return std::unexpected(d.error());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno_error(errno, "socket");
  socklen_t len;
  sockaddr_un addr = make_addr(*path, len);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINTR) return errno_error(errno, "connect " + *path);
  }
  // The directory check covers who could place the socket file; this one covers the process that
  // answers. Nothing has been sent yet, so a server with the wrong uid receives no request.
  auto uid = peer_uid_of(fd.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != expected_uid(options)) {
    return io_error(ErrorKind::PermissionDenied,
                    "local socket " + *path + " is served by uid " + std::to_string(*uid));
  }
  return LocalStream(std::make_shared<const UniqueFd>(fd.release()), *uid);
}

Result<std::pair<LocalStream, LocalStream>> LocalStream::pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errno_error(errno, "socketpair");
  }
  auto a = std::make_shared<const UniqueFd>(sv[0]);
  auto b = std::make_shared<const UniqueFd>(sv[1]);
  // Both ends were made by this process, so its own effective uid is the peer's uid and needs no
  // query.
  uint32_t me = static_cast<uint32_t>(::geteuid());
  return std::pair<LocalStream, LocalStream>(LocalStream(a, me), LocalStream(b, me));
}

// --- listener ---

struct LocalListener::State {
  UniqueFd fd;
  UniqueFd dir_fd;  // held for the lock that orders listeners of one directory
  std::string path;
  std::string name;
  // Identity of the socket file this listener created, noted in `bind` so that `close` can tell it
  // from a later file of the same name.
  dev_t dev = 0;
  ino_t ino = 0;
  uint32_t peer_uid = 0;
  // Set by `shutdown` and read by `accept`, which may be running in another thread.
  std::atomic<bool> shut{false};
};

LocalListener::LocalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // The old listener's socket file must be removed while its state still exists. The moved-from
    // listener is left with a null state, on which `close` and `shutdown` do nothing; `path` and
    // `accept` need a live one.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
LocalListener::~LocalListener() { close(); }

const std::string& LocalListener::path() const { return state_->path; }

Result<LocalListener> LocalListener::bind(std::string_view name, const LocalOptions& options) {
  const std::string dir = resolve_dir(options);
  auto path = socket_path(dir, name);
  if (!path) return std::unexpected(path.error());
  auto dir_fd = open_private_dir(dir, /*create=*/true);
  if (!dir_fd) return std::unexpected(dir_fd.error());

  auto st = std::make_unique<State>();
  st->dir_fd = std::move(*dir_fd);
  st->path = *path;
  st->name = std::string(name);
  st->peer_uid = expected_uid(options);
  const int dfd = st->dir_fd.get();

  // Listeners of one directory take its lock from bind to listen, so that none of them takes
  // another's freshly bound (not yet listening) socket for a stale one.
  lock_dir(dfd, LOCK_EX);
  // Declared after `st`, so on an error return it unlocks before `st` closes the directory
  // descriptor it uses. On success the returned listener keeps that descriptor open.
  struct Unlock {
    int fd;
    ~Unlock() { lock_dir(fd, LOCK_UN); }
  } unlock{dfd};

  st->fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (st->fd.get() < 0) return errno_error(errno, "socket");
  socklen_t len;
  sockaddr_un addr = make_addr(*path, len);
  // At most three binds: a failure on attempt 0 or 1 may clear the way, and a name still in use on
  // attempt 2 is an error. With a stale file, attempt 0 gets EADDRINUSE, the file is unlinked and
  // attempt 1 binds.
  for (int attempt = 0;; ++attempt) {
    if (::bind(st->fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    const int err = errno;
    if (err != EADDRINUSE || attempt >= 2) return errno_error(err, "bind " + *path);
    // Something is in the way: replace it only when it is a socket that nobody listens on.
    struct stat old;
    if (::fstatat(dfd, st->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno_error(errno, "bind " + *path);
    }
    if (!S_ISSOCK(old.st_mode)) {
      return io_error(ErrorKind::AddrInUse, "bind " + *path + ": a file that is not a socket "
                                            "is in the way");
    }
    auto probe = probe_listener(*path);
    if (!probe) return std::unexpected(probe.error());
    if (*probe == Probe::Alive) {
      return io_error(ErrorKind::AddrInUse, "bind " + *path + ": another listener serves it");
    }
    if (*probe == Probe::Stale && ::unlinkat(dfd, st->name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno_error(errno, "remove stale socket " + *path);
    }
  }
  // From here to the return the socket file exists but no LocalListener owns it, so each failure
  // removes it by hand. The errno is saved first because unlinkat may overwrite it.
  if (::fchmodat(dfd, st->name.c_str(), 0600, 0) != 0) {
    int err = errno;
    ::unlinkat(dfd, st->name.c_str(), 0);
    return errno_error(err, "chmod " + *path);
  }
  struct stat mine;
  if (::fstatat(dfd, st->name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    ::unlinkat(dfd, st->name.c_str(), 0);
    return errno_error(err, "stat " + *path);
  }
  st->dev = mine.st_dev;
  st->ino = mine.st_ino;
  // Listening comes last: until then connects are refused, so no client gets in before the mode is
  // set and the file's identity noted.
  if (::listen(st->fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlinkat(dfd, st->name.c_str(), 0);
    return errno_error(err, "listen " + *path);
  }
  return LocalListener(std::move(st));
}

bool is_resource_exhaustion(const IoError& e) {
  // The errno survives only in the text that IoError::from_errno writes: "... (os error N)".
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    // The text around the number makes the match exact: EMFILE is 24 on Linux, and "(os error 24)"
    // matches while "(os error 124)" does not.
    if (e.message.ends_with(" (os error " + std::to_string(err) + ")")) return true;
  }
  return false;
}

Result<LocalStream> LocalListener::accept() {
  State& st = *state_;
  for (;;) {
    if (st.shut.load(std::memory_order_acquire)) {
      return io_error(ErrorKind::Other, "listener shut down");
    }
    int c = ::accept4(st.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      // `shutdown` makes a blocked accept4 fail with an ordinary errno; the flag, set before that,
      // tells this apart from a real failure.
      if (st.shut.load(std::memory_order_acquire)) {
        return io_error(ErrorKind::Other, "listener shut down");
      }
      // These concern a signal or a single connection that failed, not the listener, so waiting
      // goes on.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return errno_error(err, "accept on " + st.path);
    }
    // Owned at once, so that the `continue` below closes a refused client's descriptor.
    auto fd = std::make_shared<const UniqueFd>(c);
    auto uid = peer_uid_of(c);
    // A client of another user is closed unheard, as if it had never connected.
    if (!uid || *uid != st.peer_uid) continue;
    return LocalStream(std::move(fd), *uid);
  }
}

void LocalListener::shutdown() {
  if (!state_) return;
  // The flag must be set before the socket is shut down, or a woken `accept` could miss it and
  // report a plain error. The state and the socket file stay until `close`.
  state_->shut.store(true, std::memory_order_release);
  ::shutdown(state_->fd.get(), SHUT_RDWR);
}

void LocalListener::close() {
  if (!state_) return;
  State& st = *state_;
  const int dfd = st.dir_fd.get();
  // Held over both the comparison and the unlink, so no other listener can replace the file
  // between them.
  lock_dir(dfd, LOCK_EX);
  struct stat now;
  // Remove the file only while it is still ours: a later listener may have replaced it.
  if (::fstatat(dfd, st.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.dev &&
      now.st_ino == st.ino) {
    ::unlinkat(dfd, st.name.c_str(), 0);
  }
  lock_dir(dfd, LOCK_UN);
  // Closes the socket and the directory descriptor, so the unlock has to come before it. It also
  // frees the state `accept` works on: a running `accept` must be ended with `shutdown` and have
  // returned before `close`.
  state_.reset();
}

}  // namespace qor::platform

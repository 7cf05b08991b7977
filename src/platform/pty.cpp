#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qor::platform {

namespace {

winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

Result<UniqueFd> dup_cloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return errno_error(errno, "duplicating the pty master");
  return UniqueFd(d);
}

// Waits in poll for `events` on the master or for the end; -1 as `timeout_ms` waits for ever.
// Returns the master's events (0 when the wait timed out) and whether the end was seen.
struct Woken {
  short master = 0;
  bool ended = false;
};
Result<Woken> wait_on(int fd, short events, const PtyEnd& end, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {end.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, timeout_ms);
    if (n >= 0) break;
    if (errno != EINTR) return errno_error(errno, "waiting on the pty master");
  }
  return Woken{p[0].revents, p[1].revents != 0};
}

std::unexpected<IoError> terminal_ended() {
  return io_error(ErrorKind::BrokenPipe, "the terminal has ended");
}

}  // namespace

Result<std::shared_ptr<const PtyEnd>> PtyEnd::make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return errno_error(errno, "eventfd");
  return std::shared_ptr<const PtyEnd>(new PtyEnd(std::move(fd)));
}

void PtyEnd::signal() const {
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // Fails only on a full counter, which one signal never makes; the flag above holds anyway.
  if (::write(fd_.get(), &one, sizeof one) < 0) return;
}

Result<size_t> PtyOutput::read(std::span<uint8_t> buf) {
  for (;;) {
    // Once the end is seen, the drain is bounded even while output keeps coming.
    std::optional<std::chrono::steady_clock::time_point> now;
    if (drain_until_ || end_->signalled()) {
      now = std::chrono::steady_clock::now();
      if (!drain_until_) drain_until_ = *now + PTY_OUTPUT_DRAIN;
      if (*now >= *drain_until_) return size_t{0};
    }
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    // The slave side has gone: Linux says EIO.
    if (err == EIO) return size_t{0};
    if (err != EAGAIN && err != EWOULDBLOCK) return errno_error(err);
    const int timeout_ms =
        now ? static_cast<int>(
                  std::chrono::ceil<std::chrono::milliseconds>(*drain_until_ - *now).count())
            : -1;
    // Woken by the end, the next round bounds the wait by the drain.
    if (auto woken = wait_on(fd_.get(), POLLIN, *end_, timeout_ms); !woken) {
      return std::unexpected(std::move(woken.error()));
    }
  }
}

Result<size_t> PtyInput::write(std::span<const uint8_t> buf) {
  for (;;) {
    if (end_->signalled()) return terminal_ended();
    ssize_t n = ::write(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return errno_error(err);
    auto woken = wait_on(fd_.get(), POLLOUT, *end_, -1);
    if (!woken) return std::unexpected(std::move(woken.error()));
    if (woken->ended) return terminal_ended();
    // Without room and with no one on the other side, no room will come.
    if ((woken->master & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (woken->master & POLLOUT) == 0) {
      return io_error(ErrorKind::BrokenPipe, "the terminal has hung up");
    }
  }
}

Status PtyMaster::resize(PtySize size) const {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return errno_error(errno, "TIOCSWINSZ");
  return {};
}

Result<PtyOutput> PtyMaster::clone_reader() const {
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return PtyOutput(std::move(*fd), end_);
}

Result<PtyInput> PtyMaster::take_writer() {
  if (writer_taken_) return io_error(ErrorKind::Other, "the pty writer was already taken");
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  writer_taken_ = true;
  return PtyInput(std::move(*fd), end_);
}

Result<PtyPair> open_pty(PtySize size) {
  // Non-blocking for every descriptor of the master, since they share one open file: the reader
  // and the writer wait in poll, where the end can reach them.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return errno_error(errno, "posix_openpt");
  auto end = PtyEnd::make();
  if (!end) return std::unexpected(end.error());
  if (::grantpt(master.get()) != 0) return errno_error(errno, "grantpt");
  if (::unlockpt(master.get()) != 0) return errno_error(errno, "unlockpt");
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) {
    return errno_error(e, "ptsname_r");
  }
  winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return errno_error(errno, "TIOCSWINSZ");
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return errno_error(errno, std::string("opening ") + name);
  return PtyPair{PtyMaster(std::move(master), std::move(*end)), std::string(name),
                 std::move(slave)};
}

Result<Process> PtyPair::spawn(const Command& command) const {
  detail::SpawnExtras extras;
  extras.new_session = true;
  // Opened after setsid, without O_NOCTTY: the slave becomes the controlling terminal.
  extras.fds = {{0, -1, slave_path}, {1, 0, {}}, {2, 0, {}}};
  return detail::spawn(command, extras);
}

}  // namespace qor::platform

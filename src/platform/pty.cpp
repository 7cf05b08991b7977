#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

Status PtyMaster::resize(PtySize size) const {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return errno_error(errno, "TIOCSWINSZ");
  return {};
}

Result<FdReader> PtyMaster::clone_reader() const {
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return FdReader(std::move(*fd), /*eio_is_eof=*/true);
}

Result<FdWriter> PtyMaster::take_writer() {
  if (writer_taken_) return io_error(ErrorKind::Other, "the pty writer was already taken");
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  writer_taken_ = true;
  return FdWriter(std::move(*fd));
}

Result<PtyPair> open_pty(PtySize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errno_error(errno, "posix_openpt");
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
  return PtyPair{PtyMaster(std::move(master)), std::string(name), std::move(slave)};
}

Result<Process> PtyPair::spawn(const Command& command) const {
  detail::SpawnExtras extras;
  extras.new_session = true;
  // Opened after setsid, without O_NOCTTY: the slave becomes the controlling terminal.
  extras.fds = {{0, -1, slave_path}, {1, 0, {}}, {2, 0, {}}};
  return detail::spawn(command, extras);
}

}  // namespace qor::platform

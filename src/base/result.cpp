// IoError kinds, their texts, and errors made from errno values.

#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace qor {

// Builds an IoError from an errno value: a switch picks the kind, and the message joins the
// caller's context, the system's text and the number. Errno values without a case become Other, so
// the number in the message still tells them apart. The kind names are string literals, so a
// returned view stays valid for the whole run.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::WouldBlock: return "would block";
    case ErrorKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; without a default
  // label, the compiler can warn about a kind that has no case.
  return "other";
}

namespace {

// Never yields InvalidData, UnexpectedEof or WriteZero: those have no errno here.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINTR: return ErrorKind::Interrupted;
    // On Linux EWOULDBLOCK has the same value, so a second label for it would not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINVAL:
    case ENAMETOOLONG: return ErrorKind::InvalidInput;
    default: return ErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg;
  if (!context.empty()) {
    msg.append(context);
    msg.append(": ");
  }
  // With err ENOENT (2 on Linux) and context "open", the message becomes "open: No such file or
  // directory (os error 2)" in the C locale.
  msg.append(text);
  msg.append(" (os error ");
  msg.append(std::to_string(err));
  msg.append(")");
  return IoError{kind_of_errno(err), std::move(msg)};
}

}  // namespace qor

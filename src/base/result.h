// I/O-style errors and the result type used on every fallible path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qor {

// The kinds an I/O-style error can carry. The IPC path distinguishes at least invalid data,
// unexpected end of file, write zero, invalid input and timed out; the rest come from the
// operating system and are mapped from errno.
enum class ErrorKind {
  InvalidData,
  UnexpectedEof,
  WriteZero,
  InvalidInput,
  TimedOut,
  NotFound,
  BrokenPipe,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AlreadyExists,
  Interrupted,
  WouldBlock,
  Other,
};

// A short lower-case name of the kind, for diagnostics ("invalid data", "timed out", ...).
std::string_view kind_name(ErrorKind kind);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  // Maps an errno value to a kind and the system's text; `context`, when given, is put in front
  // as "context: text".
  static IoError from_errno(int err, std::string_view context = {});

  bool operator==(const IoError&) const = default;
};

template <class T>
using Result = std::expected<T, IoError>;

// Success-or-error of an operation without a value.
using Status = std::expected<void, IoError>;

inline std::unexpected<IoError> io_error(ErrorKind kind, std::string message) {
  return std::unexpected<IoError>(IoError{kind, std::move(message)});
}

inline std::unexpected<IoError> errno_error(int err, std::string_view context = {}) {
  return std::unexpected<IoError>(IoError::from_errno(err, context));
}

}  // namespace qor

// An owned file descriptor: closed when its owner goes, movable, never copied.
//
// The one descriptor owner of the project; a module that holds a descriptor holds a `UniqueFd`
// (or a shared pointer to one when several objects use it), so that every path out of a
// function, error paths included, closes what it opened.
#pragma once

#include <unistd.h>

#include <utility>

namespace qor {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (Linux closes it even when close(2) reports an error) and holds
  // `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qor

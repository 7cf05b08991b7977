// The temporary folder of the tests: mkdtemp under the chosen base, remove_all at the end.

#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace qor::testing {

namespace {

// The constructors' way with a factory's error: thrown, with its text.
TempDir or_throw(Result<TempDir> made) {
  if (!made) throw std::runtime_error(made.error().message);
  return std::move(*made);
}

}  // namespace

Result<TempDir> TempDir::make(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return io_error(ErrorKind::Other, "temporary directory: " + ec.message());
  return make_in(base, prefix);
}

Result<TempDir> TempDir::make_in(const std::filesystem::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp makes the folder 0700: nobody else can list or plant files in a test's data root.
  if (::mkdtemp(pattern.data()) == nullptr) return errno_error(errno, "mkdtemp " + pattern);
  return TempDir(Made{}, std::filesystem::path(std::move(pattern)));
}

TempDir::TempDir(std::string_view prefix) : TempDir(or_throw(make(prefix))) {}

TempDir::TempDir(const std::filesystem::path& base, std::string_view prefix)
    : TempDir(or_throw(make_in(base, prefix))) {}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qor::testing

// A private temporary folder for a test, a benchmark or a fuzz run: made fresh (mode 0700) as
// `<base>/<prefix>-XXXXXX`, and removed with everything in it when its owner drops it, whichever
// way the owner ends. The prefix is there so that a folder left behind by a killed run says
// whose it was.
//
//   class StoreTest : public ::testing::Test {
//     TempDir temp_{"qor-store"};               // a failure fails the test (an exception)
//     const fs::path dir_ = temp_.path();
//   };
//
//   auto dir = TempDir::make("qor-presence");   // a failure as an error value
//   if (!dir) return std::unexpected(dir.error());
//
// The base is the system's temporary folder (`$TMPDIR`, else /tmp) unless given: a test whose
// paths hold a local socket names /tmp, so that they stay short enough for one.
//
// A library of its own that needs nothing but qor_base, so that the unit tests of the lowest
// components, the fuzz programs and the benchmarks link it without the other test doubles.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qor::testing {

class TempDir {
 public:
  // Under the system's temporary folder. Errors: "temporary directory: <cause>" when there is
  // none, "mkdtemp <the name it tried>: <cause>" when the folder cannot be made.
  static Result<TempDir> make(std::string_view prefix);
  // Under `base`, which must exist. Errors as for `make`.
  static Result<TempDir> make_in(const std::filesystem::path& base, std::string_view prefix);

  // As `make` and `make_in`, throwing std::runtime_error with the error's text: for a member of
  // a test fixture, where GoogleTest reports the exception as the test's failure.
  explicit TempDir(std::string_view prefix);
  TempDir(const std::filesystem::path& base, std::string_view prefix);

  // The moved-from folder is empty and removes nothing.
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the folder and all in it; a failure to remove is ignored.
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Made {};
  TempDir(Made, std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace qor::testing

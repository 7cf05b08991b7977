/*
 * Exercises a temporary folder's life on the real file system: creation, removal with its
 * contents, handover between owners, and a base that does not exist. Owners sit in std::optional
 * where a test must end one at a chosen moment, so that reset() runs the destructor and the disk
 * can be checked right after.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, IsFreshAndPrivateAndGoesWithAllInIt) {
  std::optional<TempDir> a(std::in_place, "qor-temp-dir-test");
  std::optional<TempDir> b(std::in_place, "qor-temp-dir-test");
  ASSERT_NE(a->path(), b->path());
  for (const TempDir* d : {&*a, &*b}) {
    EXPECT_EQ(d->path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(d->path().filename().string().starts_with("qor-temp-dir-test-"));
    EXPECT_TRUE(fs::is_directory(d->path()));
    // Equality over the whole mask demands exactly 0700, so a stray group or other bit fails as
    // surely as a missing owner bit.
    EXPECT_EQ(fs::status(d->path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  }

  // What a test leaves inside goes too, nested folders and all; the other folder stays.
  const fs::path kept = a->path();
  fs::create_directories(kept / "root" / "identity");
  // The unnamed stream closes at the end of this statement, so the file is on disk before the
  // folder is removed.
  std::ofstream(kept / "root" / "identity" / "subnet.json") << "{}";
  a.reset();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(b->path()));
}

TEST(TempDirTest, AMovedFolderIsRemovedByItsNewOwnerOnly) {
  auto made = TempDir::make_in("/tmp", "qor-temp-dir-test");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->path().parent_path(), fs::path("/tmp"));
  // A copy, because moving from `made` empties the path it holds.
  const fs::path path = made->path();
  std::optional<TempDir> owner;
  {
    TempDir from = std::move(*made);
    owner.emplace(std::move(from));
    // Reading `from` after the move is well defined here: the move constructor leaves an empty
    // path, which makes the destructor at the block's end return early.
    EXPECT_TRUE(from.path().empty());
  }
  // Neither the first holder nor the one it was moved through removed it.
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(owner->path(), path);
  owner.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, AFolderThatCannotBeMadeIsAnErrorOrAnException) {
  const fs::path missing = "/nonexistent-qor-temp-dir-base";
  auto made = TempDir::make_in(missing, "qor-x");
  ASSERT_FALSE(made);
  // The name tried and the cause, which a constructor throws alike.
  const std::string expected_start = "mkdtemp " + (missing / "qor-x-").string();
  const std::string expected_end = ": No such file or directory (os error 2)";
  // Start and end are matched apart because the six characters between them are mkdtemp's to
  // choose.
  EXPECT_TRUE(made.error().message.starts_with(expected_start)) << made.error().message;
  EXPECT_TRUE(made.error().message.ends_with(expected_end)) << made.error().message;
  try {
    TempDir thrown(missing, "qor-x");
    // Reached only when nothing was thrown, which would otherwise pass unnoticed.
    ADD_FAILURE() << "made " << thrown.path();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with(expected_start) && what.ends_with(expected_end)) << what;
  }
}

}  // namespace
}  // namespace qor::testing

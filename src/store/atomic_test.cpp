/*
 * Exercises whole-file replacement on a real scratch directory, checking both the bytes that reach
 * the target and the names left beside it. Failures that are awkward to provoke on a real disk are
 * injected through the rename and sleep hooks of `WriteOptions`, which lets the retry tests count
 * attempts and pauses without waiting. The temporary files are still written for real, so cleanup
 * is observed and not assumed. Path naming, backoff and error classification are pure functions
 * and are tested without the fixture.
 */
#include "store/atomic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qor::atomic {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class AtomicWriteTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as "", just like an empty one, so a test that expects empty
  // contents must check existence separately.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The stream is a temporary destroyed at the end of the statement, so the text is flushed and
  // the file closed before the next call looks at it.
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static fs::perms perms_of(const fs::path& p) {
    return fs::status(p).permissions() & fs::perms::mask;
  }
  // Directory iteration has no specified order; a test expecting more than one name has to sort
  // the result before comparing.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  // Must stay declared before `dir_`: members are initialised in declaration order and `dir_` is
  // taken from this one.
  qor::testing::TempDir temp_{"qor-atomic"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicWriteTest, CreatesReplacesAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "info.json";
  ASSERT_TRUE(atomic_write(target, std::string_view("{\"a\":1}")).has_value());
  EXPECT_EQ(read(target), "{\"a\":1}");

  // A stale temporary file from an earlier failure is overwritten, then moved over the target.
  put(dir_ / "info.json.tmp", "stale contents that are longer than the new ones");
  ASSERT_TRUE(atomic_write(target, std::string_view("{\"b\":2}")).has_value());
  // The new text is only 7 bytes, so opening the stale file without truncating it would show here
  // as a leftover tail.
  EXPECT_EQ(read(target), "{\"b\":2}");

  // With an empty span the write loop never runs, yet the file is still created and renamed,
  // leaving a target of size 0.
  ASSERT_TRUE(atomic_write(target, std::span<const uint8_t>()).has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries(), std::vector<fs::path>{"info.json"});
}

// A writer that asks for a temporary name of its own never touches the shared one (another
// writer may be filling it) and leaves nothing behind, whether the rename succeeds or fails.
TEST_F(AtomicWriteTest, UniqueTemporaryNamesAreTheWritersOwn) {
  const fs::path target = dir_ / "roster.json";
  const fs::path a = unique_temp_path_for(target);
  const fs::path b = unique_temp_path_for(target);
  EXPECT_NE(a, b);
  const std::string prefix = (dir_ / "roster.json.tmp.").string() + std::to_string(::getpid());
  // `rfind` with position 0 can match only at the start, which makes this a starts-with test.
  EXPECT_EQ(a.string().rfind(prefix + "-", 0), 0u) << a;

  put(dir_ / "roster.json.tmp", "another writer's");
  WriteOptions unique;
  unique.unique_temp = true;
  ASSERT_TRUE(atomic_write(target, std::string_view("new"), unique).has_value());
  EXPECT_EQ(read(target), "new");
  // EXDEV is not transient, so the rename is tried once and no real sleep happens even though
  // `sleep` is left empty.
  unique.rename = [](const fs::path&, const fs::path&) -> OsStatus {
    return std::unexpected(EXDEV);
  };
  EXPECT_FALSE(atomic_write(target, std::string_view("lost"), unique).has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(read(dir_ / "roster.json.tmp"), "another writer's");
  std::vector<fs::path> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"roster.json", "roster.json.tmp"}));
}

TEST_F(AtomicWriteTest, MissingDirectoryFailsAndCreatesNothing) {
  const fs::path target = dir_ / "absent" / "subnet.json";
  const Status got = atomic_write(target, std::string_view("x"));
  ASSERT_FALSE(got.has_value());
  // Opening the temporary file fails with ENOENT, since O_CREAT makes files but not directories;
  // the rename is not reached.
  EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicWriteTest, ExplicitModeHoldsWhateverTheStaleFileHad) {
  const fs::path target = dir_ / "subnet.json";
  put(dir_ / "subnet.json.tmp", "stale");
  // The mode given to `open` counts only when a file is created, so without the `fchmod` in the
  // writer this 0644 would survive the rename onto the target.
  fs::permissions(dir_ / "subnet.json.tmp", fs::perms(0644));
  WriteOptions secret;
  secret.mode = fs::perms(0600);
  ASSERT_TRUE(atomic_write(target, std::string_view("seed"), secret).has_value());
  EXPECT_EQ(perms_of(target), fs::perms(0600));
  EXPECT_EQ(read(target), "seed");
}

TEST_F(AtomicWriteTest, RenameRetriesOnlyPermissionFailures) {
  struct Case {
    const char* what;
    std::vector<int> failures;  // errno of each failed attempt before a real rename
    bool keeps_failing;         // the last errno repeats for ever
    int calls;
    std::vector<milliseconds> pauses;
    bool ok;
  };
  // Ten attempts have nine gaps, and the n-th pause is 2 * n ms: 2 up to 18, well under the 50 ms
  // cap.
  const std::vector<milliseconds> nine = {milliseconds(2),  milliseconds(4),  milliseconds(6),
                                          milliseconds(8),  milliseconds(10), milliseconds(12),
                                          milliseconds(14), milliseconds(16), milliseconds(18)};
  const Case cases[] = {
      {"access refused every time", {EACCES}, true, 10, nine, false},
      {"busy every time", {EBUSY}, true, 10, nine, false},
      {"two refusals, then done", {EPERM, EACCES}, false, 3, {milliseconds(2), milliseconds(4)},
       true},
      {"cross-device is not retried", {EXDEV}, true, 1, {}, false},
      {"not found is not retried", {ENOENT}, true, 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "roster.json";
    put(target, "old");
    int calls = 0;
    std::vector<milliseconds> pauses;
    WriteOptions options;
    // Plays the listed errors in order, then repeats the last one or renames for real. For {EPERM,
    // EACCES}, calls 0 and 1 fail and call 2 succeeds: 3 calls with pauses of 2 and 4 ms.
    options.rename = [&](const fs::path& from, const fs::path& to) -> OsStatus {
      EXPECT_EQ(from, dir_ / "roster.json.tmp");
      EXPECT_EQ(to, target);
      const std::size_t i = static_cast<std::size_t>(calls++);
      if (i < c.failures.size()) return std::unexpected(c.failures[i]);
      if (c.keeps_failing) return std::unexpected(c.failures.back());
      if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
      return {};
    };
    options.sleep = [&](milliseconds pause) { pauses.push_back(pause); };

    const Status got = atomic_write(target, std::string_view("new"), options);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(read(target), c.ok ? "new" : "old");
    if (!c.ok) {
      // The error is the last rename's, unchanged.
      EXPECT_EQ(got.error(), IoError::from_errno(c.failures.back()));
    }
    EXPECT_EQ(entries(), std::vector<fs::path>{"roster.json"});  // temporary file gone
  }
}

TEST_F(AtomicWriteTest, TargetWithoutFileNameUsesEpochTemporaryName) {
  // The directory has to exist because the system resolves "sub/.." through it when the temporary
  // file is opened.
  fs::create_directory(dir_ / "sub");
  const fs::path target = dir_ / "sub" / "..";
  std::vector<fs::path> from_paths;
  WriteOptions options;
  options.rename = [&](const fs::path& from, const fs::path&) -> OsStatus {
    from_paths.push_back(from);
    return std::unexpected(EISDIR);
  };
  EXPECT_FALSE(atomic_write(target, std::string_view("x"), options).has_value());
  // Paths compare by their spelling, so the ".." must appear here too. The single entry also shows
  // that EISDIR is not retried.
  EXPECT_EQ(from_paths, std::vector<fs::path>{dir_ / "sub" / ".." / "epoch.tmp"});
  EXPECT_FALSE(fs::exists(dir_ / "epoch.tmp"));
}

TEST(AtomicTest, TemporaryPaths) {
  // "dir/file/." loses ".", then the slash, giving "dir/file" plus ".tmp". "." is stripped to
  // nothing, so it counts as having no file name and "epoch.tmp" is joined to the target as given.
  const struct {
    const char* target;
    const char* temp;
  } cases[] = {
      {"dir/info.json", "dir/info.json.tmp"},
      {"/abs/epoch", "/abs/epoch.tmp"},
      {"name", "name.tmp"},
      {"dir/file/", "dir/file.tmp"},
      {"dir/file/.", "dir/file.tmp"},
      {"/", "/epoch.tmp"},
      {"a/..", "a/../epoch.tmp"},
      {".", "./epoch.tmp"},
      {"", "epoch.tmp"},
      {"dir/\xFF\xFE", "dir/epoch.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_path_for(c.target), fs::path(c.temp)) << c.target;
  }
}

TEST(AtomicTest, BackoffAndTransientErrors) {
  EXPECT_EQ(backoff(0), milliseconds(0));
  EXPECT_EQ(backoff(1), milliseconds(2));
  EXPECT_EQ(backoff(9), milliseconds(18));
  // 2 * 25 is exactly 50, the first count at which the cap is reached.
  EXPECT_EQ(backoff(25), milliseconds(50));
  EXPECT_EQ(backoff(0xFFFFFFFFu), milliseconds(50));
  for (int err : {EACCES, EPERM, EBUSY}) EXPECT_TRUE(is_transient(err)) << err;
  for (int err : {ENOENT, EXDEV, EISDIR, EIO, 5, 32}) EXPECT_FALSE(is_transient(err)) << err;
}

TEST_F(AtomicWriteTest, CreateDirsGivesNewDirectoriesExactlyTheMode) {
  fs::create_directory(dir_ / "old");
  // Set explicitly because the mode of a newly created directory depends on the umask.
  fs::permissions(dir_ / "old", fs::perms(0755));
  const fs::path deep = dir_ / "old" / "identity" / "registry";
  ASSERT_TRUE(create_dirs(deep, fs::perms(0700)).has_value());
  EXPECT_EQ(perms_of(dir_ / "old"), fs::perms(0755));  // existing: untouched
  EXPECT_EQ(perms_of(dir_ / "old" / "identity"), fs::perms(0700));
  EXPECT_EQ(perms_of(deep), fs::perms(0700));
  EXPECT_TRUE(create_dirs(deep, fs::perms(0700)).has_value());  // again: nothing to do

  put(dir_ / "file", "x");
  // Here `stat` fails with ENOTDIR, which is returned at once; on the next line it succeeds but
  // finds a regular file, which gives ENOTDIR as well.
  EXPECT_FALSE(create_dirs(dir_ / "file" / "below", fs::perms(0700)).has_value());
  EXPECT_FALSE(create_dirs(dir_ / "file", fs::perms(0700)).has_value());
}

}  // namespace
}  // namespace qor::atomic

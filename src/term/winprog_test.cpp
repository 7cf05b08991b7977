/*
 * Checks the name resolution mostly on fake file sets, so that Windows paths can be tested without
 * such files existing. A table drives command_for from end to end: each row gives the variables'
 * values, a name and the files that exist, and states the command expected. Further tests record
 * the probes to fix their order and number, or call the classifying, splitting and text conversion
 * steps directly. Only the last two touch the real system: one creates files and links in a
 * temporary directory, the other reads the process's environment.
 */
#include "term/winprog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/case_name.h"

namespace qor::winprog {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// One row of the table. A variable left as nullopt is unset, which the resolver treats differently
// from an empty string.
struct ResolveCase {
  const char* what;
  std::optional<std::string> path;     // PATH
  std::optional<std::string> pathext;  // PATHEXT
  std::string name;
  std::set<std::string> files;  // the fake file set
  ProgramCommand expected;
};

// Failure messages name the case by its sentence, not by its bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.what; }

class ResolveTable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTable, GivesTheProgramAndLeadingArguments) {
  const ResolveCase& c = GetParam();
  // Paths match byte for byte, unlike on a Windows file system, so the letter case and the
  // separators of each candidate are part of what a row checks.
  auto exists = [&](const std::string& p) { return c.files.count(p) > 0; };
  // The views stay empty optionals for unset variables; otherwise they point into the test
  // parameter, which outlives the call.
  std::optional<std::string_view> path, pathext;
  if (c.path) path = *c.path;
  if (c.pathext) pathext = *c.pathext;
  EXPECT_EQ(command_for(c.name, path, pathext, exists), c.expected) << c.what;
}

const std::string kBatch = "cmd.exe";
const std::string kPs = "powershell.exe";

// Several rows also list a file that a wrong rule would pick, so removing it would weaken the row.
// In the first, C:\a fails with all four extensions and C:\b hits with .CMD, the eighth probe,
// before C:\c is reached, although .EXE stands earlier in the list. In the root directory row,
// "C:run.EXE" would be found if the backslash were lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTable,
    ::testing::Values(
        ResolveCase{"directories are tried before extensions", "C:\\a;C:\\b;C:\\c", std::nullopt,
                    "build", {"C:\\b\\build.CMD", "C:\\c\\build.EXE"},
                    {kBatch, {"/d", "/c", "C:\\b\\build.CMD"}}},
        ResolveCase{"the default list puts .EXE before .CMD", "C:\\bin", std::nullopt, "tool",
                    {"C:\\bin\\tool.CMD", "C:\\bin\\tool.EXE"}, {"C:\\bin\\tool.EXE", {}}},
        ResolveCase{"a PowerShell script needs no file", "C:\\bin", std::nullopt, "deploy.ps1",
                    {}, {kPs, {"-NoProfile", "-File", "deploy.ps1"}}},
        ResolveCase{"extensions are compared lowered", "C:\\bin", std::nullopt, "RUN.BAT", {},
                    {kBatch, {"/d", "/c", "RUN.BAT"}}},
        ResolveCase{"a named extension is not searched", "C:\\bin", std::nullopt, "tool.exe",
                    {"C:\\bin\\tool.exe"}, {"tool.exe", {}}},
        ResolveCase{"the last dot decides", std::nullopt, std::nullopt, "a.b.CMD", {},
                    {kBatch, {"/d", "/c", "a.b.CMD"}}},
        ResolveCase{"a trailing dot is an empty extension", "C:\\bin", std::nullopt, "tool.",
                    {"C:\\bin\\tool..EXE"}, {"tool.", {}}},
        ResolveCase{"a dot-file is searched like a bare name", "C:\\bin", std::nullopt, ".tool",
                    {"C:\\bin\\.tool.CMD"}, {kBatch, {"/d", "/c", "C:\\bin\\.tool.CMD"}}},
        ResolveCase{"found nowhere: started unchanged", "C:\\bin", std::nullopt, "ghost", {},
                    {"ghost", {}}},
        ResolveCase{"unset PATH: nothing is searched", std::nullopt, std::nullopt, "tool",
                    {"tool.EXE"}, {"tool", {}}},
        ResolveCase{"an empty PATH entry is the current directory", "C:\\bin;", std::nullopt,
                    "tool", {"tool.BAT"}, {kBatch, {"/d", "/c", "tool.BAT"}}},
        ResolveCase{"a quoted entry may hold ';'", "\"C:\\semi;colon\"", std::nullopt, "tool",
                    {"C:\\semi;colon\\tool.EXE"}, {"C:\\semi;colon\\tool.EXE", {}}},
        ResolveCase{"empty PATHEXT: only the plain name", "C:\\bin", "", "tool",
                    {"C:\\bin\\tool.EXE", "C:\\bin\\tool"}, {"C:\\bin\\tool", {}}},
        ResolveCase{"PATHEXT order and case are kept", "C:\\bin", ".Ps1;.exe", "tool",
                    {"C:\\bin\\tool.exe", "C:\\bin\\tool.Ps1"},
                    {kPs, {"-NoProfile", "-File", "C:\\bin\\tool.Ps1"}}},
        ResolveCase{"a bare drive is joined without a backslash", "C:", std::nullopt, "tool",
                    {"C:tool.EXE"}, {"C:tool.EXE", {}}},
        ResolveCase{"a directory ending in a separator gets none added", "C:\\bin\\",
                    std::nullopt, "tool", {"C:\\bin\\tool.COM"}, {"C:\\bin\\tool.COM", {}}},
        ResolveCase{"a path with a separator uses its own directory", "C:\\bin", std::nullopt,
                    "sub/tool", {"C:\\bin\\tool.EXE", "sub\\tool.CMD"},
                    {kBatch, {"/d", "/c", "sub\\tool.CMD"}}},
        ResolveCase{"a path is started itself when no extension fits", "C:\\bin", std::nullopt,
                    "C:\\tools\\run", {"C:\\tools\\run"}, {"C:\\tools\\run", {}}},
        ResolveCase{"a path found nowhere never falls back to PATH", "C:\\bin", std::nullopt,
                    "C:\\tools\\run", {"C:\\bin\\run.EXE", "C:\\bin\\run"},
                    {"C:\\tools\\run", {}}},
        ResolveCase{"a root directory keeps its backslash", std::nullopt, std::nullopt,
                    "C:\\run", {"C:run.EXE", "C:\\run.EXE"}, {"C:\\run.EXE", {}}},
        ResolveCase{"ill-formed bytes are searched as U+FFFD", "C:\\bin", std::nullopt,
                    "\xFFtool", {"C:\\bin\\\xEF\xBF\xBDtool.EXE"},
                    {"C:\\bin\\\xEF\xBF\xBDtool.EXE", {}}},
        ResolveCase{"ill-formed bytes found nowhere are kept as given", "C:\\bin", std::nullopt,
                    "\xFFtool", {}, {"\xFFtool", {}}}),
    qor::testing::CaseNamed());

// The argument joins the instantiation's prefix and the suite's name, so renaming either means
// changing it here too.
TEST(ResolveTableNames, EveryCaseIsNamedAndPrintedByItsSentence) {
  qor::testing::expect_named_by_sentence("Cases/ResolveTable");
}

// The recorder refuses every path, which drives the search to its end. Four extensions and the
// name itself make five probes, and comparing the whole list proves that neither search directory
// was tried.
TEST(ResolveProgram, PathNameTriesEachExtensionThenItselfAndNothingElse) {
  Strings probes;
  auto record = [&](const std::string& p) {
    probes.push_back(p);
    return false;
  };
  auto r = resolve_program("C:\\tools\\run", {"C:\\bin", "D:\\x"}, parse_pathext(std::nullopt),
                           record);
  EXPECT_EQ(r, ResolvedProgram::not_found());
  EXPECT_EQ(probes, (Strings{"C:\\tools\\run.COM", "C:\\tools\\run.EXE", "C:\\tools\\run.BAT",
                             "C:\\tools\\run.CMD", "C:\\tools\\run"}));
}

TEST(ResolveProgram, BareNameProbesAtMostDirsTimesExtensionsPlusOne) {
  Strings probes;
  auto record = [&](const std::string& p) {
    probes.push_back(p);
    return false;
  };
  Strings dirs{"A", "B", "C"};
  Strings exts{".COM", ".EXE", ".BAT", ".CMD"};
  EXPECT_EQ(resolve_program("x", dirs, exts, record), ResolvedProgram::not_found());
  // 3 directories x (4 extensions + 1) = 15. This is an ASSERT because the checks below index into
  // the list and step back from its end, which a shorter list would not allow.
  ASSERT_EQ(probes.size(), 15u);
  // All extensions of one directory come before the next directory; plain names come last.
  EXPECT_EQ(probes[3], "A\\x.CMD");
  // Probes 0 to 3 belong to A, so index 4 is the first for B; the plain names take 12 to 14.
  EXPECT_EQ(probes[4], "B\\x.COM");
  EXPECT_EQ((Strings(probes.end() - 3, probes.end())), (Strings{"A\\x", "B\\x", "C\\x"}));
}

TEST(ClassifyProgram, ComparesTheLoweredExtensionExactly) {
  EXPECT_EQ(classify_program("a", "cmd").kind, ResolvedProgram::Kind::Batch);
  EXPECT_EQ(classify_program("a", "bat").kind, ResolvedProgram::Kind::Batch);
  EXPECT_EQ(classify_program("a", "ps1").kind, ResolvedProgram::Kind::PowerShell);
  // Lowering is left to resolve_program, so an upper-case extension given directly matches
  // nothing.
  EXPECT_EQ(classify_program("a", "CMD").kind, ResolvedProgram::Kind::Direct);
  EXPECT_EQ(classify_program("a", "").kind, ResolvedProgram::Kind::Direct);
  EXPECT_EQ(classify_program("a", "cmdx").kind, ResolvedProgram::Kind::Direct);
}

TEST(Pathext, PiecesAreTrimmedDottedAndEmptyOnesDropped) {
  // "exe" gains its dot, " .Cmd \t" loses its blanks but keeps its case, and the two empty pieces
  // at the end vanish.
  EXPECT_EQ(parse_pathext("exe; .Cmd \t;;"), (Strings{".exe", ".Cmd"}));
  EXPECT_EQ(parse_pathext(std::nullopt), (Strings{".COM", ".EXE", ".BAT", ".CMD"}));
  // Set but empty does not bring in the default list.
  EXPECT_EQ(parse_pathext(""), Strings{});
  EXPECT_EQ(parse_pathext(" ; ;"), Strings{});
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(parse_pathext("\xC2\xA0.ps1\xE3\x80\x80;x\xC3\xA9"), (Strings{".ps1", ".x\xC3\xA9"}));
  // Not valid UTF-8: the default list.
  EXPECT_EQ(parse_pathext(".EXE;\xFF"), (Strings{".COM", ".EXE", ".BAT", ".CMD"}));
}

TEST(SearchPath, SplitsOnUnquotedSemicolonsKeepingEmptyEntries) {
  EXPECT_EQ(split_search_path(std::nullopt), Strings{});
  // One empty entry, meaning the current directory, whereas an unset value gives no entries.
  EXPECT_EQ(split_search_path(""), Strings{""});
  // Four separators make five entries, the empty ones at both ends included.
  EXPECT_EQ(split_search_path(";a;;b;"), (Strings{"", "a", "", "b", ""}));
  // The quotes open and close inside the entry: the ";" between them is kept as text, and the
  // quotes are dropped.
  EXPECT_EQ(split_search_path("C:\\x;C:\\som\"e;di\"r;C:\\y"),
            (Strings{"C:\\x", "C:\\some;dir", "C:\\y"}));
  // Linux's ':' means nothing here: one directory.
  EXPECT_EQ(split_search_path("/usr/bin:/bin"), Strings{"/usr/bin:/bin"});
}

TEST(TextLossy, ReplacesEachMaximalIllFormedPrefix) {
  EXPECT_EQ(to_text_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(to_text_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");              // cut short: one
  // The "z" ends the sequence but is not swallowed by it: it is read again as a character of its
  // own.
  EXPECT_EQ(to_text_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");
  // F0 needs a second byte of at least 90, so the 80 is not part of its sequence and is replaced
  // separately.
  EXPECT_EQ(to_text_lossy("\xF0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");    // overlong start
  // ED allows a second byte up to 9F only. A0 breaks off at once, then A0 and 80 each count as a
  // stray byte.
  EXPECT_EQ(to_text_lossy("\xED\xA0\x80"),                             // a surrogate
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // C0 can never start a sequence, and AF is a continuation byte without a start.
  EXPECT_EQ(to_text_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The explicit length keeps the view from ending at the NUL, which passes through like any other
  // ASCII byte.
  EXPECT_EQ(to_text_lossy(std::string_view("\0x", 2)), std::string_view("\0x", 2));
}

TEST(IsRegularFile, FollowsLinksAndRefusesDirectories) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("qor-winprog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // examined.
  std::ofstream(dir / "f") << "x";
  fs::create_symlink(dir / "f", dir / "link");
  // Creating a link does not require its target to exist; the check follows it and finds no file.
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(is_regular_file((dir / "f").string()));
  EXPECT_TRUE(is_regular_file((dir / "link").string()));
  EXPECT_FALSE(is_regular_file(dir.string()));
  EXPECT_FALSE(is_regular_file((dir / "dangling").string()));
  // Cut at the NUL this would name the file "f": it must not count.
  EXPECT_FALSE(is_regular_file((dir / "f").string() + std::string("\0.EXE", 5)));
  // The EXPECT checks above do not leave the test when they fail, so this removal is still
  // reached. The links are deleted themselves, not followed.
  fs::remove_all(dir);
}

// Runs on the real environment. A PATH of "/usr/bin:/bin" is one entry, and a candidate such as
// "/usr/bin:/bin\sh.EXE" names no file, so the search ends in NotFound.
TEST(CommandForProgram, OnLinuxABareNameIsLeftToTheProcessLayer) {
  // Linux's PATH holds no Windows-style directory, so the name comes back as given.
  EXPECT_EQ(command_for_program("sh"), (ProgramCommand{"sh", {}}));
}

}  // namespace
}  // namespace qor::winprog

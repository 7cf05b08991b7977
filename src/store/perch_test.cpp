/*
 * These tests pin down how a session name becomes a directory and how the data root is chosen from
 * environment variables. The name tests work on literal paths under a made-up owlery, so they need
 * no variables and create no files. The root tests pass a `FakeEnv` lookup in place of the process
 * environment, which lets each case state exactly which variables exist. That lookup refers back
 * to its `FakeEnv`, so the object has to outlive every call made through it.
 */
#include "store/perch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/fatal.h"

namespace qor::perch {
namespace {

namespace fs = std::filesystem;

// A fixed environment for the pure seam.
struct FakeEnv {
  // The transparent comparator lets `find` take the string_view directly, without building a
  // string for each lookup.
  std::map<std::string, std::string, std::less<>> vars;

  EnvLookup lookup() const {
    // Capturing `this` rather than a copy of the map means later edits to `vars` show through a
    // lookup already handed out. `EveryCallReadsTheEnvironmentAgain` depends on that.
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(PerchTest, NameTable) {
  struct Case {
    const char* name;
    PerchKind kind;
    std::optional<std::string_view> parent;
    const char* perch;  // relative to the owlery
  };
  // The rows cover each kind, stacked suffixes where only the last one is stripped, and near
  // misses that must stay Plain: no digits, a trailing letter, an upper-case "W" and a bare suffix
  // with nothing before it.
  const Case cases[] = {
      {"shell", PerchKind::Plain, std::nullopt, "shell"},
      {"api-w3", PerchKind::Numbered, "api", "api/nested/api-w3"},
      {"api-w007", PerchKind::Numbered, "api", "api/nested/api-w007"},
      {"api-tavren", PerchKind::Tavren, "api", "api/nested/api-tavren"},
      {"api-w1-w2", PerchKind::Numbered, "api-w1", "api-w1/nested/api-w1-w2"},
      {"api-tavren-w2", PerchKind::Numbered, "api-tavren", "api-tavren/nested/api-tavren-w2"},
      {"api-w2-tavren", PerchKind::Tavren, "api-w2", "api-w2/nested/api-w2-tavren"},
      {"-w5", PerchKind::Plain, std::nullopt, "-w5"},
      {"api-w", PerchKind::Plain, std::nullopt, "api-w"},
      {"api-w5x", PerchKind::Plain, std::nullopt, "api-w5x"},
      {"api-W5", PerchKind::Plain, std::nullopt, "api-W5"},
      {"-tavren", PerchKind::Plain, std::nullopt, "-tavren"},
      {"a-tavren", PerchKind::Tavren, "a", "a/nested/a-tavren"},
  };
  const fs::path owlery = "/data/owlery";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perch_name_kind(c.name), c.kind);
    // A nested kind and a derived parent must go together; `perch_dir_in` relies on this when no
    // explicit parent is given.
    EXPECT_EQ(is_nested(c.kind), c.parent.has_value());
    EXPECT_EQ(has_numbered_suffix(c.name), c.kind == PerchKind::Numbered);
    EXPECT_EQ(perch_parent_name(c.name, c.kind), c.parent);
    EXPECT_EQ(perch_dir_in(owlery, c.name), owlery / c.perch);
    // Every name of the table is a plain component: the checked form agrees.
    EXPECT_EQ(checked_perch_dir_in(owlery, c.name), owlery / c.perch);
  }
}

TEST(PerchTest, SuffixRulesBeyondTheTable) {
  // Only the last "-w" counts; full-width digits are not digits.
  EXPECT_EQ(perch_name_kind("a-w1-wx"), PerchKind::Plain);
  // An earlier "-w" that is not followed by digits does no harm, since the search begins at the
  // end.
  EXPECT_EQ(perch_name_kind("a-wx-w1"), PerchKind::Numbered);
  EXPECT_EQ(perch_parent_name("a-wx-w1", PerchKind::Numbered), "a-wx");
  EXPECT_EQ(perch_name_kind("api-w\xEF\xBC\x93"), PerchKind::Plain);  // U+FF13
  EXPECT_EQ(perch_name_kind("-w"), PerchKind::Plain);
  // The parent of a shape the name does not have is absent.
  EXPECT_EQ(perch_parent_name("shell", PerchKind::Tavren), std::nullopt);
  // Here the kind is forced by the caller instead of computed, which is the one way to reach the
  // mismatch branches of `perch_parent_name`.
  EXPECT_EQ(perch_parent_name("shell", PerchKind::Numbered), std::nullopt);
}

TEST(PerchTest, ExplicitParent) {
  const fs::path owlery = "/o";
  // Used as given for a child, even when it differs from the derived one; ignored for a plain
  // name.
  EXPECT_EQ(perch_dir_in(owlery, "api-w3", "web"), fs::path("/o/web/nested/api-w3"));
  EXPECT_EQ(perch_dir_in(owlery, "shell", "web"), fs::path("/o/shell"));
  EXPECT_EQ(checked_perch_dir_in(owlery, "api-w3", "web"), fs::path("/o/web/nested/api-w3"));
  // The parent ".." would be refused for a child, but a plain name never uses it, so the result is
  // still a path.
  EXPECT_EQ(checked_perch_dir_in(owlery, "shell", ".."), fs::path("/o/shell"));
  EXPECT_EQ(checked_perch_dir_in(owlery, "api-w3", ".."), std::nullopt);
  EXPECT_EQ(checked_perch_dir_in(owlery, "api-w3", "a/b"), std::nullopt);
}

TEST(PerchTest, CheckedFormRefusesNamesThatLeaveTheOwlery) {
  const fs::path owlery = "/o";
  // The length is given so that the string holds all three bytes; from the literal alone it would
  // end at "a". It is a named object because the array below only views it.
  const std::string with_nul("a\0b", 3);
  const std::string_view refused[] = {
      "", ".", "..", "../x", "/abs", "a/b", "a\\b", with_nul,
      // The name is one component, but its derived parent is not.
      "..-tavren", ".-tavren", "..-w3", ".-w12",
  };
  for (std::string_view name : refused) {
    EXPECT_EQ(checked_perch_dir_in(owlery, name), std::nullopt) << name;
  }
  // What the unchecked form would have done with two of them.
  EXPECT_EQ(perch_dir_in(owlery, "/abs"), fs::path("/abs"));
  // Joining paths does not normalize them, so the ".." stays in the result and would lead out of
  // the owlery when the path is opened.
  EXPECT_EQ(perch_dir_in(owlery, "..-tavren"), fs::path("/o/../nested/..-tavren"));
  // A refused name does not need a data root: no stop with an empty environment.
  FakeEnv empty;
  // With no variables set, asking for the data root would raise a stop, so getting nullopt shows
  // that the name was refused first.
  EXPECT_EQ(checked_perch_dir("../x", std::nullopt, empty.lookup()), std::nullopt);
}

TEST(PerchTest, DataRootFromEnvironment) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* what;
    Vars vars;
    const char* root;
  };
  // Most rows set a lower-priority variable beside the one under test, so a wrong order or a
  // wrongly accepted value gives a different root. The byte FF never occurs in UTF-8, and C0 80 is
  // an overlong form that UTF-8 forbids.
  const Case cases[] = {
      {"QOR_HOME as is", {{"QOR_HOME", "/q"}, {"LOCALAPPDATA", "/l"}}, "/q"},
      {"QOR_HOME untrimmed", {{"QOR_HOME", " /q "}}, " /q "},
      {"QOR_HOME relative", {{"QOR_HOME", "rel/dir"}}, "rel/dir"},
      {"QOR_HOME empty is unset", {{"QOR_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/qor-core"},
      {"QOR_HOME not text", {{"QOR_HOME", "/q\xFF"}, {"LOCALAPPDATA", "/l"}}, "/l/qor-core"},
      {"LOCALAPPDATA before USERPROFILE",
       {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/l/qor-core"},
      {"LOCALAPPDATA empty", {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}},
       "/u/AppData/Local/qor-core"},
      {"USERPROFILE empty gives a relative root", {{"USERPROFILE", ""}, {"HOME", "/h"}},
       "AppData/Local/qor-core"},
      {"USERPROFILE not text", {{"USERPROFILE", "\xC0\x80"}, {"HOME", "/h"}},
       "/h/.local/share/qor-core"},
      {"HOME last", {{"HOME", "/h"}}, "/h/.local/share/qor-core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own environment, which lives until the end of the iteration and so
    // outlasts the lookups made from it.
    FakeEnv env{c.vars};
    const fs::path root = c.root;
    EXPECT_EQ(home_dir(env.lookup()), root);
    EXPECT_EQ(identity_dir(env.lookup()), root / "identity");
    EXPECT_EQ(owlery_dir(env.lookup()), root / "owlery");
    EXPECT_EQ(epoch_path(env.lookup()), root / "identity" / "epoch");
    EXPECT_EQ(roster_path(env.lookup()), root / "identity" / "roster.json");
    EXPECT_EQ(subnet_path(env.lookup()), root / "identity" / "subnet.json");
    // One child name checks the whole chain at once: root, owlery, derived parent, then the nested
    // directory.
    EXPECT_EQ(perch_dir("api-w3", std::nullopt, env.lookup()),
              root / "owlery" / "api" / "nested" / "api-w3");
  }
}

TEST(PerchTest, NoUsableRootStopsTheThread) {
  // The second row leaves USERPROFILE out on purpose: set but empty, it would be accepted and no
  // stop would follow.
  const std::map<std::string, std::string, std::less<>> cases[] = {
      {},
      {{"QOR_HOME", ""}, {"LOCALAPPDATA", ""}, {"HOME", ""}},
  };
  for (const auto& vars : cases) {
    FakeEnv env{vars};
    try {
      (void)perch_dir("shell", std::nullopt, env.lookup());
      // Reached only when `perch_dir` returns; without this line a missing stop would let the test
      // pass.
      ADD_FAILURE() << "expected a stop";
    } catch (const FatalStop& stop) {
      EXPECT_EQ(stop.message(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
    }
  }
}

TEST(PerchTest, EveryCallReadsTheEnvironmentAgain) {
  FakeEnv env{{{"QOR_HOME", "/first"}}};
  // The same lookup serves both calls, so a different second result can only come from reading the
  // variable again.
  const EnvLookup lookup = env.lookup();
  const fs::path a = perch_dir("shell", std::nullopt, lookup);
  env.vars["QOR_HOME"] = "/second";
  const fs::path b = perch_dir("shell", std::nullopt, lookup);
  // The first path is a value of its own and does not follow the later change.
  EXPECT_EQ(a, fs::path("/first/owlery/shell"));
  EXPECT_EQ(b, fs::path("/second/owlery/shell"));
}

}  // namespace
}  // namespace qor::perch

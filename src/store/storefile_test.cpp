#include "store/storefile.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <functional>
#include <string>
#include <vector>

#include "base/log_test_util.h"
#include "store/attachment.h"
#include "store/info.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/store_test_util.h"
#include "store/subnet.h"

namespace qor::storefile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeedA = "00112233445566778899aabbccddeeff01234567";

// Every file in `dir` whose name starts with `prefix`, sorted.
std::vector<std::string> names_with(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One store file as the table below drives it: how to load it (ok, and how many entries), and
// how to save one new entry the way its users do (nothing for the read-only attachment file).
struct StoreKind {
  const char* name;
  std::string file;   // under identity/
  std::string valid;  // a file with two entries
  std::function<Result<size_t>(const fs::path&)> load;
  std::function<Status(const fs::path&)> save_new;  // empty: never written here
};

std::vector<StoreKind> store_kinds() {
  const std::string subnet_rec =
      std::string(R"({"name":"a","seed_hex":")") + std::string(kSeedA) +
      R"(","epoch":1,"created":"5"})";
  const std::string member =
      R"({"pubkey_hex":"p","subnet":"s","label":"L","machine_id":"m","last_seen":"1",)"
      R"("lease_epoch":1})";
  return {
      {"subnet", "subnet.json",
       R"({"subnets":[)" + subnet_rec + "," + subnet_rec.substr(0, 9) + "b" +
           subnet_rec.substr(10) + "]}",
       [](const fs::path& p) -> Result<size_t> {
         auto s = subnet::SubnetStore::try_load_from(p);
         if (!s) return io_error(ErrorKind::Other, s.error().display());
         return s->subnets.size();
       },
       [](const fs::path& p) -> Status {
         auto done = subnet::SubnetStore::update_at(p, [](subnet::SubnetStore& s) {
           return s.add("new", subnet::Seed{}, 1).has_value();
         });
         if (!done) return io_error(ErrorKind::Other, done.error().display());
         return {};
       }},
      {"roster", "roster.json", R"({"members":[)" + member + "],\"tombstones\":[" +
                                    R"({"pubkey_hex":"q","subnet":"s","stamp":"1"}]})",
       [](const fs::path& p) -> Result<size_t> {
         auto s = roster::RosterStore::try_load_from(p);
         if (!s) return io_error(ErrorKind::Other, s.error().display());
         return s->members.size() + s->tombstones.size();
       },
       [](const fs::path& p) -> Status {
         auto done = roster::RosterStore::update_at(p, [](roster::RosterStore& s) {
           s.upsert_member("s", "new", "L", "m", std::nullopt, "1", 1);
           return true;
         });
         if (!done) return io_error(ErrorKind::Other, done.error().display());
         return {};
       }},
      {"peeraddrs", "peer-addrs.json", R"({"addrs":{"a":1,"b":{"port":2}}})",
       [](const fs::path& p) -> Result<size_t> {
         auto s = peeraddrs::PeerAddrStore::try_load_from(p);
         if (!s) return std::unexpected(s.error());
         return s->addrs.size();
       },
       [](const fs::path& p) { return peeraddrs::record_peer_addr(p, "new", Json(1)); }},
      {"attachment", "attachment.json", R"({"detached":["a","b"]})",
       [](const fs::path& p) -> Result<size_t> {
         auto s = attachment::AttachmentStore::try_load_from(p);
         if (!s) return std::unexpected(s.error());
         return s->detached.size();
       },
       {}},
  };
}

class StoreFileTest : public store_testing::TempRoot {
 protected:
  fs::path identity() const { return root_ / "identity"; }
};

// A file cut by one byte loads as empty, as before, but is first moved aside whole, and one
// line names both paths; a save afterwards writes only the new entry beside the kept copy.
TEST_F(StoreFileTest, DamagedFileIsMovedAsideBeforeAnythingIsSaved) {
  for (const StoreKind& kind : store_kinds()) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(identity());
    const fs::path path = identity() / kind.file;
    put(path, kind.valid);
    ASSERT_EQ(kind.load(path).value_or(99), 2u);  // the baseline reads

    const std::string cut = kind.valid.substr(0, kind.valid.size() - 1);
    put(path, cut);
    qor::testing::LineCapture captured;
    Result<size_t> loaded = kind.load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, 0u);
    EXPECT_FALSE(fs::exists(path));
    const std::vector<std::string> aside = names_with(identity(), kind.file + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    const std::string secs = aside[0].substr(kind.file.size() + 9);
    EXPECT_FALSE(secs.empty());
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(read(identity() / aside[0]), cut);
    ASSERT_EQ(captured.lines().size(), 1u);
    EXPECT_EQ(captured.lines()[0].rfind("STORE_DAMAGED: ", 0), 0u);
    EXPECT_NE(captured.lines()[0].find((identity() / aside[0]).string()), std::string::npos);

    // Damaged again in the same second: the first copy is never overwritten.
    put(path, "{");
    ASSERT_TRUE(kind.load(path).has_value());
    EXPECT_EQ(names_with(identity(), kind.file + ".damaged-").size(), 2u);
    EXPECT_EQ(read(identity() / aside[0]), cut);

    if (!kind.save_new) continue;
    put(path, cut);
    ASSERT_TRUE(kind.save_new(path).has_value());
    EXPECT_EQ(kind.load(path).value_or(99), 1u);
    EXPECT_EQ(names_with(identity(), kind.file + ".damaged-").size(), 3u);
  }
}

// The seeds of a damaged subnet file survive a caller's load-add-save, in the moved copy.
TEST_F(StoreFileTest, SubnetSeedsOfADamagedFileSurviveTheNextSave) {
  const fs::path path = perch::subnet_path(env());
  const std::string full = R"({"subnets":[{"name":"a","seed_hex":")" + std::string(kSeedA) +
                           R"(","epoch":1,"created":"5"}]})";
  ASSERT_TRUE(subnet::SubnetStore::try_load_from(path).has_value());  // no file yet
  put(path, full);
  ASSERT_TRUE(subnet::SubnetStore::load(env()).save(env()).has_value());  // made 0600
  fs::resize_file(path, fs::file_size(path) - 1);
  subnet::SubnetStore store = subnet::SubnetStore::load(env());
  ASSERT_TRUE(store.subnets.empty());
  ASSERT_TRUE(store.add("b", subnet::Seed{}, 1).has_value());
  ASSERT_TRUE(store.save(env()).has_value());
  const std::vector<std::string> aside = names_with(identity(), "subnet.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(read(identity() / aside[0]).find(kSeedA), std::string::npos);
  // Still the owner's alone: the move keeps the mode.
  EXPECT_EQ(perms_of(identity() / aside[0]), fs::perms::owner_read | fs::perms::owner_write);
}

// A file that exists but cannot be read is an error for loading and for saving, and nothing is
// written over it.
TEST_F(StoreFileTest, UnreadableFileIsAnErrorAndIsNeverReplaced) {
  struct Blocker {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> intact;
  };
  const Blocker blockers[] = {
      {"directory",
       [](const fs::path& p) {
         fs::create_directories(p / "inside");
       },
       [](const fs::path& p) { return fs::is_directory(p / "inside"); }},
      {"symbolic link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       [](const fs::path& p) {
         return fs::is_symlink(p) && fs::read_symlink(p) == p.filename();
       }},
  };
  for (const StoreKind& kind : store_kinds()) {
    for (const Blocker& b : blockers) {
      SCOPED_TRACE(std::string(kind.name) + " / " + b.what);
      fs::remove_all(identity());
      fs::create_directories(identity());
      const fs::path path = identity() / kind.file;
      b.make(path);
      qor::testing::LineCapture captured;
      EXPECT_FALSE(kind.load(path).has_value());
      if (kind.save_new) {
        EXPECT_FALSE(kind.save_new(path).has_value());
      }
      EXPECT_TRUE(b.intact(path));
      EXPECT_TRUE(names_with(identity(), kind.file + ".").empty());  // no copy, no temp
      EXPECT_TRUE(captured.lines().empty());
    }
  }
  // The whole-store saves refuse the same way.
  fs::create_directories(perch::roster_path(env()) / "inside");
  EXPECT_FALSE(roster::RosterStore{}.save(env()).has_value());
  EXPECT_TRUE(fs::is_directory(perch::roster_path(env()) / "inside"));
  fs::create_directories(perch::subnet_path(env()) / "inside");
  EXPECT_FALSE(subnet::SubnetStore{}.save(env()).has_value());
  EXPECT_TRUE(fs::is_directory(perch::subnet_path(env()) / "inside"));

  // The epoch is never written, so damage is only a 0; an unreadable file is still an error.
  fs::create_directories(perch::epoch_path(env()));
  EXPECT_FALSE(attachment::Epoch::try_load(env()).has_value());
  EXPECT_EQ(attachment::Epoch::load(env()).value(), 0u);
}

// `depth` arrays, one inside the other, around 1.
Json nested(size_t depth) {
  Json v = 1;
  for (size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

// A value the reader would refuse is refused on saving, and the old file stays; one level less
// saves and loads back. The roster file itself adds three levels around a member's address.
TEST_F(StoreFileTest, SavesRefuseNestingTheReaderRefuses) {
  const fs::path path = perch::roster_path(env());
  roster::RosterStore store;
  store.upsert_member("s", "p", "L", "m", nested(kJsonMaxDepth - 3), "1", 1);
  ASSERT_TRUE(store.save(env()).has_value());
  const std::string saved = read(path);
  EXPECT_EQ(roster::RosterStore::load(env()), store);

  store.members[0].address = nested(kJsonMaxDepth - 2);
  auto refused = store.save(env());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("nesting deeper than 127 levels"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(read(path), saved);
  auto updated = roster::RosterStore::update(
      [](roster::RosterStore& s) {
        s.members[0].label = "changed";
        s.members[0].address = nested(500);
        return true;
      },
      env());
  EXPECT_FALSE(updated.has_value());
  EXPECT_EQ(read(path), saved);

  // The peer-address store: the same rule for a recorded address.
  const fs::path addrs = peeraddrs::peer_addrs_path(env());
  ASSERT_TRUE(peeraddrs::record_peer_addr(addrs, "k", nested(kJsonMaxDepth - 2)).has_value());
  const std::string kept = read(addrs);
  Status deep = peeraddrs::record_peer_addr(addrs, "k", nested(kJsonMaxDepth - 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ErrorKind::Other);
  EXPECT_EQ(read(addrs), kept);
  EXPECT_TRUE(names_with(identity(), "peer-addrs.json.").empty());  // no temp left behind
}

// Two processes saving one file 1,000 times each through the locked read-modify-write: every
// save lands, nothing is torn, no save fails, no temporary file is left. Under a sanitizer, which
// makes each save many times slower, fewer rounds still check the same interleavings for
// memory and ordering faults.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSaves = 150;
#else
constexpr int kSaves = 1000;
#endif

TEST_F(StoreFileTest, TwoProcessesSavingOneFileLoseNothing) {
  struct Writer {
    const char* name;
    std::string file;
    std::function<bool(const fs::path&, int writer, int i)> save;
    std::function<size_t(const fs::path&)> count;
  };
  const Writer writers[] = {
      {"peeraddrs", "peer-addrs.json",
       [](const fs::path& p, int w, int i) {
         return peeraddrs::record_peer_addr(p, std::to_string(w) + "-" + std::to_string(i),
                                            Json(i))
             .has_value();
       },
       [](const fs::path& p) {
         auto s = peeraddrs::PeerAddrStore::try_load_from(p);
         return s ? s->addrs.size() : 0;
       }},
      {"roster", "roster.json",
       [](const fs::path& p, int w, int i) {
         return roster::RosterStore::update_at(p, [&](roster::RosterStore& s) {
                  s.upsert_member("s", std::to_string(w) + "-" + std::to_string(i), "L", "m",
                                  std::nullopt, "1", 1);
                  return true;
                })
             .has_value();
       },
       [](const fs::path& p) {
         auto s = roster::RosterStore::try_load_from(p);
         return s ? s->members.size() : 0;
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const fs::path path = identity() / w.file;
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int failures = 0;
        for (int i = 0; i < kSaves; ++i) failures += w.save(path, writer, i) ? 0 : 1;
        ::_exit(failures == 0 ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(w.count(path), static_cast<size_t>(2 * kSaves));
    // A torn file would have been moved aside by the next loader: no copy, and no temporary.
    EXPECT_EQ(names_with(identity(), w.file + "."), std::vector<std::string>{});
  }
}

// Runs `op` in a child process and gives back the text it returned, or "hung" when it took
// longer than `bound` (the child is then killed), or "died" when it ended another way.
std::string in_child(const std::function<std::string()>& op,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = op();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  std::string got;
  const auto until = std::chrono::steady_clock::now() + bound;
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      hung = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (hung) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (hung) return "hung";
  if (!WIFEXITED(status)) return "died";
  return got;
}

template <class T, class E>
std::string text_of(const std::expected<T, E>& r) {
  if (r) return "ok";
  if constexpr (std::is_same_v<E, IoError>) {
    return r.error().message;
  } else {
    return r.error().display();
  }
}

// Whatever is planted where a store file or its lock file should be, other than a file (or, for
// the store file, a link to one), is an error that names the path, found at once: nothing
// blocks on a FIFO, reads a device without end, or takes it for a missing file.
TEST_F(StoreFileTest, ANonRegularStoreOrLockFileIsAnErrorNamingItsPath) {
  struct Planted {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* cause;  // in the error; nothing: no error (the store file is read through)
    bool link;          // a lock file is never reached through one
  };
  const fs::path regular = dir_ / "regular";
  put(regular, R"({"members":[],"tombstones":[]})");
  const Planted kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a FIFO)", false},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)", true},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "not a regular file (a directory)", false},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nothing", p); },
       "symbolic link to nothing", true},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(regular, p); }, nullptr,
       true},
  };
  const fs::path data = perch::roster_path(env());
  const fs::path lock = lock_path_for(data);
  for (const Planted& kind : kinds) {
    for (const fs::path& at : {data, lock}) {
      SCOPED_TRACE(std::string(kind.what) + " as " + at.filename().string());
      fs::remove_all(identity());
      fs::create_directories(identity());
      kind.make(at);
      const auto load = [&] { return text_of(roster::RosterStore::try_load_from(data)); };
      const auto save = [&] {
        return text_of(roster::RosterStore::update_at(data, [](roster::RosterStore& s) {
          s.upsert_member("s", "p", "L", "m", std::nullopt, "1", 1);
          return true;
        }));
      };
      const auto started = std::chrono::steady_clock::now();
      const std::string loaded = in_child(load);
      const std::string saved = in_child(save);
      // At once: what blocks would hang until the child is killed; the rest is room for two
      // forks of a large process on a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      const bool lock_link = at == lock && kind.link;
      if (kind.cause == nullptr && !lock_link) {
        EXPECT_EQ(loaded, "ok");
        EXPECT_EQ(saved, "ok");
        continue;
      }
      // A lock file is only needed for saving (and for moving a damaged file aside).
      if (at == data) {
        EXPECT_EQ(loaded, "roster store io: " + data.string() + ": " + kind.cause);
      } else {
        EXPECT_EQ(loaded, "ok");
      }
      const std::string cause = lock_link ? "not a regular file (a symbolic link)" : kind.cause;
      EXPECT_EQ(saved, "roster store io: " + at.string() + ": " + cause);
      EXPECT_TRUE(names_with(identity(), "roster.json.").empty());  // no copy, no temp
    }
  }

  // A lock file that cannot be opened names itself too (root opens every file).
  if (::geteuid() != 0) {
    fs::remove_all(identity());
    put(lock, "");
    fs::permissions(lock, fs::perms::none);
    EXPECT_EQ(text_of(roster::RosterStore::update_at(data, [](auto&) { return true; })),
              "roster store io: " + lock.string() + ": Permission denied (os error 13)");
  }
}

// A file longer than the bound is damage: moved aside whole, never read past the bound; a save
// that would write one is refused and leaves the old file.
TEST_F(StoreFileTest, AFileLongerThanTheBoundIsDamagedAndNeverWritten) {
  const fs::path path = perch::roster_path(env());
  const std::string valid = R"({"members":[],"tombstones":[]})";
  put(path, valid + std::string(kStoreFileMax + 1 - valid.size(), ' '));
  qor::testing::LineCapture captured;
  auto loaded = roster::RosterStore::try_load_from(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_FALSE(fs::exists(path));
  const std::vector<std::string> aside = names_with(identity(), "roster.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(identity() / aside[0]), kStoreFileMax + 1);
  ASSERT_EQ(captured.lines().size(), 1u);

  // One byte less is read as it is.
  put(path, valid + std::string(kStoreFileMax - valid.size(), ' '));
  EXPECT_TRUE(roster::RosterStore::try_load_from(path).has_value());
  EXPECT_TRUE(fs::exists(path));

  ASSERT_TRUE(roster::RosterStore{}.save_to(path).has_value());
  const std::string saved = read(path);
  roster::RosterStore big;
  big.upsert_member("s", "p", std::string(kStoreFileMax, 'x'), "m", std::nullopt, "1", 1);
  auto refused = big.save_to(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("larger than 16777216 bytes"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(read(path), saved);
}

// A save killed between writing its temporary file and the rename leaves that file behind; the
// next save removes every one whose writer is gone, under the lock, and keeps those of a
// process that still runs and every other name.
TEST_F(StoreFileTest, TheNextSaveRemovesTheTemporaryFilesOfKilledSaves) {
  const fs::path path = perch::roster_path(env());
  ASSERT_TRUE(roster::RosterStore{}.save_to(path).has_value());
  constexpr int kKilled = 100;
  for (int i = 0; i < kKilled; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      atomic::WriteOptions killed;
      killed.rename = [](const fs::path&, const fs::path&) -> atomic::OsStatus {
        ::kill(::getpid(), SIGKILL);
        return {};
      };
      (void)update_record<roster::RosterStore>(
          path,
          [](roster::RosterStore& s) {
            s.upsert_member("s", "p", "L", "m", std::nullopt, "1", 1);
            return true;
          },
          killed);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The killed writer's file is there; the one before it went with this save.
    const std::vector<std::string> temps = names_with(identity(), "roster.json.tmp.");
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].rfind("roster.json.tmp." + std::to_string(child) + "-", 0), 0u);
  }

  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> kept = {
      "roster.json.tmp", "roster.json.tmp.1-0",  // init runs
      "roster.json.tmp.12x-0", "roster.json.tmp.5", "roster.json.tmp.-1", "roster.jsonx.tmp.1-0"};
  for (const std::string& name : kept) put(identity() / name, "x");
  put(identity() / ("roster.json.tmp." + self + "-999"), "x");  // this process writes none now
  fs::create_directories(identity() / "roster.json.tmp.999999999-0");

  ASSERT_TRUE(roster::RosterStore{}.save_to(path).has_value());
  std::vector<std::string> left = names_with(identity(), "roster.json");
  std::vector<std::string> want = kept;
  want.push_back("roster.json");
  want.push_back("roster.json.tmp.999999999-0");  // a directory is no writer's file
  std::erase(want, "roster.jsonx.tmp.1-0");
  want.push_back("roster.jsonx.tmp.1-0");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // The session record's locked update does the same for its file.
  const fs::path perch = root_ / "perch";
  put(perch / "info.json",
      R"({"id":"i","started":"s","pid":1,"session_id":"x","state":"running"})");
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  put(perch / ("info.json.tmp." + std::to_string(gone) + "-0"), "{");
  ASSERT_TRUE(info::set_viewer_count(perch, 2).has_value());
  EXPECT_EQ(names_with(perch, "info.json.tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qor::storefile

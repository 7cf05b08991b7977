#include "store/info.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "store/store_test_util.h"

namespace qor::info {
namespace {

namespace fs = std::filesystem;

// Every field present, in field order, compact: the form the writer must give byte for byte.
constexpr std::string_view kFull =
    R"({"id":"s1","started":"2024-05-01T10:00:00Z","pid":4242,"session_id":"abc",)"
    R"("state":"running","parent_pid":7,"cwd":"C:\\work","status":"ok",)"
    R"("last_active_ms":1700000000000,"driven_by":"brain","viewer_count":2,)"
    R"("rest_state":"awake","dormant_since_ms":5,"auto_suspend_after_ms":60000,)"
    R"("resources":"r","home_subnet":"alpha","adapter":"pty",)"
    R"("tavren_host_error":{"reason":"crash","ts":"t","attempts":3},"controllable":true,)"
    R"("input_backpressure":true})";

constexpr std::string_view kMinimal =
    R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running"})";

class InfoTest : public store_testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    perch_ = dir_ / "perch";
    fs::create_directories(perch_);
  }
  void put_info(std::string_view text) { put(info_path(perch_), std::string(text)); }
  std::string info() const { return read(info_path(perch_)); }

  fs::path perch_;
};

TEST_F(InfoTest, WritesEveryFieldCompactInFieldOrder) {
  InfoJson r;
  r.id = "s1";
  r.started = "2024-05-01T10:00:00Z";
  r.pid = PidValue::number(4242);
  r.session_id = "abc";
  r.state = "running";
  r.parent_pid = 7;
  r.cwd = "C:\\work";
  r.status = "ok";
  r.last_active_ms = 1700000000000;
  r.driven_by = "brain";
  r.viewer_count = 2;
  r.rest_state = "awake";
  r.dormant_since_ms = 5;
  r.auto_suspend_after_ms = 60000;
  r.resources = "r";
  r.home_subnet = "alpha";
  r.adapter = "pty";
  r.tavren_host_error = TavrenHostError{"crash", "t", 3};
  r.controllable = true;
  r.input_backpressure = true;
  ASSERT_EQ(encode_info(r).value(), kFull);
  ASSERT_TRUE(write_info(perch_, r).has_value());
  EXPECT_EQ(info(), kFull);
  EXPECT_EQ(read_info(perch_), r);
  EXPECT_FALSE(fs::exists(perch_ / "info.json.tmp"));
}

// Each setter on a stored record, and what the file holds afterwards. Keys the record does not
// declare are dropped, optional nulls are left out, keys come back in field order, and `pid`
// keeps its JSON type.
TEST_F(InfoTest, SetterTable) {
  struct Case {
    const char* name;
    std::string_view before;
    std::function<Status(const fs::path&)> update;
    std::string_view after;
  };
  const Case cases[] = {
      {"viewer count set", kMinimal, [](auto& p) { return set_viewer_count(p, 3); },
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("viewer_count":3})"},
      {"viewer count 0 removes",
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("viewer_count":3})",
       [](auto& p) { return set_viewer_count(p, 0); }, kMinimal},
      {"backpressure on", kMinimal, [](auto& p) { return set_input_backpressure(p, true); },
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("input_backpressure":true})"},
      {"backpressure off removes, never writes false",
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("input_backpressure":false})",
       [](auto& p) { return set_input_backpressure(p, false); }, kMinimal},
      {"driven by set", kMinimal, [](auto& p) { return set_driven_by(p, "ctl"); },
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("driven_by":"ctl"})"},
      {"driven by none removes",
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("driven_by":"ctl"})",
       [](auto& p) { return set_driven_by(p, std::nullopt); }, kMinimal},
      {"unknown keys dropped, nulls left out, field order restored",
       "  {\"state\":\"running\", \"extra\":{\"x\":1}, \"cwd\":null, \"pid\":\"0042\",\n"
       "   \"session_id\":\"abc\", \"controllable\":false, \"started\":\"t0\", \"id\":\"s1\"}\n",
       [](auto& p) { return set_viewer_count(p, 1); },
       R"({"id":"s1","started":"t0","pid":"0042","session_id":"abc","state":"running",)"
       R"("viewer_count":1,"controllable":false})"},
      {"every field read and written back", kFull,
       [](auto& p) { return set_viewer_count(p, 2); }, kFull},
      {"array form read, object written",
       R"(["s1","t0",9,"abc","running",null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,["crash","t",3]])",
       [](auto& p) { return set_driven_by(p, "b"); },
       R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"running",)"
       R"("driven_by":"b","tavren_host_error":{"reason":"crash","ts":"t","attempts":3}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_info(c.before);
    Status done = c.update(perch_);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(info(), c.after);
  }
}

// A record that cannot be read makes every update fail with not found and leaves the file as it
// was.
TEST_F(InfoTest, UnreadableRecordsFailEveryUpdate) {
  const std::string_view bad[] = {
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc"})",  // no state
      R"({"started":"t0","pid":9,"session_id":"abc","state":"r"})",  // no id
      R"({"id":"s1","started":"t0","pid":-1,"session_id":"abc","state":"r"})",
      R"({"id":"s1","started":"t0","pid":1.5,"session_id":"abc","state":"r"})",
      R"({"id":"s1","started":"t0","pid":4294967296,"session_id":"abc","state":"r"})",
      R"({"id":"s1","started":"t0","pid":null,"session_id":"abc","state":"r"})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r","state":"r"})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r","viewer_count":1e0})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r","parent_pid":"7"})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r",)"
      R"("last_active_ms":18446744073709551616})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r",)"
      R"("tavren_host_error":{"reason":"x","ts":"t"}})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r",)"
      R"("tavren_host_error":{"reason":"x","ts":"t","attempts":1,"ts":"u"}})",
      R"({"id":"s1","started":"t0","pid":9,"session_id":"abc","state":"r"} x)",
      R"(["s1","t0",9,"abc","r",null,null,null])",  // the first nine values are required
      "{\"id\":\"s\xff\",\"started\":\"t0\",\"pid\":9,\"session_id\":\"abc\",\"state\":\"r\"}",
      "",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    put_info(text);
    Status done = set_viewer_count(perch_, 1);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), (IoError{ErrorKind::NotFound, std::string(kInfoAbsent)}));
    EXPECT_EQ(info(), text);
  }
  // An array of nine values is enough.
  put_info(R"(["s1","t0",9,"abc","r",null,null,null,null])");
  EXPECT_TRUE(set_viewer_count(perch_, 1).has_value());
}

// An undeclared key given twice is dropped with the repeats inside its first value; a record
// read after it is not refused for them.
TEST_F(InfoTest, RepeatsInsideADroppedUndeclaredKeyDoNotRefuseTheRecord) {
  const std::string text =
      std::string(kMinimal.substr(0, kMinimal.size() - 1)) +
      R"(,"zz":{"reason":1,"reason":2},"zz":0,)"
      R"("tavren_host_error":{"reason":"crash","ts":"t","attempts":3}})";
  Decoded<InfoJson> r = decode_info(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->tavren_host_error.has_value());
  EXPECT_EQ(r->tavren_host_error->reason, "crash");
  put_info(text);
  EXPECT_TRUE(set_viewer_count(perch_, 4).has_value());
  EXPECT_EQ(read_info(perch_)->viewer_count, 4u);
  // The update wrote through a temporary name of its own and left none behind.
  for (const auto& e : fs::directory_iterator(perch_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(InfoTest, NothingIsCreatedBesidesTheLockFiles) {
  // A perch without a record: not found, the lock and turn files now exist (empty), info.json
  // still does not, and nothing else was made.
  Status done = set_driven_by(perch_, "x");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (IoError{ErrorKind::NotFound, std::string(kInfoAbsent)}));
  EXPECT_TRUE(fs::exists(lock_path(perch_)));
  EXPECT_EQ(fs::file_size(lock_path(perch_)), 0u);
  EXPECT_TRUE(fs::exists(turn_path(perch_)));
  EXPECT_EQ(fs::file_size(turn_path(perch_)), 0u);
  EXPECT_FALSE(fs::exists(info_path(perch_)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(perch_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".info.lock", ".info.turn"}));

  // No perch directory: the operating system's not found, and no directory is made.
  const fs::path missing = dir_ / "missing";
  done = set_driven_by(missing, "x");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::NotFound);
  EXPECT_NE(done.error().message, kInfoAbsent);
  EXPECT_FALSE(fs::exists(missing));
}

// Two threads updating one record at once: every update reads what the one before it wrote, so
// neither thread's field is lost and no update trips over the other's temporary file.
TEST_F(InfoTest, ConcurrentUpdatesOfOneRecordAllLand) {
  put_info(kMinimal);
  constexpr uint32_t kRounds = 200;
  auto run = [&](bool driver) {
    for (uint32_t i = 1; i <= kRounds; ++i) {
      Status done = driver ? set_driven_by(perch_, "d" + std::to_string(i))
                           : set_viewer_count(perch_, i);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  };
  std::thread a = spawn_joinable("info-a", [&] { run(true); });
  std::thread b = spawn_joinable("info-b", [&] { run(false); });
  a.join();
  b.join();
  std::optional<InfoJson> r = read_info(perch_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->driven_by, "d" + std::to_string(kRounds));
  EXPECT_EQ(r->viewer_count, kRounds);
}

// Two processes that each update one record in a tight loop, with the product's bound: the
// fair hand-over lets neither keep the lock from the other, so no update is refused, and each
// reads what the one before it wrote, so none is lost (the count is the sum of both).
TEST_F(InfoTest, TwoProcessesUpdatingOneRecordInATightLoopAllLand) {
  put_info(kMinimal);
  constexpr uint32_t kUpdates = 400;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int refused = 0;
      for (uint32_t i = 0; i < kUpdates; ++i) {
        Status done = update_info(perch_, [](InfoJson& r) {
          r.viewer_count = r.viewer_count.value_or(0) + 1;
        });
        if (!done) ++refused;
      }
      ::_exit(std::min(refused, 100));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "updates refused";
  }
  std::optional<InfoJson> r = read_info(perch_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->viewer_count, 2 * kUpdates);
}

// Endpoint names come from clients. A name, or the parent it derives, that is not one plain
// path component must not reach any record: here each one would name a real, updatable record
// outside the owlery.
TEST_F(InfoTest, SessionEntryPointsRefuseNamesThatLeaveTheOwlery) {
  const fs::path owlery = perch::owlery_dir(env());
  fs::create_directories(owlery);
  const fs::path victim = dir_ / "victim";
  const std::string names[] = {
      "../x",          // root/x
      "../../victim",  // outside the data root
      victim.string(), // an absolute name
      "..-tavren",     // derived parent ".."
      "..-w1",         // derived parent ".."
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path target = perch::perch_dir_in(owlery, name);
    put(info_path(target), std::string(kMinimal));
    ASSERT_TRUE(read_info(target).has_value());  // the unchecked path would update it

    EXPECT_FALSE(session_perch(name, env()).has_value());
    for (const Status& done :
         {set_session_driven_by(name, "evil", env()), set_session_viewer_count(name, 5, env()),
          set_session_input_backpressure(name, true, env())}) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind, ErrorKind::InvalidInput);
    }
    EXPECT_EQ(read(info_path(target)), kMinimal);
    EXPECT_FALSE(fs::exists(lock_path(target)));
  }

  // An empty name touches nothing and is no failure; a plain or child name reaches its perch.
  EXPECT_TRUE(set_session_viewer_count("", 5, env()).has_value());
  const fs::path child = owlery / "api" / "nested" / "api-w2";
  put(info_path(child), std::string(kMinimal));
  ASSERT_TRUE(set_session_viewer_count("api-w2", 5, env()).has_value());
  EXPECT_EQ(read_info(child)->viewer_count, 5u);
}

}  // namespace
}  // namespace qor::info

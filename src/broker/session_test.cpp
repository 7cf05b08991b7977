// The session commands against real programs under pseudo-terminals.

#include "broker/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/log_test_util.h"
#include "base/mutex_test_util.h"
#include "broker/broker_test_util.h"
#include "broker/session_test_util.h"
#include "broker/threads.h"
#include "broker/threads_test_util.h"
#include "broker/translation_test_util.h"
#include "ipc/msg_b64.h"
#include "platform/file_lock.h"
#include "store/info.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/census.h"
#include "tests/support/frame_sink.h"

namespace qor::broker {
namespace {

using testing::BrokerTest;
using testing::eventually;
using testing::LiveClient;

std::string spawn_payload(std::string_view script, std::string_view endpoint = "") {
  Json req = {{"program", "sh"}, {"args", {"-c", std::string(script)}}, {"rows", 24}, {"cols", 80},
              {"endpoint", std::string(endpoint)}};
  return req.dump();
}

bool is_kind(const frame::Envelope& e, std::string_view kind) { return e.kind == kind; }

// Spawns and returns the session id from "spawned".
uint64_t spawn(LiveClient& client, std::string_view script, size_t* at = nullptr) {
  size_t before = client.frames().size();
  client.send("spawn", spawn_payload(script));
  auto reply = client.wait_for([](const auto& e) { return is_kind(e, "spawned"); }, before, at);
  if (!reply) {
    ADD_FAILURE() << "no spawned reply";
    return 0;
  }
  return reply->payload.at("session_id").get<uint64_t>();
}

std::optional<frame::Envelope> exit_of(LiveClient& client, uint64_t id) {
  return client.wait_for([id](const frame::Envelope& e) {
    return e.kind == "exit" && e.payload.at("session_id") == id;
  });
}

Json sessions_of(const Broker& broker) {
  LiveClient probe(broker);
  probe.send("sessions");
  auto reply = probe.wait_kind("sessions-reply");
  return reply ? reply->payload : Json();
}

class SessionTest : public BrokerTest {
 protected:
  void TearDown() override {
    // Every program still running is ended, so no test leaves a process behind.
    if (broker_) {
      auto sessions = broker_->sessions()->lock();
      for (auto& [id, entry] : *sessions) entry.pty->kill();
    }
    if (broker_) {
      eventually([&] { return broker_->sessions()->lock()->empty(); });
    }
    BrokerTest::TearDown();
  }
  Broker& broker() {
    if (!broker_) broker_ = bind();
    return *broker_;
  }
  std::optional<Broker> broker_;
};

TEST_F(SessionTest, SpawnRepliesWithConsecutiveIdsAndAFailedSpawnTakesNone) {
  LiveClient client(broker());
  EXPECT_EQ(spawn(client, "sleep 30"), 1u);
  client.send("spawn", R"({"program":"/nonexistent/qor-no-such-program","rows":24,"cols":80})");
  auto error = client.wait_kind("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload.at("message").get<std::string>().rfind(
                "spawn failed: failed to spawn a child under the pty: ", 0),
            0u)
      << error->payload;
  EXPECT_EQ(spawn(client, "sleep 30"), 2u);
  auto spawned = client.wait_kind("spawned");
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(spawned->payload.at("pid").is_number());
}

TEST_F(SessionTest, OutputThenExitReachTheSpawnerAndTheSessionIsGone) {
  LiveClient client(broker());
  uint64_t id = spawn(client, "printf hello; exit 3");
  auto exit = exit_of(client, id);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, (Json{{"session_id", id}, {"code", 3}}));
  EXPECT_TRUE(client.wait_output_contains("hello"));
  // The program may have ended before its entry was made: the entry must still go.
  EXPECT_TRUE(eventually([&] { return broker().sessions()->lock()->empty(); }));
}

TEST_F(SessionTest, ProgramsThatEndAtOnceLeaveNoEntryBehind) {
  LiveClient client(broker());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(spawn(client, "exit 0"));
  for (uint64_t id : ids) ASSERT_TRUE(exit_of(client, id));
  EXPECT_TRUE(eventually([&] { return broker().sessions()->lock()->empty(); }));
  EXPECT_EQ(sessions_of(broker()), (Json{{"sessions", Json::array()}}));
}

TEST_F(SessionTest, KillEndsTheProgramAndEveryAttachedClientGetsExit) {
  LiveClient spawner(broker()), viewer(broker()), second_viewer(broker());
  uint64_t id = spawn(spawner, "sleep 30");
  const std::string sub = R"({"session_id":1,"from_seq":0,"intent":"viewer"})";
  viewer.send("subscribe", sub);
  second_viewer.send("subscribe", sub);
  ASSERT_TRUE(viewer.wait_kind("subscribed"));
  ASSERT_TRUE(second_viewer.wait_kind("subscribed"));
  EXPECT_EQ(viewer.wait_kind("subscribed")->payload,
            (Json{{"session_id", id}, {"role", "viewer"}}));

  spawner.send("kill", R"({"session_id":1})");
  for (LiveClient* c : {&spawner, &viewer, &second_viewer}) {
    auto exit = exit_of(*c, id);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->payload.at("code"), 128 + 9);
  }
  ASSERT_TRUE(eventually([&] { return broker().sessions()->lock()->empty(); }));
  spawner.send("kill", R"({"session_id":1})");
  auto error = spawner.wait_kind("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, (Json{{"message", "no such session 1"}}));
}

// A program that never reads its terminal leaves nothing of its session behind once it ends,
// killed or by itself: more input than the terminal buffers keeps the stdin thread waiting in its
// write when the end comes, and that write, the queued input, the threads and the terminal's
// descriptors all go with the session.
TEST_F(SessionTest, ASessionWhoseProgramNeverReadsLeavesNoThreadOrDescriptorBehind) {
  constexpr int kSessions = 3;
  // Far more than a terminal buffers, far less than the input queue holds.
  constexpr size_t kInput = 256 * 1024, kFrame = 4096;
  qor::testing::TempDir dir("qor-never-reads");
  const std::string go = (dir.path() / "go").string();
  struct Case {
    const char* name;
    std::string script;  // prints "ready-" and the session's number once in raw mode
    bool killed;
    int32_t code;
  };
  const Case cases[] = {
      {"killed", "stty raw -echo; printf ready-$0; exec sleep 1000", true, 128 + 9},
      {"exits by itself",
       "stty raw -echo; printf ready-$0; while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 5",
       false, 5},
  };
  const std::string chunk = msg::b64_encode(std::vector<uint8_t>(kFrame, 'k'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(go);
    LiveClient client(broker());
    const qor::testing::Census before = qor::testing::take_census();
    std::vector<uint64_t> ids;
    for (int i = 0; i < kSessions; ++i) {
      const size_t from = client.frames().size();
      Json req = {{"program", "sh"}, {"args", {"-c", c.script, std::to_string(i)}},
                  {"rows", 24},      {"cols", 80}};
      client.send("spawn", req.dump());
      auto reply = client.wait_for([](const auto& e) { return is_kind(e, "spawned"); }, from);
      ASSERT_TRUE(reply);
      ids.push_back(reply->payload.at("session_id").get<uint64_t>());
    }
    for (int i = 0; i < kSessions; ++i) {
      // Input sent before raw mode could be dropped by the line discipline instead of filling it.
      ASSERT_TRUE(client.wait_output_contains("ready-" + std::to_string(i)));
    }
    for (uint64_t id : ids) {
      const std::string input =
          Json{{"session_id", id}, {"data_b64", chunk}}.dump();
      for (size_t sent = 0; sent < kInput; sent += kFrame) client.send("input", input);
    }
    // Answered after every input before it has been queued.
    const size_t asked = client.frames().size();
    client.send("sessions");
    ASSERT_TRUE(client.wait_for([](const auto& e) { return is_kind(e, "sessions-reply"); }, asked));
    // The census sees what each session holds.
    ASSERT_TRUE(eventually([&] {
      const qor::testing::Census now = qor::testing::take_census();
      return now.thread_count("qor-sess-stdin") == before.thread_count("qor-sess-stdin") + kSessions &&
             now.descriptor_count("/dev/ptmx") >= before.descriptor_count("/dev/ptmx") + kSessions;
    }));

    if (c.killed) {
      for (uint64_t id : ids) client.send("kill", Json{{"session_id", id}}.dump());
    } else {
      std::ofstream(go).put('1');
    }
    for (uint64_t id : ids) {
      auto exit = exit_of(client, id);
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->payload.at("code"), c.code);
    }
    // A session's threads, its terminal, its child's pidfd and its terminal's end.
    EXPECT_TRUE(eventually([&] {
      return qor::testing::take_census().at_most(
          before, {"qor-sess-"}, {"/dev/ptmx", "anon_inode:[pidfd]", "anon_inode:[eventfd]"});
    })) << "before: " << before.text() << "\nafter: " << qor::testing::take_census().text();
    const qor::testing::Census after = qor::testing::take_census();
    EXPECT_EQ(after.thread_count("qor-sess-stdin"), 0u);
    EXPECT_EQ(after.thread_count("qor-sess-out"), 0u);
    EXPECT_EQ(after.descriptor_count("/dev/ptmx"), 0u);
  }
}

// A program that leaves its input unread while it asks where the cursor is: the client has sent
// more input than the terminal buffers, so the session's input writer waits for room when the
// query comes. The answer must not hold up the output (what the program prints after the query
// reaches the client while the input still waits), and nothing is lost: once the program reads,
// it finds every byte of the input and one answer, between two chunks of input (never inside
// one) and ahead of the chunks still queued.
TEST_F(SessionTest, ACursorQueryHoldsUpNoOutputWhileTheProgramLeavesItsInputUnread) {
  // Far more than a terminal buffers, far less than the input queue holds.
  constexpr size_t kInput = 256 * 1024, kFrame = 4096;
  const std::string answer = "\x1b[1;1R";
  qor::testing::TempDir dir("qor-query-unread");
  const std::string ask = (dir.path() / "ask").string();
  const std::string read = (dir.path() / "read").string();
  const std::string got = (dir.path() / "got").string();
  auto wait_file = [](const std::string& path) {
    return "while [ ! -e '" + path + "' ]; do sleep 0.05; done; ";
  };
  const std::string script = "stty raw -echo; printf ready; " + wait_file(ask) +
                             "printf '\\033[6n'; printf asked; " + wait_file(read) + "head -c " +
                             std::to_string(kInput + answer.size()) + " > '" + got +
                             "'; printf read-all";
  LiveClient client(broker());
  const uint64_t id = spawn(client, script);
  // Input sent before raw mode could be dropped by the line discipline instead of filling it.
  ASSERT_TRUE(client.wait_output_contains("ready"));
  const std::string input = Json{{"session_id", id},
                                 {"data_b64", msg::b64_encode(std::vector<uint8_t>(kFrame, 'k'))}}
                                .dump();
  for (size_t sent = 0; sent < kInput; sent += kFrame) client.send("input", input);
  // Answered after every input before it has been queued.
  const size_t listed = client.frames().size();
  client.send("sessions");
  ASSERT_TRUE(client.wait_for([](const auto& e) { return is_kind(e, "sessions-reply"); }, listed));

  std::ofstream(ask).put('1');
  EXPECT_TRUE(client.wait_output_contains("asked")) << "the output stopped at the query";
  std::ofstream(read).put('1');
  ASSERT_TRUE(client.wait_output_contains("read-all"));
  auto exit = exit_of(client, id);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload.at("code"), 0);

  std::ifstream in(got, std::ios::binary);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(seen.size(), kInput + answer.size());
  const size_t at = seen.find(answer);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at % kFrame, 0u) << at;
  EXPECT_LT(at, kInput) << "the answer waited behind the queued input";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'k'), static_cast<std::ptrdiff_t>(kInput));
}

// A client that stops reading holds no one else's "exit": the program prints far more than its
// socket takes, so that its writer thread sits in a blocked write when the program ends. The
// reading client gets "exit" at once, the session is gone from the listing the moment it has,
// and the stalled client alone is cut off within the bound of one send.
TEST_F(SessionTest, AClientThatStopsReadingHoldsNeitherTheOthersExitNorTheSessionsEnd) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr size_t kBursts = 6, kBurst = 100'000;
  const std::string script = "read go; for i in $(seq " + std::to_string(kBursts) +
                             "); do head -c " + std::to_string(kBurst) +
                             " /dev/zero | tr '\\0' x; sleep 0.05; done; exit 7";
  for (bool stalled_controls : {true, false}) {
    SCOPED_TRACE(stalled_controls ? "stalled controller" : "stalled viewer");
    testing::Conversation stalled_conv(broker());
    testing::Client& stalled = stalled_conv.client();
    stalled.hello();
    LiveClient reader(broker());
    uint64_t id = 0;
    const std::string viewer_sub = R"({"from_seq":0,"intent":"viewer","session_id":)";
    if (stalled_controls) {
      stalled.send_text("spawn", spawn_payload(script));  // its "spawned" is never read
      ASSERT_TRUE(eventually([&] { return !broker().sessions()->lock()->empty(); }));
      id = broker().sessions()->lock()->begin()->first;
      reader.send("subscribe", viewer_sub + std::to_string(id) + "}");
      ASSERT_TRUE(reader.wait_kind("subscribed"));
    } else {
      id = spawn(reader, script);
      stalled.send_text("subscribe", viewer_sub + std::to_string(id) + "}");
      ASSERT_TRUE(eventually([&] {
        auto hub = broker().sessions()->lock()->at(id).hub;
        return hub->lock()->viewer_count() == 1;
      }));
    }
    ASSERT_EQ(broker().live_connections(), 2u);
    reader.send("input", R"({"data_b64":"Cg==","session_id":)" + std::to_string(id) + "}");

    // The program has ended once the reader has all its output, give or take the "exit" that
    // may overtake the last of it.
    ASSERT_TRUE(eventually(
        [&] {
          const std::string out = reader.output_text();
          return size_t(std::count(out.begin(), out.end(), 'x')) == kBursts * kBurst ||
                 reader.count("exit") > 0;
        },
        std::chrono::seconds(30)));
    const auto printed = steady_clock::now();
    auto exit = exit_of(reader, id);
    ASSERT_TRUE(exit);
    EXPECT_LT(steady_clock::now() - printed, transport::SEND_BOUND / 2);
    EXPECT_EQ(exit->payload.at("code"), 7);
    EXPECT_EQ(reader.count("viewer_evicted"), 0u);
    // Gone from the map as soon as one client knows of its end.
    EXPECT_TRUE(broker().sessions()->lock()->empty());
    EXPECT_EQ(sessions_of(broker()), (Json{{"sessions", Json::array()}}));
    const size_t before_kill = reader.frames().size();
    reader.send("kill", R"({"session_id":)" + std::to_string(id) + "}");
    auto error = reader.wait_for([](const auto& e) { return e.kind == "error"; }, before_kill);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, (Json{{"message", "no such session " + std::to_string(id)}}));
    // The stalled client is cut off, alone, within the bound.
    EXPECT_TRUE(eventually([&] { return broker().live_connections() == 1; },
                           transport::SEND_BOUND + milliseconds(5000)));
    EXPECT_EQ(broker().live_connections(), 1u);
  }
}

TEST_F(SessionTest, ResizeIsTheControllersAloneAndReachesProgramAndViewers) {
  LiveClient controller(broker()), viewer(broker());
  // Prints the terminal size for every line it reads.
  uint64_t id = spawn(controller, "stty -echo; while read x; do stty size; done");
  viewer.send("subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
  ASSERT_TRUE(viewer.wait_kind("subscribed"));

  viewer.send("resize", R"({"session_id":1,"rows":50,"cols":132})");
  auto refused = viewer.wait_kind("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload.at("message"),
            "resize is controller-exclusive: only the interactive controller may resize");

  controller.send("resize", R"({"session_id":1,"rows":50,"cols":132})");
  auto size = viewer.wait_for([](const frame::Envelope& e) {
    return e.kind == "size" && e.payload.at("rows") == 50;
  });
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, (Json{{"session_id", id}, {"rows", 50}, {"cols", 132}}));
  controller.send("input", R"({"session_id":1,"data_b64":"Cg=="})");  // "\n"
  EXPECT_TRUE(controller.wait_output_contains("50 132"));
  EXPECT_EQ(controller.count("size"), 0u);
  EXPECT_EQ(controller.count("error"), 0u);
}

TEST_F(SessionTest, SessionsListsResumeSeqAndTheControllersBy) {
  LiveClient spawner(broker()), taker(broker());
  uint64_t id = spawn(spawner, "printf one; sleep 30");
  ASSERT_TRUE(spawner.wait_output_contains("one"));
  Json listed = sessions_of(broker());
  ASSERT_EQ(listed.at("sessions").size(), 1u);
  EXPECT_EQ(listed.at("sessions")[0].at("controller_by"), nullptr);
  EXPECT_EQ(listed.at("sessions")[0].at("resume_seq"), spawner.count("output"));

  // A client with a `by` replaces the spawner (which has none) and is listed; when it leaves,
  // the session runs on without a controller.
  taker.send("subscribe", R"({"session_id":1,"from_seq":0,"intent":"control","by":"alice"})");
  auto sub = taker.wait_kind("subscribed");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->payload, (Json{{"session_id", id}, {"role", "controller"}}));
  EXPECT_EQ(sessions_of(broker()).at("sessions")[0].at("controller_by"), "alice");
  taker.disconnect();
  Json after = sessions_of(broker());
  ASSERT_EQ(after.at("sessions").size(), 1u);
  EXPECT_EQ(after.at("sessions")[0].at("controller_by"), nullptr);
}

TEST_F(SessionTest, UnknownSessionIdsAndBadPayloads) {
  qor::testing::LineCapture capture;
  testing::Conversation conv(broker());
  auto& client = conv.client();
  client.hello();
  struct Case {
    const char* kind;
    const char* payload;
    const char* answer;
  };
  const Case cases[] = {
      {"subscribe", R"({"session_id":42,"from_seq":0})",
       R"(error {"message":"no such session 42"})"},
      {"unsubscribe", R"({"session_id":42})", ""},
      {"kill", R"({"session_id":42})", R"(error {"message":"no such session 42"})"},
      {"resize", R"({"session_id":42,"rows":1,"cols":1})",
       R"(error {"message":"no such session 42"})"},
      {"kill", R"({"id":1})",
       R"(error {"message":"bad kill payload: missing field `session_id`"})"},
      {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"steal"})",
       R"(error {"message":"bad subscribe payload: unknown variant `steal`, expected one of `viewer`, `control`, `take`"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.ask(c.kind, c.payload), c.answer) << c.kind;
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"DBG unsubscribe: no session 42"});
}


// Refuses every start of one thread name while it lives.
using RefusedThreads = testing::RefusedThreadStarts;

// Whether a process whose argument list holds `marker` is still running.
bool process_with_marker(std::string_view marker) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // a process that ended while its line was read (ESRCH)
    }
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST_F(SessionTest, ASpawnWithoutItsThreadsIsRefusedAndItsProgramEnds) {
  struct Case {
    const char* thread;
    const char* error;
    bool translated = false;  // spawned with a translation binary, which must end too
  };
  const Case cases[] = {
      {"qor-sess-ctl", "spawn failed: cannot start a session writer thread: "},
      {"qor-sess-out", "spawn failed: cannot start a session output thread: "},
      {"qor-sess-exit", "spawn failed: cannot start a session exit watcher thread: "},
      {"qor-sess-stdin", "spawn failed: cannot start a session stdin thread: "},
      {"qor-sess-inject", "spawn failed: cannot start a session injection thread: ", true},
      {"qor-trans-out", "spawn failed: cannot start a session translation output thread: ", true},
  };
  LiveClient client(broker());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    qor::testing::LineCapture capture;
    const std::string marker = std::string("refused-") + c.thread + "-" +
                               std::to_string(::getpid());
    std::optional<testing::ScriptedBinary> binary;
    {
      RefusedThreads refused(c.thread);
      size_t before = client.frames().size();
      Json req = {{"program", "sh"}, {"args", {"-c", "sleep 30", marker}}, {"rows", 24},
                  {"cols", 80}};
      if (c.translated) {
        binary.emplace("expect event\n");
        req["translation_binary"] = binary->path();
      }
      client.send("spawn", req.dump());
      auto reply = client.wait_for([](const auto& e) { return e.kind == "error"; }, before);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload.at("message"),
                std::string(c.error) + "Resource temporarily unavailable");
      EXPECT_EQ(capture.count_starting("BROKER_THREAD_SHORTAGE: cannot start a session "), 1u);
    }
    EXPECT_EQ(sessions_of(broker()).at("sessions"), Json::array());
    EXPECT_TRUE(eventually([&] { return !process_with_marker(marker); }));
    if (binary) {
      // The binary's command line names its own directory.
      const std::string dir = std::filesystem::path(binary->path()).parent_path().string();
      EXPECT_TRUE(eventually([&] { return !process_with_marker(dir); }));
    }
  }
  // Nothing was left poisoned or half made: the next spawn is served.
  uint64_t id = spawn(client, "printf ready; sleep 30");
  EXPECT_TRUE(client.wait_output_contains("ready"));
  EXPECT_EQ(sessions_of(broker()).at("sessions").size(), 1u);
  EXPECT_NE(id, 0u);
}

TEST_F(SessionTest, AnAttachWithoutItsWriterThreadIsRefusedAndChangesNothing) {
  LiveClient spawner(broker()), alice(broker()), other(broker());
  const uint64_t id = spawn(spawner, "printf one; sleep 30");
  ASSERT_TRUE(spawner.wait_output_contains("one"));
  alice.send("subscribe", R"({"session_id":1,"from_seq":0,"intent":"control","by":"alice"})");
  ASSERT_TRUE(alice.wait_kind("subscribed"));
  // Past its replay, so that a take reaches it as "displaced".
  ASSERT_TRUE(alice.wait_output_contains("one"));
  struct Case {
    const char* thread;
    const char* request;
  };
  const Case cases[] = {
      {"qor-sess-view", R"({"session_id":1,"from_seq":0,"intent":"viewer"})"},
      {"qor-sess-ctl", R"({"session_id":1,"from_seq":0,"intent":"take","by":"bob"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    RefusedThreads refused(c.thread);
    size_t before = other.frames().size();
    other.send("subscribe", c.request);
    auto reply = other.wait_for([](const auto& e) { return e.kind != "output"; }, before);
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::frame_text(*reply),
              R"(error {"message":"subscribe failed: cannot start a session writer thread: )"
              R"(Resource temporarily unavailable"})");
  }
  // alice is still the controller and was never told "displaced"; the hub has no viewer.
  EXPECT_EQ(sessions_of(broker()).at("sessions")[0].at("controller_by"), "alice");
  auto hub = broker().sessions()->lock()->at(id).hub;
  {
    auto locked = hub->lock();
    EXPECT_EQ(locked->viewer_count(), 0u);
    EXPECT_EQ(locked->all_writers().size(), 1u);  // alice's controller entry alone
  }

  // With threads back, the same take is served and alice hears of it.
  other.send("subscribe", R"({"session_id":1,"from_seq":0,"intent":"take","by":"bob"})");
  auto took = other.wait_kind("subscribed");
  ASSERT_TRUE(took);
  EXPECT_EQ(took->payload.at("role"), "took_control");
  EXPECT_TRUE(alice.wait_kind("displaced"))
      << ::testing::PrintToString(testing::shape(alice.frames()));
  EXPECT_EQ(alice.count("displaced"), 1u);
}

// A tool that holds a session's info lock (here a second descriptor of this process, which
// flock excludes like another process) holds up no other client: the disconnect path gives up
// on the record within its bound, and the record catches up with the session's next change.
TEST_F(SessionTest, AHeldInfoLockHoldsUpNoClientAndTheRecordCatchesUp) {
  testing::SessionRoot root;
  root.make_info("ep");
  auto bound = Broker::bind({.local = opts_, .store_env = root.env()}, "broker", journal());
  ASSERT_TRUE(bound) << bound.error().message;
  broker_ = std::move(*bound);
  qor::testing::LineCapture capture;

  auto spawner = std::make_unique<LiveClient>(broker());
  spawner->send("spawn", spawn_payload("sleep 30", "ep"));
  auto spawned = spawner->wait_kind("spawned");
  ASSERT_TRUE(spawned);
  const uint64_t id = spawned->payload.at("session_id").get<uint64_t>();
  const std::string subscribe_viewer =
      R"({"session_id":)" + std::to_string(id) + R"(,"from_seq":0,"intent":"viewer"})";
  auto first = std::make_unique<LiveClient>(broker());
  auto second = std::make_unique<LiveClient>(broker());
  for (LiveClient* viewer : {first.get(), second.get()}) {
    viewer->send("subscribe", subscribe_viewer);
    ASSERT_TRUE(viewer->wait_kind("subscribed"));
  }
  ASSERT_TRUE(eventually([&] { return root.info("ep")->viewer_count == 2u; }));

  auto held = platform::FileLock::acquire(info::lock_path(root.perch("ep")));
  ASSERT_TRUE(held) << held.error().message;
  // Every client of the session leaves; each disconnect waits for the record alone.
  std::vector<std::future<void>> leaving;
  for (auto* c : {spawner.get(), first.get(), second.get()}) {
    leaving.push_back(std::async(std::launch::async, [c] { c->disconnect(); }));
  }
  auto others = std::async(std::launch::async, [&] {
    // The hub and the map are free while the record waits.
    EXPECT_TRUE(eventually([&] {
      auto hub = broker().sessions()->lock()->at(id).hub;
      auto locked = hub->lock();
      return locked->viewer_count() == 0 && locked->all_writers().empty();
    }));
    LiveClient other(broker());
    other.send("sessions");
    EXPECT_TRUE(other.wait_kind("sessions-reply"));
    other.send("spawn", spawn_payload("sleep 30"));
    EXPECT_TRUE(other.wait_kind("spawned"));
    other.send("input", R"({"session_id":)" + std::to_string(id) +
                            R"(,"data_b64":"eAo=","op_id":7,"ack":true})");
    EXPECT_TRUE(other.wait_kind("applied"));
  });
  const bool answered = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "other clients were held up by the info lock";
  EXPECT_TRUE(eventually([&] { return capture.count_starting("SESSION_INFO_SKIPPED: ") > 0; }));
  EXPECT_EQ(root.info("ep")->viewer_count, 2u);  // nothing written under the held lock
  held->release();
  others.wait();
  for (auto& f : leaving) f.wait();
  // The release is followed by the skipped write, with no change of the session to bring it.
  EXPECT_TRUE(eventually([&] {
    auto rec = root.info("ep");
    return rec && !rec->viewer_count;
  }));

  // The session's next change writes what was skipped as well.
  LiveClient taker(broker());
  taker.send("subscribe", R"({"session_id":)" + std::to_string(id) +
                              R"(,"from_seq":0,"intent":"take","by":"dee"})");
  ASSERT_TRUE(taker.wait_kind("subscribed"));
  EXPECT_TRUE(eventually([&] {
    auto rec = root.info("ep");
    return rec && rec->driven_by == "dee" && !rec->viewer_count;
  }));
}

// Memory that runs out in a session's output path costs that chunk, with one line, and leaves
// the hub's lock healthy: the next chunk is numbered and delivered as if nothing had happened.
TEST(OnPtyOutput, AnAllocationThatFailsDropsTheChunkAndPoisonsNothing) {
  qor::testing::LineCapture capture;
  Mutex<SessionHub> hub(9, HISTORY_CAPACITY, "", 24, 80);
  auto [writer, sink] = qor::testing::FrameSink::make();
  ASSERT_TRUE(hub.lock()->attach(writer, 0, attach::AttachIntent::Viewer, std::nullopt));
  const std::vector<uint8_t> big(8192, 'b');
  for (int i = 0; i < 3; ++i) {
    qor::testing::FailAllocations fail(4096);
    EXPECT_NO_THROW(on_pty_output(hub, big));
    EXPECT_GT(qor::testing::FailAllocations::refused(), 0u);
  }
  EXPECT_FALSE(hub.is_poisoned());
  EXPECT_EQ(capture.count_starting("SESSION_OUTPUT_DROPPED: session 9: out of memory"), 1u);
  const std::vector<uint8_t> small{'o', 'k'};
  on_pty_output(hub, small);
  ASSERT_TRUE(sink->wait_for_frames(2));  // "size", then the chunk
  EXPECT_EQ(testing::output_seqs(sink->frames()), std::vector<uint64_t>{0});
  EXPECT_EQ(hub.lock()->history().next_seq(), 1u);
}

// A session whose hub a stop has broken refuses what is asked of it alone: a client that was
// attached to it leaves, and every other client is served, the map of sessions untouched.
TEST_F(SessionTest, ABrokenSessionStopsNoOtherClientAndPoisonsNoOtherLock) {
  qor::testing::LineCapture capture;
  auto attached = std::make_unique<LiveClient>(broker());
  const uint64_t id = spawn(*attached, "sleep 30");
  auto hub = broker().sessions()->lock()->at(id).hub;
  qor::testing::poison(*hub);
  attached->disconnect();  // detaches from the broken session
  EXPECT_FALSE(broker().sessions()->is_poisoned());

  LiveClient other(broker());
  other.send("sessions");
  ASSERT_TRUE(other.wait_kind("sessions-reply"));
  EXPECT_EQ(spawn(other, "sleep 30"), id + 1);
  other.send("subscribe", R"({"session_id":)" + std::to_string(id) +
                              R"(,"from_seq":0,"intent":"viewer"})");
  size_t at = 0;
  auto refused = other.wait_for([](const frame::Envelope& e) { return e.kind == "error"; }, 0, &at);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload.at("message"),
            "session " + std::to_string(id) +
                " is out of service: a stop in its own path left it broken");
  other.send("sessions");
  EXPECT_TRUE(other.wait_for([](const frame::Envelope& e) { return e.kind == "sessions-reply"; },
                             at + 1));
  EXPECT_FALSE(broker().sessions()->is_poisoned());
  EXPECT_EQ(capture.count_starting("FATAL_STOP: qor-broker-conn"), 0u);
}

}  // namespace
}  // namespace qor::broker

#include "broker/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log_test_util.h"
#include "broker/broker_test_util.h"
#include "broker/threads.h"
#include "broker/threads_test_util.h"
#include "tests/support/eventually.h"

namespace qor::broker {
namespace {

using testing::BrokerTest;
using testing::Client;
using testing::Conversation;
using testing::cut;
using testing::length_only;
using testing::raw_frame;

constexpr char kBrainHello[] =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

constexpr qor::testing::Eventually eventually{std::chrono::seconds(10)};

// A broker whose accept loop runs on a thread of the test, stopped and joined at the end.
class Serving {
 public:
  explicit Serving(Broker broker) : broker_(std::move(broker)) {
    thread_ = spawn_joinable("test-accept", [this] { end_ = broker_.serve(); });
  }
  ~Serving() { stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Stops the accept loop and returns the error it ended with.
  const IoError& stop() {
    if (thread_.joinable()) {
      broker_.stop_accepting();
      thread_.join();
    }
    return end_;
  }

 private:
  Broker broker_;
  std::thread thread_;
  IoError end_;
};

Client connect(const platform::LocalOptions& opts, std::string_view name = "broker") {
  auto stream = transport::connect(name, opts);
  if (!stream) fatal("connect: " + stream.error().message);
  return Client(std::move(*stream));
}

TEST_F(BrokerTest, AnythingButABrainHelloFirstIsClosedUnanswered) {
  Broker broker = bind();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"hello of a broker",
       raw_frame(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,)"
                 R"("role":"broker"}})")},
      {"hello of version 0",
       raw_frame(R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":0,)"
                 R"("role":"brain"}})")},
      {"hello without a role",
       raw_frame(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})")},
      {"a request first", raw_frame(R"({"protocol_version":1,"kind":"sessions","payload":null})")},
      {"a body that is not JSON", raw_frame("hello")},
      {"a length above the limit", length_only(codec::FRAME_MAX + 1)},
      {"a hello cut short", cut(raw_frame(kBrainHello), 30)},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation conv(broker);
    conv.client().send_raw(c.bytes);
    conv.client().close_sending();
    EXPECT_TRUE(conv.client().sees_eof());
    EXPECT_FALSE(conv.finish());
  }
}

TEST_F(BrokerTest, AfterHelloEveryRequestIsAnsweredAndTheNextOneServed) {
  Broker broker = bind();
  Conversation conv(broker);
  Client& client = conv.client();
  client.hello();
  struct Case {
    const char* kind;
    const char* payload;
    const char* answer;
  };
  const Case cases[] = {
      {"hello", R"({"protocol_version":1,"role":"brain"})",
       R"(error {"message":"unknown command kind hello"})"},
      {"Spawn", "{}", R"(error {"message":"unknown command kind Spawn"})"},
      {"NET-STATUS", "null", R"(error {"message":"unknown command kind NET-STATUS"})"},
      {"", "null", R"(error {"message":"unknown command kind "})"},
      {"spawn", R"({"program":"sh"})",
       R"(error {"message":"bad spawn payload: missing field `rows`"})"},
      {"subscribe", R"({"session_id":1})",
       R"(error {"message":"bad subscribe payload: missing field `from_seq`"})"},
      {"unsubscribe", R"({"session_id":1})", ""},
      {"input", R"({"session_id":1,"data_b64":""})", R"(error {"message":"no such session 1"})"},
      {"resize", R"({"session_id":1,"rows":1,"cols":1})",
       R"(error {"message":"no such session 1"})"},
      {"kill", R"({"session_id":1})", R"(error {"message":"no such session 1"})"},
      {"endpoint-input", R"({"endpoint":"e","text":"t"})",
       R"(error {"message":"bad endpoint-input payload: missing field `data_b64`"})"},
      {"sessions", R"({"ignored":true})", R"(sessions-reply {"sessions":[]})"},
      {"net-dial", "{}", R"(error {"message":"bad net-dial payload: missing field `addr`"})"},
      {"net-stream-open", "null",
       R"(error {"message":"bad net-stream-open payload: invalid type: null, expected struct NetStreamOpenReq"})"},
      {"brain-restart", "[1,2]", R"(brain-restarted {"honored":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.ask(c.kind, c.payload), c.answer) << "kind " << c.kind;
  }
  // The envelope's own version is not examined, and a missing payload is null.
  client.send_raw(raw_frame(R"({"protocol_version":99,"kind":"sessions"})"));
  auto reply = client.recv();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(testing::frame_text(*reply), R"(sessions-reply {"sessions":[]})");
  EXPECT_TRUE(conv.finish());
}

TEST_F(BrokerTest, AnUnreadableFrameAfterHelloEndsTheConnectionUnanswered) {
  Broker broker = bind();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"a body that is not JSON", raw_frame("{nope")},
      {"an envelope without kind", raw_frame(R"({"protocol_version":1,"payload":null})")},
      {"a length above the limit", length_only(codec::FRAME_MAX + 1)},
      {"a frame cut short", cut(raw_frame(R"({"protocol_version":1,"kind":"sessions"})"), 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation conv(broker);
    conv.client().hello();
    EXPECT_EQ(conv.client().ask("sessions"), R"(sessions-reply {"sessions":[]})");
    conv.client().send_raw(c.bytes);
    conv.client().close_sending();
    EXPECT_TRUE(conv.client().sees_eof());
    EXPECT_TRUE(conv.finish());  // a served connection ends without error
  }
}

TEST_F(BrokerTest, BindListensOnlyInAPrivateSocketDirectory) {
  Broker broker = bind(nullptr, "private");
  struct stat st;
  ASSERT_EQ(::lstat(opts_.dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((opts_.dir + "/private").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto taken = Broker::bind({.local = opts_}, "private", root_ / "other.log");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::AddrInUse);

  // A socket directory that others may enter, or a link to one, is refused.
  const std::string open_dir = (root_ / "open").string();
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  const std::string link = (root_ / "link").string();
  ASSERT_EQ(::symlink(opts_.dir.c_str(), link.c_str()), 0);
  for (const std::string& dir : {open_dir, link}) {
    auto refused = Broker::bind({.local = {dir, {}}}, "b", root_ / "x.log");
    EXPECT_FALSE(refused) << dir;
  }

  auto bad_name = Broker::bind({.local = opts_}, "a/b", journal());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, ErrorKind::InvalidInput);
}

TEST_F(BrokerTest, AClientOfAnotherUserIsDroppedUnheard) {
  platform::LocalOptions expect_other = opts_;
  expect_other.peer_uid = static_cast<uint32_t>(::geteuid()) + 1;
  auto broker = Broker::bind({.local = expect_other}, "uid", journal());
  ASSERT_TRUE(broker) << broker.error().message;
  Serving serving(*broker);
  Client client = connect(opts_, "uid");
  // The listener may already have closed the connection: these writes may fail.
  (void)transport::send_hello(client.stream(), frame::Role::Brain);
  (void)codec::write_frame(client.stream(), frame::Envelope::make("sessions", nullptr));
  EXPECT_TRUE(client.sees_eof());
  EXPECT_EQ(broker->live_connections(), 0u);
  EXPECT_EQ(serving.stop().message, "listener shut down");
}

TEST_F(BrokerTest, AJournalThatCannotBeOpenedFailsBindAndFreesTheName) {
  {
    std::ofstream f(journal(), std::ios::binary);
    f << "DONE 0 1\nDONE 0 \xff\xfe\n";
  }
  auto not_utf8 = Broker::bind({.local = opts_}, "j", journal());
  EXPECT_FALSE(not_utf8);
  {
    std::ofstream f(root_ / "file");
  }
  auto no_parent = Broker::bind({.local = opts_}, "j", root_ / "file" / "effects.log");
  EXPECT_FALSE(no_parent);
  // Both failures closed their listener again.
  auto good = Broker::bind({.local = opts_}, "j", root_ / "fresh" / "effects.log");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE(std::filesystem::exists(root_ / "fresh" / "effects.log"));
}

TEST_F(BrokerTest, ServesConcurrentClientsOnARealSocket) {
  Broker broker = bind();
  Serving serving(broker);
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // Every client is connected at once and stays so until all are answered.
  std::latch all_connected(kClients), all_answered(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(spawn_joinable("test-client", [&, c] {
      Client client = connect(opts_);
      client.hello();
      all_connected.arrive_and_wait();
      for (int i = 0; i < kRequests; ++i) {
        const std::string kind = "k" + std::to_string(c) + "-" + std::to_string(i);
        std::string want = R"(error {"message":"unknown command kind )" + kind + R"("})";
        if (i % 4 == 0) {
          EXPECT_EQ(client.ask("sessions"), R"(sessions-reply {"sessions":[]})");
        } else {
          EXPECT_EQ(client.ask(kind), want);
        }
        answered.fetch_add(1);
      }
      all_answered.arrive_and_wait();
    }));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_TRUE(eventually([&] { return broker.live_connections() == 0; }));
  EXPECT_EQ(serving.stop().message, "listener shut down");
}

// Reads what a child wrote to a pipe until `want` lines have come, the pipe ends, or `limit`
// passes.
std::vector<std::string> read_lines(int fd, size_t want, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string partial;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  return lines;
}

// The broker runs in a child limited to 64 descriptors, so that the test process keeps its own.
// More clients than that connect at once; once they leave, a new client must be served.
TEST_F(BrokerTest, AcceptLoopOutlastsRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks every virtual call's object type, and on a type it has not
  // seen before its runtime tests the memory by writing it into a fresh pipe. With every
  // descriptor taken that pipe cannot be made, and each such call is reported as an object with
  // an invalid vptr, though the object is sound. The trial therefore runs in the plain build.
  GTEST_SKIP() << "descriptor-limit trial runs in the plain build";
#endif
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  // The child says "retried" here once its accept loop has failed several times in a row.
  int retry_pipe[2];
  ASSERT_EQ(::pipe2(retry_pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::close(retry_pipe[0]);
    rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    auto broker = Broker::bind({.local = opts_}, "broker", journal());
    if (!broker) ::_exit(3);
    spawn_detached("test-retries", [b = *broker, fd = retry_pipe[1]] {
      if (eventually([&] { return b.accept_failures() >= 4; }, std::chrono::seconds(60))) {
        (void)!::write(fd, "retried\n", 8);
      }
    });
    IoError end = broker->serve();
    eprint_line("SERVE_ENDED: " + end.message);
    ::_exit(4);
  }
  ::close(err_pipe[1]);
  ::close(retry_pipe[1]);
  struct ChildGuard {
    pid_t pid;
    void end() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
    ~ChildGuard() { end(); }
  } guard{child};

  std::optional<transport::Stream> first;
  ASSERT_TRUE(eventually([&] {
    auto s = transport::connect("broker", opts_);
    if (s) first.emplace(std::move(*s));
    return s.has_value();
  }));
  std::vector<Client> clients;
  clients.emplace_back(std::move(*first));
  while (clients.size() < 80) clients.push_back(connect(opts_));
  for (auto& c : clients) c.hello();

  auto lines = read_lines(err_pipe[0], 1, std::chrono::seconds(10));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("BROKER_ACCEPT_BACKOFF: accept on ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Too many open files (os error 24)"), std::string::npos) << lines[0];
  // Several retries in the same episode, before any descriptor comes back.
  EXPECT_EQ(read_lines(retry_pipe[0], 1, std::chrono::seconds(10)),
            std::vector<std::string>{"retried"});
  ::close(retry_pipe[0]);
  clients.clear();

  auto answer = std::async(std::launch::async, [&] {
    Client late = connect(opts_);
    late.hello();
    return late.ask("sessions");
  });
  // A broker that stopped accepting never answers: ending it ends the late client's read.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) guard.end();
  EXPECT_EQ(answer.get(), R"(sessions-reply {"sessions":[]})");

  guard.end();
  // The whole episode took one line, however the closing clients let queued ones in between
  // two failures, and the loop never ended.
  auto rest = read_lines(err_pipe[0], 100, std::chrono::seconds(5));
  EXPECT_TRUE(rest.empty()) << rest.front();
  ::close(err_pipe[0]);
}

// Without a thread for a connection, that client's connection is closed unanswered and the next
// client is served; the operator is told once.
TEST_F(BrokerTest, AConnectionWithoutAThreadIsClosedAndTheNextServed) {
  qor::testing::LineCapture capture;
  Broker broker = bind();
  Serving serving(broker);
  {
    testing::RefusedThreadStarts refusing("qor-broker-conn", 3);
    for (int i = 0; i < 3; ++i) {
      Client refused = connect(opts_);
      EXPECT_TRUE(refused.sees_eof()) << i;
    }
    Client served = connect(opts_);
    served.hello();
    EXPECT_EQ(served.ask("sessions"), R"(sessions-reply {"sessions":[]})");
  }
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"BROKER_THREAD_SHORTAGE: cannot start a connection thread: "
                                     "Resource temporarily unavailable; closing that client's "
                                     "connection"});
}

TEST_F(BrokerTest, AClientsFaultEndsOnlyItsOwnConnection) {
  Broker broker = bind();
  Serving serving(broker);
  Client steady = connect(opts_);
  steady.hello();
  EXPECT_EQ(steady.ask("sessions"), R"(sessions-reply {"sessions":[]})");

  {  // announces a frame above the limit
    Client c = connect(opts_);
    c.hello();
    c.send_raw(length_only(codec::FRAME_MAX + 1));
    EXPECT_TRUE(c.sees_eof());
  }
  {  // vanishes in the middle of a frame
    Client c = connect(opts_);
    c.hello();
    c.send_raw(cut(raw_frame(R"({"protocol_version":1,"kind":"sessions"})"), 9));
  }
  {  // vanishes before its (4 MiB) answer is read
    Client c = connect(opts_);
    c.hello();
    c.send(std::string(4 << 20, 'x'));
  }
  {  // vanishes before its hello
    Client c = connect(opts_);
  }
  EXPECT_TRUE(eventually([&] { return broker.live_connections() == 1; }));

  EXPECT_EQ(steady.ask("nope"), R"(error {"message":"unknown command kind nope"})");
  Client late = connect(opts_);
  late.hello();
  EXPECT_EQ(late.ask("sessions"), R"(sessions-reply {"sessions":[]})");

  steady.close_sending();
  late.close_sending();
  EXPECT_TRUE(eventually([&] { return broker.live_connections() == 0; }));
}

TEST_F(BrokerTest, AFrameOfTinyValuesIsRefusedToItsSenderAloneAndOthersAreServed) {
  Broker broker = bind();
  Serving serving(broker);
  Client steady = connect(opts_);
  steady.hello();
  // The largest body that the limit allows, all of it empty texts.
  const std::string head = R"({"protocol_version":1,"kind":"sessions","payload":[)";
  std::string body = head + "\"\"";
  while (body.size() + 3 + 2 <= codec::FRAME_MAX) body += ",\"\"";
  body += "]}";
  Client hostile = connect(opts_);
  hostile.hello();
  hostile.send_raw(raw_frame(body));
  auto answer = hostile.recv();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(testing::frame_text(*answer).starts_with(
      R"(error {"message":"request refused: too many values: more than 67108864 bytes)"))
      << testing::frame_text(*answer).substr(0, 200);
  EXPECT_TRUE(hostile.sees_eof());
  EXPECT_EQ(steady.ask("sessions"), R"(sessions-reply {"sessions":[]})");
  steady.close_sending();
  EXPECT_TRUE(eventually([&] { return broker.live_connections() == 0; }));
}

TEST_F(BrokerTest, BrainRestartRaisesTheFlagOnlyOnceOneIsInstalled) {
  Broker broker = bind();
  Conversation conv(broker);
  conv.client().hello();
  EXPECT_EQ(conv.client().ask("brain-restart"), R"(brain-restarted {"honored":false})");

  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(broker.install_brain_restart_flag(nullptr));
  EXPECT_TRUE(broker.install_brain_restart_flag(flag));
  EXPECT_FALSE(broker.install_brain_restart_flag(std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(broker.brain_restart_flag(), flag);

  EXPECT_EQ(conv.client().ask("brain-restart"), R"(brain-restarted {"honored":true})");
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace qor::broker

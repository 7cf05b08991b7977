/*
 * Checks the hello handshake first over in-memory streams, then over real local sockets. The
 * in-memory tests capture what `send_hello` writes, or frame a body by hand, and feed the bytes to
 * `recv_hello`, which lets exact bytes and error texts be compared. The socket tests go through
 * `listen` and `connect`; the accepting side reads the hello before anything else, because
 * whatever frame comes first is judged as one. The fixture keeps its sockets in a temporary
 * directory, while the last test uses the default one.
 */
#include "ipc/transport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/hex.h"
#include "ipc/codec.h"
#include "tests/support/temp_dir.h"

namespace qor::transport {
namespace {

using frame::Envelope;
using frame::Hello;
using frame::Role;

// Takes the whole buffer on each call, so there are no short writes, and consecutive frames end up
// back to back in `bytes`.
struct VecWriter : ByteWriter {
  std::vector<uint8_t> bytes;
  Result<size_t> write(std::span<const uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return buf.size();
  }
  Status flush() override { return {}; }
};

// Gives as much as the caller's buffer holds, so one large read can take several frames at once.
// When nothing is left it returns 0, the end of the stream, and `pos` shows how much has been
// taken.
struct VecReader : ByteReader {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), bytes.size() - pos);
    std::copy_n(bytes.begin() + pos, n, buf.begin());
    pos += n;
    return n;
  }
};

// Builds the frame without the codec: a four-byte big-endian length, then the body. The body is
// not inspected, so text that is no JSON can be framed too; "not json" gets the prefix 00 00 00
// 08.
VecReader frame_of(std::string_view body) {
  VecReader r;
  r.bytes.resize(4 + body.size());
  put_u32_be(std::span(r.bytes).first<4>(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), r.bytes.begin() + 4);
  return r;
}

TEST(HelloExchange, BrainHelloIsTheExact85ByteFrame) {
  VecWriter w;
  ASSERT_TRUE(send_hello(w, Role::Brain));
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(body.size(), 85u);
  ASSERT_EQ(w.bytes.size(), 89u);
  // The prefix counts the body alone: 85 is 0x55, and the four prefix bytes bring the frame to 89.
  EXPECT_EQ(to_hex(std::span(w.bytes).first(4)), "00000055");
  EXPECT_EQ(std::string(w.bytes.begin() + 4, w.bytes.end()), body);
}

// Some rows fix which complaint wins. Version 0 with role "broker" breaks two rules and must be
// reported by its version; a frame without a payload reads as null and fails as a hello, not as an
// envelope.
TEST(HelloExchange, ReceivingTable) {
  auto hello = [](std::string_view payload) {
    return R"({"protocol_version":1,"kind":"hello","payload":)" + std::string(payload) + "}";
  };
  struct Case {
    std::string body;
    std::string want;  // "v<version>" for an accepted hello, else the error text
  } cases[] = {
      {hello(R"({"protocol_version":1,"role":"brain"})"), "v1"},
      {hello(R"({"protocol_version":2,"role":"brain"})"), "v2"},
      // The envelope's own version is nobody's business.
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
       "v1"},
      {R"({"protocol_version":1,"kind":"HELLO","payload":{"protocol_version":1,"role":"brain"}})",
       "expected hello frame, got kind HELLO"},
      {R"({"protocol_version":1,"kind":"spawn","payload":null})",
       "expected hello frame, got kind spawn"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
      {hello(R"({"protocol_version":1,"role":"Brain"})"),
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {hello(R"({"protocol_version":1,"role":"broker"})"), "expected peer role Brain, got Broker"},
      {hello(R"({"protocol_version":0,"role":"broker"})"),
       "peer protocol version 0 below minimum supported 1"},
      {hello(R"({"role":"brain"})"), "missing field `protocol_version`"},
      {"not json", ""},  // the JSON reader's own text; only the kind is checked
  };
  for (const auto& c : cases) {
    auto r = frame_of(c.body);
    auto got = recv_hello(r, Role::Brain);
    // A leading "v" marks an accepted hello, and the digits after it are the version: "v2" expects
    // 2. This works because none of the error texts in the table begins with that letter; a new
    // one that did would be taken for a success.
    if (c.want.starts_with("v")) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, (Hello{static_cast<uint32_t>(std::stoul(c.want.substr(1))), Role::Brain}));
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message, c.want) << c.body;
    }
  }
  // With no bytes at all the error must stay an end of file and not turn into invalid data, so a
  // caller can tell a silent close from a bad peer.
  VecReader empty;
  auto eof = recv_hello(empty, Role::Brain);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, ErrorKind::UnexpectedEof);
}

TEST(HelloExchange, ARequestReadTogetherWithTheHelloIsKeptForTheNextRead) {
  // A client writes its hello and first request back to back; one read takes both.
  VecWriter w;
  ASSERT_TRUE(send_hello(w, Role::Brain));
  ASSERT_TRUE(codec::write_frame(w, Envelope::make("sessions", nullptr)));
  VecReader r;
  r.bytes = w.bytes;
  codec::FrameReader frames(r);
  auto hello = recv_hello(frames, Role::Brain);
  ASSERT_TRUE(hello) << hello.error().message;
  // The source is drained although only the hello was asked for, so the request below can come
  // only from what `frames` kept; reading from `r` directly would find the end.
  EXPECT_EQ(r.pos, r.bytes.size());
  auto request = codec::read_frame(frames);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->kind, "sessions");

  // A refusal reads the same through the buffer.
  auto bad = frame_of(R"({"protocol_version":1,"kind":"spawn","payload":null})");
  codec::FrameReader bad_frames(bad);
  auto refused = recv_hello(bad_frames, Role::Brain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "expected hello frame, got kind spawn");
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { opts_.dir = root_ + "/sock"; }
  // Under /tmp whatever TMPDIR says: a socket's whole path must fit in sun_path.
  qor::testing::TempDir temp_{"/tmp", "qor-transport-test"};
  // Initialised from `temp_`, so it has to stay declared after it.
  const std::string root_ = temp_.path().string();
  platform::LocalOptions opts_;
};

TEST_F(TransportTest, NamesThatCannotFormAPathAreInvalidInput) {
  // The explicit length 3 keeps the NUL inside the name; without it the string would end at "a",
  // which is a valid name.
  for (std::string name : {std::string("a/b"), std::string("a\0b", 3), std::string(200, 'n')}) {
    auto l = listen(name, opts_);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, ErrorKind::InvalidInput);
    auto c = connect(name, opts_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::InvalidInput);
  }
}

TEST_F(TransportTest, HelloThenRequestsBothWaysThenPeerClose) {
  // Has to run before `listen` below: with no socket there yet, connecting gives NotFound.
  auto early = connect("demo-1", opts_);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::NotFound);

  auto listener = listen("demo-1", opts_);
  ASSERT_TRUE(listener) << listener.error().message;

  // Starts as an error, so a broker thread that stops before the handshake fails the check at the
  // end. The thread writes `hello`, `served` and `end`, and the test reads them only after the
  // join.
  Result<Hello> hello = io_error(ErrorKind::Other, "not yet");
  std::vector<std::string> served;
  IoError end;
  std::thread broker = spawn_joinable("broker", [&] {
    auto conn = listener->accept();
    // A failed ASSERT in this lambda ends only the broker thread's function; the test body runs
    // on.
    ASSERT_TRUE(conn) << conn.error().message;
    auto [rd, wr] = std::move(*conn).split();
    hello = recv_hello(rd, Role::Brain);
    if (!hello) return;
    for (;;) {
      auto req = codec::read_frame(rd);
      // The one regular way out of the loop: the client's close arrives as a read error, which is
      // kept for the last check.
      if (!req) {
        end = req.error();
        return;
      }
      served.push_back(req->kind);
      ASSERT_TRUE(codec::write_frame(wr, Envelope::make("reply", req->payload)));
    }
  });

  auto client = connect("demo-1", opts_);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(send_hello(*client, Role::Brain));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(codec::write_frame(*client, Envelope::make("req" + std::to_string(i), i)));
    auto reply = codec::read_frame(*client);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, Envelope::make("reply", i));
  }
  { auto gone = std::move(*client); }
  // Returns only because the client stream was destroyed just above; while it stayed open the
  // broker would still be blocked reading the next request.
  broker.join();
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
  EXPECT_EQ(served, (std::vector<std::string>{"req0", "req1", "req2"}));
  EXPECT_EQ(end.kind, ErrorKind::UnexpectedEof);
}

TEST_F(TransportTest, ClientThatClosesBeforeItsHelloGivesUnexpectedEof) {
  auto listener = listen("quiet", opts_);
  ASSERT_TRUE(listener);
  // The temporary stream dies at the end of this statement, yet the accept below still succeeds:
  // the connection was already queued on the listener.
  ASSERT_TRUE(connect("quiet", opts_));  // connects and is dropped at once
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto got = recv_hello(*conn, Role::Brain);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::UnexpectedEof);
}

TEST(TransportDefaultDir, ListensAndConnectsInThePerUserDirectory) {
  // This directory is shared with other processes of the user, so the process id keeps concurrent
  // runs from using the same name.
  const std::string name = "transport-test-" + std::to_string(::getpid());
  auto listener = listen(name);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(listener->path(), platform::default_socket_dir() + "/" + name);
  // One thread can play both sides: the connection is queued until it is accepted, and the small
  // hello waits in the socket's buffer.
  auto client = connect(name);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(send_hello(*client, Role::Brain));
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(recv_hello(*conn, Role::Brain));
}

}  // namespace
}  // namespace qor::transport

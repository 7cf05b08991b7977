// Helpers shared by the broker's tests: a private directory per test (socket directory and
// journal), and a client conversation with a broker over a socket pair or a real socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/io.h"
#include "base/json_text.h"
#include "broker/broker.h"
#include "ipc/codec.h"
#include "ipc/transport.h"
#include "tests/support/temp_dir.h"

namespace qor::broker::testing {

// A test's own directory: the socket directory `sock/` and the journal `effects.log` inside.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { opts_.dir = (root_ / "sock").string(); }

  std::filesystem::path journal() const { return root_ / "effects.log"; }

  Broker bind(std::shared_ptr<nethost::NetHost> host = nullptr, std::string name = "broker") {
    auto b = Broker::bind({.net = std::move(host), .local = opts_}, name, journal());
    if (!b) fatal("bind failed: " + b.error().message);
    return std::move(*b);
  }

  // Under /tmp whatever TMPDIR says: a socket's whole path must fit in sun_path.
  qor::testing::TempDir temp_{"/tmp", "qor-broker-test"};
  const std::filesystem::path root_ = temp_.path();
  platform::LocalOptions opts_;
};

// The frame bytes of a body as given, whatever it holds.
inline std::vector<uint8_t> raw_frame(std::string_view body) {
  std::vector<uint8_t> out(4 + body.size());
  put_u32_be(std::span(out).first<4>(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// The four length bytes of a frame alone.
inline std::vector<uint8_t> length_only(uint32_t announced) {
  std::vector<uint8_t> out(4);
  put_u32_be(std::span(out).first<4>(), announced);
  return out;
}

// The first `n` bytes.
inline std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// "kind payload" of a received envelope, the payload as compact JSON.
inline std::string frame_text(const frame::Envelope& env) {
  return env.kind + " " + env.payload.dump();
}

// One client's side of a connection.
class Client {
 public:
  explicit Client(transport::Stream stream) : stream_(std::move(stream)) {}

  void hello() { ASSERT_TRUE(transport::send_hello(stream_, frame::Role::Brain)); }

  void send(std::string kind, Json payload = nullptr) {
    ASSERT_TRUE(codec::write_frame(stream_, frame::Envelope::make(std::move(kind), payload)));
  }
  void send_text(std::string kind, std::string_view payload) {
    auto value = parse_json(payload);
    ASSERT_TRUE(value) << payload;
    send(std::move(kind), std::move(*value));
  }
  void send_raw(std::span<const uint8_t> bytes) { ASSERT_TRUE(write_all(stream_, bytes)); }

  Result<frame::Envelope> recv() { return codec::read_frame(stream_); }

  // Sends one request, then a probe that is always answered, and returns what arrived before
  // the probe's answer: the request's frames, one "kind payload" text a line, "" for none.
  std::string ask(std::string kind, std::string_view payload = "null") {
    send_text(std::move(kind), payload);
    send("~probe");
    std::string out;
    for (;;) {
      auto env = recv();
      if (!env) return out + "[read failed: " + env.error().message + "]";
      if (env->kind == "error" &&
          env->payload == Json{{"message", "unknown command kind ~probe"}}) {
        return out;
      }
      if (!out.empty()) out += "\n";
      out += frame_text(*env);
    }
  }

  // True when the stream ends with no further byte from the broker.
  bool sees_eof() {
    uint8_t byte;
    auto n = stream_.read(std::span(&byte, 1));
    return n && *n == 0;
  }

  void close_sending() { stream_.shutdown(platform::Shutdown::Write); }
  transport::Stream& stream() { return stream_; }

 private:
  transport::Stream stream_;
};

// A broker serving one connection over a socket pair, on a thread of its own.
class Conversation {
 public:
  explicit Conversation(const Broker& broker) {
    auto pair = platform::LocalStream::pair();
    if (!pair) fatal("socketpair: " + pair.error().message);
    client_ = std::make_unique<Client>(std::move(pair->first));
    thread_ = spawn_joinable("test-conn",
                             [broker, server = std::move(pair->second), this]() mutable {
                               result_ = broker.handle_request(std::move(server));
                             });
  }
  ~Conversation() {
    if (thread_.joinable()) finish();
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  Client& client() { return *client_; }

  // Ends the client's side, waits for the connection thread and returns its result.
  Status finish() {
    client_->close_sending();
    thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<Client> client_;
  std::thread thread_;
  Status result_;
};

}  // namespace qor::broker::testing

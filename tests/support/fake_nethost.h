// A network host for tests of the broker: it keeps connection, stream and op tables in memory,
// answers with scripted results, writes presence events to its subscriber as the real host does,
// and records every call it gets. Safe to use from several threads.
//
//   auto host = std::make_shared<nethost::FakeNetHost>();
//   host->fail_next_dial("connect failed: timed out");
//   ... a broker bound with `host` serves a client ...
//   EXPECT_EQ(host->count("dial"), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ipc/msg_net.h"
#include "nethost/nethost_api.h"

namespace qor::nethost {

class FakeNetHost final : public NetHost {
 public:
  // One call as the host got it.
  struct Call {
    std::string op;               // the operation's name: "dial", "send", "unsubscribe_stream_if"
    std::vector<uint64_t> ids;    // its numeric arguments, in order
    std::string text;             // dial and pair_join: the address (and subnet, code); send: hex
    // The subscription calls: the writer passed, held weakly so that the log keeps no
    // connection open.
    std::weak_ptr<transport::ConnWriter> writer;

    // True when the call was given that very writer (identity, not content).
    bool writer_is(const transport::ConnWriterRef& w) const {
      return !writer.owner_before(w) && !w.owner_before(writer) && w != nullptr;
    }
  };

  FakeNetHost();

  // Scripting. Each fail_next_* queues one failure for the next call of that operation.
  void set_node_id_hex(std::string id);
  void set_addr_json(Json addr);
  void fail_next_dial(std::string text);
  void fail_next_open_stream(std::string text);
  void fail_next_send(std::string text);
  // The result of every later pair_join; by default "joined subnet '<subnet>'".
  void set_pair_join_result(std::expected<std::string, PairJoinError> result);
  // Removes a connection row, as when the peer closes.
  void close_conn(uint64_t conn_id);
  // Appends a record to the presence log and writes it to the subscriber, if any.
  void record_presence(std::string kind, uint64_t conn_id, std::string remote_id_hex);

  // Inspection.
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view op) const;
  size_t count(std::string_view op) const;
  // Waits until `op` was called at least `n` times; false on time-out.
  bool wait_for(std::string_view op, size_t n, std::chrono::milliseconds timeout) const;
  transport::ConnWriterRef presence_subscriber() const;
  transport::ConnWriterRef stream_subscriber(uint64_t stream_id) const;

  // NetHost.
  uint64_t conn_count() override;
  std::string node_id_hex() override;
  Json addr_json() override;
  Result<ConnInfo> dial(const endpoint::NetAddr& addr) override;
  void remember_dial_op(uint64_t op_id, uint64_t conn_id) override;
  std::optional<uint64_t> dialed_conn_for_op(uint64_t op_id) override;
  std::optional<ConnInfo> conn_info(uint64_t conn_id) override;
  Json remote_addr(uint64_t conn_id) override;
  ConnInfo dial_loopback() override;
  std::expected<std::string, PairJoinError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<endpoint::NetAddr>& responder) override;
  Result<uint64_t> open_stream(uint64_t conn_id) override;
  void remember_stream_op(uint64_t op_id, uint64_t stream_id) override;
  std::optional<uint64_t> opened_stream_for_op(uint64_t op_id) override;
  Status send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) override;
  std::vector<msg::NetStreamInfo> streams() override;
  Status subscribe_stream(uint64_t stream_id, transport::ConnWriterRef writer,
                          uint64_t from_seq) override;
  void subscribe_presence(transport::ConnWriterRef writer, uint64_t from_seq) override;
  void unsubscribe_stream_if(uint64_t stream_id, const transport::ConnWriterRef& writer) override;
  void unsubscribe_presence_if(const transport::ConnWriterRef& writer) override;

 private:
  struct Conn {
    ConnInfo info;
    Json remote_addr;  // null for the loopback row
  };
  struct Stream {
    msg::NetStreamInfo info;
    transport::ConnWriterRef subscriber;
  };

  void note(std::unique_lock<std::mutex>& held, Call call);

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::string node_id_hex_;
  Json addr_json_;
  std::deque<std::string> dial_failures_, open_failures_, send_failures_;
  std::optional<std::expected<std::string, PairJoinError>> pair_join_result_;
  uint64_t next_conn_id_ = 1;
  uint64_t next_stream_id_ = 1;
  std::map<uint64_t, Conn> conns_;
  std::optional<ConnInfo> loopback_;
  std::map<uint64_t, Stream> streams_;
  std::map<uint64_t, uint64_t> dial_ops_, stream_ops_;
  std::vector<msg::NetPresenceEvent> presence_log_;
  transport::ConnWriterRef presence_subscriber_;
};

}  // namespace qor::nethost

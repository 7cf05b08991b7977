// A recording network host double for the broker's tests.

#include "tests/support/fake_nethost.h"

#include <algorithm>
#include <utility>

#include "base/hex.h"
#include "ipc/msg.h"

namespace qor::nethost {
namespace {

// Plays the network host from memory: connections, streams, op ids and the presence log sit in
// plain tables, and one mutex guards them all. A host operation takes the lock, logs its call
// through `note`, then answers from the tables or from what the test scripted. Logging comes
// first, so calls that fail are counted too. The scripting and inspection methods take the same
// lock but leave the call log alone. Connection and stream ids come from counters that start at 1
// and are not reused.
IoError host_error(std::string text) { return IoError{ErrorKind::Other, std::move(text)}; }

// Takes the oldest scripted failure, so failures come out in the order they were queued; nullopt
// means the call may go on. The caller must hold the host's mutex.
std::optional<std::string> take_front(std::deque<std::string>& q) {
  if (q.empty()) return std::nullopt;
  std::string front = std::move(q.front());
  q.pop_front();
  return front;
}

}  // namespace

FakeNetHost::FakeNetHost()
    : node_id_hex_(std::string(64, 'f')), addr_json_(Json::object({{"id", std::string(64, 'f')},
                                                                   {"addrs", Json::array()}})) {}

// Taking the lock by reference makes callers show that they hold `m_`. They keep it until they
// return, so a waiter woken here sees the operation's effect on the tables as well as its log
// entry.
void FakeNetHost::note(std::unique_lock<std::mutex>& held, Call call) {
  (void)held;
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void FakeNetHost::set_node_id_hex(std::string id) {
  std::lock_guard l(m_);
  node_id_hex_ = std::move(id);
}

void FakeNetHost::set_addr_json(Json addr) {
  std::lock_guard l(m_);
  addr_json_ = std::move(addr);
}

void FakeNetHost::fail_next_dial(std::string text) {
  std::lock_guard l(m_);
  dial_failures_.push_back(std::move(text));
}

void FakeNetHost::fail_next_open_stream(std::string text) {
  std::lock_guard l(m_);
  open_failures_.push_back(std::move(text));
}

void FakeNetHost::fail_next_send(std::string text) {
  std::lock_guard l(m_);
  send_failures_.push_back(std::move(text));
}

void FakeNetHost::set_pair_join_result(std::expected<std::string, PairJoinError> result) {
  std::lock_guard l(m_);
  pair_join_result_ = std::move(result);
}

// Only the connection row goes. Streams opened on it and the op ids that point to it stay, so
// `dialed_conn_for_op` can still return an id for which `conn_info` finds nothing.
void FakeNetHost::close_conn(uint64_t conn_id) {
  std::lock_guard l(m_);
  conns_.erase(conn_id);
}

void FakeNetHost::record_presence(std::string kind, uint64_t conn_id, std::string remote_id_hex) {
  std::lock_guard l(m_);
  // The sequence number is the log's size before the append, so it equals the event's index: the
  // first event gets 0, the third gets 2.
  msg::NetPresenceEvent event{presence_log_.size(), std::move(kind), conn_id,
                              std::move(remote_id_hex)};
  // Logging and sending happen under one lock, so a concurrent `subscribe_presence` gets this
  // event either from its replay or live, not twice and not never.
  presence_log_.push_back(event);
  if (presence_subscriber_) {
    (void)presence_subscriber_->send_unbounded(msg::net_presence_event_frame(event));
  }
}

std::vector<FakeNetHost::Call> FakeNetHost::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

std::vector<FakeNetHost::Call> FakeNetHost::calls_of(std::string_view op) const {
  std::lock_guard l(m_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Takes no lock itself: `calls_of` locks `m_`, which is not recursive.
size_t FakeNetHost::count(std::string_view op) const { return calls_of(op).size(); }

// `n` is a total since the host was made, not a number of further calls: if two dials are already
// logged, waiting for 2 returns at once and waiting for 3 needs one more.
bool FakeNetHost::wait_for(std::string_view op, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  return changed_.wait_for(l, timeout, [&] {
    // Counts in place because `m_` is held while the predicate runs; calling `count` here would
    // lock it a second time.
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const Call& c) { return c.op == op; })) >= n;
  });
}

transport::ConnWriterRef FakeNetHost::presence_subscriber() const {
  std::lock_guard l(m_);
  return presence_subscriber_;
}

// Null stands both for an unknown stream and for one without a subscriber.
transport::ConnWriterRef FakeNetHost::stream_subscriber(uint64_t stream_id) const {
  std::lock_guard l(m_);
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.subscriber;
}

uint64_t FakeNetHost::conn_count() {
  std::unique_lock l(m_);
  note(l, {"conn_count", {}, {}, {}});
  return conns_.size();
}

std::string FakeNetHost::node_id_hex() {
  std::unique_lock l(m_);
  note(l, {"node_id_hex", {}, {}, {}});
  return node_id_hex_;
}

Json FakeNetHost::addr_json() {
  std::unique_lock l(m_);
  note(l, {"addr_json", {}, {}, {}});
  return addr_json_;
}

Result<ConnInfo> FakeNetHost::dial(const endpoint::NetAddr& addr) {
  Json remote = endpoint::net_addr_to_json(addr);
  std::unique_lock l(m_);
  note(l, {"dial", {}, remote.dump(), {}});
  // A scripted failure uses up no id and adds no row: on a new host with one failure queued, the
  // first dial fails and the second gets connection 1.
  if (auto failure = take_front(dial_failures_)) return std::unexpected(host_error(*failure));
  // The id must be read before the next line moves `remote` away.
  ConnInfo info{next_conn_id_++, remote["id"].get<std::string>()};
  conns_[info.conn_id] = Conn{info, std::move(remote)};
  return info;
}

// A repeated op id replaces the connection stored for it.
void FakeNetHost::remember_dial_op(uint64_t op_id, uint64_t conn_id) {
  std::unique_lock l(m_);
  note(l, {"remember_dial_op", {op_id, conn_id}, {}, {}});
  dial_ops_[op_id] = conn_id;
}

std::optional<uint64_t> FakeNetHost::dialed_conn_for_op(uint64_t op_id) {
  std::unique_lock l(m_);
  note(l, {"dialed_conn_for_op", {op_id}, {}, {}});
  auto it = dial_ops_.find(op_id);
  if (it == dial_ops_.end()) return std::nullopt;
  return it->second;
}

std::optional<ConnInfo> FakeNetHost::conn_info(uint64_t conn_id) {
  std::unique_lock l(m_);
  note(l, {"conn_info", {conn_id}, {}, {}});
  auto it = conns_.find(conn_id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.info;
}

Json FakeNetHost::remote_addr(uint64_t conn_id) {
  std::unique_lock l(m_);
  note(l, {"remote_addr", {conn_id}, {}, {}});
  auto it = conns_.find(conn_id);
  return it == conns_.end() ? Json(nullptr) : it->second.remote_addr;
}

// The first call makes the row and later calls return the same connection. Its id comes from the
// counter that `dial` uses, so the two cannot clash; its node id is the one set at that first
// call.
ConnInfo FakeNetHost::dial_loopback() {
  std::unique_lock l(m_);
  note(l, {"dial_loopback", {}, {}, {}});
  if (!loopback_) {
    loopback_ = ConnInfo{next_conn_id_++, node_id_hex_};
    conns_[loopback_->conn_id] = Conn{*loopback_, nullptr};
  }
  return *loopback_;
}

std::expected<std::string, PairJoinError> FakeNetHost::pair_join(
    const std::string& subnet, const std::string& code,
    const std::optional<endpoint::NetAddr>& responder) {
  std::string text = subnet + " " + code;
  if (responder) text += " " + endpoint::net_addr_to_json(*responder).dump();
  std::unique_lock l(m_);
  note(l, {"pair_join", {}, std::move(text), {}});
  // The scripted result is copied, not used up, unlike the queued failures.
  if (pair_join_result_) return *pair_join_result_;
  return "joined subnet '" + subnet + "'";
}

Result<uint64_t> FakeNetHost::open_stream(uint64_t conn_id) {
  std::unique_lock l(m_);
  note(l, {"open_stream", {conn_id}, {}, {}});
  auto conn = conns_.find(conn_id);
  if (conn == conns_.end()) {
    return std::unexpected(host_error("no such conn " + std::to_string(conn_id)));
  }
  // Checked after the connection lookup, so a call with an unknown connection leaves the queued
  // failure for a later one.
  if (auto failure = take_front(open_failures_)) return std::unexpected(host_error(*failure));
  uint64_t id = next_stream_id_++;
  streams_[id] = Stream{{id, conn_id, conn->second.info.remote_id_hex, 0, false, true}, nullptr};
  return id;
}

void FakeNetHost::remember_stream_op(uint64_t op_id, uint64_t stream_id) {
  std::unique_lock l(m_);
  note(l, {"remember_stream_op", {op_id, stream_id}, {}, {}});
  stream_ops_[op_id] = stream_id;
}

std::optional<uint64_t> FakeNetHost::opened_stream_for_op(uint64_t op_id) {
  std::unique_lock l(m_);
  note(l, {"opened_stream_for_op", {op_id}, {}, {}});
  auto it = stream_ops_.find(op_id);
  if (it == stream_ops_.end()) return std::nullopt;
  return it->second;
}

// The payload is kept only in the call log. Sending bytes 01 02 on stream 3 with `finish` logs ids
// {3, 1} and text "0102"; the stream's row does not change.
Status FakeNetHost::send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) {
  std::unique_lock l(m_);
  note(l, {"send", {stream_id, finish ? 1u : 0u}, to_hex(bytes), {}});
  if (!streams_.contains(stream_id)) {
    return std::unexpected(host_error("no such stream " + std::to_string(stream_id)));
  }
  if (auto failure = take_front(send_failures_)) return std::unexpected(host_error(*failure));
  return {};
}

std::vector<msg::NetStreamInfo> FakeNetHost::streams() {
  std::unique_lock l(m_);
  note(l, {"streams", {}, {}, {}});
  std::vector<msg::NetStreamInfo> out;
  // Newest first: the host promises no order, so the broker must keep the one it is given.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) out.push_back(it->second.info);
  return out;
}

// `from_seq` is only logged, and nothing is replayed. A new writer replaces the former one.
Status FakeNetHost::subscribe_stream(uint64_t stream_id, transport::ConnWriterRef writer,
                                     uint64_t from_seq) {
  std::unique_lock l(m_);
  // The log entry must be built before `writer` is moved into the row below.
  note(l, {"subscribe_stream", {stream_id, from_seq}, {}, writer});
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    return std::unexpected(host_error("no such stream " + std::to_string(stream_id)));
  }
  it->second.subscriber = std::move(writer);
  return {};
}

void FakeNetHost::subscribe_presence(transport::ConnWriterRef writer, uint64_t from_seq) {
  std::unique_lock l(m_);
  note(l, {"subscribe_presence", {from_seq}, {}, writer});
  presence_subscriber_ = std::move(writer);
  // With events 0, 1 and 2 logged, `from_seq` 1 replays 1 and 2. The lock is held throughout, so
  // no new event can slip in among the old ones.
  for (const auto& event : presence_log_) {
    if (event.seq >= from_seq) {
      (void)presence_subscriber_->send_unbounded(msg::net_presence_event_frame(event));
    }
  }
}

void FakeNetHost::unsubscribe_stream_if(uint64_t stream_id,
                                        const transport::ConnWriterRef& writer) {
  std::unique_lock l(m_);
  note(l, {"unsubscribe_stream_if", {stream_id}, {}, writer});
  auto it = streams_.find(stream_id);
  // Clears the slot only if this writer still holds it, so a late unsubscribe from a replaced
  // client does not cut off its successor.
  if (it != streams_.end() && it->second.subscriber == writer) it->second.subscriber = nullptr;
}

void FakeNetHost::unsubscribe_presence_if(const transport::ConnWriterRef& writer) {
  std::unique_lock l(m_);
  note(l, {"unsubscribe_presence_if", {}, {}, writer});
  if (presence_subscriber_ == writer) presence_subscriber_ = nullptr;
}

}  // namespace qor::nethost

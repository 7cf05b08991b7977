// The brain's connection to the broker: hello, requests, typed events and sequence checks.

#include "brain/brain.h"

#include <limits>
#include <string>
#include <tuple>

#include "base/record.h"
#include "ipc/codec.h"

namespace qor::brain {

namespace {

// The records the known kinds carry on the wire, in the order of `BrainEvent::Value`: the kind
// at position I is `std::tuple_element_t<I, WireRecords>::kKind` and becomes alternative I.
using WireRecords =
    std::tuple<msg::OutputEvent, msg::Spawned, msg::ExitEvent, msg::SubscribedReply,
               msg::SizeEvent, msg::DisplacedEvent, msg::ViewerEvictedEvent, msg::AppliedEvent,
               msg::NetStatusReply, msg::NetDialed, msg::NetStreamOpened, msg::NetSent,
               msg::NetStreamsReply, msg::SessionsReply, msg::PairJoinReply, msg::NetStreamData,
               msg::NetStreamEof, msg::NetPresenceEvent, msg::ErrorEvent>;
constexpr size_t kKnownKinds = std::tuple_size_v<WireRecords>;
static_assert(kKnownKinds + 1 == std::variant_size_v<BrainEvent::Value>);
static_assert(std::is_same_v<std::variant_alternative_t<kKnownKinds, BrainEvent::Value>,
                             BrainEvent::Other>);

enum class Verdict { Skip, Take, Gap, Overflow };

// Compares a numbered event with its cursor; taking it moves the cursor past it. The cursor
// never wraps: an event numbered with the largest value cannot be taken, since nothing could
// follow it. The number comes from the broker, so that is bad data, not a broken invariant.
Verdict check_seq(uint64_t seq, uint64_t& cursor) {
  if (seq < cursor) return Verdict::Skip;
  if (seq > cursor) return Verdict::Gap;
  if (cursor == std::numeric_limits<uint64_t>::max()) return Verdict::Overflow;
  cursor = seq + 1;
  return Verdict::Take;
}

std::unexpected<IoError> overflow_error(std::string_view what, uint64_t seq) {
  return io_error(ErrorKind::InvalidData,
                  std::string(what) + " cursor overflow: got seq " + std::to_string(seq));
}

std::string got_want(uint64_t got, uint64_t want) {
  return "got seq " + std::to_string(got) + " want " + std::to_string(want);
}

Result<Bytes> decode_data(std::string_view b64) {
  auto bytes = msg::b64_decode(b64);
  if (!bytes) return io_error(ErrorKind::InvalidData, bytes.error().display());
  return std::move(*bytes);
}

}  // namespace

Result<BrainConn> BrainConn::connect(std::string_view pipe_name, uint64_t tag) {
  return connect(pipe_name, tag, platform::LocalOptions{});
}

Result<BrainConn> BrainConn::connect(std::string_view pipe_name, uint64_t tag,
                                     const platform::LocalOptions& options) {
  auto stream = transport::connect(pipe_name, options);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The broker answers nothing to the hello; a failed write closes the socket with `stream`.
  if (auto sent = transport::send_hello(*stream, frame::Role::Brain); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return BrainConn(std::move(*stream), tag);
}

Status BrainConn::send_request(std::string_view kind, Json payload) {
  return codec::write_frame(stream_, frame::Envelope::make(std::string(kind), std::move(payload)));
}

Status BrainConn::subscribe_presence(uint64_t from_seq) {
  presence_cursor_ = from_seq;
  return send_request(msg::NetPresenceSubscribeReq::kKind,
                      write_json(msg::NetPresenceSubscribeReq{from_seq}));
}

Result<msg::NetStatusReply> BrainConn::net_status() {
  if (auto sent = send_request(msg::kNetStatusKind, Json()); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  for (;;) {
    auto ev = read_event();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (auto* reply = ev->get_if<BrainEvent::NetStatus>()) return std::move(*reply);
    if (auto* err = ev->get_if<BrainEvent::Error>()) {
      return io_error(ErrorKind::Other, std::move(err->message));
    }
  }
}

Result<BrainEvent> BrainConn::read_event_with_deadline(ReadLimit limit) {
  for (;;) {
    auto env = read_frame(limit);
    if (!env) return std::unexpected(std::move(env.error()));
    auto ev = accept(std::move(*env));
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) return std::move(**ev);
  }
}

Result<frame::Envelope> BrainConn::read_frame(ReadLimit /*limit*/) {
  return codec::read_frame(stream_);
}

Result<std::optional<BrainEvent>> BrainConn::accept(frame::Envelope env) {
  // Kinds are compared byte for byte, in the table's order; the first match wins.
  std::optional<Result<std::optional<BrainEvent>>> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((env.kind == std::tuple_element_t<I, WireRecords>::kKind
                ? (out.emplace(accept_kind<I>(env.payload)), true)
                : false) ||
           ...);
  }(std::make_index_sequence<kKnownKinds>{});
  if (out) return std::move(*out);
  return BrainEvent{std::move(env)};
}

template <size_t I>
Result<std::optional<BrainEvent>> BrainConn::accept_kind(const Json& payload) {
  using Record = std::tuple_element_t<I, WireRecords>;
  Decoded<Record> rec = read_json<Record>(payload);
  if (!rec) return io_error(ErrorKind::InvalidData, std::move(rec.error()));
  return on_record(std::move(*rec));
}

Result<std::optional<BrainEvent>> BrainConn::on_record(msg::OutputEvent ev) {
  switch (check_seq(ev.seq, output_cursor_)) {
    case Verdict::Skip:
      return std::nullopt;
    case Verdict::Gap:
      return io_error(ErrorKind::InvalidData, "output gap: " + got_want(ev.seq, output_cursor_));
    case Verdict::Overflow:
      return overflow_error("output", ev.seq);
    case Verdict::Take:
      break;
  }
  // The cursor has moved already: bytes that do not decode are not asked for again.
  auto data = decode_data(ev.data_b64);
  if (!data) return std::unexpected(std::move(data.error()));
  return BrainEvent{BrainEvent::Output{ev.session_id, ev.seq, std::move(*data)}};
}

Result<std::optional<BrainEvent>> BrainConn::on_record(msg::NetStreamData ev) {
  // The first chunk seen of a stream starts its cursor, whatever its number.
  auto [entry, made] = stream_cursors_.try_emplace(ev.stream_id, ev.seq);
  uint64_t& cursor = entry->second;
  switch (check_seq(ev.seq, cursor)) {
    case Verdict::Skip:
      return std::nullopt;
    case Verdict::Gap:
      return io_error(ErrorKind::InvalidData, "stream " + std::to_string(ev.stream_id) +
                                                  " gap: " + got_want(ev.seq, cursor));
    case Verdict::Overflow:
      // A refused first event leaves no cursor behind, like any other refused event.
      if (made) stream_cursors_.erase(entry);
      return overflow_error("stream " + std::to_string(ev.stream_id), ev.seq);
    case Verdict::Take:
      break;
  }
  auto data = decode_data(ev.data_b64);
  if (!data) return std::unexpected(std::move(data.error()));
  return BrainEvent{BrainEvent::NetStreamData{ev.stream_id, ev.seq, std::move(*data)}};
}

Result<std::optional<BrainEvent>> BrainConn::on_record(msg::NetPresenceEvent ev) {
  // Without a subscription of its own, the connection takes the first event it is given.
  const bool first = !presence_cursor_;
  if (first) presence_cursor_ = ev.seq;
  switch (check_seq(ev.seq, *presence_cursor_)) {
    case Verdict::Skip:
      return std::nullopt;
    case Verdict::Gap:
      return io_error(ErrorKind::InvalidData,
                      "presence gap: " + got_want(ev.seq, *presence_cursor_));
    case Verdict::Overflow:
      if (first) presence_cursor_.reset();
      return overflow_error("presence", ev.seq);
    case Verdict::Take:
      break;
  }
  return BrainEvent{std::move(ev)};
}

}  // namespace qor::brain

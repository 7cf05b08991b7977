// The brain's connection to the session broker: it opens the broker's local socket, announces
// itself with a hello in the brain role, sends requests as envelopes and reads the broker's
// replies and events back as typed `BrainEvent` values.
//
// Three event streams are numbered: session output (one cursor for every session), the data of
// each peer stream (one cursor per stream) and presence. Every numbered event is checked against
// its cursor as it arrives: one already seen is skipped silently, one past the cursor is a gap
// (an invalid-data error that leaves the cursor alone), and the one wanted moves the cursor on.
// The presence cursor can be read back, so that a brain that reconnects resumes its presence
// subscription exactly where the previous connection stopped.
//
// A connection starts no thread and takes no lock; every call blocks the calling thread, and one
// thread uses a connection at a time. After any error the connection stays usable: the next read
// takes the next frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/hex.h"
#include "base/json.h"
#include "base/result.h"
#include "ipc/frame.h"
#include "ipc/msg.h"
#include "ipc/transport.h"

namespace qor::brain {

// One event read from the broker. `value` holds one alternative per known kind, in this order,
// and `Other` (the whole envelope as read) for any other kind.
struct BrainEvent {
  // "output", its bytes decoded from base64.
  struct Output {
    uint64_t session_id = 0;
    uint64_t seq = 0;
    Bytes data;
    bool operator==(const Output&) const = default;
  };
  using Spawned = msg::Spawned;                       // "spawned"
  using Exit = msg::ExitEvent;                        // "exit"
  using Subscribed = msg::SubscribedReply;            // "subscribed"
  using Size = msg::SizeEvent;                        // "size"
  using Displaced = msg::DisplacedEvent;              // "displaced"
  using ViewerEvicted = msg::ViewerEvictedEvent;      // "viewer_evicted"
  using Applied = msg::AppliedEvent;                  // "applied"
  using NetStatus = msg::NetStatusReply;              // "net-status-reply"
  using NetDialed = msg::NetDialed;                   // "net-dialed"
  using NetStreamOpened = msg::NetStreamOpened;       // "net-stream-opened"
  using NetSent = msg::NetSent;                       // "net-sent"
  using NetStreams = msg::NetStreamsReply;            // "net-streams-reply"
  using Sessions = msg::SessionsReply;                // "sessions-reply"
  using PairJoined = msg::PairJoinReply;              // "pair-joined"
  // "net-stream-data", its bytes decoded from base64.
  struct NetStreamData {
    uint64_t stream_id = 0;
    uint64_t seq = 0;
    Bytes data;
    bool operator==(const NetStreamData&) const = default;
  };
  using NetStreamEof = msg::NetStreamEof;             // "net-stream-eof"
  using NetPresence = msg::NetPresenceEvent;          // "net-presence-event"
  using Error = msg::ErrorEvent;                      // "error"
  using Other = frame::Envelope;                      // any other kind

  using Value = std::variant<Output, Spawned, Exit, Subscribed, Size, Displaced, ViewerEvicted,
                             Applied, NetStatus, NetDialed, NetStreamOpened, NetSent, NetStreams,
                             Sessions, PairJoined, NetStreamData, NetStreamEof, NetPresence,
                             Error, Other>;
  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const BrainEvent&) const = default;
};

class BrainConn {
 public:
  // A time limit for reading one frame; none means no limit.
  using ReadLimit = std::optional<std::chrono::nanoseconds>;

  // Connects to the broker's socket `pipe_name` and writes the brain's hello; nothing is read
  // back. `tag` is kept unchanged for the life of the connection and never interpreted. Errors:
  // the socket's, unchanged (no listener yet is one a caller may retry on), or the hello's write
  // error, after which the socket is closed again. `options` choose another socket directory.
  static Result<BrainConn> connect(std::string_view pipe_name, uint64_t tag);
  static Result<BrainConn> connect(std::string_view pipe_name, uint64_t tag,
                                   const platform::LocalOptions& options);

  BrainConn(BrainConn&&) = default;
  BrainConn& operator=(BrainConn&&) = default;
  BrainConn(const BrainConn&) = delete;
  BrainConn& operator=(const BrainConn&) = delete;
  // Closes the socket; nothing is sent first.
  ~BrainConn() = default;

  // Writes one request envelope. A failed write may have left part of the frame behind; it is
  // not retried.
  Status send_request(std::string_view kind, Json payload);

  // Sets the presence cursor to `from_seq`, then asks for presence events from there. The cursor
  // stays set when the request cannot be written. No reply comes on success: the events follow.
  Status subscribe_presence(uint64_t from_seq);

  // The next presence sequence number wanted: absent until a subscription or the first presence
  // event sets it.
  std::optional<uint64_t> presence_cursor() const { return presence_cursor_; }

  // Asks for the broker's network status and reads events until the reply comes. An "error"
  // event ends the call with an error of kind other carrying its message; every other event read
  // meanwhile, numbered ones included (their cursors move), is dropped. A read error or a gap
  // ends the call with that error.
  Result<msg::NetStatusReply> net_status();

  // The next event, with no time limit.
  Result<BrainEvent> read_event() { return read_event_with_deadline(std::nullopt); }

  // The next event. Errors: every error of the frame read, unchanged (unexpected end of file when
  // the broker closed the socket); invalid data with the JSON reader's text for a payload that
  // does not fit its kind (no cursor moves); invalid data with a gap text ("output gap: got seq
  // G want W", "stream S gap: got seq G want W", "presence gap: got seq G want W") for a numbered
  // event past its cursor (the cursor stays); invalid data with "output cursor overflow: got
  // seq G" (likewise "stream S cursor overflow", "presence cursor overflow") for the event its
  // cursor wants when that is numbered with the largest value, since no cursor can move past it
  // (no cursor changes; a first event sets none); invalid data with the base64 decoder's text for
  // output or stream data whose bytes do not decode (the cursor has already moved past it, so a
  // repeat is skipped). Events already seen are skipped and reading goes on.
  //
  // The limit is handed to every frame read, but a read of the socket in place is not bounded
  // by it: see `read_frame`.
  Result<BrainEvent> read_event_with_deadline(ReadLimit limit);

  // Reads one envelope, blocking until a whole frame has arrived. The limit has no effect: the
  // socket is read in place, and a read given up halfway would lose the frame boundary. Callers
  // that must not hang bound the whole run instead.
  Result<frame::Envelope> read_frame(ReadLimit limit);

  // The number given to `connect`.
  uint64_t tag() const { return tag_; }

 private:
  BrainConn(transport::Stream stream, uint64_t tag) : stream_(std::move(stream)), tag_(tag) {}

  // Turns one envelope into an event; none when a numbered event was skipped.
  Result<std::optional<BrainEvent>> accept(frame::Envelope env);
  template <size_t I>
  Result<std::optional<BrainEvent>> accept_kind(const Json& payload);
  Result<std::optional<BrainEvent>> on_record(msg::OutputEvent ev);
  Result<std::optional<BrainEvent>> on_record(msg::NetStreamData ev);
  Result<std::optional<BrainEvent>> on_record(msg::NetPresenceEvent ev);
  template <class Record>
  Result<std::optional<BrainEvent>> on_record(Record rec) {
    return BrainEvent{std::move(rec)};
  }

  transport::Stream stream_;
  std::optional<uint64_t> presence_cursor_;
  uint64_t output_cursor_ = 0;
  std::map<uint64_t, uint64_t> stream_cursors_;
  uint64_t tag_ = 0;
};

}  // namespace qor::brain

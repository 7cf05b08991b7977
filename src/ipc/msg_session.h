// The session half of the message catalogue: the events the broker pushes about a session, the
// commands a client drives sessions with, and the broker's replies to them. Each record with a
// message kind names it in `kKind`; reading and writing go through the record engine
// (`qor::read_json<SpawnReq>(payload)`, `qor::write_json(spawned)`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "ipc/attach.h"

namespace qor::msg {

using attach::AttachIntent;

// The value of `ack` when an "input" leaves it out: true.
bool default_ack();
// The value of `intent` when a "subscribe" leaves it out: control.
AttachIntent default_intent();

// ---------------------------------------------------------------------------------------------
// Events.

// The terminal size of a session changed.
struct SizeEvent {
  static constexpr std::string_view kKind = "size";
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;

  bool operator==(const SizeEvent&) const = default;
  static constexpr auto json_def() {
    return record<SizeEvent>("SizeEvent", required("session_id", &SizeEvent::session_id),
                             required("rows", &SizeEvent::rows),
                             required("cols", &SizeEvent::cols));
  }
};

// One numbered chunk of a session's output, its bytes in base64.
struct OutputEvent {
  static constexpr std::string_view kKind = "output";
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data_b64;

  bool operator==(const OutputEvent&) const = default;
  static constexpr auto json_def() {
    return record<OutputEvent>("OutputEvent", required("session_id", &OutputEvent::session_id),
                               required("seq", &OutputEvent::seq),
                               required("data_b64", &OutputEvent::data_b64));
  }
};

// The session's program ended; `code` is written as null when there is none.
struct ExitEvent {
  static constexpr std::string_view kKind = "exit";
  uint64_t session_id = 0;
  std::optional<int32_t> code;

  bool operator==(const ExitEvent&) const = default;
  static constexpr auto json_def() {
    return record<ExitEvent>("ExitEvent", required("session_id", &ExitEvent::session_id),
                             optional("code", &ExitEvent::code))
        .absent_as_null();
  }
};

// Acknowledges an "input" that carried an `op_id`.
struct AppliedEvent {
  static constexpr std::string_view kKind = "applied";
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;

  bool operator==(const AppliedEvent&) const = default;
  static constexpr auto json_def() {
    return record<AppliedEvent>("AppliedEvent",
                                required("session_id", &AppliedEvent::session_id),
                                required("op_id", &AppliedEvent::op_id),
                                defaulted("applied_now", &AppliedEvent::applied_now));
  }
};

// The receiving controller lost control of the session to `by`.
struct DisplacedEvent {
  static constexpr std::string_view kKind = "displaced";
  uint64_t session_id = 0;
  std::string by;

  bool operator==(const DisplacedEvent&) const = default;
  static constexpr auto json_def() {
    return record<DisplacedEvent>("DisplacedEvent",
                                  required("session_id", &DisplacedEvent::session_id),
                                  required("by", &DisplacedEvent::by));
  }
};

// The receiving viewer was dropped from the session.
struct ViewerEvictedEvent {
  static constexpr std::string_view kKind = "viewer_evicted";
  uint64_t session_id = 0;

  bool operator==(const ViewerEvictedEvent&) const = default;
  static constexpr auto json_def() {
    return record<ViewerEvictedEvent>("ViewerEvictedEvent",
                                      required("session_id", &ViewerEvictedEvent::session_id));
  }
};

// A command failed; the connection stays open.
struct ErrorEvent {
  static constexpr std::string_view kKind = "error";
  std::string message;

  bool operator==(const ErrorEvent&) const = default;
  static constexpr auto json_def() {
    return record<ErrorEvent>("ErrorEvent", required("message", &ErrorEvent::message));
  }
};

// ---------------------------------------------------------------------------------------------
// Commands. Clients write them; absent optional values are left out.

// Kinds whose payload is not read.
inline constexpr std::string_view kSessionsKind = "sessions";
inline constexpr std::string_view kBrainRestartKind = "brain-restart";

// Start a program under a pseudo-terminal as a new session.
struct SpawnReq {
  static constexpr std::string_view kKind = "spawn";
  std::string program;
  std::vector<std::string> args;
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // ordered by key, byte by byte
  std::optional<std::string> translation_binary;

  bool operator==(const SpawnReq&) const = default;
  static constexpr auto json_def() {
    return record<SpawnReq>("SpawnReq", required("program", &SpawnReq::program),
                            defaulted("args", &SpawnReq::args), required("rows", &SpawnReq::rows),
                            required("cols", &SpawnReq::cols),
                            defaulted("endpoint", &SpawnReq::endpoint),
                            optional("cwd", &SpawnReq::cwd), defaulted("env", &SpawnReq::env),
                            optional("translation_binary", &SpawnReq::translation_binary));
  }
};

// Attach the sending connection to a session's output, replayed from `from_seq`.
struct SubscribeReq {
  static constexpr std::string_view kKind = "subscribe";
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  AttachIntent intent = default_intent();
  std::optional<std::string> by;

  bool operator==(const SubscribeReq&) const = default;
  static constexpr auto json_def() {
    return record<SubscribeReq>("SubscribeReq",
                                required("session_id", &SubscribeReq::session_id),
                                required("from_seq", &SubscribeReq::from_seq),
                                defaulted("intent", &SubscribeReq::intent),
                                optional("by", &SubscribeReq::by));
  }
};

// Detach the sending connection from a session.
struct UnsubscribeReq {
  static constexpr std::string_view kKind = "unsubscribe";
  uint64_t session_id = 0;

  bool operator==(const UnsubscribeReq&) const = default;
  static constexpr auto json_def() {
    return record<UnsubscribeReq>("UnsubscribeReq",
                                  required("session_id", &UnsubscribeReq::session_id));
  }
};

// Bytes for a session's terminal input, in base64 (the handler decodes them).
struct InputReq {
  static constexpr std::string_view kKind = "input";
  uint64_t session_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool ack = default_ack();

  bool operator==(const InputReq&) const = default;
  static constexpr auto json_def() {
    return record<InputReq>("InputReq", required("session_id", &InputReq::session_id),
                            required("data_b64", &InputReq::data_b64),
                            optional("op_id", &InputReq::op_id), defaulted("ack", &InputReq::ack));
  }
};

// Change a session's terminal size.
struct ResizeReq {
  static constexpr std::string_view kKind = "resize";
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;

  bool operator==(const ResizeReq&) const = default;
  static constexpr auto json_def() {
    return record<ResizeReq>("ResizeReq", required("session_id", &ResizeReq::session_id),
                             required("rows", &ResizeReq::rows),
                             required("cols", &ResizeReq::cols));
  }
};

// End a session's program.
struct KillReq {
  static constexpr std::string_view kKind = "kill";
  uint64_t session_id = 0;

  bool operator==(const KillReq&) const = default;
  static constexpr auto json_def() {
    return record<KillReq>("KillReq", required("session_id", &KillReq::session_id));
  }
};

// Bytes for the session that bears an endpoint name, in base64.
struct EndpointInputReq {
  static constexpr std::string_view kKind = "endpoint-input";
  std::string endpoint;
  std::string data_b64;

  bool operator==(const EndpointInputReq&) const = default;
  static constexpr auto json_def() {
    return record<EndpointInputReq>("EndpointInputReq",
                                    required("endpoint", &EndpointInputReq::endpoint),
                                    required("data_b64", &EndpointInputReq::data_b64));
  }
};

// ---------------------------------------------------------------------------------------------
// Replies. Every key is always written; absent optional values as null.

// The new session; `pid` is null when the terminal layer gave no process id.
struct Spawned {
  static constexpr std::string_view kKind = "spawned";
  uint64_t session_id = 0;
  std::optional<uint32_t> pid;

  bool operator==(const Spawned&) const = default;
  static constexpr auto json_def() {
    return record<Spawned>("Spawned", required("session_id", &Spawned::session_id),
                           optional("pid", &Spawned::pid))
        .absent_as_null();
  }
};

namespace outcome {
struct Controller {
  bool operator==(const Controller&) const = default;
};
struct Viewer {
  bool operator==(const Viewer&) const = default;
};
// Not attached: `by` is the present controller's `by`, or "viewer cap reached".
struct BusyControlled {
  std::string by;
  bool operator==(const BusyControlled&) const = default;
  static constexpr auto json_def() {
    return record<BusyControlled>("BusyControlled", required("by", &BusyControlled::by));
  }
};
struct TookControl {
  bool operator==(const TookControl&) const = default;
};
}  // namespace outcome

// The answer to a subscribe, told apart by the key "role" ("controller", "viewer",
// "busy_controlled" with `by`, "took_control"); on reading "role" may also be the position 0-3.
struct SubscribeOutcome : std::variant<outcome::Controller, outcome::Viewer,
                                       outcome::BusyControlled, outcome::TookControl> {
  using variant::variant;
  using Controller = outcome::Controller;
  using Viewer = outcome::Viewer;
  using BusyControlled = outcome::BusyControlled;
  using TookControl = outcome::TookControl;

  bool operator==(const SubscribeOutcome&) const = default;
  static constexpr auto json_def() {
    return tagged<SubscribeOutcome>("SubscribeOutcome", "role", "controller", "viewer",
                                    "busy_controlled", "took_control");
  }
};

// `session_id`, then the outcome's keys in the same object. Read from an object only: the
// outcome is read from every other key once the object has ended.
struct SubscribedReply {
  static constexpr std::string_view kKind = "subscribed";
  uint64_t session_id = 0;
  SubscribeOutcome outcome;

  bool operator==(const SubscribedReply&) const = default;
  static constexpr auto json_def() {
    return record<SubscribedReply>("SubscribedReply",
                                   required("session_id", &SubscribedReply::session_id),
                                   flatten(&SubscribedReply::outcome));
  }
};

// One session of the broker; `controller_by` is null without a controller or its `by`.
struct SessionInfo {
  uint64_t session_id = 0;
  std::string endpoint;
  uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;

  bool operator==(const SessionInfo&) const = default;
  static constexpr auto json_def() {
    return record<SessionInfo>("SessionInfo", required("session_id", &SessionInfo::session_id),
                               defaulted("endpoint", &SessionInfo::endpoint),
                               defaulted("resume_seq", &SessionInfo::resume_seq),
                               optional("controller_by", &SessionInfo::controller_by))
        .absent_as_null();
  }
};

struct SessionsReply {
  static constexpr std::string_view kKind = "sessions-reply";
  std::vector<SessionInfo> sessions;

  bool operator==(const SessionsReply&) const = default;
  static constexpr auto json_def() {
    return record<SessionsReply>("SessionsReply", defaulted("sessions", &SessionsReply::sessions));
  }
};

// The answer to an endpoint-input: the endpoint name repeated, and whether a session bore it.
struct EndpointInjected {
  static constexpr std::string_view kKind = "endpoint-injected";
  std::string endpoint;
  bool delivered = false;

  bool operator==(const EndpointInjected&) const = default;
  static constexpr auto json_def() {
    return record<EndpointInjected>("EndpointInjected",
                                    required("endpoint", &EndpointInjected::endpoint),
                                    required("delivered", &EndpointInjected::delivered));
  }
};

// The answer to a brain-restart: whether the broker had an action for it and ran it.
struct BrainRestarted {
  static constexpr std::string_view kKind = "brain-restarted";
  bool honored = false;

  bool operator==(const BrainRestarted&) const = default;
  static constexpr auto json_def() {
    return record<BrainRestarted>("BrainRestarted", required("honored", &BrainRestarted::honored));
  }
};

}  // namespace qor::msg

// The record every IPC frame carries (`Envelope`) and the one-way hello handshake's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/record.h"
#include "base/result.h"

namespace qor::frame {

// Written into every envelope and hello this system builds.
inline constexpr uint32_t PROTOCOL_VERSION = 1;
// The lowest hello version accepted; there is no upper bound.
inline constexpr uint32_t MIN_PROTOCOL_VERSION = 1;

// The body of every frame: {"protocol_version":..,"kind":..,"payload":..} in that key order.
struct Envelope {
  uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;  // null for a message without arguments

  static Envelope make(std::string kind, Json payload) {
    return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
  }

  static constexpr auto json_def() {
    return record<Envelope>("Envelope", required("protocol_version", &Envelope::protocol_version),
                            required("kind", &Envelope::kind),
                            defaulted("payload", &Envelope::payload));
  }

  bool operator==(const Envelope&) const = default;
};

// The most memory the values of one envelope may take once read, counted as `JsonLimits` counts
// it. A frame of tiny values ("[0,0,…]", "[{},{},…]") would otherwise cost many times its size;
// it is refused well before, while a frame of the largest size that carries long texts (terminal
// output and its base64, typed input) is read whole, and so is any list of records a real reply
// holds.
inline constexpr size_t ENVELOPE_TREE_MAX = 64 * 1024 * 1024;

// The envelope's JSON value, keys in declared order, `payload` always present.
Json to_json(const Envelope& env);

// Reads an envelope from a whole frame body. `protocol_version` and `kind` are required, a
// missing `payload` is null, other keys are ignored, one of the three keys given twice is an
// error; inside the payload a repeated key keeps its last value (and its first position).
// The body must be exactly one JSON document (white space may follow it) nested at most 128
// levels deep, whose values take at most ENVELOPE_TREE_MAX once read. Errors are invalid data
// with the JSON reader's text; `too_many_values` tells the last of these from the others.
Result<Envelope> parse_envelope(std::string_view body);

// `parse_envelope` of the body `head` + `rest`, where `head` ends with the opening quote of a
// string literal (as `json_open_literal` finds it) and `rest` holds the rest of the body from that
// literal's first byte on: a large frame's payload text, read straight into memory of its own.
// When that literal needs no escape, `rest` itself becomes its value, its text never copied; the
// result and the errors are exactly those of `parse_envelope` of the whole body.
Result<Envelope> parse_envelope_adopting(std::string_view head, std::string rest);
// The same with `json_plain_literal_size(rest)` already measured (by a reader that measured it
// as the bytes arrived).
Result<Envelope> parse_envelope_adopting(std::string_view head, std::string rest,
                                         size_t literal_size);

// Whether `e`, an error of the readers above, refuses a body for the memory its values would
// take rather than for its form.
bool too_many_values(const IoError& e);

enum class Role { Broker, Brain };

constexpr auto json_def(std::type_identity<Role>) {
  return string_enum<Role>("Role", "broker", "brain");
}

// "broker" / "brain".
std::string_view role_json(Role role);
// "Broker" / "Brain", as error texts show a role.
std::string_view role_display(Role role);

struct Hello {
  uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

  static constexpr auto json_def() {
    return record<Hello>("Hello", required("protocol_version", &Hello::protocol_version),
                         required("role", &Hello::role));
  }
  bool operator==(const Hello&) const = default;
};

// The two refusals of the handshake.
struct IncompatibleVersion {
  uint32_t peer;
  uint32_t min_supported;
};
struct UnexpectedRole {
  Role expected;
  Role got;
};
struct FrameError {
  std::variant<IncompatibleVersion, UnexpectedRole> value;
  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}".
  std::string display() const;
};

// The version is checked before the role.
std::expected<void, FrameError> check(const Hello& hello, Role expected);

Json to_json(const Hello& hello);
// Both keys required, other keys ignored; errors carry the JSON reader's text.
Result<Hello> hello_from_json(const Json& payload);

}  // namespace qor::frame

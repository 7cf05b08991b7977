// Envelopes and hellos: their reading and writing through the record engine.

#include "ipc/frame.h"

namespace qor::frame {

Json to_json(const Envelope& env) { return write_json(env); }

Result<Envelope> parse_envelope(std::string_view body) {
  // Strict: one of the envelope's own keys given twice is refused; inside the payload a repeated
  // key keeps its last value, as the parsed value holds it.
  auto env = read_json_strict<Envelope>(body);
  if (!env) return io_error(ErrorKind::InvalidData, std::move(env.error()));
  return std::move(*env);
}

std::string_view role_json(Role role) { return role == Role::Broker ? "broker" : "brain"; }

std::string_view role_display(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

std::string FrameError::display() const {
  if (auto* v = std::get_if<IncompatibleVersion>(&value)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(value);
  return "expected peer role " + std::string(role_display(r.expected)) + ", got " +
         std::string(role_display(r.got));
}

std::expected<void, FrameError> check(const Hello& hello, Role expected) {
  if (hello.protocol_version < MIN_PROTOCOL_VERSION) {
    return std::unexpected(
        FrameError{IncompatibleVersion{hello.protocol_version, MIN_PROTOCOL_VERSION}});
  }
  if (hello.role != expected) {
    return std::unexpected(FrameError{UnexpectedRole{expected, hello.role}});
  }
  return {};
}

Json to_json(const Hello& hello) { return write_json(hello); }

Result<Hello> hello_from_json(const Json& payload) {
  auto hello = read_json<Hello>(payload);
  if (!hello) return io_error(ErrorKind::InvalidData, std::move(hello.error()));
  return *hello;
}

}  // namespace qor::frame

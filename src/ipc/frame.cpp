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

namespace {

// An adopted text whose literal is followed by more than this much of the body gives back the
// room the rest took in its memory.
constexpr size_t kAdoptedSlack = 64 * 1024;

}  // namespace

Result<Envelope> parse_envelope_adopting(std::string_view head, std::string rest) {
  const size_t literal = json_plain_literal_size(rest);
  if (head.empty() || head.back() != '"' || literal == std::string_view::npos) {
    // Escapes, a fault or no end in the literal: read as one text, for the same result.
    std::string body;
    body.reserve(head.size() + rest.size());
    body.append(head);
    body.append(rest);
    return parse_envelope(body);
  }
  // The body with an empty literal in the text's place, which the parser fills with `rest`.
  std::string text;
  text.reserve(head.size() + 1 + rest.size() - literal - 1);
  text.append(head);
  text.push_back('"');
  text.append(rest, literal + 1);
  rest.resize(literal);
  if (rest.capacity() - literal > kAdoptedSlack) rest.shrink_to_fit();

  JsonDuplicates duplicates;
  auto value = parse_json(text, duplicates, JsonAdoptedText{head.size() - 1, &rest});
  if (!value) return io_error(ErrorKind::InvalidData, std::move(value.error()));
  // As `read_json_strict` reads it.
  Envelope env;
  JsonReadCtx ctx(&duplicates);
  ctx.set_may_move(true);
  if (!JsonCodec<Envelope>::read(*value, env, ctx)) {
    return io_error(ErrorKind::InvalidData, ctx.take_error());
  }
  return env;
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

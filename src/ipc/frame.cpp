// Envelopes and hellos: their reading and writing through the record engine.

#include "ipc/frame.h"

#include <cstdint>
#include <optional>

namespace qor::frame {

Json to_json(const Envelope& env) { return write_json(env); }

namespace {

constexpr JsonLimits kLimits{.max_tree_bytes = ENVELOPE_TREE_MAX};

// Takes `word` off the front of `text`.
bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// The envelope of a body in the compact form every writer of this system sends: the three keys
// once each, in their order, without white space (`payload` may be left out), the version a
// plain number, the kind a text without escapes. Read without the tree of the envelope object,
// the record reader or the duplicate check, which that form cannot need: a small frame's decode
// is mostly that fixed cost. Nothing for any other body, which the general reader then reads,
// errors included (a payload past the tree's bound among them): its result is exactly what that
// reader gives for the same body.
std::optional<Envelope> parse_compact_envelope(std::string_view body) {
  Envelope env;
  if (!take(body, R"({"protocol_version":)")) return std::nullopt;
  // A u32 as the grammar writes it: no leading zero, at most ten digits, in range.
  size_t digits = 0;
  uint64_t version = 0;
  while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') {
    version = version * 10 + static_cast<uint64_t>(body[digits] - '0');
    if (++digits > 10) return std::nullopt;
  }
  if (digits == 0 || (digits > 1 && body[0] == '0') || version > UINT32_MAX) return std::nullopt;
  env.protocol_version = static_cast<uint32_t>(version);
  body.remove_prefix(digits);
  if (!take(body, R"(,"kind":")")) return std::nullopt;
  const size_t kind = json_plain_literal_size(body);
  if (kind == std::string_view::npos) return std::nullopt;
  env.kind.assign(body.substr(0, kind));
  body.remove_prefix(kind + 1);
  if (take(body, R"(,"payload":)")) {
    size_t consumed = 0;
    // The payload stands one level inside the envelope object.
    auto payload = parse_json_prefix(body, 1, consumed, kLimits);
    if (!payload) return std::nullopt;
    env.payload = std::move(*payload);
    body.remove_prefix(consumed);
  }
  if (!take(body, "}")) return std::nullopt;
  for (char c : body) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return std::nullopt;
  }
  return env;
}

// The envelope of a parsed body, as `read_json_strict` reads it.
Result<Envelope> read_envelope(Json& value, const JsonDuplicates& duplicates) {
  Envelope env;
  JsonReadCtx ctx(&duplicates);
  ctx.set_may_move(true);
  if (!JsonCodec<Envelope>::read(value, env, ctx)) {
    return io_error(ErrorKind::InvalidData, ctx.take_error());
  }
  return env;
}

}  // namespace

Result<Envelope> parse_envelope(std::string_view body) {
  if (auto env = parse_compact_envelope(body)) return std::move(*env);
  // Strict: one of the envelope's own keys given twice is refused; inside the payload a repeated
  // key keeps its last value, as the parsed value holds it.
  JsonDuplicates duplicates;
  auto value = parse_json(body, duplicates, kLimits);
  if (!value) return io_error(ErrorKind::InvalidData, std::move(value.error()));
  return read_envelope(*value, duplicates);
}

bool too_many_values(const IoError& e) {
  return e.kind == ErrorKind::InvalidData && json_too_many_values(e.message);
}

namespace {

// An adopted text whose literal is followed by more than this much of the body gives back the
// room the rest took in its memory.
constexpr size_t kAdoptedSlack = 64 * 1024;

}  // namespace

Result<Envelope> parse_envelope_adopting(std::string_view head, std::string rest) {
  const size_t literal = json_plain_literal_size(rest);
  return parse_envelope_adopting(head, std::move(rest), literal);
}

Result<Envelope> parse_envelope_adopting(std::string_view head, std::string rest,
                                         size_t literal) {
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
  auto value = parse_json(text, duplicates, JsonAdoptedText{head.size() - 1, &rest}, kLimits);
  if (!value) return io_error(ErrorKind::InvalidData, std::move(value.error()));
  return read_envelope(*value, duplicates);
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

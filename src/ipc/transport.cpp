// The pipe transport: the hello handshake on both sides and envelope reading.

#include "ipc/transport.h"

#include "ipc/codec.h"

namespace qor::transport {

Result<Listener> listen(std::string_view name) { return listen(name, {}); }

Result<Listener> listen(std::string_view name, const platform::LocalOptions& options) {
  return Listener::bind(name, options);
}

Result<Stream> connect(std::string_view name) { return connect(name, {}); }

Result<Stream> connect(std::string_view name, const platform::LocalOptions& options) {
  return Stream::connect(name, options);
}

Status send_hello(ByteWriter& stream, frame::Role role) {
  auto env = frame::Envelope::make("hello", frame::to_json(frame::Hello::make(role)));
  return codec::write_frame(stream, env);
}

namespace {

// Both overloads of `recv_hello` pass their read result in unopened, so a codec error leaves here
// unchanged. The kind is tested before the payload is parsed: a "spawn" frame with a null payload
// is reported by its kind, not as a malformed hello.
Result<frame::Hello> check_hello(Result<frame::Envelope> env, frame::Role expected) {
  if (!env) return std::unexpected(std::move(env.error()));
  if (env->kind != "hello") {
    return io_error(ErrorKind::InvalidData, "expected hello frame, got kind " + env->kind);
  }
  auto hello = frame::hello_from_json(env->payload);
  if (!hello) return std::unexpected(hello.error());
  // Version and role come from the payload. The envelope's own `protocol_version` is not compared
  // here, so an envelope marked 0 passes if the hello inside it says 1 and has the expected role.
  if (auto ok = frame::check(*hello, expected); !ok) {
    return io_error(ErrorKind::InvalidData, ok.error().display());
  }
  return hello;
}

}  // namespace

Result<frame::Hello> recv_hello(ByteReader& stream, frame::Role expected) {
  return check_hello(codec::read_frame(stream), expected);
}

Result<frame::Hello> recv_hello(codec::FrameReader& frames, frame::Role expected) {
  return check_hello(frames.read_frame(), expected);
}

}  // namespace qor::transport

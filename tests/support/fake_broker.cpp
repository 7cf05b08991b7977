// A scripted broker for the brain client's tests.

#include "fake_broker.h"

#include "base/fatal.h"
#include "ipc/codec.h"

namespace qor::testing {

namespace {

TempDir make_scratch_dir() {
  auto dir = TempDir::make("qor-fake-broker");
  if (!dir) fatal("fake broker: " + dir.error().message);
  return std::move(*dir);
}

transport::Listener listen_or_stop(std::string_view name, const platform::LocalOptions& options) {
  auto listener = transport::listen(name, options);
  if (!listener) fatal("fake broker: listen: " + listener.error().message);
  return std::move(*listener);
}

}  // namespace

Status FakeClient::send(const frame::Envelope& env) {
  if (!stream_) return io_error(ErrorKind::Other, "fake client closed");
  return codec::write_frame(*stream_, env);
}

// Wraps the payload in an envelope and hands it to the overload above, which does the closed
// check.
Status FakeClient::send(std::string_view kind, Json payload) {
  return send(frame::Envelope::make(std::string(kind), std::move(payload)));
}

Result<frame::Envelope> FakeClient::recv() {
  if (!stream_) return io_error(ErrorKind::Other, "fake client closed");
  return codec::read_frame(*stream_);
}

// Emptying the optional destroys the stream and is the state `send` and `recv` test for; a second
// call does nothing.
void FakeClient::close() { stream_.reset(); }

// The members are built in declaration order, which this list relies on: `options_` takes its path
// from `dir_`, and `listener_` comes last because it needs both `name_` and `options_`.
FakeBroker::FakeBroker()
    : dir_(make_scratch_dir()),
      name_("fake-broker"),
      options_{(dir_.path() / "sock").string(), std::nullopt},
      listener_(listen_or_stop(name_, options_)) {}

Result<FakeClient> FakeBroker::accept(frame::Role role) {
  auto stream = listener_.accept();
  if (!stream) return std::unexpected(std::move(stream.error()));
  // If the hello fails, the accepted stream is destroyed on return, so the caller gets only the
  // error.
  if (auto hello = transport::recv_hello(*stream, role); !hello) {
    return std::unexpected(std::move(hello.error()));
  }
  return FakeClient(std::move(*stream));
}

}  // namespace qor::testing

// A scripted stand-in for the session broker, for tests of its clients: it listens on a fresh
// socket name in a private temporary socket directory, accepts a client, checks its hello, and
// then writes whatever frames the test gives it and reads back what the client sent.
//
// Everything runs on the test's own thread. A client's connect completes as soon as the
// connection is queued, and frames a test writes wait in the socket buffer until the client
// reads them, so a test can connect, accept, script the broker's frames and only then let the
// client read, all in sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/frame.h"
#include "ipc/transport.h"
#include "platform/local_socket.h"
#include "tests/support/temp_dir.h"

namespace qor::testing {

// One accepted client connection, as the broker sees it.
class FakeClient {
 public:
  explicit FakeClient(transport::Stream stream) : stream_(std::move(stream)) {}

  // Writes one frame to the client. After `close`, every call fails (kind Other).
  Status send(const frame::Envelope& env);
  // Writes a frame of `kind` carrying `payload`.
  Status send(std::string_view kind, Json payload);
  // Reads the client's next frame.
  Result<frame::Envelope> recv();
  // Closes the connection: the client's next read ends, and its writes fail.
  void close();

 private:
  std::optional<transport::Stream> stream_;
};

class FakeBroker {
 public:
  // Creates the temporary directory and listens; a failure stops the calling test (`fatal`).
  FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // The name and options a client connects with.
  const std::string& name() const { return name_; }
  const platform::LocalOptions& options() const { return options_; }

  // Accepts the next client and reads its hello, which must come from `role`.
  Result<FakeClient> accept(frame::Role role = frame::Role::Brain);

 private:
  // Removed when the broker goes, after the listener (declared later) has gone.
  TempDir dir_;
  std::string name_;
  platform::LocalOptions options_;
  transport::Listener listener_;
};

}  // namespace qor::testing

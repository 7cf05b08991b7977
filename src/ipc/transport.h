// The local IPC endpoint: listening on and connecting to a named local socket, and the one-way
// hello with which every client opens its connection.
#pragma once

#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "ipc/codec.h"
#include "ipc/frame.h"
#include "platform/local_socket.h"

namespace qor::transport {

using Listener = platform::LocalListener;
using Stream = platform::LocalStream;

// Creates the listener for `name`. A name that cannot form a socket path (empty, ".", "..", a NUL
// or '/' in it, too long) is an invalid-input error; any other error of the platform is returned
// unchanged. `options` choose another socket directory (tests).
Result<Listener> listen(std::string_view name);
Result<Listener> listen(std::string_view name, const platform::LocalOptions& options);

// Connects to the listener of `name`, blocking; the platform's error is returned unchanged (no
// listener yet is an error the caller may retry on).
Result<Stream> connect(std::string_view name);
Result<Stream> connect(std::string_view name, const platform::LocalOptions& options);

// Writes the hello frame of `role`; nothing is read back.
Status send_hello(ByteWriter& stream, frame::Role role);

// Reads the first frame and checks it is the hello of a peer of role `expected`. Errors: the
// codec's unchanged; invalid data "expected hello frame, got kind K" for another kind; invalid
// data with the JSON reader's text for a payload that is not a hello; invalid data with the
// refusal's text when the version or role is not accepted. Nothing is ever written back.
Result<frame::Hello> recv_hello(ByteReader& stream, frame::Role expected);
// The same on a connection read through a `codec::FrameReader`, which keeps what it read past the
// hello for the requests behind it.
Result<frame::Hello> recv_hello(codec::FrameReader& frames, frame::Role expected);

}  // namespace qor::transport

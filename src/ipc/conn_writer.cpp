// The shared, lock-guarded frame writer of one local connection.

#include "ipc/conn_writer.h"

#include "ipc/codec.h"

namespace qor::transport {

ConnWriter::ConnWriter(std::unique_ptr<ByteWriter> sink) : sink_(std::move(sink)) {}

std::optional<ConnWriter::Locked> ConnWriter::lock() {
  auto guard = sink_.lock_unpoisoned();
  if (!guard) return std::nullopt;
  return Locked(std::move(*guard));
}

Status ConnWriter::Locked::write_frame(const frame::Envelope& env) && {
  Status st = codec::write_frame(**guard_, env);
  guard_.unlock();
  return st;
}

Status ConnWriter::send(const frame::Envelope& env) {
  auto locked = lock();
  if (!locked) return io_error(ErrorKind::Other, "connection writer poisoned");
  return std::move(*locked).write_frame(env);
}

}  // namespace qor::transport

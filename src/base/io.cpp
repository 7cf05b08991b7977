// Byte-stream helpers: whole reads and whole writes over the reader and writer interfaces.

#include "base/io.h"

namespace qor {

Status read_exact(ByteReader& r, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = r.read(buf);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

Status write_all(ByteWriter& w, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = w.write(buf);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace qor

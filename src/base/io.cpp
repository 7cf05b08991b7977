// Byte-stream helpers: whole reads and whole writes over the reader and writer interfaces.

#include "base/io.h"

#include <algorithm>
#include <vector>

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

Result<size_t> ByteWriter::write_gathered(std::span<const std::span<const uint8_t>> pieces) {
  for (std::span<const uint8_t> piece : pieces) {
    if (!piece.empty()) return write(piece);
  }
  return size_t{0};
}

Status write_all_gathered(ByteWriter& w, std::span<const std::span<const uint8_t>> pieces) {
  // The pieces still to write, the first of them maybe partly written already.
  std::vector<std::span<const uint8_t>> rest(pieces.begin(), pieces.end());
  size_t first = 0;
  auto skip_empty = [&] {
    while (first < rest.size() && rest[first].empty()) ++first;
  };
  skip_empty();
  while (first < rest.size()) {
    auto n = w.write_gathered(std::span(rest).subspan(first));
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    size_t taken = *n;
    while (taken > 0 && first < rest.size()) {
      size_t k = std::min(taken, rest[first].size());
      rest[first] = rest[first].subspan(k);
      taken -= k;
      if (rest[first].empty()) ++first;
    }
    skip_empty();
  }
  return {};
}

}  // namespace qor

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

namespace {

// What is left of `pieces` after the first `written` bytes, written to the end.
Status write_rest_gathered(ByteWriter& w, std::span<const std::span<const uint8_t>> pieces,
                           size_t written) {
  // The pieces still to write, the first of them maybe partly written already.
  std::vector<std::span<const uint8_t>> rest(pieces.begin(), pieces.end());
  size_t first = 0;
  auto advance = [&](size_t taken) {
    while (first < rest.size() && (taken > 0 || rest[first].empty())) {
      size_t k = std::min(taken, rest[first].size());
      rest[first] = rest[first].subspan(k);
      taken -= k;
      if (rest[first].empty()) ++first;
    }
  };
  advance(written);
  while (first < rest.size()) {
    auto n = w.write_gathered(std::span(rest).subspan(first));
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    advance(*n);
  }
  return {};
}

}  // namespace

Status write_all_gathered(ByteWriter& w, std::span<const std::span<const uint8_t>> pieces) {
  // Most writes take everything at once: the list of pieces is copied only when one does not.
  size_t total = 0;
  for (std::span<const uint8_t> piece : pieces) total += piece.size();
  if (total == 0) return {};
  for (;;) {
    auto n = w.write_gathered(pieces);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    if (*n == total) return {};
    return write_rest_gathered(w, pieces, *n);
  }
}

}  // namespace qor

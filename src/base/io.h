// The small blocking byte-stream interface the frame codec and other wire formats are written
// against, so that the same code serves sockets, in-memory buffers and fault-injecting streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace qor {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `buf.size()` bytes; 0 means end of stream. An error of kind Interrupted may
  // be returned and is retried by the helpers below.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes at most `buf.size()` bytes and says how many were taken; 0 means none could be.
  virtual Result<size_t> write(std::span<const uint8_t> buf) = 0;
  // Writes from `pieces` in order, as if they were one buffer, and says how many bytes were
  // taken in all; 0 means none could be. A writer that can take several pieces in one call (a
  // socket, with one gathered send) saves joining them into one buffer first; any other writes
  // from the first piece that is not empty.
  virtual Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces);
  virtual Status flush() = 0;
};

// Reads until `buf` is full. Interrupted reads are retried; a read of 0 bytes before the buffer
// is full is an unexpected-end-of-file error "failed to fill whole buffer"; other errors are
// returned unchanged.
Status read_exact(ByteReader& r, std::span<uint8_t> buf);

// Writes every byte of `buf`. Interrupted writes are retried; a write that takes nothing is a
// write-zero error "failed to write whole buffer"; other errors are returned unchanged.
Status write_all(ByteWriter& w, std::span<const uint8_t> buf);

// `write_all` of the pieces in order, through `write_gathered`: the same errors.
Status write_all_gathered(ByteWriter& w, std::span<const std::span<const uint8_t>> pieces);

}  // namespace qor

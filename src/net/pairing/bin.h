// Big-endian byte writer and bounds-checked reader shared by the binary codecs of the peer
// networking library (pairing frames, seed proofs). Each codec maps a failed read to its own
// error; the reader only says that the bytes ran out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace qor::bin {

using Bytes = std::vector<uint8_t>;

// Appends to a byte list it does not own.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    uint8_t b[4];
    put_u32_be(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    put_u64_be(b, v);
    out_.insert(out_.end(), b, b + 8);
  }
  void raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view text) { raw(as_bytes(text)); }
  // Length as u32, then the bytes. The caller keeps lengths below 2^32 (frames are far smaller).
  void lp(std::span<const uint8_t> bytes) {
    u32(static_cast<uint32_t>(bytes.size()));
    raw(bytes);
  }
  void lp(std::string_view text) { lp(as_bytes(text)); }

  static std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }

 private:
  Bytes& out_;
};

// Reads forward through a byte span it does not own. Every read is checked against the end;
// a failed read returns nothing and leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }

  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<uint8_t> u8() {
    auto b = take(1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }
  std::optional<uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return get_u32_be(b->first<4>());
  }
  std::optional<uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    return get_u64_be(b->first<8>());
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace qor::bin

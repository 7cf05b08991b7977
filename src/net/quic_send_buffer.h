// The send buffer of one QUIC stream: the bytes the application queued, from those not yet handed
// to ngtcp2 to those sent and waiting for the peer's acknowledgement, and the stream's end.
//
// ngtcp2 does not copy stream data: a packet it writes points into these bytes, and a lost one is
// written again from them, until the peer acknowledges them. So a chunk is released only once it
// is wholly handed over and acknowledged, and the buffer's bound counts every byte not yet
// acknowledged, sent or not.
//
//   SendBuffer tx;                      // kStreamSendBuffer bytes at most
//   tx.append_whole(data);              // all of `data`, or nothing
//   size_t n = tx.unsent(vec, 16);      // what the next packet may carry
//   tx.sent(taken, with_fin);           // what ngtcp2 took of it
//   tx.acknowledged(offset, len);       // what the peer has, released
//
// Not thread-safe: its stream's connection guards it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/hex.h"

namespace qor::quic::detail {

// Most bytes of one stream that are queued or in flight, unacknowledged.
constexpr uint64_t kStreamSendBuffer = 4u << 20;

class SendBuffer {
 public:
  explicit SendBuffer(uint64_t capacity = kStreamSendBuffer) : capacity_(capacity) {}

  // Bytes queued and not yet acknowledged: what the bound is on.
  uint64_t held() const { return end_ - acked_; }
  // Whether a writer waiting for room should go on: at most half the bound is held. Waking it at
  // every acknowledgement instead would have it write a few bytes at a time.
  bool half_free() const { return held() <= capacity_ / 2; }

  // Queues all of `data`, moved out, when it fits the room left: false, with `data` as it was,
  // when it does not. Nothing to queue always fits.
  bool append_whole(Bytes& data) {
    if (held() + data.size() > capacity_) return false;
    if (!data.empty()) {
      end_ += data.size();
      chunks_.push_back(std::exchange(data, Bytes()));
    }
    return true;
  }
  // Queues as much of `data[from..]` as there is room for; gives how many bytes that was. `data`
  // itself is moved in when all of it fits from its start, else the part taken is copied.
  size_t append_some(Bytes& data, size_t from) {
    if (from >= data.size() || held() >= capacity_) return 0;
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(data.size() - from, capacity_ - held()));
    if (from == 0 && n == data.size()) {
      chunks_.push_back(std::move(data));
    } else {
      const auto first = data.begin() + static_cast<ptrdiff_t>(from);
      chunks_.emplace_back(first, first + static_cast<ptrdiff_t>(n));
    }
    end_ += n;
    return n;
  }

  // The end of the stream goes after the bytes queued so far.
  void finish() { fin_requested_ = true; }
  bool finish_requested() const { return fin_requested_; }
  bool finish_sent() const { return fin_sent_; }
  // Bytes, or the end, that ngtcp2 has not taken yet.
  bool has_unsent() const { return sent_ < end_ || (fin_requested_ && !fin_sent_); }
  // Everything was sent, the end with it, and the peer acknowledged every byte.
  bool delivered() const { return fin_sent_ && acked_ == end_; }

  // Points `vec` at up to `max` pieces of the bytes not taken yet, in stream order; gives how
  // many pieces that is.
  size_t unsent(ngtcp2_vec* vec, size_t max) const {
    size_t n = 0;
    size_t off = off_;
    for (size_t i = idx_; i < chunks_.size() && n < max; ++i) {
      vec[n].base = const_cast<uint8_t*>(chunks_[i].data() + off);
      vec[n].len = chunks_[i].size() - off;
      off = 0;
      ++n;
    }
    return n;
  }
  // Whether the end may go with a packet of the first `nvec` pieces unsent(): it was asked for,
  // and they reach the last byte queued.
  bool end_goes_with(size_t nvec) const { return fin_requested_ && idx_ + nvec >= chunks_.size(); }
  // ngtcp2 took the next `n` bytes, and with `fin` the end too, should they be the last.
  void sent(ngtcp2_ssize n, bool fin) {
    if (n > 0) {
      sent_ += static_cast<uint64_t>(n);
      size_t left = static_cast<size_t>(n);
      while (left > 0 && idx_ < chunks_.size()) {
        const size_t avail = chunks_[idx_].size() - off_;
        if (left < avail) {
          off_ += left;
          left = 0;
        } else {
          left -= avail;
          ++idx_;
          off_ = 0;
        }
      }
    }
    if (fin && sent_ == end_) fin_sent_ = true;
  }
  // The peer acknowledged the bytes [offset, offset + len): the chunks that are wholly taken by
  // ngtcp2 and acknowledged are released.
  void acknowledged(uint64_t offset, uint64_t len) {
    acked_ = std::max(acked_, offset + len);
    while (idx_ > 0 && head_ + chunks_.front().size() <= acked_) {
      head_ += chunks_.front().size();
      chunks_.pop_front();
      --idx_;
    }
  }
  // Frees every byte held, once ngtcp2 holds no pointer into them (the stream or its connection
  // is gone). The counts stay: nothing more is sent, and the bound keeps writers out.
  void release() {
    chunks_.clear();
    idx_ = 0;
    off_ = 0;
  }

 private:
  const uint64_t capacity_;
  // `chunks_` holds bytes [head_, end_) of the stream. [head_, sent_) is with ngtcp2,
  // [sent_, end_) waits; the chunk at `idx_` holds offset sent_, at its position `off_`.
  std::deque<Bytes> chunks_;
  uint64_t head_ = 0;
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
  size_t idx_ = 0;
  size_t off_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
};

}  // namespace qor::quic::detail

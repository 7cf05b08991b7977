// Pairing frames over the two halves of the pairing stream (quic::RecvStream and
// quic::SendStream, or anything else with the same two operations, such as a test double).
//
//   auto msg = co_await wire::read_frame(recv);          // PairResult<PairMsg>
//   auto ok = co_await wire::write_frame(send, body);    // PairResult<void>
//
// The reader checks the length before it reads the body, so a frame costs at most
// PAIR_FRAME_MAX bytes. The writer refuses a body the reader would refuse, with the reader's
// text, and sends nothing of it; it does not finish the stream.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "net/pairing/wire.h"
#include "net/runtime.h"

namespace qor::wire {

template <class R>
concept FrameSource = requires(R& r, size_t n) {
  { r.read_exact(n) } -> std::same_as<rt::Task<Result<Bytes>>>;
};

template <class S>
concept FrameSink = requires(S& s, Bytes b) {
  { s.write_all(std::move(b)) } -> std::same_as<rt::Task<Status>>;
};

namespace detail {

// Coroutines take their parameters by value: the halves are reached through pointers.
template <FrameSource R>
rt::Task<PairResult<PairMsg>> read_frame_from(R* recv) {
  auto len = co_await recv->read_exact(4);
  if (!len) co_return std::unexpected(PairError::io("read len: " + len.error().message));
  if (len->size() != 4) co_return std::unexpected(PairError::io("read len: short read"));
  const uint32_t n = get_u32_be(std::span<const uint8_t, 4>(len->data(), 4));
  if (auto refused = check_frame_length(n)) co_return std::unexpected(std::move(*refused));
  auto body = co_await recv->read_exact(n);
  if (!body) co_return std::unexpected(PairError::io("read body: " + body.error().message));
  if (body->size() != n) co_return std::unexpected(PairError::io("read body: short read"));
  co_return PairMsg::decode(*body);
}

template <FrameSink S>
rt::Task<PairResult<void>> write_frame_to(S* send, Bytes body) {
  if (auto refused = check_frame_length(body.size())) {
    co_return std::unexpected(std::move(*refused));
  }
  Bytes len(4);
  put_u32_be(std::span<uint8_t, 4>(len.data(), 4), static_cast<uint32_t>(body.size()));
  if (auto st = co_await send->write_all(std::move(len)); !st) {
    co_return std::unexpected(PairError::io("write len: " + st.error().message));
  }
  if (auto st = co_await send->write_all(std::move(body)); !st) {
    co_return std::unexpected(PairError::io("write body: " + st.error().message));
  }
  co_return PairResult<void>{};
}

}  // namespace detail

// Reads one frame and decodes it. The half must outlive the returned task.
template <FrameSource R>
rt::Task<PairResult<PairMsg>> read_frame(R& recv) {
  return detail::read_frame_from(&recv);
}

// Writes one frame holding `body`. The half must outlive the returned task.
template <FrameSink S>
rt::Task<PairResult<void>> write_frame(S& send, Bytes body) {
  return detail::write_frame_to(&send, std::move(body));
}

}  // namespace qor::wire

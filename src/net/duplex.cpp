// The in-memory duplex pipe: one bounded ring of bytes per direction.

#include "net/duplex.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/memory.h"

namespace qor::duplex {

namespace detail {

struct DirectionState {
  // A capacity of 0 becomes 1: an empty ring would leave writers without room for good and make
  // the index arithmetic divide by zero.
  explicit DirectionState(size_t capacity) : ring(std::max<size_t>(capacity, 1)) {}

  std::vector<uint8_t> ring;
  size_t head = 0;  // index of the oldest unread byte
  size_t size = 0;  // unread bytes
  bool write_shut = false;
  bool reader_gone = false;
  // The one task waiting on each side, if any; woken when the other side changes the state.
  std::shared_ptr<rt::Waiter> reader_waiting;
  std::shared_ptr<rt::Waiter> writer_waiting;
};

struct Direction {
  explicit Direction(size_t capacity) : state(capacity) {}
  Mutex<DirectionState> state;
};

namespace {

// Empties the slot before waking, so a waiter is woken once and the slot is free for the next.
void wake(std::shared_ptr<rt::Waiter>& w) {
  if (w) std::exchange(w, nullptr)->wake();
}

}  // namespace
}  // namespace detail

using detail::DirectionState;

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  if (!dir_) return;
  auto s = dir_->state.lock();
  s->reader_gone = true;
  // Unread bytes are dropped, since nobody can ask for them now. The writer woken next sees
  // `reader_gone` and fails instead of filling the space.
  s->size = 0;
  detail::wake(s->writer_waiting);
}

rt::Task<Result<Bytes>> PipeReader::read(size_t max, Bytes* spare) {
  auto ex = co_await asio::this_coro::executor;
  // The local copy keeps the direction alive across the waits, even if the half itself is moved or
  // destroyed meanwhile.
  auto dir = dir_;
  if (max == 0) max = 1;
  // Filled under the direction's lock, but fetched (page faults and all) outside it.
  Bytes out;
  for (;;) {
    std::shared_ptr<rt::Waiter> w;
    std::optional<Bytes> piece;
    size_t fetch = 0;
    {
      auto s = dir->state.lock();
      DirectionState& st = *s;
      if (st.size > 0 && out.empty()) {
        const size_t n = std::min(max, st.size);
        // Half is rounded up: a spare of 5 bytes needs a piece of at least 3.
        if (spare != nullptr && !spare->empty() && n >= (spare->size() + 1) / 2) {
          out = std::exchange(*spare, Bytes());
          if (out.size() > max) out.resize(max);
        } else {
          fetch = n;
        }
      }
      if (st.size > 0 && !out.empty()) {
        // The buffer fetched for what was there at the last look; more may have come since.
        const size_t cap = st.ring.size();
        const size_t n = std::min(out.size(), st.size);
        // The unread bytes may wrap. With capacity 7, head 5 and n 4, two bytes come from indexes
        // 5 and 6, two from 0 and 1, and head becomes 2.
        const size_t first = std::min(n, cap - st.head);
        const auto head = st.ring.begin() + static_cast<ptrdiff_t>(st.head);
        std::copy_n(head, first, out.begin());
        std::copy_n(st.ring.begin(), n - first, out.begin() + static_cast<ptrdiff_t>(first));
        out.resize(n);
        piece.emplace(std::move(out));
        st.head = (st.head + n) % cap;
        st.size -= n;
        detail::wake(st.writer_waiting);
      } else if (fetch > 0) {
        // Fetched below, then back for the bytes.
      } else if (st.write_shut) {
        // Reached only when no bytes are unread, so data written before the shutdown is delivered
        // first. A piece with data is never empty, which leaves the empty one free to mean the
        // end.
        piece.emplace();
      } else {
        // Registered under the same lock that found the ring empty, so a write cannot slip in
        // between and leave this task asleep. The wait itself comes after the unlock, because the
        // writer needs the lock to end it.
        w = rt::Waiter::create(ex);
        st.reader_waiting = w;
      }
    }
    if (piece) co_return std::move(*piece);
    if (fetch > 0) {
      out = platform::populated_bytes(fetch);
      continue;
    }
    co_await w->wait();
  }
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    shutdown();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { shutdown(); }

void PipeWriter::shutdown() {
  if (!dir_) return;
  auto s = dir_->state.lock();
  s->write_shut = true;
  detail::wake(s->reader_waiting);
}

rt::Task<Status> PipeWriter::write_all(Bytes data) {
  auto ex = co_await asio::this_coro::executor;
  auto dir = dir_;
  size_t pos = 0;
  while (pos < data.size()) {
    std::shared_ptr<rt::Waiter> w;
    {
      auto s = dir->state.lock();
      DirectionState& st = *s;
      // Tested again on each round, so a writer woken by the reader's close fails here instead of
      // waiting again.
      if (st.write_shut || st.reader_gone) co_return io_error(ErrorKind::BrokenPipe, "broken pipe");
      const size_t cap = st.ring.size();
      const size_t n = std::min(cap - st.size, data.size() - pos);
      if (n > 0) {
        // The first free index: head 5 and size 4 in a ring of 7 give 2, with room for three more
        // bytes.
        const size_t tail = (st.head + st.size) % cap;
        const size_t first = std::min(n, cap - tail);
        auto from = data.begin() + static_cast<ptrdiff_t>(pos);
        std::copy_n(from, first, st.ring.begin() + static_cast<ptrdiff_t>(tail));
        std::copy_n(from + static_cast<ptrdiff_t>(first), n - first, st.ring.begin());
        st.size += n;
        pos += n;
        detail::wake(st.reader_waiting);
      }
      if (pos < data.size()) {
        // Bytes left over mean the ring is now full, so only the reader can make progress
        // possible.
        w = rt::Waiter::create(ex);
        st.writer_waiting = w;
      }
    }
    if (w) co_await w->wait();
  }
  co_return Status{};
}

std::pair<PipeEnd, PipeEnd> pair(size_t capacity) {
  auto a_to_b = std::make_shared<detail::Direction>(capacity);
  auto b_to_a = std::make_shared<detail::Direction>(capacity);
  // Crossed over: each end reads the direction the other one writes.
  return {PipeEnd{PipeReader(b_to_a), PipeWriter(a_to_b)},
          PipeEnd{PipeReader(a_to_b), PipeWriter(b_to_a)}};
}

}  // namespace qor::duplex

// The send path of the QUIC engine: writing a connection's packets burst by burst as pacing lets
// them go, batching packets of one path into one segmented send (or one sendmmsg), and keeping
// what a full socket refused until it has room again. Runs with the endpoint's lock held.

#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "base/fatal.h"
#include "net/quic_core_internal.h"

namespace qor::quic::detail {

namespace {

// Most bursts of one connection written back to back by one flush, when pacing lets them go.
constexpr int kFlushRounds = 8;
// Most pieces of a stream's queued bytes handed to ngtcp2 for one packet.
constexpr size_t kMaxStreamVecs = 16;
// Most messages of one system call: a burst's datagrams each in a message of its own, where the
// socket has no segmentation offload.
constexpr size_t kMaxMessagesPerSend = kMaxBurstDatagrams;

bool same_sockaddr(const sockaddr* a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && std::memcmp(a, &b, alen) == 0;
}

}  // namespace

// The packets of a burst that go out in one send: all for one address, each of the path's
// packet size but the last. They lie at the front of the endpoint's send buffer, and the next
// packet is written right after them.
struct Core::Batch {
  uint8_t* const buf;      // the endpoint's send buffer
  const size_t seg;        // the path's packet size
  size_t used = 0;         // bytes of the batch not yet sent
  size_t packets = 0;      // packets in them
  sockaddr_storage to{};   // where they go
  socklen_t to_len = 0;

  uint8_t* next() const { return buf + used; }
  bool goes_to(const ngtcp2_addr& a) const { return same_sockaddr(a.addr, a.addrlen, to, to_len); }
  // Takes the packet of `n` bytes just written at next(), for `a`.
  void add(const ngtcp2_addr& a, size_t n) {
    if (packets == 0) {
      std::memcpy(&to, a.addr, a.addrlen);
      to_len = a.addrlen;
    }
    used += n;
    ++packets;
  }
  // Sends the batch and starts an empty one. False when the socket would block: the packets
  // not sent are kept by the socket, and sent when it has room.
  bool send(Core& core, size_t sock) QOR_REQUIRES(core.mutex()) {
    if (used == 0) return true;
    const bool ok = core.send_packets(sock, reinterpret_cast<sockaddr*>(&to), to_len, buf, used,
                                      packets > 1 ? seg : used);
    used = 0;
    packets = 0;
    return ok;
  }
  // Sends the batch, then moves the packet of `n` bytes written after it to the front, where it
  // starts the next one.
  bool send_before(Core& core, size_t sock, size_t n) QOR_REQUIRES(core.mutex()) {
    const size_t at = used;
    if (!send(core, sock)) return false;
    std::memmove(buf, buf + at, n);
    return true;
  }
};

void Core::flush(Conn& c) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  auto hold = c.shared_from_this();
  // A burst stops at the send quantum, and pacing then has the timer start the next one. When
  // that time has already come (writing and sealing the burst took longer than pacing asks to
  // wait, as on a fast path; or the burst was a few acknowledgements, which pace for next to no
  // time), what the timer would do is done at once, without a round through the reactor and its
  // timer system calls. The rounds are bounded, so that one connection does not keep the
  // endpoint's lock for long.
  for (int round = 0; round < kFlushRounds; ++round) {
    if (!flush_burst(c)) return;
    if (sockets_[c.sock]->blocked) break;
    ngtcp2_tstamp ts = c.stamp(now_ts());
    if (ngtcp2_conn_get_expiry(c.nc) > ts) break;
    if (!expire(c, ts)) return;
  }
  arm_timer(c);
}

void Core::flush_written(Conn& c) {
  // With the congestion window full, ngtcp2 would write none of the new bytes now; what is in
  // flight brings an acknowledgement (or, lost, the loss timer), whose flush sends them. Not
  // flushing here keeps the writer's hold on the endpoint's lock to the few instructions of the
  // append, so that it seldom meets the thread that is taking the acknowledgements.
  if (c.phase == Phase::Open && ngtcp2_conn_get_cwnd_left(c.nc) == 0) return;
  if (ctx_->on_worker()) {
    flush(c);
    return;
  }
  // A writer on a thread of its own (a session's) leaves the sending to the runtime: it queues,
  // and wakes a worker once for all it writes until that worker has flushed, rather than seal
  // and send packets itself under the endpoint's lock, against the worker that takes the
  // acknowledgements in.
  if (c.flush_posted || ctx_->is_shut_down()) return;
  c.flush_posted = true;
  asio::post(*ctx_, [weak_core = weak_from_this(), weak_conn = c.weak_from_this()] {
    auto core = weak_core.lock();
    if (!core) return;
    std::lock_guard l(core->mu_);
    auto conn = weak_conn.lock();
    if (!conn) return;
    core->assert_owns(*conn);
    conn->flush_posted = false;
    if (!core->closed_) core->flush(*conn);
  });
}

bool Core::flush_burst(Conn& c) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return false;
  Socket& sk = *sockets_[c.sock];
  if (sk.blocked) return false;  // on_writable flushes every connection of the socket
  ngtcp2_tstamp ts = c.stamp(now_ts());
  // Packets are of the path's size; the buffer for each is of the largest size we send, for
  // the probes of path MTU discovery, which ngtcp2 writes only where they fit.
  const size_t max_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.nc);
  const size_t buf_size = std::max(max_size, ngtcp2_conn_get_max_tx_udp_payload_size(c.nc));
  // A burst is as many datagrams as one system call takes, unless the congestion window (or
  // the data) runs out first: ngtcp2's send quantum, a millisecond of the pacing rate, would cut
  // it to a few datagrams on a fast path, and each burst costs a system call and a round of
  // pacing. Pacing then holds the next burst back for as long as this one's bytes ask.
  const size_t burst = kMaxBurstDatagrams;
  if (const size_t need = burst * max_size + buf_size; sendbuf_.size() < need) {
    sendbuf_.resize(need);
  }
  Batch batch{sendbuf_.data(), max_size};
  size_t written = 0;  // packets written by this burst
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);

  for (;;) {
    ngtcp2_ssize n = write_packet(c, ps, batch.next(), buf_size, ts);
    if (n < 0) {
      batch.send(*this, c.sock);
      fail(c, static_cast<int>(n), "");
      return false;
    }
    if (n == 0) break;
    const size_t len = static_cast<size_t>(n);
    // A packet for another path than the batch's, or larger than the path's size (a probe),
    // goes in a batch of its own.
    const bool probe = len > max_size;
    if (!probe) c.largest_sent = std::max(c.largest_sent, len);
    if (batch.packets > 0 && (probe || !batch.goes_to(ps.path.remote))) {
      if (!batch.send_before(*this, c.sock, len)) return false;
    }
    batch.add(ps.path.remote, len);
    ++written;
    bool short_packet = len != max_size;  // shorter, or a probe
    if (short_packet || written >= burst) {
      if (!batch.send(*this, c.sock)) return false;  // resumed when the socket has room
      if (written >= burst) break;
    }
  }
  batch.send(*this, c.sock);
  // Pace only established connections. Before the first RTT sample ngtcp2 paces from its 333 ms
  // initial RTT, which would hold the client's second flight back by some 20 ms on loopback.
  if (c.phase == Phase::Open && written > 0) ngtcp2_conn_update_pkt_tx_time(c.nc, ts);
  return true;
}

ngtcp2_ssize Core::write_packet(Conn& c, ngtcp2_path_storage& ps, uint8_t* at, size_t size,
                                ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  for (;;) {
    std::shared_ptr<Stream> s;
    while (!c.sendq.empty()) {
      auto& f = c.sendq.front();
      c.assert_owns(*f);
      if (f->closed || f->tx_shut || f->flow_blocked || !f->tx.has_unsent()) {
        f->queued = false;
        c.sendq.pop_front();
        continue;
      }
      s = f;
      break;
    }
    ngtcp2_vec vec[kMaxStreamVecs];
    size_t nvec = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    c.assert_owns(s);
    if (s) {
      sid = s->id;
      nvec = s->tx.unsent(vec, kMaxStreamVecs);
      if (s->tx.end_goes_with(nvec)) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.nc, &ps.path, &pi, at, size, &ndatalen, flags, sid,
                                               vec, nvec, ts);
    const bool fin = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
    if (n < 0) {
      if (s && n == NGTCP2_ERR_WRITE_MORE) {
        s->tx.sent(ndatalen, fin);
        if (!s->tx.has_unsent()) {
          s->queued = false;
          c.sendq.pop_front();
        } else if (c.sendq.size() > 1) {
          // Round robin between streams with data.
          c.sendq.pop_front();
          c.sendq.push_back(s);
        }
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->tx_shut = true;
        wake(s->tx_waiter);
        continue;
      }
      return n;
    }
    if (s && ndatalen >= 0) {
      s->tx.sent(ndatalen, fin);
      if (!s->tx.has_unsent()) {
        s->queued = false;
        c.sendq.pop_front();
      }
    }
    return n;
  }
}

bool Core::send_packets(size_t i, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                        size_t n, size_t gso) {
  Socket& sk = *sockets_[i];
  if (!sk.sock.is_open() || sk.blocked) return true;  // dropped: QUIC recovers losses
  if (gso < n && !sk.gso) return send_each(i, to, to_len, data, n, gso);
  // One message per segmented send the kernel takes, all of them in one system call.
  const size_t per_msg = gso < n ? std::min(kMaxSegments, kGsoBytes / gso) * gso : n;
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  mmsghdr msgs[kMaxMessagesPerSend];
  iovec iov[kMaxMessagesPerSend];
  Control control[kMaxMessagesPerSend];
  size_t count = 0;
  for (size_t off = 0; off < n && count < kMaxMessagesPerSend; off += per_msg, ++count) {
    const size_t len = std::min(per_msg, n - off);
    iov[count] = iovec{const_cast<uint8_t*>(data + off), len};
    msgs[count] = mmsghdr{};
    msghdr& h = msgs[count].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = to_len;
    h.msg_iov = &iov[count];
    h.msg_iovlen = 1;
    if (gso < len) {
      std::memset(control[count].bytes, 0, sizeof control[count].bytes);
      h.msg_control = control[count].bytes;
      h.msg_controllen = sizeof control[count].bytes;
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = static_cast<uint16_t>(gso);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
  }
  if (count * per_msg < n) fatal("a run of packets too long for one send");
  const int fd = sk.sock.native_handle();
  size_t done = 0;
  while (done < count) {
    int r = count - done == 1
                ? (::sendmsg(fd, &msgs[done].msg_hdr, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? 1 : -1)
                : ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    const size_t off = done * per_msg;
    if ((err == EAGAIN || err == EWOULDBLOCK) && ctx_->is_shut_down()) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return keep_pending(i, to, to_len, data + off, n - off, gso);
    }
    if (gso < n && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
      // The kernel or the device refuses segmentation offload: the plain path from now on.
      sk.gso = false;
      return send_packets(i, to, to_len, data + off, n - off, gso);
    }
    ++done;  // unreachable peer and the like: those packets are lost
  }
  return true;
}

// Without segmentation offload: one message per packet, all in one system call.
bool Core::send_each(size_t i, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t n,
                     size_t gso) {
  mmsghdr msgs[kMaxMessagesPerSend];
  iovec iov[kMaxMessagesPerSend];
  size_t count = 0;
  for (size_t off = 0; off < n && count < kMaxMessagesPerSend; off += gso, ++count) {
    iov[count] = iovec{const_cast<uint8_t*>(data + off), std::min(gso, n - off)};
    msgs[count] = mmsghdr{};
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[count].msg_hdr.msg_namelen = to_len;
    msgs[count].msg_hdr.msg_iov = &iov[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  if (count * gso < n) fatal("a run of packets too long for one send");
  const int fd = sockets_[i]->sock.native_handle();
  size_t done = 0;
  while (done < count) {
    int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && ctx_->is_shut_down()) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const size_t off = done * gso;
      return keep_pending(i, to, to_len, data + off, n - off, gso);
    }
    ++done;  // unreachable peer and the like: that packet is lost
  }
  return true;
}

bool Core::keep_pending(size_t i, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                        size_t n, size_t gso) {
  Socket& sk = *sockets_[i];
  sk.blocked = true;
  sk.pending.assign(data, data + n);
  sk.pending_gso = gso;
  std::memcpy(&sk.pending_to, to, to_len);
  sk.pending_to_len = to_len;
  sk.sock.async_wait(asio::ip::udp::socket::wait_write,
                     [weak = weak_from_this(), i](const std::error_code& ec) {
                       if (ec) return;
                       auto core = weak.lock();
                       if (!core) return;
                       std::lock_guard l(core->mu_);
                       if (!core->closed_) core->on_writable(i);
                     });
  return false;
}

void Core::on_writable(size_t i) {
  Socket& sk = *sockets_[i];
  sk.blocked = false;
  Bytes pending = std::move(sk.pending);
  sk.pending.clear();
  if (!pending.empty() &&
      !send_packets(i, reinterpret_cast<sockaddr*>(&sk.pending_to), sk.pending_to_len,
                    pending.data(), pending.size(), sk.pending_gso)) {
    return;
  }
  std::vector<std::shared_ptr<Conn>> on_socket;
  for (auto& [id, c] : conns_) {
    assert_owns(*c);
    if (c->sock == i) on_socket.push_back(c);
  }
  for (auto& c : on_socket) {
    assert_owns(*c);
    flush(*c);
  }
}

}  // namespace qor::quic::detail

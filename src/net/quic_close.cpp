// The end of the QUIC engine's connections: our CONNECTION_CLOSE (with state, or without it
// before a version is agreed), the closing and draining periods, the report to the application
// and the removal from the endpoint; and the close of the whole endpoint. Runs with the
// endpoint's lock held.

#include <ngtcp2/ngtcp2_crypto.h>

#include "net/quic_core_internal.h"

namespace qor::quic::detail {

namespace {

// Whether ngtcp2 may write packets of `c`: a server connection that has not agreed on a version
// (no transport parameters came from the client) is one ngtcp2 asserts on when it writes a
// packet under the keys its TLS answer made.
bool negotiated(Conn& c) QOR_REQUIRES(c.mu) {
  return !c.server || ngtcp2_conn_get_negotiated_version(c.nc) != 0;
}

}  // namespace

void Core::write_close(Conn& c, const ngtcp2_ccerr& ccerr) {
  c.close_pkt.resize(kEthernetPayload);
  if (!negotiated(c)) {
    // Without state: an Initial with the CONNECTION_CLOSE, as for a refused Retry token. An
    // application's code cannot be told before the handshake; QUIC says APPLICATION_ERROR.
    uint64_t code = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION
                        ? NGTCP2_APPLICATION_ERROR
                        : ccerr.error_code;
    auto n = ngtcp2_crypto_write_connection_close(c.close_pkt.data(), c.close_pkt.size(),
                                                  NGTCP2_PROTO_VER_V1, &c.client_scid,
                                                  &c.client_dcid, code, nullptr, 0);
    if (n <= 0) {
      c.close_pkt.clear();
      return;
    }
    c.close_pkt.resize(static_cast<size_t>(n));
    send_packets(c.sock, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
                 c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size());
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.nc, &ps.path, &pi, c.close_pkt.data(),
                                              c.close_pkt.size(), &ccerr, c.stamp(now_ts()));
  if (n <= 0) {
    c.close_pkt.clear();
    return;
  }
  c.close_pkt.resize(static_cast<size_t>(n));
  send_packets(c.sock, ps.path.remote.addr, ps.path.remote.addrlen, c.close_pkt.data(),
               c.close_pkt.size(), c.close_pkt.size());
}

void Core::close_local(Conn& c, uint64_t code, std::span<const uint8_t> reason, CloseInfo info) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  auto hold = c.shared_from_this();
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reason.data(), reason.size());
  send_close(c, ccerr, std::move(info), true);
}

void Core::fail(Conn& c, int liberr, std::string detail) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  auto hold = c.shared_from_this();
  std::string text = !detail.empty()    ? detail
                     : !c.failure.empty() ? c.failure
                     : liberr == NGTCP2_ERR_CRYPTO
                         ? "TLS handshake failed: " +
                               tls::alert_name(ngtcp2_conn_get_tls_alert(c.nc))
                     : liberr == NGTCP2_ERR_RECV_VERSION_NEGOTIATION
                         ? std::string("the peer speaks no QUIC version of ours")
                         : liberr_text(liberr);
  if (liberr <= NGTCP2_ERR_FATAL) {
    end(c, CloseInfo{CloseInfo::Kind::Failed, 0, {}, text});
    remove(c);
    return;
  }
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(c.nc), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(c, ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, {}, text}, false);
}

void Core::send_close(Conn& c, const ngtcp2_ccerr& ccerr, CloseInfo info,
                      bool needs_peer) {
  const bool stateless = !negotiated(c);
  write_close(c, ccerr);
  end(c, std::move(info));
  if (stateless || c.close_pkt.empty() || (needs_peer && (!c.received || ctx_->is_shut_down()))) {
    // Nothing was agreed with the peer, or there is no CONNECTION_CLOSE to repeat (a dial
    // answered with Version Negotiation sends none), or, for a close of ours, nothing ever came
    // from the peer, or no runtime is left to answer: no closing period.
    remove(c);
    return;
  }
  wait_out(c, Phase::Closing);
}

void Core::wait_out(Conn& c, Phase phase) {
  c.phase = phase;
  c.drain_deadline = now_ts() + kClosingPeriodPtos * ngtcp2_conn_get_pto(c.nc);
  // What the period needs is kept apart from the protocol state: our CONNECTION_CLOSE to answer
  // with, the routing keys and the deadline. The rest (ngtcp2's and the TLS session's state, the
  // bytes that will never be sent) goes now, not some probe time-outs later: after a burst of
  // connections ends at once, that is most of what they held, kept for seconds when many
  // handshakes at once have inflated their time-outs. What the peer sent stays for the readers.
  release_sending_state(c);
  c.free_protocol_state();
  arm_timer(c);
}

void Core::release_sending_state(Conn& c) {
  c.sendq.clear();
  for (auto& [id, s] : c.streams) {
    c.assert_owns(*s);
    s->tx.release();
  }
}

void Core::start_draining(Conn& c) {
  auto hold = c.shared_from_this();
  CloseInfo info;
  if (c.stateless_reset) {
    info.kind = CloseInfo::Kind::Reset;
  } else {
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(c.nc);
    info.kind = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION
                    ? CloseInfo::Kind::ApplicationClosed
                    : CloseInfo::Kind::TransportClosed;
    info.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen)
      info.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
  }
  end(c, std::move(info));
  wait_out(c, Phase::Draining);
}

void Core::end(Conn& c, CloseInfo info) {
  if (!c.ended) c.ended = std::move(info);
  uncount(c);
  wake_all(c.waiters);
  for (auto& [id, s] : c.streams) {
    c.assert_owns(*s);
    wake(s->rx_waiter);
    wake(s->tx_waiter);
  }
}

void Core::remove(Conn& c) {
  if (c.phase == Phase::Gone) return;
  auto hold = c.shared_from_this();
  if (!c.ended) end(c, CloseInfo{CloseInfo::Kind::EndpointClosed, 0, {}, {}});
  c.phase = Phase::Gone;
  uncount(c);
  for (const auto& k : c.cids) by_cid_.erase(k);
  c.cids.clear();
  ++c.timer_gen;
  c.timer.cancel();
  c.incoming.clear();
  wake_touched(c);
  release_sending_state(c);
  c.free_protocol_state();
  conns_.erase(c.id);
}

void Core::close_all_locked(CloseInfo::Kind kind) {
  closed_ = true;
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [id, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    assert_owns(*c);
    close_local(*c, 0, {}, CloseInfo{kind, 0, {}, {}});
    remove(*c);
  }
  accept_queue_.clear();
  wake_all(accept_waiters_);
  for (auto& s : sockets_) {
    std::error_code ec;
    s->sock.close(ec);
  }
  if (mdns_) mdns_->close();  // the goodbye
}

}  // namespace qor::quic::detail

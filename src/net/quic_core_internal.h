// What the files of the QUIC engine share and nothing else sees: the protocol numbers more than
// one of them uses, and the connection set-up both sides of a handshake use. The engine is
// quic_core.cpp (sockets, the receive path, callbacks, timers), quic_admission.cpp (which
// Initials get a server connection: version negotiation, Retry and its tokens), quic_send.cpp
// (writing a connection's packets and putting them on the wire) and quic_close.cpp (the end of
// connections and of the endpoint).
#pragma once

#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/quic_core.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qor::quic::detail {

// The length of the connection ids we choose.
constexpr size_t kCidLen = 16;
// Every path carries datagrams of this size, QUIC's smallest allowed maximum; sending starts at
// it. A client's first datagram is at least this long; smaller ones never get state or an answer.
constexpr size_t kMinPathDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
constexpr size_t kMinInitialDatagram = kMinPathDatagram;
// The largest datagram we send, once path MTU discovery has found that the path carries it.
// Discovery probes up to this size.
constexpr size_t kMaxUdpPayload = 1452;
constexpr size_t kGsoBytes = 64000;  // at most this much in one segmented send
// Until a client's address is proven, a server sends it at most this many times the bytes it
// received from it, so that a forged source address cannot aim a larger flood at someone else.
constexpr uint64_t kAmplificationFactor = 3;
// The closing and the draining period last this many probe time-outs of the connection.
constexpr uint64_t kClosingPeriodPtos = 3;
// A server connection whose handshake hears nothing from its client for this long is dropped:
// a client that is still there sends again well within it (its probes back off from 1 s), and
// one that gave up, or whose close was lost, would otherwise keep the handshake's state until
// the handshake time-out, four times as long.
constexpr ngtcp2_duration kHandshakeIdleTimeout = 5 * NGTCP2_SECONDS;

// Checks the peer's certificate when GnuTLS has it (after its CertificateVerify).
int verify_peer_cb(gnutls_session_t session);
// Sets the keep-alive interval; zero leaves keep-alive off.
void set_keep_alive(ngtcp2_conn* nc, const TransportConfig& t);
std::string liberr_text(int liberr);

}  // namespace qor::quic::detail

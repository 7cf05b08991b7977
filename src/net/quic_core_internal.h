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
// The datagram an Ethernet path carries under any IP header (1500 bytes less 48): what discovery
// falls back on probing when the interface's own MTU cannot be learnt, and room enough for every
// packet that closes a connection.
constexpr size_t kEthernetPayload = 1452;
// The headers a datagram's payload shares the interface's MTU with, for IPv6 (IPv4's are
// smaller): sizes worked out from an MTU fit either family.
constexpr size_t kIpUdpHeaders = 48;
// At most this much in one segmented send: the kernel takes a UDP packet of 64 KiB less its
// headers, cut into at most kMaxSegments datagrams.
constexpr size_t kGsoBytes = 65000;
constexpr size_t kMaxSegments = 64;
// Most datagrams one burst of a connection writes before they go out in one system call (one
// sendmmsg of segmented sends, or of plain datagrams): what the kernel takes in one segmented
// send of the smallest datagrams, unless the congestion window runs out first.
constexpr size_t kMaxBurstDatagrams = 64;

// The largest datagram payload the route to `to` carries, from its interface's MTU (the kernel's
// route, asked through a connected socket of its own), at most what a peer of ours takes
// (kMaxDatagramTaken); kEthernetPayload when the kernel tells nothing.
size_t route_payload_limit(const sockaddr* to, socklen_t to_len);
// The sizes path MTU discovery tries, largest first, up to `limit`: `limit` itself, then the
// sizes of common links below it, down to the IPv6 minimum, so that a path that drops the larger
// ones still settles at the largest it carries. Fills `out`; gives how many there are.
size_t pmtud_probe_sizes(size_t limit, uint16_t* out, size_t max);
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

// Foreign peers for trials of the QUIC endpoint: client packets and handshakes that our own
// dials never make (other QUIC versions, no ALPN, floods of Initials), and a reading of what the
// endpoint answers. Tests, the receive fuzzer and the flood trial use it; the product never
// does. It drives ngtcp2 itself, the one file outside the endpoint layer that does, so a move to
// another ngtcp2 version renames its calls too.
//
//   auto maker = probe::InitialMaker::create().value();
//   Bytes initial = maker->make(probe::kDraft29, alpns).value();   // send it from a UDP socket
//   probe::Answer a = probe::classify(reply);                      // Version Negotiation?
//   auto code = probe::server_close_code(server_addr, {}, 2s);      // offer no ALPN at all
//
//   auto p = probe::open_initial(initial).value();                   // its frames, in the clear
//   p.payload = probe::edit_client_hello(p.payload, 0x39, {}).value(); // drop an extension
//   Bytes again = probe::seal_initial(p, p.dcid, true).value();     // protected as before
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/hex.h"
#include "base/result.h"
#include "net/quic_addr.h"

namespace qor::quic::probe {

inline constexpr uint32_t kVersion1 = 0x00000001u;
inline constexpr uint32_t kDraft29 = 0xff00001du;
inline constexpr uint32_t kV2Draft = 0x709a50c4u;

// Makes the first datagram of new client connections: each one has fresh connection ids and a
// fresh ClientHello, is protected with the Initial keys of its version and padded to 1200 bytes,
// exactly what a peer sends (or what a capture replays).
class InitialMaker {
 public:
  static Result<std::unique_ptr<InitialMaker>> create();
  ~InitialMaker();
  InitialMaker(const InitialMaker&) = delete;
  InitialMaker& operator=(const InitialMaker&) = delete;

  // The Initial of a new connection of `version` offering `alpns` (empty: no ALPN extension),
  // carrying `token` when it is not empty.
  Result<Bytes> make(uint32_t version, std::span<const Bytes> alpns,
                     std::span<const uint8_t> token = {});

 private:
  struct State;
  explicit InitialMaker(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// An Initial packet of QUIC v1 in the clear: its header fields and its frames.
struct InitialPacket {
  Bytes dcid;
  Bytes scid;
  Bytes token;
  uint32_t pn = 0;
  Bytes payload;  // the frames
};

// Protects `p` with the Initial keys of QUIC v1 made from `key_dcid` (the destination id of the
// client's first Initial), as the client's packet when `from_client`, else as the server's. The
// datagram is padded with PADDING frames to at least `min_size` bytes.
Result<Bytes> seal_initial(const InitialPacket& p, std::span<const uint8_t> key_dcid,
                           bool from_client, size_t min_size = 1200);

// Opens the first packet of `datagram`, an Initial of QUIC v1 keyed by `key_dcid` (empty: the
// packet's own destination id, as for a client's first Initial). Later packets coalesced into
// the datagram are ignored.
Result<InitialPacket> open_initial(std::span<const uint8_t> datagram,
                                   std::span<const uint8_t> key_dcid = {},
                                   bool from_client = true);

// The frames of a client Initial whose CRYPTO frame carries a whole ClientHello, with the
// extension of type `type` renamed to `rename_to`, or removed when that is absent. The frames
// keep their length: what the removal frees becomes PADDING. Fails when there is no such
// ClientHello or extension.
Result<Bytes> edit_client_hello(std::span<const uint8_t> frames, uint16_t type,
                                std::optional<uint16_t> rename_to);

// What one datagram from the endpoint is.
struct Answer {
  enum class Kind { VersionNegotiation, Retry, Initial, Handshake, Short, Other };
  Kind kind = Kind::Other;
  uint32_t version = 0;
  std::vector<uint32_t> versions;  // Version Negotiation: the versions it lists
  Bytes dcid;                      // Version Negotiation and Retry: their connection ids
  Bytes scid;
  Bytes token;                     // Retry: the token the client must return
};
Answer classify(std::span<const uint8_t> datagram);

// Runs one client handshake of QUIC v1 offering `alpns` against `server` until the server closes
// the attempt or `bound` passes. The server's certificate is never accepted: the probe only
// learns how the server ends the attempt. Gives the transport error code of the server's
// CONNECTION_CLOSE, or nothing when none came in time; fails when the probe itself cannot run.
Result<std::optional<uint64_t>> server_close_code(const SocketAddr& server,
                                                  std::span<const Bytes> alpns,
                                                  std::chrono::milliseconds bound);

// A self-signed certificate with a fresh key of `algo` (`bits` as GnuTLS counts them), made with
// GnuTLS directly, so that a test can present one our endpoint would never make. `filler` bytes
// of a private, non-critical extension make it that much larger (a handshake flight past what
// one datagram holds).
struct Certificate {
  Bytes der;
  std::string cert_pem;
  std::string key_pem;
  Bytes raw_key;  // for EdDSA keys: the 32-byte public key
};
Result<Certificate> make_certificate(gnutls_pk_algorithm_t algo, unsigned bits,
                                     size_t filler = 0);

}  // namespace qor::quic::probe

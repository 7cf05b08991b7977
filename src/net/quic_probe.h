// Foreign peers for trials of the QUIC endpoint: client packets and handshakes that our own
// dials never make (other QUIC versions, no ALPN, floods of Initials), and a reading of what the
// endpoint answers. Tests and the flood trial use it; the endpoint itself never does. It lives
// in the endpoint layer because it drives ngtcp2, which nothing outside that layer calls.
//
//   auto maker = probe::InitialMaker::create().value();
//   Bytes initial = maker->make(probe::kDraft29, alpns).value();   // send it from a UDP socket
//   probe::Answer a = probe::classify(reply);                      // Version Negotiation?
//   auto code = probe::server_close_code(server_addr, {}, 2s);      // offer no ALPN at all
#pragma once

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

// What one datagram from the endpoint is.
struct Answer {
  enum class Kind { VersionNegotiation, Retry, Initial, Handshake, Short, Other };
  Kind kind = Kind::Other;
  uint32_t version = 0;
  std::vector<uint32_t> versions;  // Version Negotiation: the versions it lists
};
Answer classify(std::span<const uint8_t> datagram);

// Runs one client handshake of QUIC v1 offering `alpns` against `server` until the server closes
// the attempt or `bound` passes. The server's certificate is never accepted: the probe only
// learns how the server ends the attempt. Gives the transport error code of the server's
// CONNECTION_CLOSE, or nothing when none came in time; fails when the probe itself cannot run.
Result<std::optional<uint64_t>> server_close_code(const SocketAddr& server,
                                                  std::span<const Bytes> alpns,
                                                  std::chrono::milliseconds bound);

}  // namespace qor::quic::probe

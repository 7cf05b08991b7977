// The rendezvous: how a joiner that knows only a subnet's name finds a member's pairing
// endpoint. For each subnet and 30-second window a member binds a short-lived endpoint whose key
// comes from the name and the window alone (net/pairing/rendezvous.h); the joiner derives the
// keys of the windows around its own, probes those endpoint ids (found through the endpoint
// layer's address lookup), and each host answers with the address of its real pairing endpoint.
// Whoever answers is unproven: the pairing ceremony that follows proves the member.
//
// Probe protocol, on ALPN "qor-core/pair-meet/0" (the host accepts):
//   prober: opens a bidirectional stream, writes the byte 0x01 and finishes;
//   host:   reads the request to its end (at most MEET_REQUEST_MAX bytes, not examined), writes
//           u32be(n) and n bytes of an endpoint address's compact JSON, and finishes;
//   prober: refuses n > MEET_REPLY_MAX, reads and decodes the body, closes with 0 / "met";
//   host:   waits for the connection's end.
//
// The rendezvous key follows from the subnet's name and the window alone, so anyone who knows
// the name can probe: the host answers each probe in a task of its own, a bounded number at
// once and a few from each source address, and bounds each of its waits on a prober, so that a
// prober that stalls anywhere (or never hangs up) costs one place for a few seconds and delays
// no other prober, and a crowd of them from one address keeps no other address out. When every
// place is taken, a new probe takes the place of the one held longest (in the manner of SYN-flood
// defences): an honest probe, done in milliseconds, gets through a crowd of stallers from any
// number of addresses, which must keep connecting to stay. A probe refused or put out is closed
// with MEET_REFUSED_CODE, and its prober says so rather than that the connection was lost.
//
//   auto ep = co_await meet::host("home", w, relay, no_mdns, bind);   // member
//   co_await meet::serve(*ep, endpoint::own_addr(pairing_ep), report);
//   auto conn = co_await meet::seek(pairing_ep, "home", w);            // joiner
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/endpoint.h"
#include "net/pairing/rendezvous.h"
#include "net/runtime.h"
#include "proto/identity.h"

namespace qor::meet {

inline constexpr std::string_view MEET_ALPN = "qor-core/pair-meet/0";
inline constexpr uint64_t MEET_PROBE_TIMEOUT_SECS = 7;
inline constexpr size_t MEET_REQUEST_MAX = 4096;
inline constexpr uint32_t MEET_REPLY_MAX = 4096;
inline constexpr uint8_t PROBE_BYTE = 0x01;
// The host's bound on each wait for one prober: its handshake, its stream, its request, the
// reply's write and, after the answer, its hang-up. An honest prober takes milliseconds.
inline constexpr std::chrono::seconds MEET_SERVE_STEP_BOUND{3};
// Probes one rendezvous endpoint answers at once; a probe beyond them takes the place of the one
// held longest.
inline constexpr size_t MEET_SERVE_MAX_PROBES = 32;
// Of those, the probes from one source IP address (its port aside): a crowd of stalled probers
// from one address takes only these places and leaves the rest to probers elsewhere; one more
// from it is refused at once. An honest joiner probes three windows at once.
inline constexpr size_t MEET_SERVE_MAX_PROBES_PER_ADDR = 4;
// The application code of the close of a probe that was refused or put out of its place.
inline constexpr uint64_t MEET_REFUSED_CODE = 1;

// The error of the rendezvous operations.
struct MeetError {
  enum class Kind { Endpoint, Protocol };

  Kind kind = Kind::Protocol;
  std::optional<endpoint::EndpointError> endpoint;  // for Endpoint
  std::string text;                                 // for Protocol

  static MeetError from_endpoint(endpoint::EndpointError e) {
    return {Kind::Endpoint, std::move(e), {}};
  }
  static MeetError protocol(std::string t) { return {Kind::Protocol, std::nullopt, std::move(t)}; }

  // "rendezvous meet: {endpoint error}" or "rendezvous meet protocol error: {text}".
  std::string display() const;
  bool operator==(const MeetError&) const = default;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

// The signing key of the rendezvous endpoint of `secret`.
identity::IdentityKey rendezvous_key(const rendezvous::Secret& secret);

// The endpoint id of the rendezvous endpoint of (name, window).
identity::IdentityPublicKey rendezvous_id(std::string_view name, uint64_t window);

// Binds the rendezvous endpoint of (name, window), accepting only MEET_ALPN. A bind failure is
// the endpoint layer's error as it is.
rt::Task<std::expected<endpoint::Endpoint, endpoint::EndpointError>> host(
    std::string name, uint64_t window, endpoint::RelaySetting relay, bool no_mdns,
    endpoint::BindMode bind);

// Hears what became of one probe: answered, or why not. Called from that probe's task.
using ProbeReport = std::function<void(const MeetResult<void>&)>;

// Answers every probe of `ep` with `pairing_addr` until the endpoint is closed (then the error
// "meet endpoint closed") or the task is aborted, which stops the probes in hand too. Each
// probe runs as its own task, at most MEET_SERVE_MAX_PROBES_PER_ADDR from one source address
// (one more from it is refused and reported as "meet probe refused: {} probes in hand from
// {address}") and at most MEET_SERVE_MAX_PROBES in all: one more takes the place of the probe
// held longest, which is stopped and reported as "meet probe put out: {} probes in hand, this
// one for {} ms". A probe already answered and only waiting for the hang-up gives its place
// first, but is not closed: the answer may still be on its way. It waits on for the hang-up
// outside the places (at most MEET_SERVE_MAX_PROBES such, the oldest closed past that) and is
// reported as answered when it ends. Refused and put-out probes are closed with
// MEET_REFUSED_CODE. Each wait on a probe is bounded
// by `step_bound`. `report` (may be empty) hears every probe's outcome.
rt::Task<MeetResult<void>> serve(endpoint::Endpoint ep, endpoint::NetAddr pairing_addr,
                                 ProbeReport report,
                                 std::chrono::milliseconds step_bound = MEET_SERVE_STEP_BOUND);

// Answers the one probe of `in` with `pairing_addr` and returns once the prober has hung up,
// each wait bounded by `step_bound` (a wait past it ends the probe with "{what} exceeded the
// {bound} bound", such as "read probe exceeded the 3s bound", and closes its connection; a
// prober that has its answer and does not hang up is only closed).
rt::Task<MeetResult<void>> answer(endpoint::Incoming in, endpoint::NetAddr pairing_addr,
                                  std::chrono::milliseconds step_bound = MEET_SERVE_STEP_BOUND);

// Probes the rendezvous endpoints of windows w - 1, w and w + 1 at once, each for at most
// MEET_PROBE_TIMEOUT_SECS; the first address answered wins, the other probes are stopped, and
// the result is a connection to it with ALPN "qor-core/pair/0". When no probe answers, the
// error of the probe that ended last.
rt::Task<MeetResult<endpoint::Connection>> seek(endpoint::Endpoint ep, std::string name,
                                                uint64_t window);

// One probe of the rendezvous endpoint at `addr`: the pairing address it answers. A host that
// closes the probe with MEET_REFUSED_CODE before it has answered gives the error "meet probe
// refused by the rendezvous host".
rt::Task<MeetResult<endpoint::NetAddr>> probe(endpoint::Endpoint ep, endpoint::NetAddr addr);

}  // namespace qor::meet

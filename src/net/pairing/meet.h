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
// no other prober. A crowd may come back as soon as it is put out, from many addresses, so the
// places are kept in the manner of SYN-flood defences and of OpenSSH's MaxStartups:
//   - a probe that has asked is answered at once, and one answered gives its place first;
//   - a source earns a strike for each probe that stalled (put out or timed out before asking,
//     or answered and never hanging up) and for every MEET_SERVE_REFUSALS_PER_STRIKE newcomers
//     refused, remembered until MEET_SERVE_STALL_MEMORY after its last; it is known to stall
//     at MEET_SERVE_STALL_STRIKES;
//   - a newcomer from a source known to stall is refused at random once such sources hold a
//     quarter of the places, with a chance rising to certainty at half of them ("8:30:16"), and
//     at random from half of all the places taken, always once all are: a crowd that reconnects
//     at once holds half the places at most, the other half stays open to everyone else;
//   - when every place is taken, a newcomer may put out a probe that has not asked of a source
//     with more strikes than its own, whatever its age, or with as many once past its grace
//     (MEET_SERVE_GRACE, what an honest prober needs to ask): of the source with the most
//     strikes, the one held longest. With nobody to put out, the newcomer is refused. So a
//     probe of a source that stalled nowhere is never put out for a crowd that has, however long
//     its task waits for a turn on a loaded machine, and for a newcomer that stalled nowhere
//     either only once past its grace.
// A probe refused or put out is closed with MEET_REFUSED_CODE; its prober says so rather than
// that the connection was lost, and tries again a few times shortly after, as a TCP client
// does a SYN, since a host full of probes within their grace has room again within it.
//
//   auto ep = co_await meet::host("home", w, relay, no_mdns, bind);   // member
//   co_await meet::serve(*ep, endpoint::own_addr(pairing_ep), report);
//   auto conn = co_await meet::seek(pairing_ep, "home", w);            // joiner
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"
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
// Probes one rendezvous endpoint holds at once, waiting for their questions; a probe beyond them
// may take the place of one of a source that stalled more, or of one past its grace.
inline constexpr size_t MEET_SERVE_MAX_PROBES = 32;
// Of those, the probes from one source IP address (its port aside): a crowd of stalled probers
// from one address takes only these places and leaves the rest to probers elsewhere; one more
// from it is refused at once. An honest joiner probes three windows at once.
inline constexpr size_t MEET_SERVE_MAX_PROBES_PER_ADDR = 4;
// How long a probe in hand is safe from being put out for a newcomer with as many strikes as
// its source (below), from its handshake to its question, and from its answer to its hang-up: each
// is one round trip for an honest prober (milliseconds here, a few hundred on a loaded machine or a
// long link), while a staller never asks. Longer would let a crowd of fresh addresses hold the
// places longer between turns; shorter would put out a slow honest prober before its question could
// arrive.
inline constexpr std::chrono::milliseconds MEET_SERVE_GRACE{500};
// A source is known to stall once it has this many strikes (a strike: one of its probes stalled,
// put out or timed out before asking, or answered and never hanging up), which are remembered
// until this long after the source's last strike or refusal; at most this many sources are
// remembered at once (the one that would be forgotten soonest goes first): a few kilobytes a
// thousand addresses. Two, so that an honest prober put out once on a slow link keeps its claim.
inline constexpr unsigned MEET_SERVE_STALL_STRIKES = 2;
inline constexpr std::chrono::seconds MEET_SERVE_STALL_MEMORY{60};
inline constexpr size_t MEET_SERVE_STALLERS_REMEMBERED = 4096;
// Newcomers of one source refused that count as one strike: a prober that comes straight back
// each time it is refused has no more claim to a place than one that stalls in it, while an
// honest prober tries at most 1 + MEET_PROBE_RETRIES times a probe.
inline constexpr unsigned MEET_SERVE_REFUSALS_PER_STRIKE = 8;
// The places that sources known to stall may hold, and the random refusal of their newcomers:
// none refused while such sources hold fewer than START places, RATE percent at START, rising
// linearly to all at MEET_SERVE_STALLER_PLACES. The other places stay open to sources that have
// stalled nowhere, whatever such a crowd does.
inline constexpr size_t MEET_SERVE_STALLER_PLACES = MEET_SERVE_MAX_PROBES / 2;
inline constexpr size_t MEET_SERVE_REFUSE_START = MEET_SERVE_STALLER_PLACES / 2;
inline constexpr unsigned MEET_SERVE_REFUSE_RATE_PERCENT = 30;
// A refused prober tries again this many times, after MEET_PROBE_RETRY_FIRST, doubled each
// time (with up to half of it again at random, so that refused probers do not come back in step).
inline constexpr unsigned MEET_PROBE_RETRIES = 4;
inline constexpr std::chrono::milliseconds MEET_PROBE_RETRY_FIRST{100};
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

// Whether a probe's outcome is a refusal or a put-out of the host's own: what a crowd makes
// the host say again and again.
bool refused_or_put_out(const MeetError& e);

// Keeps a crowd's refusals from flooding a log: the first refusal's line is written as it is,
// then at most one line each `every`, saying how many more were refused since, and what is
// left untold once the serve ends. Safe to call from every probe's task at once.
class RefusalLines {
 public:
  explicit RefusalLines(std::chrono::milliseconds every = std::chrono::seconds(1))
      : every_(every) {}
  // The line to write for a refusal whose own line is `line`, at `now`: `line` for the first,
  // "{n} more refused in the last {s}s" once `every` has passed since the last line written,
  // else nothing.
  std::optional<std::string> refused(std::string line, rt::Clock::time_point now)
      QOR_EXCLUDES(mutex_);
  // The count of refusals not yet told, as above, if any; "in the last {s}s" counts from the
  // last line written.
  std::optional<std::string> untold(rt::Clock::time_point now) QOR_EXCLUDES(mutex_);

 private:
  std::string summary_locked(rt::Clock::time_point now) QOR_REQUIRES(mutex_);

  std::chrono::milliseconds every_;
  AnnotatedMutex mutex_;
  bool first_told_ QOR_GUARDED_BY(mutex_) = false;
  size_t untold_ QOR_GUARDED_BY(mutex_) = 0;
  rt::Clock::time_point last_line_ QOR_GUARDED_BY(mutex_){};
};

// Answers every probe of `ep` with `pairing_addr` until the endpoint is closed (then the error
// "meet endpoint closed") or the task is aborted, which stops the probes in hand too. Each
// probe runs as its own task, at most MEET_SERVE_MAX_PROBES_PER_ADDR from one source address
// (one more from it is refused and reported as "meet probe refused: {} probes in hand from
// {address}") and at most MEET_SERVE_MAX_PROBES in all. A newcomer from a source known to
// stall may be refused at random as such sources fill their places ("meet probe refused: {}
// probes in hand, {} of sources known to stall, {address} among them"). When every place is
// taken, a probe already answered and only waiting for the hang-up gives its place first, but is
// not closed: the answer may still be on its way. It waits on for the hang-up outside the places
// (at most MEET_SERVE_MAX_PROBES such; past that one is closed: of the most struck source
// first, one of a source never struck only once its grace since its answer is over) and
// is reported as answered when it ends. Else a probe that has not yet asked is put out, its
// source struck: one whose source has more strikes than the newcomer's, whatever its age, or as
// many and held past `grace`; of those, the one whose source has the most strikes, and among
// equals the one held longest. A newcomer thus never puts out a probe of a source struck fewer
// times than its own, nor one of a source struck as often before its grace is over. It is
// reported as "meet probe put out: {} probes in hand, this one for {} ms".
// With neither, the newcomer is refused: "meet probe refused: {} probes in hand, none to give its
// place to {address}". Refused and put-out probes are closed with MEET_REFUSED_CODE. Each wait on a
// probe is bounded by `step_bound`; `grace` is MEET_SERVE_GRACE. `report` (may be empty) hears
// every probe's outcome.
rt::Task<MeetResult<void>> serve(endpoint::Endpoint ep, endpoint::NetAddr pairing_addr,
                                 ProbeReport report,
                                 std::chrono::milliseconds step_bound = MEET_SERVE_STEP_BOUND,
                                 std::chrono::milliseconds grace = MEET_SERVE_GRACE);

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
// closes the probe with MEET_REFUSED_CODE before it has answered is probed again, up to
// MEET_PROBE_RETRIES times; refused each time, the error is "meet probe refused by the
// rendezvous host".
rt::Task<MeetResult<endpoint::NetAddr>> probe(endpoint::Endpoint ep, endpoint::NetAddr addr);

}  // namespace qor::meet

// Local-network discovery of endpoints over multicast DNS (RFC 6762, DNS-SD records of
// net/mdns_wire.h), on 224.0.0.251 and ff02::fb, port 5353, for the QUIC endpoint layer.
//
// One Agent per endpoint that enables discovery. It advertises the endpoint's id and direct
// addresses (twice at start, again when they change, a goodbye with TTL 0 at close), answers
// queries for them, and looks ids up:
//
//   auto agent = mdns::Agent::start(ctx, own_id, initial_addrs, source_of_addrs);
//   auto found = co_await mdns::resolve(agent, peer_id, mdns::kLookupWait);  // may be empty
//   agent->close();                                                            // the goodbye
//
// Many agents, in one process or many, share port 5353 (SO_REUSEADDR and SO_REUSEPORT); every
// agent joins the groups on each interface that carries multicast (IPv4 on loopback too, which
// Linux delivers; IPv6 only on interfaces flagged MULTICAST) and sends with multicast loopback
// on, so processes of one machine see each other. On loopback the group is joined, and sent
// to, from 127.0.0.1: without an address of link scope the kernel would give the datagrams the
// source 0.0.0.0, which no receiver can place on its link (a host with loopback alone).
// Lookups are one-shot queries (RFC 6762 section 5.1) sent from a socket of the agent's own, so
// the unicast answers reach exactly the asker even though port 5353 is shared.
//
// What the network can make an agent keep or do is bounded:
// - answers are cached only for ids that a lookup of this agent asked for (at most
//   kMaxCachedIds ids, kMaxAddrsPerId addresses each, for their TTL but never past
//   kMaxCacheTtl; a full entry gives way to the newest answer, taking the place of the sender
//   that holds the most of it, and of that sender's answer that holds the most); answers
//   naming the agent's own id are ignored; an answer may name a loopback address only when it
//   came from this machine;
// - an address that a dial has proven is listed ahead of every unproven one and never gives
//   way to an answer, whoever sends it: it leaves only when a dial to it fails (`forget`) or
//   its life, from the answer that was proven, runs out. A shorter TTL or a goodbye for it
//   (which anyone can send) marks it to be proven again: listed first, dialled at once;
// - a goodbye (TTL 0) for an unproven address lets it expire kGoodbyeGrace later (RFC 6762
//   section 10.1): anyone on the link can send one, and a dial in progress still tries it;
// - unproven addresses are listed taking the answers they came from in turn, the newest first,
//   so that one answer with many addresses cannot put the others' behind all of its own;
// - answers are taken only from port 5353 (RFC 6762 section 6): this agent sends no queries
//   that a legacy resolver answers from another port;
// - a packet is read whole or not at all with bounded work, and at most kMaxPacketsPerSecond
//   packets are read a second;
// - packets from off the local link are ignored (RFC 6762 section 11), so the agent never
//   answers by unicast an address that was forged from afar;
// - unicast answers are limited to kMaxAnswersPerSender a second for each sender and
//   kMaxAnswersPerSecond in all, so one flooding sender cannot starve the others; a multicast
//   answer goes out at most once a second;
// - at most kMaxLookups lookups wait at once, for at most kMaxCachedIds ids (a lookup past
//   either bound is refused, saying so); lookups of one id share their queries.
//
// A lookup never spins: it waits for answers, or for its next query, which goes out one second
// after the first and then at doubling intervals (RFC 6762 section 5.2) until its deadline.
//
// Threads: the agent's sockets and timers run on the endpoint's runtime; its state is guarded
// by its own mutex, never held while it calls the address source. Callers may hold the
// endpoint's lock when they call `start` or `close`: that order is declared on the endpoint's
// lock (net/quic_core.h) and checked by the compiler.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "net/mdns_wire.h"
#include "net/runtime.h"
#include "proto/identity.h"

namespace qor::quic::detail {
class Core;
}

namespace qor::mdns {

using SocketAddr = asio::ip::udp::endpoint;

// How long a lookup waits for an answer from the local network.
inline constexpr auto kLookupWait = std::chrono::milliseconds(3000);
// TTL of the records an agent advertises (RFC 6762's recommendation for records that name
// hosts and addresses).
inline constexpr uint32_t kRecordTtl = 120;
inline constexpr size_t kMaxCachedIds = 64;
inline constexpr size_t kMaxAddrsPerId = 16;
// How often the agent checks its endpoint's addresses and the machine's interfaces.
inline constexpr auto kRecheckInterval = std::chrono::seconds(5);
inline constexpr size_t kMaxAnswersPerSecond = 100;
inline constexpr size_t kMaxAnswersPerSender = 10;
// The longest an answer is kept, whatever TTL it claims (RFC 6762's TTL for host records).
inline constexpr uint32_t kMaxCacheTtl = 120;
inline constexpr size_t kMaxLookups = 256;
inline constexpr size_t kMaxWatchers = 256;
// Packets an agent reads in a second. Past that it stops reading until the second is over and
// the kernel drops the rest: a flood on port 5353 must not take the runtime's workers from the
// endpoint.
inline constexpr size_t kMaxPacketsPerSecond = 1000;
// After the first answer a lookup waits this long for more: whoever answers first (anyone who
// saw the multicast query can) does not decide alone which addresses the dial tries.
inline constexpr auto kAnswerSettle = std::chrono::milliseconds(100);
// How long an address is still held after a goodbye for it.
inline constexpr auto kGoodbyeGrace = std::chrono::seconds(1);
// The gap between a lookup's first two queries; each later gap is twice the one before.
inline constexpr auto kFirstRequery = std::chrono::milliseconds(1000);
// The error text of a lookup refused because kMaxLookups lookups, or lookups of kMaxCachedIds
// ids, already wait.
inline constexpr std::string_view kTooManyLookups = "too many lookups waiting";

// One address of this machine with its prefix (from the interfaces that are up, rescanned at
// every check), as the agent judges senders and addresses.
struct LocalNet {
  asio::ip::address addr;
  unsigned prefix = 0;
  bool loopback = false;
};
// Whether a packet from `from` can have come from the local link: from this machine, from a
// subnet of one of its interfaces, or from a link-local address.
bool on_link(const asio::ip::address& from, std::span<const LocalNet> nets);
// Whether an address found in an answer from `from` may be dialled: never the broadcast
// address of a local subnet, and a loopback address only when the answer came from this
// machine (from anyone else it could only point the dial at this machine's other services).
bool may_dial(const asio::ip::address& addr, const asio::ip::address& from,
              std::span<const LocalNet> nets);

// Whether this machine has an interface that can carry multicast DNS (up, and flagged
// MULTICAST, or loopback for IPv4).
bool has_multicast_interface();

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // The endpoint's current direct addresses; nothing when the endpoint is gone.
  using AddrSource = std::function<std::optional<std::vector<SocketAddr>>()>;

  // Opens the sockets, joins the groups and sends the first announcement. Never fails: an agent
  // that could open or join nothing says why in `unavailable()`, and finds nothing.
  static std::shared_ptr<Agent> start(std::shared_ptr<rt::Context> ctx,
                                      identity::PublicKeyBytes own,
                                      std::vector<SocketAddr> addrs, AddrSource source);
  Agent(std::shared_ptr<rt::Context> ctx, identity::PublicKeyBytes own, AddrSource source);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Says goodbye and stops answering; lookups still waiting end with nothing. Idempotent.
  void close() QOR_EXCLUDES(mu_);
  // Why this agent cannot use multicast DNS; empty when it can.
  std::string unavailable() const QOR_EXCLUDES(mu_);

  // The unexpired addresses the agent holds for `id`: those a dial proved first, then the rest.
  std::vector<SocketAddr> cached(const identity::PublicKeyBytes& id) QOR_EXCLUDES(mu_);
  // Drops the addresses of `id` that a dial tried and that did not prove it.
  void forget(const identity::PublicKeyBytes& id, const std::vector<SocketAddr>& failed)
      QOR_EXCLUDES(mu_);
  // Has `w` woken by the next answer that gives an address for `id` (a dial that waits for
  // news of it).
  void watch(const identity::PublicKeyBytes& id, const std::shared_ptr<rt::Waiter>& w)
      QOR_EXCLUDES(mu_);
  // Asks the network for `id` again, for a dial whose addresses proved nothing so far; no query
  // goes out when one went out for `id` less than half of kFirstRequery ago, or when nothing of
  // `id` is held (answers would not be taken).
  void ask_again(const identity::PublicKeyBytes& id) QOR_EXCLUDES(mu_);
  // A dial to `addr` proved `id` there (its handshake did): the address is listed ahead of
  // unproven ones and no answer pushes it out. When answers pushed it out while the dial ran,
  // or the entry went, it is held again (within the bounds, for kMaxCacheTtl).
  void proven(const identity::PublicKeyBytes& id, const SocketAddr& addr) QOR_EXCLUDES(mu_);

 private:
  // What tests see of the agent's bounds and hand it (net/mdns_test_util.h).
  friend class AgentTestAccess;
  // The QUIC endpoint's lock is declared to be taken before `mu_` (net/quic_core.h): a lock
  // order the compiler checks, whose declaration names `mu_`.
  friend class quic::detail::Core;
  friend rt::Task<Result<std::vector<SocketAddr>>> resolve(std::shared_ptr<Agent>,
                                                           identity::PublicKeyBytes,
                                                           rt::Clock::duration);
  struct Sock {
    explicit Sock(asio::io_context& io) : sock(io) {}
    asio::ip::udp::socket sock;
    bool v6 = false;
    bool shared = false;  // bound to 5353; otherwise the agent's own query socket
    bool armed = false;   // a wait for its next datagram is pending
  };
  struct Pending {
    identity::PublicKeyBytes id{};
    std::shared_ptr<rt::Waiter> waiter;
  };
  struct Seen {
    rt::Clock::time_point expiry;
    rt::Clock::time_point at;  // when last answered
    bool proven = false;       // a dial's handshake proved the id at this address
    asio::ip::address from;    // who answered it last
    uint64_t answer = 0;       // which answer named it last (they are numbered as they come)
    bool recheck = false;      // proven, but someone since said it goes: to be proven again
    rt::Clock::time_point claimed{};  // the latest expiry any answer gave it
  };
  struct Cached {
    std::map<SocketAddr, Seen> addrs;
    rt::Clock::time_point asked{};  // when ask_again last sent a query
  };

  void open_locked() QOR_REQUIRES(mu_);
  void refresh_interfaces_locked() QOR_REQUIRES(mu_);
  void arm_read_locked(size_t i) QOR_REQUIRES(mu_);
  bool on_readable_locked(size_t i) QOR_REQUIRES(mu_);
  void on_resume() QOR_EXCLUDES(mu_);
  void handle_locked(Sock& s, const SocketAddr& from, std::span<const uint8_t> data)
      QOR_REQUIRES(mu_);
  void take_sightings_locked(const Message& m, const SocketAddr& from) QOR_REQUIRES(mu_);
  bool may_answer_locked(const SocketAddr& to, rt::Clock::time_point now) QOR_REQUIRES(mu_);
  void announce_locked(const std::vector<SocketAddr>& addrs, uint32_t ttl) QOR_REQUIRES(mu_);
  void multicast_locked(const Bytes& packet, bool shared) QOR_REQUIRES(mu_);
  void send_query_locked(const identity::PublicKeyBytes& id) QOR_REQUIRES(mu_);
  void arm_tick_locked(rt::Clock::duration after) QOR_REQUIRES(mu_);
  // Reads the endpoint's addresses before taking `mu_`: the endpoint's lock comes first.
  void on_tick() QOR_EXCLUDES(mu_);
  bool wanted_locked(const identity::PublicKeyBytes& id) const QOR_REQUIRES(mu_);
  std::vector<SocketAddr> cached_locked(const identity::PublicKeyBytes& id) QOR_REQUIRES(mu_);
  void drop_pending(const std::shared_ptr<Pending>& p) QOR_EXCLUDES(mu_);
  // Takes out the oldest unproven address of the sender that holds the most unproven ones of a
  // full entry; false when every address is proven.
  static bool make_room(std::map<SocketAddr, Seen>& addrs);

  std::shared_ptr<rt::Context> ctx_;  // first: destroyed after the sockets and the timer
  const identity::PublicKeyBytes own_;
  const AddrSource source_;

  // Guards every field below, the sockets and timers too: all of the agent's own state.
  mutable AnnotatedMutex mu_;
  std::vector<std::unique_ptr<Sock>> socks_ QOR_GUARDED_BY(mu_);
  // The interfaces joined, by index.
  std::vector<unsigned> ifaces4_ QOR_GUARDED_BY(mu_);
  std::vector<unsigned> ifaces6_ QOR_GUARDED_BY(mu_);
  std::set<unsigned> loopback4_ QOR_GUARDED_BY(mu_);  // those of ifaces4_ that are loopback
  std::vector<LocalNet> nets_ QOR_GUARDED_BY(mu_);    // refreshed with the interfaces
  std::string unavailable_ QOR_GUARDED_BY(mu_);
  std::vector<SocketAddr> addrs_ QOR_GUARDED_BY(mu_);  // what was last advertised
  int announce_left_ QOR_GUARDED_BY(mu_) = 0;  // announcements still due one second apart
  asio::steady_timer tick_ QOR_GUARDED_BY(mu_);
  // Reading again once a second's packets are spent.
  asio::steady_timer resume_ QOR_GUARDED_BY(mu_);
  rt::Clock::time_point read_window_ QOR_GUARDED_BY(mu_){};
  size_t read_in_window_ QOR_GUARDED_BY(mu_) = 0;
  size_t most_read_in_window_ QOR_GUARDED_BY(mu_) = 0;
  size_t packets_read_ QOR_GUARDED_BY(mu_) = 0;
  bool paused_ QOR_GUARDED_BY(mu_) = false;
  std::map<identity::PublicKeyBytes, Cached> cache_ QOR_GUARDED_BY(mu_);
  uint64_t answers_taken_ QOR_GUARDED_BY(mu_) = 0;
  // Dials waiting for news of an id: at most kMaxWatchers, the oldest going first.
  std::vector<std::pair<identity::PublicKeyBytes, std::weak_ptr<rt::Waiter>>> watchers_
      QOR_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Pending>> pending_ QOR_GUARDED_BY(mu_);
  rt::Clock::time_point last_multicast_ QOR_GUARDED_BY(mu_){};
  rt::Clock::time_point answer_window_ QOR_GUARDED_BY(mu_){};
  size_t answers_in_window_ QOR_GUARDED_BY(mu_) = 0;
  // At most kMaxAnswersPerSecond.
  std::map<asio::ip::address, size_t> answered_in_window_ QOR_GUARDED_BY(mu_);
  // The ids of pending_, with when a query last went out for each.
  std::map<identity::PublicKeyBytes, rt::Clock::time_point> last_asked_ QOR_GUARDED_BY(mu_);
  uint16_t next_query_id_ QOR_GUARDED_BY(mu_) = 1;
  bool closed_ QOR_GUARDED_BY(mu_) = false;
};

// Looks `id` up: what the agent holds for it, else what the local network answers within
// `wait` (queries are repeated, kFirstRequery apart at first, then doubling), collected for
// kAnswerSettle after the first answer. Empty when nothing answered, the agent is closed or
// cannot use multicast DNS; the error kTooManyLookups when kMaxLookups lookups (or lookups of
// kMaxCachedIds other ids) already wait, so that no query went out.
rt::Task<Result<std::vector<SocketAddr>>> resolve(std::shared_ptr<Agent> agent,
                                                  identity::PublicKeyBytes id,
                                                  rt::Clock::duration wait);

// The addresses as the records carry them, and back.
IpPort ip_port_of(const SocketAddr& a);
SocketAddr socket_addr_of(const IpPort& a);

}  // namespace qor::mdns

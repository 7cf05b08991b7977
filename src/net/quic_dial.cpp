// The dial scheduler: stagger timing, the places attempts in flight take, and the Dial that
// moves between a dial's addresses.

#include "net/quic_dial.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qor::quic::detail {

namespace {

// Addresses are dialled concurrently, staggered in the manner of "happy eyeballs" (RFC 8305):
// the next address is tried this long after the last one started, unless that one failed
// first. The first handshake that proves the id wins and the others are closed, so addresses
// that stay silent (anyone on the link can announce them for any id) cost a stagger each, not a
// time-out each.
constexpr auto kDialStagger = std::chrono::milliseconds(50);
// The caller's own addresses are tried one after the other, the next once the earlier ones have
// not proved the id for this long (they keep running: a slow one may still win). It is also the
// bound within which an attempt must prove the id to keep a place that others want, and within
// which the attempts of a cached dial must prove it.
constexpr auto kNextAddressAfter = std::chrono::milliseconds(1000);

// Dial attempts in flight at once, in all (every dial of the endpoint) and for one id. Each holds
// a handshake's state, tens of KiB: 64 lookups answered with 16 addresses each would otherwise
// hold a thousand at once. An attempt past either bound waits its turn, or takes the place of an
// attempt that has not proved its id for kNextAddressAfter (the one started first), so that a
// crowd of addresses that anyone on the link can announce, silent or answering with junk, holds
// no place for long; an attempt whose peer has proved the id is never put out.
constexpr size_t kMaxDialsInFlight = 64;
constexpr size_t kMaxDialsPerId = 16;

// The most addresses one dial tries, those learnt while it runs included: a sender that keeps
// announcing new addresses cannot make a dial grow without end.
constexpr size_t kMaxCandidates = 256;

bool is_open(const Conn& c) QOR_REQUIRES(c.mu) {
  return c.phase == Phase::Handshake || c.phase == Phase::Open;
}

// Whether the attempt's peer has proved the id it was dialled for. The verify callback records
// the peer only once its certificate matched the dialled id, after its CertificateVerify: it
// holds the id's key. Nothing short of that (a datagram to the attempt's connection id, a
// handshake with another key) can tell the peer from anyone who saw the attempt's Initial.
bool proved(const Conn& c) QOR_REQUIRES(c.mu) { return c.peer.has_value(); }

// Makes room for an attempt at `id`: true when a place is free, or was freed by putting out the
// attempt (of `id` alone when that id's places are all taken) that has not proved its id for
// kNextAddressAfter and started first. False otherwise, with `*ripe` the time at which one such
// attempt will have gone unproved that long (unchanged when there is none). Runs with the
// endpoint's lock held.
bool make_place_locked(Core& core, const EndpointId& id, rt::Clock::time_point now,
                       rt::Clock::time_point* ripe) QOR_REQUIRES(core.mutex()) {
  DialPlaces& places = core.dial_places();
  const bool id_full = places.of(id) >= kMaxDialsPerId;
  if (!id_full && places.size() < kMaxDialsInFlight) return true;
  std::shared_ptr<Conn> victim;
  rt::Clock::time_point victim_started = rt::Clock::time_point::max();
  for (const auto& p : places.all()) {
    if (id_full && !(p.id == id)) continue;
    auto c = p.conn.lock();
    if (!c) continue;
    core.assert_owns(*c);
    if (proved(*c) || c->phase != Phase::Handshake || c->ended) continue;
    const auto unproved_until = p.started + kNextAddressAfter;
    if (unproved_until > now) {
      *ripe = std::min(*ripe, unproved_until);
    } else if (p.started < victim_started) {
      victim = std::move(c);
      victim_started = p.started;
    }
  }
  if (!victim) return false;
  core.assert_owns(*victim);
  const uint64_t victim_id = victim->id;
  core.close_local(*victim, 0, {},
                   CloseInfo{CloseInfo::Kind::Failed,
                             0,
                             {},
                             "no answer from " + socket_addr_text(victim->remote) +
                                 "; its place went to another address"});
  places.give_back(victim_id);
  return true;
}

// The places a dial holds, given back however it ends (an outcome, a failure, cancellation).
struct PlacesHeld {
  explicit PlacesHeld(std::shared_ptr<Core> c) : core(std::move(c)) {}
  std::shared_ptr<Core> core;
  std::vector<uint64_t> conn_ids;
  PlacesHeld(const PlacesHeld&) = delete;
  PlacesHeld& operator=(const PlacesHeld&) = delete;
  ~PlacesHeld() {
    if (conn_ids.empty()) return;
    std::lock_guard l(core->mutex());
    for (uint64_t c : conn_ids) core->dial_places().give_back(c);
  }
  void release_locked(uint64_t conn_id) {
    core->mutex().assert_held();  // the dial's step holds it, through a copy of `core`
    std::erase(conn_ids, conn_id);
    core->dial_places().give_back(conn_id);
  }
};

// One dial of `candidates`, staggered and concurrently, until one gives a confirmed connection
// to `id`. Its steps run with the endpoint's lock held; every attempt still live is closed when
// it goes.
class Dial {
 public:
  Dial(std::shared_ptr<Core> core, std::vector<SocketAddr> candidates, EndpointId id, Bytes alpn,
       DialSource source, std::shared_ptr<mdns::Agent> feed)
      : core_(core),
        candidates_(std::move(candidates)),
        id_(id),
        alpn_(std::move(alpn)),
        source_(source),
        stagger_(source == DialSource::Given ? rt::Clock::duration(kNextAddressAfter)
                                             : rt::Clock::duration(kDialStagger)),
        feed_(std::move(feed)),
        held_(std::move(core)) {
    if (candidates_.size() > kMaxCandidates) candidates_.resize(kMaxCandidates);
    known_.insert(candidates_.begin(), candidates_.end());
    next_ask_ = rt::Clock::now() + mdns::kFirstRequery;
  }

  const std::vector<SocketAddr>& tried() const { return tried_; }

  // Starts what is due and looks at every attempt: the dial's outcome once there is one. Else
  // `*w` is set to a waiter that a change of any attempt, a place given back, or news of the id
  // from the local network wakes, and `*wake_at` to when the dial must look again regardless
  // (max: no such time). Attempts given up on go to `dropped`, to be closed once the lock is
  // released (their close takes it).
  std::optional<Result<Dialled>> step(const rt::Executor& ex, WaiterPtr* w,
                                      rt::Clock::time_point* wake_at,
                                      std::vector<std::shared_ptr<ConnToken>>& dropped) {
    core_->mutex().assert_held();  // dial_all holds it, through a copy of `core_`
    const auto now = rt::Clock::now();
    take_news(now, wake_at);
    const bool waiting_place = start_due(now, wake_at);
    if (auto outcome = look_at_attempts(now, wake_at, dropped)) return outcome;
    if (live_.empty() && next_ >= candidates_.size()) {
      return io_error(ErrorKind::Other, refusal_.empty() ? last_error_ : refusal_);
    }
    // Waiting for a place, the next address is due whenever one is given back.
    if (next_ < candidates_.size() && !waiting_place) *wake_at = std::min(*wake_at, next_at_);
    *w = rt::Waiter::create(ex);
    for (auto& a : live_) {
      core_->assert_owns(*a.token->conn);
      a.token->conn->waiters.push_back(*w);
    }
    if (waiting_place) core_->dial_places().wait(*w);
    if (feed_) feed_->watch(id_.bytes(), *w);
    return std::nullopt;
  }

 private:
  struct Attempt {
    std::shared_ptr<ConnToken> token;  // dropping it (failure, loss, cancellation) closes it
    SocketAddr addr;
    rt::Clock::time_point started;
  };

  // Takes in the addresses the local network gave for the id since the dial began: they go
  // ahead of the candidates not yet tried, so that a crowd announced earlier cannot keep a
  // later answer (the true one among them) waiting behind it. A discovered dial whose attempts
  // have proved nothing asks again, at the lookup's own doubling intervals: the peer's answer
  // may have been lost, or held back by its rate limit, while a stranger's came.
  void take_news(rt::Clock::time_point now, rt::Clock::time_point* wake_at) {
    if (!feed_) return;
    const auto key = id_.bytes();
    std::vector<SocketAddr> fresh;
    for (const auto& a : feed_->cached(key)) {
      if (known_.size() >= kMaxCandidates) break;
      if (known_.insert(a).second) fresh.push_back(a);
    }
    candidates_.insert(candidates_.begin() + static_cast<std::ptrdiff_t>(next_), fresh.begin(),
                       fresh.end());
    if (source_ != DialSource::Discovered) return;
    if (now >= next_ask_) {
      feed_->ask_again(key);
      ask_gap_ *= 2;
      next_ask_ = now + ask_gap_;
    }
    *wake_at = std::min(*wake_at, next_ask_);
  }

  // Starts the next addresses: one is due once the stagger has passed, or at once when nothing
  // is live; and it must have a place. True when the next one waits for a place.
  bool start_due(rt::Clock::time_point now, rt::Clock::time_point* wake_at)
      QOR_REQUIRES(core_->mutex()) {
    while (next_ < candidates_.size() && (live_.empty() || now >= next_at_)) {
      if (!make_place_locked(*core_, id_, now, wake_at)) return true;
      const SocketAddr to = candidates_[next_++];
      tried_.push_back(to);
      auto r = core_->new_client(to, id_, alpn_);
      if (!r) {
        last_error_ = r.error().message;
        continue;
      }
      core_->dial_places().take(DialPlace{(*r)->id, *r, id_, now});
      held_.conn_ids.push_back((*r)->id);
      live_.push_back(Attempt{std::make_shared<ConnToken>(core_, *r), to, now});
      next_at_ = now + stagger_;
    }
    return false;
  }

  // The outcome an attempt brought, if one did; the attempts that failed, or that went unproved
  // too long, are dropped.
  std::optional<Result<Dialled>> look_at_attempts(rt::Clock::time_point now,
                                                  rt::Clock::time_point* wake_at,
                                                  std::vector<std::shared_ptr<ConnToken>>& dropped)
      QOR_REQUIRES(core_->mutex()) {
    std::optional<Result<Dialled>> outcome;
    for (size_t i = 0; i < live_.size() && !outcome;) {
      if (look_at(live_[i], now, wake_at, outcome)) {
        held_.release_locked(live_[i].token->conn->id);
        dropped.push_back(std::move(live_[i].token));
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return outcome;
  }

  // Whether attempt `a` is to be dropped; sets `outcome` when it decides the dial.
  bool look_at(const Attempt& a, rt::Clock::time_point now, rt::Clock::time_point* wake_at,
               std::optional<Result<Dialled>>& outcome) QOR_REQUIRES(core_->mutex()) {
    const Conn& conn = *a.token->conn;
    core_->assert_owns(conn);
    if (conn.phase == Phase::Open && !conn.ended) {
      outcome = Dialled{Connection(a.token), a.addr};
      return false;
    }
    if (conn.ended && conn.ended->kind == CloseInfo::Kind::ApplicationClosed &&
        conn.handshake_completed) {
      // The server took the connection and closed it at once (before its HANDSHAKE_DONE
      // reached us): an application close comes only from a server that admitted us. The
      // dial succeeds with a connection that has already ended.
      outcome = Dialled{Connection(a.token), a.addr};
      return false;
    }
    if (conn.ended || !is_open(conn)) {
      last_error_ = conn.ended ? conn.ended->text() : "connection closed";
      if (source_ == DialSource::Given) {
        // At an address of the caller's, the peer's own refusal (it proved the id, then refused
        // us: our certificate, our protocol) is the dial's answer. A refusal by a key that is
        // not the id's, or by no key at all, may come from anyone who saw the Initial: it ends
        // the dial only once no other attempt can still prove the id.
        if (proved(conn)) {
          outcome = io_error(ErrorKind::Other, last_error_);
        } else if (conn.received && refusal_.empty()) {
          refusal_ = last_error_;
        }
      }
      return true;
    }
    // After a refusal, the caller's other addresses get the bound to prove the id, as the
    // attempts of a cached dial do; the refusal is the answer if none does.
    const bool bounded = source_ == DialSource::Cached ||
                         (source_ == DialSource::Given && !refusal_.empty());
    if (bounded && !proved(conn)) {
      if (now >= a.started + kNextAddressAfter) {
        last_error_ = "no answer from " + socket_addr_text(a.addr) + " proving the dialled id";
        return true;
      }
      *wake_at = std::min(*wake_at, a.started + kNextAddressAfter);
    }
    return false;
  }

  std::shared_ptr<Core> core_;
  std::vector<SocketAddr> candidates_;
  std::set<SocketAddr> known_;  // every address of candidates_, for the news
  std::vector<SocketAddr> tried_;
  const EndpointId id_;
  const Bytes alpn_;
  const DialSource source_;
  const rt::Clock::duration stagger_;
  const std::shared_ptr<mdns::Agent> feed_;
  // Declared before `live_`: the places go back once the attempts are closed.
  PlacesHeld held_;
  std::vector<Attempt> live_;
  std::string last_error_ = "no address to dial";
  std::string refusal_;  // the first refusal by a peer that did not prove the id
  size_t next_ = 0;
  rt::Clock::time_point next_at_{};
  rt::Clock::time_point next_ask_{};
  rt::Clock::duration ask_gap_ = mdns::kFirstRequery;
};

}  // namespace

Task<Result<Dialled>> dial_all(std::shared_ptr<Core> core, std::vector<SocketAddr> candidates,
                               EndpointId id, Bytes alpn, DialSource source,
                               std::shared_ptr<mdns::Agent> feed,
                               std::shared_ptr<std::vector<SocketAddr>> tried) {
  auto ex = co_await asio::this_coro::executor;
  Dial dial(core, std::move(candidates), id, std::move(alpn), source, std::move(feed));
  for (;;) {
    std::vector<std::shared_ptr<ConnToken>> dropped;
    std::optional<Result<Dialled>> outcome;
    WaiterPtr w;
    rt::Clock::time_point wake_at = rt::Clock::time_point::max();
    {
      std::lock_guard l(core->mutex());
      outcome = dial.step(ex, &w, &wake_at, dropped);
    }
    if (outcome) {
      if (tried) *tried = dial.tried();
      co_return std::move(*outcome);  // the attempts still live are closed with `dial`
    }
    dropped.clear();
    if (wake_at == rt::Clock::time_point::max()) {
      co_await w->wait();
    } else {
      const auto now = rt::Clock::now();
      if (wake_at > now) (void)co_await rt::timeout(wake_at - now, w->wait());
      // Spent: marked woken, so that the agent drops it from its watchers.
      w->wake();
    }
  }
}

}  // namespace qor::quic::detail

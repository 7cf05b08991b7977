// The multicast DNS agent of an endpoint: its sockets, announcements, answers and lookups.

#include "net/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <set>

#include "net/quic_addr.h"
#include "platform/netif.h"

namespace qor::mdns {

namespace {

constexpr auto kAnnounceGap = std::chrono::seconds(1);
// RFC 6762 section 6: a record is multicast at most once a second on one interface.
constexpr auto kMulticastGap = std::chrono::seconds(1);
constexpr size_t kReadBatch = 16;  // datagrams taken per wake-up of one socket

const char* kGroup4 = "224.0.0.251";
const char* kNoInterface = "no interface carries multicast";
const char* kGroup6 = "ff02::fb";

struct Interfaces {
  std::set<unsigned> v4, v6;
  std::set<unsigned> loopback4;  // those of v4 that are loopback
  std::vector<LocalNet> nets;
};

Interfaces scan_interfaces() {
  Interfaces out;
  for (const auto& i : platform::interface_addrs()) {
    if (!i.up) continue;
    LocalNet n;
    n.addr = i.v6 ? asio::ip::address(asio::ip::address_v6(i.bytes))
                  : asio::ip::address(asio::ip::address_v4(asio::ip::address_v4::bytes_type{
                        i.bytes[0], i.bytes[1], i.bytes[2], i.bytes[3]}));
    n.prefix = i.prefix;
    n.loopback = i.loopback;
    out.nets.push_back(n);
    if (i.index == 0) continue;
    if (!i.v6 && (i.multicast || i.loopback)) out.v4.insert(i.index);
    if (!i.v6 && i.loopback) out.loopback4.insert(i.index);
    if (i.v6 && i.multicast && !i.loopback) out.v6.insert(i.index);
  }
  return out;
}

// A UDP socket with the options every agent socket shares; -1 on failure, errno set.
int open_socket(bool v6, uint16_t port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  int ttl = 255;
  if (port != 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    unsigned char loop = 1;
    unsigned char ttl4 = 255;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl4, sizeof ttl4);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The interface as IP_ADD_MEMBERSHIP and IP_MULTICAST_IF take it. Loopback has no address of
// link scope, so without one named here the kernel sends from 0.0.0.0 there.
ip_mreqn interface_of(unsigned index, bool loopback) {
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(index);
  if (loopback) m.imr_address.s_addr = htonl(INADDR_LOOPBACK);
  return m;
}

bool join(int fd, bool v6, unsigned index, bool loopback) {
  if (v6) {
    ipv6_mreq m{};
    inet_pton(AF_INET6, kGroup6, &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = index;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0 || errno == EADDRINUSE;
  }
  ip_mreqn m = interface_of(index, loopback);
  inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE;
}

// Sends one datagram to the group on one interface; losses are left to the repeats.
void send_group(int fd, bool v6, unsigned index, bool loopback, const Bytes& packet) {
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kPort);
    inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
    to.sin6_scope_id = index;
    (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
    return;
  }
  ip_mreqn m = interface_of(index, loopback);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup4, &to.sin_addr);
  (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<IpPort> ip_ports(const std::vector<SocketAddr>& addrs) {
  std::vector<IpPort> out;
  for (const auto& a : addrs) out.push_back(ip_port_of(a));
  return out;
}

}  // namespace

IpPort ip_port_of(const SocketAddr& a) {
  IpPort out;
  out.port = a.port();
  if (a.address().is_v6()) {
    out.v6 = true;
    auto b = a.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  } else {
    auto b = a.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  }
  return out;
}

SocketAddr socket_addr_of(const IpPort& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return SocketAddr(asio::ip::address_v6(b), a.port);
  }
  asio::ip::address_v4::bytes_type b;
  std::copy_n(a.ip.begin(), 4, b.begin());
  return SocketAddr(asio::ip::address_v4(b), a.port);
}

namespace {

std::array<uint8_t, 16> bytes_of(const asio::ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v6()) {
    out = a.to_v6().to_bytes();
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

bool in_prefix(const asio::ip::address& a, const LocalNet& n) {
  if (a.is_v6() != n.addr.is_v6()) return false;
  const auto x = bytes_of(a);
  const auto y = bytes_of(n.addr);
  unsigned left = n.prefix;
  for (size_t i = 0; left > 0 && i < 16; ++i) {
    const unsigned bits = std::min(left, 8u);
    const auto mask = static_cast<uint8_t>(0xFF00u >> bits);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    left -= bits;
  }
  return true;
}

bool link_local(const asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6().is_link_local();
  const auto b = a.to_v4().to_bytes();
  return b[0] == 169 && b[1] == 254;
}

// By the bytes: a link-local sender carries its interface's scope, the machine's list does not.
bool from_this_machine(const asio::ip::address& from, std::span<const LocalNet> nets) {
  return from.is_loopback() || std::any_of(nets.begin(), nets.end(), [&](const LocalNet& n) {
           return n.addr.is_v6() == from.is_v6() && bytes_of(n.addr) == bytes_of(from);
         });
}

}  // namespace

bool Agent::make_room(std::map<SocketAddr, Seen>& addrs) {
  std::map<asio::ip::address, size_t> held;
  for (const auto& [a, e] : addrs) {
    if (!e.proven) ++held[e.from];
  }
  if (held.empty()) return false;  // every address proven
  auto most = [](const auto& a, const auto& b) { return a.second < b.second; };
  const auto crowd = std::max_element(held.begin(), held.end(), most)->first;
  // Within that sender, its answer that holds the most: a forger on the peer's own machine
  // sends from the peer's address, and its crowd must not push out the peer's own answer.
  std::map<uint64_t, size_t> of_answer;
  for (const auto& [a, e] : addrs) {
    if (!e.proven && e.from == crowd) ++of_answer[e.answer];
  }
  const uint64_t answer = std::max_element(of_answer.begin(), of_answer.end(), most)->first;
  auto victim = addrs.end();
  for (auto a = addrs.begin(); a != addrs.end(); ++a) {
    if (a->second.proven || a->second.from != crowd || a->second.answer != answer) continue;
    if (victim == addrs.end() || a->second.at < victim->second.at) victim = a;
  }
  addrs.erase(victim);
  return true;
}

bool on_link(const asio::ip::address& from, std::span<const LocalNet> nets) {
  if (link_local(from) || from_this_machine(from, nets)) return true;
  // A loopback prefix holds only this machine, which the line above has judged.
  return std::any_of(nets.begin(), nets.end(),
                     [&](const LocalNet& n) { return !n.loopback && in_prefix(from, n); });
}

bool may_dial(const asio::ip::address& addr, const asio::ip::address& from,
              std::span<const LocalNet> nets) {
  if (addr.is_loopback()) return from_this_machine(from, nets);
  if (addr.is_v4()) {
    const uint32_t a = addr.to_v4().to_uint();
    for (const auto& n : nets) {
      if (!n.addr.is_v4() || n.prefix >= 31 || !in_prefix(addr, n)) continue;
      const uint32_t host_bits = 0xFFFFFFFFu >> n.prefix;
      if ((a & host_bits) == host_bits) return false;  // the subnet's broadcast address
    }
  }
  return true;
}

bool has_multicast_interface() {
  Interfaces i = scan_interfaces();
  return !i.v4.empty() || !i.v6.empty();
}

Agent::Agent(std::shared_ptr<rt::Context> ctx, identity::PublicKeyBytes own, AddrSource source)
    : ctx_(std::move(ctx)), own_(own), source_(std::move(source)), tick_(*ctx_), resume_(*ctx_) {}

Agent::~Agent() {
  std::lock_guard l(mu_);
  for (auto& s : socks_) {
    std::error_code ec;
    s->sock.close(ec);
  }
}

std::shared_ptr<Agent> Agent::start(std::shared_ptr<rt::Context> ctx,
                                    identity::PublicKeyBytes own, std::vector<SocketAddr> addrs,
                                    AddrSource source) {
  auto a = std::make_shared<Agent>(std::move(ctx), own, std::move(source));
  std::lock_guard l(a->mu_);
  a->open_locked();
  a->addrs_ = std::move(addrs);
  if (a->unavailable_.empty()) {
    a->announce_locked(a->addrs_, kRecordTtl);
    a->announce_left_ = 1;
  }
  a->arm_tick_locked(a->announce_left_ > 0 ? rt::Clock::duration(kAnnounceGap)
                                            : rt::Clock::duration(kRecheckInterval));
  return a;
}

void Agent::open_locked() {
  std::string why;
  for (bool v6 : {false, true}) {
    for (bool shared : {true, false}) {
      int fd = open_socket(v6, shared ? kPort : 0);
      if (fd < 0) {
        if (shared)
          why += std::string(v6 ? "IPv6" : "IPv4") + " port 5353: " + std::strerror(errno) + "; ";
        if (shared) break;  // no group socket: this family is not used
        continue;
      }
      auto s = std::make_unique<Sock>(*ctx_);
      std::error_code ec;
      s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      s->v6 = v6;
      s->shared = shared;
      socks_.push_back(std::move(s));
    }
  }
  refresh_interfaces_locked();
  for (size_t i = 0; i < socks_.size(); ++i) arm_read_locked(i);
  if (ifaces4_.empty() && ifaces6_.empty()) {
    unavailable_ = why.empty() ? kNoInterface : why;
  }
}

void Agent::refresh_interfaces_locked() {
  Interfaces found = scan_interfaces();
  nets_ = std::move(found.nets);
  loopback4_ = found.loopback4;
  for (bool v6 : {false, true}) {
    auto& joined = v6 ? ifaces6_ : ifaces4_;
    const auto& now = v6 ? found.v6 : found.v4;
    std::erase_if(joined, [&](unsigned i) { return !now.contains(i); });
    for (unsigned index : now) {
      if (std::find(joined.begin(), joined.end(), index) != joined.end()) continue;
      bool ok = false;
      bool have_socket = false;
      for (auto& s : socks_) {
        if (s->v6 != v6 || !s->shared) continue;
        have_socket = true;
        ok = join(s->sock.native_handle(), v6, index, !v6 && loopback4_.contains(index)) || ok;
      }
      if (have_socket && ok) joined.push_back(index);
    }
  }
}

void Agent::arm_read_locked(size_t i) {
  if (closed_ || ctx_->is_shut_down() || socks_[i]->armed) return;
  socks_[i]->armed = true;
  socks_[i]->sock.async_wait(asio::ip::udp::socket::wait_read,
                             [weak = weak_from_this(), i](const std::error_code& ec) {
                               auto a = weak.lock();
                               if (!a) return;
                               std::lock_guard l(a->mu_);
                               a->socks_[i]->armed = false;
                               if (ec || a->closed_) return;
                               if (a->on_readable_locked(i)) a->arm_read_locked(i);
                             });
}

void Agent::on_resume() {
  std::lock_guard l(mu_);
  if (closed_) return;
  paused_ = false;
  for (size_t i = 0; i < socks_.size(); ++i) arm_read_locked(i);
}

// Reads what is waiting, within the second's budget; false when the budget is spent (reading
// resumes when the second is over).
bool Agent::on_readable_locked(size_t i) {
  Sock& s = *socks_[i];
  static thread_local std::vector<uint8_t> buf(kMaxPacket + 1);
  for (size_t n = 0; n < kReadBatch; ++n) {
    const auto now = rt::Clock::now();
    if (now - read_window_ >= std::chrono::seconds(1)) {
      read_window_ = now;
      read_in_window_ = 0;
    }
    if (read_in_window_ >= kMaxPacketsPerSecond) {
      if (!paused_) {
        paused_ = true;
        resume_.expires_at(read_window_ + std::chrono::seconds(1));
        resume_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
          if (ec) return;
          if (auto a = weak.lock()) a->on_resume();
        });
      }
      return false;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t r = ::recvfrom(s.sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (r < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    ++read_in_window_;
    most_read_in_window_ = std::max(most_read_in_window_, read_in_window_);
    ++packets_read_;
    if (static_cast<size_t>(r) > kMaxPacket) continue;  // longer than any mDNS packet
    if (from.ss_family != (s.v6 ? AF_INET6 : AF_INET)) continue;
    const SocketAddr sender = quic::socket_addr_of(from, from_len);
    handle_locked(s, sender, std::span<const uint8_t>(buf.data(), static_cast<size_t>(r)));
  }
  return true;
}

void Agent::handle_locked(Sock& s, const SocketAddr& from, std::span<const uint8_t> data) {
  // Routed here from afar (or forged to look so): nothing of it is used, above all no unicast
  // answer goes to its source.
  if (!on_link(from.address(), nets_)) return;
  auto m = parse(data);
  if (!m) return;  // malformed: nothing of it is used
  if (m->is_response()) {
    // Every responder answers from port 5353; what comes from another port is nobody's answer
    // to a query of ours (we send none that a legacy resolver would answer).
    if (from.port() == kPort) take_sightings_locked(*m, from);
    return;
  }
  if (!s.shared || !unavailable_.empty()) return;
  const bool legacy = from.port() != kPort;
  auto ips = ip_ports(addrs_);
  auto answer = response_to(*m, own_, ips, kRecordTtl, legacy);
  if (!answer) return;
  const auto now = rt::Clock::now();
  if (legacy) {
    if (!may_answer_locked(from, now)) return;
    Bytes packet = write(*answer);
    (void)::sendto(s.sock.native_handle(), packet.data(), packet.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL, from.data(), static_cast<socklen_t>(from.size()));
    return;
  }
  if (now - last_multicast_ < kMulticastGap) return;
  last_multicast_ = now;
  multicast_locked(write(*answer), true);
}

bool Agent::may_answer_locked(const SocketAddr& to, rt::Clock::time_point now) {
  if (now - answer_window_ >= std::chrono::seconds(1)) {
    answer_window_ = now;
    answers_in_window_ = 0;
    answered_in_window_.clear();
  }
  if (answers_in_window_ >= kMaxAnswersPerSecond) return false;
  // Every entry stands for at least one answer of this window: the map stays within the cap.
  size_t& mine = answered_in_window_[to.address()];
  if (mine >= kMaxAnswersPerSender) return false;
  ++mine;
  ++answers_in_window_;
  return true;
}

bool Agent::wanted_locked(const identity::PublicKeyBytes& id) const {
  return cache_.contains(id) || last_asked_.contains(id);
}

void Agent::take_sightings_locked(const Message& m, const SocketAddr& from) {
  const auto now = rt::Clock::now();
  const uint64_t answer = ++answers_taken_;
  std::set<identity::PublicKeyBytes> woken;
  for (const auto& st : sightings(m)) {
    // Our own id is ours to advertise: whoever else claims it is not cached.
    if (st.id == own_ || !wanted_locked(st.id)) continue;
    const SocketAddr addr = socket_addr_of(st.addr);
    if (!may_dial(addr.address(), from.address(), nets_)) continue;
    auto it = cache_.find(st.id);
    if (st.ttl == 0) {
      // A goodbye: anyone may send one. An unproven address goes a second later; a proven one
      // is to be proven again, which a dial does first.
      if (it == cache_.end()) continue;
      auto a = it->second.addrs.find(addr);
      if (a == it->second.addrs.end()) continue;
      if (a->second.proven) {
        a->second.recheck = true;
      } else {
        a->second.expiry = std::min(a->second.expiry, now + kGoodbyeGrace);
      }
      continue;
    }
    if (it == cache_.end()) {
      if (cache_.size() >= kMaxCachedIds) {
        // Make room by the entry that expires first among those nobody waits for.
        auto victim = cache_.end();
        rt::Clock::time_point soonest = rt::Clock::time_point::max();
        for (auto c = cache_.begin(); c != cache_.end(); ++c) {
          if (last_asked_.contains(c->first)) continue;  // a lookup waits for it
          rt::Clock::time_point last{};
          for (const auto& [a, e] : c->second.addrs) last = std::max(last, e.expiry);
          if (last < soonest) {
            soonest = last;
            victim = c;
          }
        }
        if (victim == cache_.end()) continue;
        cache_.erase(victim);
      }
      it = cache_.emplace(st.id, Cached{}).first;
    }
    auto& addrs = it->second.addrs;
    // However long an answer claims to hold, it is asked again after kMaxCacheTtl; and a full
    // entry gives way to the newest answer, so that addresses claimed for ever by someone else
    // never keep the true one out. What gives way is an unproven address of the sender that
    // holds the most of the entry, its oldest: one sender cannot crowd out the others. What a
    // handshake proved is never pushed out by what anyone may claim, whoever the sender (a
    // forger on the peer's own machine sends from the peer's own address): an entry that holds
    // nothing else takes no newcomer.
    const auto expiry = now + std::chrono::seconds(std::min(st.ttl, kMaxCacheTtl));
    if (!addrs.contains(addr) && addrs.size() >= kMaxAddrsPerId && !make_room(addrs)) continue;
    Seen& seen = addrs[addr];
    seen.claimed = std::max(seen.claimed, expiry);
    if (seen.proven) {
      // Nobody's word shortens what a handshake proved; a shorter life asks for a new proof.
      if (expiry < seen.expiry) seen.recheck = true;
    } else {
      seen.expiry = expiry;
      seen.answer = answer;
    }
    seen.at = now;
    seen.from = from.address();
    woken.insert(st.id);
  }
  for (auto& p : pending_) {
    if (p->waiter && woken.contains(p->id)) std::exchange(p->waiter, nullptr)->wake();
  }
  if (woken.empty()) return;
  std::erase_if(watchers_, [&](const auto& wt) {
    if (!woken.contains(wt.first)) return false;
    if (auto w = wt.second.lock()) w->wake();
    return true;
  });
}

void Agent::multicast_locked(const Bytes& packet, bool shared) {
  for (auto& s : socks_) {
    if (s->shared != shared) continue;
    for (unsigned index : s->v6 ? ifaces6_ : ifaces4_) {
      send_group(s->sock.native_handle(), s->v6, index, !s->v6 && loopback4_.contains(index),
                 packet);
    }
  }
}

void Agent::announce_locked(const std::vector<SocketAddr>& addrs, uint32_t ttl) {
  if (addrs.empty()) return;
  auto ips = ip_ports(addrs);
  multicast_locked(write(advertisement(own_, ips, ttl)), true);
  last_multicast_ = rt::Clock::now();
}

void Agent::send_query_locked(const identity::PublicKeyBytes& id) {
  multicast_locked(write(query(id, next_query_id_++)), false);
}

void Agent::arm_tick_locked(rt::Clock::duration after) {
  if (closed_ || ctx_->is_shut_down()) return;
  tick_.expires_after(after);
  tick_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto a = weak.lock()) a->on_tick();
  });
}

void Agent::on_tick() {
  // The endpoint's lock comes before ours: its addresses are read without ours.
  auto now_addrs = source_ ? source_() : std::nullopt;
  std::lock_guard l(mu_);
  if (closed_) return;
  refresh_interfaces_locked();
  // A wait that ended in an error is taken up again here rather than leaving a socket unread.
  if (!paused_) {
    for (size_t i = 0; i < socks_.size(); ++i) arm_read_locked(i);
  }
  const bool joined = !ifaces4_.empty() || !ifaces6_.empty();
  if (joined && unavailable_ == kNoInterface) unavailable_.clear();
  if (!joined && unavailable_.empty()) unavailable_ = kNoInterface;
  if (now_addrs && *now_addrs != addrs_) {
    std::vector<SocketAddr> gone;
    for (const auto& a : addrs_) {
      if (std::find(now_addrs->begin(), now_addrs->end(), a) == now_addrs->end()) {
        gone.push_back(a);
      }
    }
    addrs_ = std::move(*now_addrs);
    // The new addresses first: a cache that loses its last address forgets the id.
    if (unavailable_.empty()) announce_locked(addrs_, kRecordTtl);
    announce_locked(gone, 0);
    announce_left_ = 1;  // and once more, a second later
  } else if (announce_left_ > 0 && unavailable_.empty()) {
    announce_locked(addrs_, kRecordTtl);
    --announce_left_;
  }
  arm_tick_locked(announce_left_ > 0 ? rt::Clock::duration(kAnnounceGap)
                                     : rt::Clock::duration(kRecheckInterval));
}

void Agent::close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  if (unavailable_.empty()) announce_locked(addrs_, 0);
  closed_ = true;
  tick_.cancel();
  resume_.cancel();
  for (auto& s : socks_) {
    std::error_code ec;
    s->sock.close(ec);
  }
  for (auto& p : pending_) {
    if (p->waiter) std::exchange(p->waiter, nullptr)->wake();
  }
  cache_.clear();
}

std::string Agent::unavailable() const {
  std::lock_guard l(mu_);
  return unavailable_;
}

std::vector<SocketAddr> Agent::cached_locked(const identity::PublicKeyBytes& id) {
  std::vector<SocketAddr> out;
  auto it = cache_.find(id);
  if (it == cache_.end()) return out;
  const auto now = rt::Clock::now();
  std::erase_if(it->second.addrs, [&](const auto& kv) { return kv.second.expiry <= now; });
  if (it->second.addrs.empty()) {
    cache_.erase(it);
    return out;
  }
  // Proven addresses first, those to be proven again ahead of them.
  for (const auto& [a, e] : it->second.addrs) {
    if (e.proven && e.recheck) out.push_back(a);
  }
  for (const auto& [a, e] : it->second.addrs) {
    if (e.proven && !e.recheck) out.push_back(a);
  }
  // Then one address of each answer in turn, the newest answer first.
  std::map<uint64_t, std::vector<SocketAddr>, std::greater<>> by_answer;
  for (const auto& [a, e] : it->second.addrs) {
    if (!e.proven) by_answer[e.answer].push_back(a);
  }
  for (size_t k = 0; out.size() < it->second.addrs.size(); ++k) {
    for (const auto& [n, list] : by_answer) {
      if (k < list.size()) out.push_back(list[k]);
    }
  }
  return out;
}

std::vector<SocketAddr> Agent::cached(const identity::PublicKeyBytes& id) {
  std::lock_guard l(mu_);
  return cached_locked(id);
}

void Agent::forget(const identity::PublicKeyBytes& id, const std::vector<SocketAddr>& failed) {
  std::lock_guard l(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return;
  for (const auto& a : failed) it->second.addrs.erase(a);
  if (it->second.addrs.empty()) cache_.erase(it);
}

void Agent::watch(const identity::PublicKeyBytes& id, const std::shared_ptr<rt::Waiter>& w) {
  std::lock_guard l(mu_);
  std::erase_if(watchers_, [](const auto& wt) {
    auto o = wt.second.lock();
    return !o || o->woken();
  });
  if (watchers_.size() >= kMaxWatchers) watchers_.erase(watchers_.begin());
  watchers_.emplace_back(id, w);
}

void Agent::ask_again(const identity::PublicKeyBytes& id) {
  std::lock_guard l(mu_);
  if (closed_ || !unavailable_.empty()) return;
  auto it = cache_.find(id);
  if (it == cache_.end()) return;
  const auto now = rt::Clock::now();
  auto last = it->second.asked;
  if (auto a = last_asked_.find(id); a != last_asked_.end()) last = std::max(last, a->second);
  if (now - last < kFirstRequery / 2) return;
  send_query_locked(id);
  it->second.asked = now;
}

void Agent::proven(const identity::PublicKeyBytes& id, const SocketAddr& addr) {
  std::lock_guard l(mu_);
  if (closed_ || id == own_) return;
  auto it = cache_.find(id);
  if (it == cache_.end()) {
    // The entry went (expired, or forgotten while the dial ran): the handshake is the best
    // answer there is, so the address is held again, within the bound in ids.
    if (cache_.size() >= kMaxCachedIds) return;
    it = cache_.emplace(id, Cached{}).first;
  }
  auto& addrs = it->second.addrs;
  auto a = addrs.find(addr);
  if (a == addrs.end()) {
    // Pushed out by newer answers while the dial ran: a proof takes its place back from an
    // unproven address, or from the oldest proof.
    if (addrs.size() >= kMaxAddrsPerId && !make_room(addrs)) {
      addrs.erase(std::min_element(addrs.begin(), addrs.end(), [](const auto& x, const auto& y) {
        return x.second.at < y.second.at;
      }));
    }
    const auto now = rt::Clock::now();
    Seen fresh;
    fresh.expiry = fresh.claimed = now + std::chrono::seconds(kMaxCacheTtl);
    fresh.at = now;
    a = addrs.emplace(addr, fresh).first;
  }
  // Its life runs from the answers that the handshake has now borne out: the longest any gave.
  Seen& seen = a->second;
  seen.expiry = std::max(seen.expiry, seen.claimed);
  seen.proven = true;
  seen.recheck = false;
}

void Agent::drop_pending(const std::shared_ptr<Pending>& p) {
  std::lock_guard l(mu_);
  std::erase(pending_, p);
  if (std::none_of(pending_.begin(), pending_.end(),
                   [&](const auto& o) { return o->id == p->id; })) {
    last_asked_.erase(p->id);
  }
}

namespace {

// Takes a lookup out of the agent however its coroutine ends (an answer, the bound, a cancel).
struct PendingGuard {
  std::shared_ptr<Agent> agent;
  std::function<void()> drop;
  ~PendingGuard() { drop(); }
};

}  // namespace

rt::Task<Result<std::vector<SocketAddr>>> resolve(std::shared_ptr<Agent> agent,
                                                  identity::PublicKeyBytes id,
                                                  rt::Clock::duration wait) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = rt::Clock::now() + wait;
  auto p = std::make_shared<Agent::Pending>();
  p->id = id;
  bool usable = false;
  bool crowded = false;
  {
    std::lock_guard l(agent->mu_);
    // More ids than the cache holds could not all be answered; and each waiting lookup costs
    // work for every answer that comes in.
    usable = !agent->closed_ && agent->unavailable_.empty();
    crowded = agent->pending_.size() >= kMaxLookups ||
              (!agent->last_asked_.contains(id) && agent->last_asked_.size() >= kMaxCachedIds);
    if (usable && !crowded) {
      agent->pending_.push_back(p);
      agent->last_asked_.try_emplace(id, rt::Clock::time_point{});
    }
  }
  if (!usable) co_return std::vector<SocketAddr>{};
  if (crowded) co_return io_error(ErrorKind::Other, std::string(kTooManyLookups));
  PendingGuard guard{agent, [agent, p] { agent->drop_pending(p); }};
  auto next_query = rt::Clock::now();
  rt::Clock::duration gap = kFirstRequery;
  std::vector<SocketAddr> found;
  std::optional<rt::Clock::time_point> settled;  // set at the first answer
  for (;;) {
    std::shared_ptr<rt::Waiter> w;
    const auto now = rt::Clock::now();
    rt::Clock::time_point until = deadline;
    {
      std::lock_guard l(agent->mu_);
      found = agent->cached_locked(id);
      if (agent->closed_ || now >= deadline) break;
      if (!found.empty()) {
        if (!settled) settled = std::min(deadline, now + kAnswerSettle);
        if (now >= *settled) break;
        until = *settled;
      } else {
        // Nothing held (yet, or any more: what was found may have expired): ask on schedule.
        if (now >= next_query) {
          // Lookups of one id share their queries: a query that went out moments ago for
          // another lookup is answered to all of them.
          auto& asked = agent->last_asked_[id];
          if (now - asked >= kFirstRequery / 2) {
            agent->send_query_locked(id);
            asked = now;
          }
          next_query = now + gap;
          gap *= 2;
        }
        until = std::min(deadline, next_query);
      }
      w = rt::Waiter::create(ex);
      p->waiter = w;
    }
    // `until` is always ahead of `now`: each turn waits for an answer or for a time to come.
    (void)co_await rt::timeout(until - now, w->wait());
  }
  co_return found;
}

}  // namespace qor::mdns

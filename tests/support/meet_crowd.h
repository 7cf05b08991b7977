// A hostile crowd at a rendezvous host, for the tests and benchmarks of its places: probers from
// many loopback source addresses (every address of 127.0.0.0/8 binds on Linux), each of which
// comes back at once whenever the host closes on it, so that it holds a place for as long as
// the host lets it.
//
//   qor::testing::MeetCrowd crowd(*rt, endpoint::own_addr(rendezvous), 64, 4,
//                                 qor::testing::MeetCrowd::Kind::Stallers);
//   ... honest probes from 127.0.0.2 ...
//   crowd.counts.refused.load();   // closes that said the probe was refused
//
// The crowd's addresses are 127.0.1.1 on (250 to each third byte), apart from the 127.0.0.x
// addresses the tests give honest probers. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "net/endpoint.h"
#include "net/pairing/meet.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "proto/identity.h"

namespace qor::testing {

// An endpoint for probing from the loopback address `ip`, without discovery.
inline quic::Endpoint bind_prober_at(rt::Runtime& runtime, const std::string& ip) {
  quic::EndpointConfig config;
  config.secret = identity::identity_secret_bytes(identity::generate_identity());
  const std::string_view alpn = meet::MEET_ALPN;
  config.alpns = {Bytes(alpn.begin(), alpn.end())};
  config.transport = endpoint::transport_config();
  config.bind_addrs = std::vector<quic::SocketAddr>{
      quic::SocketAddr(asio::ip::make_address(ip), 0)};
  config.relay_mode = quic::RelayMode::Disabled;
  config.port_mapping = false;
  auto ep = runtime.block_on(quic::bind(std::move(config)));
  if (!ep) throw std::runtime_error("bind " + ip + ": " + ep.error().message);
  return *ep;
}

class MeetCrowd {
 public:
  enum class Kind {
    Stallers,   // connect and never open their stream
    Lingerers,  // probe, read the answer, and never hang up
  };
  struct Counts {
    std::atomic<size_t> holding{0};   // members connected now
    std::atomic<size_t> connects{0};  // connections made, in all
    std::atomic<size_t> refused{0};   // closes with the host's refusal code
    std::atomic<size_t> answered{0};  // answers read (lingerers)
  };

  // The address of member source `i`.
  static std::string source_ip(size_t i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
  }

  MeetCrowd(rt::Runtime& runtime, const endpoint::NetAddr& to, size_t addrs, size_t per_addr,
            Kind kind)
      : runtime_(runtime) {
    for (size_t a = 0; a < addrs; ++a) {
      sources_.push_back(bind_prober_at(runtime, source_ip(a)));
      for (size_t k = 0; k < per_addr; ++k) {
        members_.push_back(runtime.spawn("crowd", member(sources_.back(), to, kind, &counts)));
      }
    }
  }
  MeetCrowd(const MeetCrowd&) = delete;
  MeetCrowd& operator=(const MeetCrowd&) = delete;
  // The members write to `counts`: they have surely ended before it goes.
  ~MeetCrowd() {
    for (auto& m : members_) m.abort();
    for (auto& m : members_) (void)runtime_.block_on(m.join());
    for (auto& s : sources_) runtime_.block_on(s.close());
  }

  Counts counts;

 private:
  static rt::Task<void> member(quic::Endpoint ep, endpoint::NetAddr to, Kind kind, Counts* counts) {
    using namespace std::chrono_literals;
    const std::string_view alpn = meet::MEET_ALPN;
    for (;;) {
      auto conn = co_await endpoint::connect(ep, to, Bytes(alpn.begin(), alpn.end()));
      if (!conn) {
        co_await rt::sleep(10ms);
        continue;
      }
      counts->connects.fetch_add(1);
      counts->holding.fetch_add(1);
      if (kind == Kind::Lingerers) co_await linger(*conn, counts);
      auto closed = co_await rt::timeout(60s, conn->closed());
      counts->holding.fetch_sub(1);
      if (closed && closed->kind == quic::CloseInfo::Kind::ApplicationClosed &&
          closed->code == meet::MEET_REFUSED_CODE) {
        counts->refused.fetch_add(1);
      }
    }
  }
  // Asks and reads the answer, keeping the stream and the connection open.
  static rt::Task<void> linger(endpoint::Connection conn, Counts* counts) {
    auto bi = co_await conn.open_bi();
    if (!bi) co_return;
    if (!co_await bi->first.write_all(Bytes(1, meet::PROBE_BYTE))) co_return;
    (void)bi->first.finish();
    auto len = co_await bi->second.read_exact(4);
    if (!len) co_return;
    auto body = co_await bi->second.read_exact(
        get_u32_be(std::span<const uint8_t, 4>(len->data(), 4)));
    if (body) counts->answered.fetch_add(1);
    // Holding the streams past this point keeps nothing more from the host: only the
    // connection, which the caller waits on.
  }

  rt::Runtime& runtime_;
  std::vector<quic::Endpoint> sources_;
  std::vector<rt::JoinHandle<void>> members_;
};

}  // namespace qor::testing

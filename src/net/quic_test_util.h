// What the tests, benchmarks and the receive-path fuzzer of the QUIC endpoint reach beyond its
// public face: endpoints bound with settings only tests use (a certificate that is not the
// identity's, a kernel that refuses segmented sends, datagrams of a fixed size), a count of the
// protocol state an endpoint keeps, a step run inside a stream's try_write_final, and the
// receive path and timers of an endpoint driven by hand. The product never includes this, and
// no product path reads anything only tests set: a test's certificate and datagram size go into
// the endpoint's own credentials and connection settings, its refused sends into its sockets.
//
//   auto ep = co_await TestAccess::bind(config, TestSettings::refusing_segmented_sends(true));
//   EXPECT_EQ(TestAccess::protocol_states(ep), 0u);
//   TestAccess::try_write_final_then(send, data, hold_here);
#pragma once

#include <sys/socket.h>

#include <asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "net/quic.h"
#include "net/quic_core.h"

namespace qor::quic {

class TestAccess {
 public:
  // What only tests bind an endpoint with.
  struct TestSettings {
    // Presented instead of the identity's certificate, for tests of refused peers.
    std::optional<tls::TestCertificate> certificate;
    // The kernel refuses every segmented send of the endpoint's IPv4 sockets (without checksums
    // it does), as a device without the offload does: the tests of the fall-back.
    bool refuse_segmented_sends = false;
    // Packets are filled up to this size (or what the peer allows) from the handshake on,
    // without path MTU discovery, as a peer on a path of jumbo frames may.
    std::optional<size_t> datagram_size;

    static TestSettings presenting(std::optional<tls::TestCertificate> c) {
      TestSettings t;
      t.certificate = std::move(c);
      return t;
    }
    static TestSettings refusing_segmented_sends(bool refuse) {
      TestSettings t;
      t.refuse_segmented_sends = refuse;
      return t;
    }
    static TestSettings of_datagram_size(size_t size) {
      TestSettings t;
      t.datagram_size = size;
      return t;
    }
  };

  // As quic::bind, with `test` besides `config`.
  // The steps of detail::Core::create, with the test's certificate, and its datagram size in
  // the settings every connection starts from before any connection can be made.
  static Task<Result<Endpoint>> bind(EndpointConfig config, TestSettings test) {
    auto ex = co_await asio::this_coro::executor;
    identity::IdentityKey key(config.secret);
    auto creds = tls::Credentials::create(key, test.certificate);
    if (!creds) co_return std::unexpected(creds.error());
    auto core = std::make_shared<detail::Core>(rt::context_of(ex), std::move(config),
                                               key.public_key(), std::move(*creds));
    if (test.datagram_size) {
      std::lock_guard l(core->mutex());
      ngtcp2_settings& s = core->conn_settings_;
      s.max_tx_udp_payload_size = *test.datagram_size;
      s.no_tx_udp_payload_size_shaping = 1;
      s.no_pmtud = 1;
    }
    if (auto st = core->open(); !st) co_return std::unexpected(st.error());
    if (test.refuse_segmented_sends) {
      std::lock_guard l(core->mutex());
      const int one = 1;
      for (auto& s : core->sockets_) {
        ::setsockopt(s->sock.native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one);
      }
    }
    co_return Endpoint(core);
  }

  // How many of the connections `ep` keeps still hold their QUIC and TLS state.
  static size_t protocol_states(const Endpoint& ep) {
    const detail::Core& core = *ep.core_;
    std::lock_guard l(core.mutex());
    size_t n = 0;
    for (const auto& [id, c] : core.conns_) {
      core.assert_owns(*c);
      if (c->nc) ++n;
    }
    return n;
  }

  // try_write_final of `s`, with `then` run on the calling thread once the data and the end are
  // queued and flushed and the endpoint's lock is released, before the call gives its result:
  // whatever `then` waits for happens between the queueing and the caller's look at the result.
  static Result<bool> try_write_final_then(SendStream& s, Bytes& data, void (*then)()) {
    auto r = s.queue_now(data, true);
    then();
    return r;
  }

  // One datagram from `from`, as the socket's reader hands it over (one batch of its own).
  static void receive(detail::Core& core, const sockaddr_storage& from, socklen_t from_len,
                      std::span<const uint8_t> d) {
    std::lock_guard l(core.mutex());
    if (core.closed_) return;
    core.handle_datagram(0, from, from_len, d.data(), d.size(), detail::now_ts());
    core.flush_dirty();
  }

  // Runs the timer of every connection of `core` as if it had expired.
  static void fire_timers(detail::Core& core) {
    std::lock_guard l(core.mutex());
    std::vector<std::shared_ptr<detail::Conn>> all;
    for (auto& [id, c] : core.conns_) all.push_back(c);
    for (auto& c : all) {
      core.assert_owns(*c);
      core.on_timer(*c);
    }
  }
};

}  // namespace qor::quic

// Datagrams from anyone against the receive path of the QUIC endpoint, on both sides: a serving
// endpoint and one that is dialling, each the real endpoint core with the real ngtcp2 and
// GnuTLS. Nothing may crash or trip an assertion of either library (their asserts end the
// whole process), nor leak.
//
// The runtime's coroutines play no part here: the harness drives each endpoint's core directly,
// under its lock, as the socket reader does (a datagram and its source address in, then the
// batch's writes). Both cores own real loopback sockets; everything they send goes to one
// bare socket of the harness, the "peer", which is every remote address here: it sends what the
// server receives and is the server the client dials.
//
// An input is a list of records: an op byte, a big-endian 16-bit length, that many bytes.
// Bit 3 of the op sends the record's datagram from a second peer address (anyone can send with
// the ids of a connection); its low 3 bits, modulo 6, say what it is:
//            0  a datagram to the server, from the peer
//            1  the frames of a client Initial to the server, sealed with the QUIC v1 Initial
//               keys of fixed ids: mutations reach the TLS handshake and the transport
//               parameters, past packet protection
//            2  a datagram to the dialling client, from the server it dialled
//            3  the frames of a server Initial to the dialling client, sealed with the Initial
//               keys of its dial
//            4  a Retry to the dialling client, the bytes its token
//            5  every connection's timer runs
// At the end both endpoints are dropped, which closes whatever connections they still hold.
//
// Randomness (connection ids, tokens) comes from a fixed sequence that restarts with every input,
// so an input replays alike and the ids in the seeds are the ids of the run. The seeds in
// fuzz/seeds/quic_recv_fuzz/ are made by this program from a real dial of our own client:
//   QOR_QUIC_FUZZ_SEEDS=fuzz/seeds/quic_recv_fuzz build-fuzz/quic_recv_fuzz
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/quic_core.h"
#include "net/quic_test_util.h"
#include "tests/support/quic_probe.h"

namespace {

using namespace qor;
using namespace qor::quic;

// --- a randomness source that restarts with every input ---

uint64_t g_rand_state = 0;

uint64_t next_rand() {  // splitmix64
  uint64_t z = (g_rand_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

const char* rand_name() { return "quic-fuzz-fixed"; }
uint32_t rand_u32() { return static_cast<uint32_t>(next_rand()); }
void rand_stir() {}
void rand_buf(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(next_rand());
}
int rand_close() { return 0; }
randombytes_implementation g_fixed_rand = {rand_name, rand_u32, rand_stir, nullptr, rand_buf,
                                           rand_close};

[[noreturn]] void setup_failed(const std::string& what) {
  std::fprintf(stderr, "quic_recv_fuzz: set-up failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) setup_failed(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

SocketAddr loopback() { return SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }

// The harness's bare socket: every remote address of both endpoints.
struct Peer {
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      setup_failed("peer socket");
    }
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    sockaddr_in in;
    std::memcpy(&in, &sa, sizeof in);
    addr = SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(in.sin_port));
  }
  ~Peer() { ::close(fd); }
  // Every datagram that has arrived, oldest first.
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    static uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf, buf + n);
    }
  }
  int fd = -1;
  sockaddr_storage sa{};
  socklen_t len = 0;
  SocketAddr addr;
};

std::shared_ptr<rt::Context>& context() {
  static auto* ctx = new std::shared_ptr<rt::Context>(std::make_shared<rt::Context>());
  return *ctx;
}

Peer& peer() {
  static auto* p = new Peer();
  return *p;
}

Peer& other_peer() {
  static auto* p = new Peer();
  return *p;
}

const Bytes kAlpn = {'q', 'o', 'r', '-', 'c', 'o', 'r', 'e', '/', 'n', 'e', 't', '/', '0'};
// The ids of the client Initials that op 1 seals.
const Bytes kClientDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
const Bytes kClientScid = {0xc1, 0x1e, 0x47, 0x1d, 0x00, 0x00, 0x00, 0x01};
// The server's id in the Initials and Retries that ops 3 and 4 make.
const Bytes kServerScid = {0x5e, 0x47, 0x5e, 0x01, 0x02, 0x03, 0x04, 0x05};

EndpointConfig config_for(uint8_t who) {
  EndpointConfig c;
  for (size_t i = 0; i < c.secret.size(); ++i) c.secret[i] = static_cast<uint8_t>(who + i);
  c.alpns = {kAlpn};
  c.bind_addrs = std::vector<SocketAddr>{loopback()};
  return c;
}

// The ids of a client's Initial, read from its long header.
struct Ids {
  Bytes dcid;
  Bytes scid;
};
std::optional<Ids> ids_of(const Bytes& d) {
  if (d.size() < 7 || !(d[0] & 0x80)) return std::nullopt;
  size_t pos = 5;
  Ids ids;
  for (Bytes* id : {&ids.dcid, &ids.scid}) {
    if (pos >= d.size()) return std::nullopt;
    size_t n = d[pos++];
    if (pos + n > d.size()) return std::nullopt;
    id->assign(d.begin() + static_cast<ptrdiff_t>(pos),
               d.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  }
  return ids;
}

ngtcp2_cid cid_of(const Bytes& b) {
  ngtcp2_cid c{};
  c.datalen = std::min(b.size(), sizeof c.data);
  std::memcpy(c.data, b.data(), c.datalen);
  return c;
}

// One run: a serving endpoint, and a dialling one whose first Initial went to the peer.
struct Run {
  Run() {
    g_rand_state = 0;
    (void)peer().take();
    server = must(detail::Core::create(context(), config_for(1)), "server");
    client = must(detail::Core::create(context(), config_for(2)), "client");
    auto server_id = identity::IdentityKey(config_for(1).secret).public_key();
    {
      std::lock_guard l(client->mutex());
      must(client->new_client(peer().addr, server_id, kAlpn), "dial");
    }
    auto sent = peer().take();
    if (sent.empty()) setup_failed("the dial sent nothing");
    first_initial = sent.front();
    auto ids = ids_of(first_initial);
    if (!ids) setup_failed("the dial's Initial has no long header");
    dial = *ids;
    key_dcid = dial.dcid;
  }
  ~Run() {
    server.reset();
    client.reset();
    (void)peer().take();
    (void)other_peer().take();
    // Cancelled timers and socket waits complete now, and free their handlers.
    context()->restart();
    context()->poll();
  }

  void to(detail::Core& core, std::span<const uint8_t> d) {
    const Peer& from = from_other ? other_peer() : peer();
    TestAccess::receive(core, from.sa, from.len, d);
  }

  void sealed_to_server(std::span<const uint8_t> frames) {
    probe::InitialPacket p{kClientDcid, kClientScid, {}, to_server_pn++,
                           Bytes(frames.begin(), frames.end())};
    if (auto d = probe::seal_initial(p, kClientDcid, true)) to(*server, *d);
  }

  void sealed_to_client(std::span<const uint8_t> frames) {
    probe::InitialPacket p{dial.scid, kServerScid, {}, to_client_pn++,
                           Bytes(frames.begin(), frames.end())};
    if (auto d = probe::seal_initial(p, key_dcid, false, 0)) to(*client, *d);
  }

  void retry_to_client(std::span<const uint8_t> token) {
    // ngtcp2 writes no Retry without a token (it asserts); a datagram of that shape can come
    // as op 2.
    if (token.empty()) return;
    ngtcp2_cid dcid = cid_of(dial.scid), scid = cid_of(kServerScid), odcid = cid_of(dial.dcid);
    uint8_t buf[1500];
    auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, NGTCP2_PROTO_VER_V1, &dcid, &scid, &odcid,
                                       token.data(), token.size());
    if (n <= 0) return;
    // A Retry the client takes gives it new Initial keys, made from the Retry's id.
    key_dcid = kServerScid;
    to(*client, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }

  void timers() {
    for (auto* core : {server.get(), client.get()}) TestAccess::fire_timers(*core);
  }

  void record(uint8_t op, std::span<const uint8_t> body) {
    from_other = (op & 0x08) != 0;
    switch ((op & 0x07) % 6) {
      case 0:
        to(*server, body);
        break;
      case 1:
        sealed_to_server(body);
        break;
      case 2:
        to(*client, body);
        break;
      case 3:
        sealed_to_client(body);
        break;
      case 4:
        retry_to_client(body);
        break;
      case 5:
        timers();
        break;
    }
    (void)peer().take();
    (void)other_peer().take();
  }

  std::shared_ptr<detail::Core> server;
  std::shared_ptr<detail::Core> client;
  Bytes first_initial;
  Ids dial;
  Bytes key_dcid;
  uint32_t to_server_pn = 0;
  uint32_t to_client_pn = 0;
  bool from_other = false;
};

void add_record(Bytes& out, uint8_t op, std::span<const uint8_t> body) {
  out.push_back(op);
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

Bytes one(uint8_t op, std::span<const uint8_t> body) {
  Bytes out;
  add_record(out, op, body);
  return out;
}

void write_seed(const std::string& dir, const std::string& name, const Bytes& b) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) setup_failed("cannot write seed " + name);
}

// Makes the seeds from a real dial of our own client, and a real server's answer to it.
void make_seeds(const std::string& dir) {
  Run run;
  const Bytes& initial = run.first_initial;
  // The frames without their trailing PADDING, which sealing adds back.
  auto trimmed = [](Bytes b) {
    while (!b.empty() && b.back() == 0) b.pop_back();
    return b;
  };
  auto frames = trimmed(must(probe::open_initial(initial), "open the dial's Initial").payload);
  constexpr uint16_t kTransportParameters = 0x39;
  // The server's answer to the real Initial: its Initial (ServerHello) and Handshake flight.
  TestAccess::receive(*run.server, peer().sa, peer().len, initial);
  auto answers = peer().take();
  if (answers.empty()) setup_failed("the server did not answer the dial");
  const Bytes& answer = answers.front();
  auto server_frames = trimmed(
      must(probe::open_initial(answer, run.dial.dcid, false), "open the server's Initial")
          .payload);

  Bytes vn_trigger = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 255};
  vn_trigger.insert(vn_trigger.end(), 255, 0xd1);
  vn_trigger.push_back(255);
  vn_trigger.insert(vn_trigger.end(), 255, 0x5c);
  vn_trigger.resize(1200, 0);
  Bytes short_to_server = {0x40};
  short_to_server.insert(short_to_server.end(), 16, 0x77);
  short_to_server.resize(60, 0x99);
  Bytes short_to_client = {0x41};
  short_to_client.insert(short_to_client.end(), run.dial.scid.begin(), run.dial.scid.end());
  short_to_client.resize(80, 0x33);
  // Version Negotiation to the dial, offering only versions it does not speak.
  Bytes vn_to_client = {0x80, 0, 0, 0, 0, static_cast<uint8_t>(run.dial.scid.size())};
  vn_to_client.insert(vn_to_client.end(), run.dial.scid.begin(), run.dial.scid.end());
  vn_to_client.push_back(static_cast<uint8_t>(run.dial.dcid.size()));
  vn_to_client.insert(vn_to_client.end(), run.dial.dcid.begin(), run.dial.dcid.end());
  for (uint8_t b : {0x1a, 0x2a, 0x3a, 0x4a, 0xff, 0x00, 0x00, 0x1d}) vn_to_client.push_back(b);

  write_seed(dir, "server-initial-captured", one(0, initial));
  write_seed(dir, "server-initial-frames", one(1, frames));
  write_seed(dir, "server-no-transport-parameters",
             one(1, must(probe::edit_client_hello(frames, kTransportParameters, std::nullopt),
                         "strip")));
  write_seed(dir, "server-draft-transport-parameters",
             one(1, must(probe::edit_client_hello(frames, kTransportParameters, 0xffa5),
                         "rename")));
  write_seed(dir, "server-empty-datagram", one(0, {}));
  write_seed(dir, "server-version-negotiation-255", one(0, vn_trigger));
  write_seed(dir, "server-short-junk", one(0, short_to_server));
  write_seed(dir, "client-empty-datagram", one(2, {}));
  write_seed(dir, "client-server-answer-captured", one(2, answer));
  write_seed(dir, "client-server-initial-frames", one(3, server_frames));
  write_seed(dir, "client-retry", one(4, Bytes(32, 0xab)));
  write_seed(dir, "client-version-negotiation", one(2, vn_to_client));
  write_seed(dir, "client-short-junk", one(2, short_to_client));
  Bytes both;
  add_record(both, 1, frames);
  add_record(both, 3, server_frames);
  add_record(both, 0, short_to_server);
  add_record(both, 5, {});
  add_record(both, 2, short_to_client);
  write_seed(dir, "both-sides", both);
  // The server's real answer, then the same again from another address.
  Bytes moved;
  add_record(moved, 2, answer);
  add_record(moved, 0x08 | 2, answer);
  add_record(moved, 0x08 | 1, frames);
  write_seed(dir, "from-another-address", moved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before libsodium starts, which would fix its own source.
  randombytes_set_implementation(&g_fixed_rand);
  if (sodium_init() < 0) setup_failed("libsodium");
  if (const char* dir = std::getenv("QOR_QUIC_FUZZ_SEEDS")) {
    make_seeds(dir);
    std::fprintf(stderr, "quic_recv_fuzz: seeds written to %s\n", dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run run;
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t op = data[pos];
    size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    n = std::min(n, size - pos);
    run.record(op, std::span<const uint8_t>(data + pos, n));
    pos += n;
  }
  return 0;
}

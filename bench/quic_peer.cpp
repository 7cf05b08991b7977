// A QUIC peer on the endpoint layer's public face, to be run against another QUIC stack (the
// interop check, tools/quicgo_interop.sh) or against itself:
//
//   quic_peer [--cert=ecdsa|none] serve <port> <alpn> <id-file>
//   quic_peer [--cert=ecdsa|none] fetch|send <addr:port> <peer-id> <alpn> <MiB>
//
// `serve` binds 127.0.0.1:<port> with a fresh identity, prints "id <hex>" and writes the hex
// id to <id-file> (whole, by rename), then serves every connection until it is killed: one line
// per connection ("accepted peer <id> alpn <alpn>") and one per stream served. The endpoint
// hands out only connections whose handshake completed, so a peer it refused leaves no line
// here; its account is the alert the peer was sent.
// A client dials the server, whose id must be <peer-id> (64 hex digits, the Ed25519 public key
// its certificate carries), opens one bidirectional stream and moves <MiB> MiB on it:
//   send:  client writes 'S' + u64 n (big-endian), n bytes, finish; the server reads to the end
//          and answers with the u64 count of bytes it read, all of them in the expected pattern.
//   fetch: client writes 'F' + u64 n and finishes; the server writes n bytes and finishes.
// The data byte at offset i is i % 251, so that a byte lost, doubled or moved is seen. The
// client's last line is its verdict, "verdict: ok ... MiB/s" or "verdict: refused: <why>" or
// "verdict: failed: <why>"; it exits 0 only for ok.
//
// --cert presents an ECDSA P-256 certificate instead of the identity's (signed as TLS lets it,
// which the endpoint's own priority would not), or no certificate at all: what a peer that
// proves no Ed25519 id looks like, for the other side to refuse.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/quic.h"
#include "net/quic_test_util.h"
#include "net/runtime.h"
#include "tests/support/quic_probe.h"

using namespace qor;
using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using quic::SocketAddr;
using rt::Task;

namespace {

constexpr size_t kChunk = 64u << 10;
constexpr size_t kHeader = 9;
// No transfer of this program may take longer: every wait on the peer has this bound.
constexpr auto kTransferBound = 180s;
constexpr auto kHandshakeBound = 10s;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Printable text from outside: anything but plain ASCII shown as \xNN.
std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

double ms_since(rt::Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(rt::Clock::now() - t).count();
}

// The pattern byte at stream offset `off`.
void fill(Bytes& b, uint64_t off) {
  uint64_t v = off % 251;
  for (auto& x : b) {
    x = static_cast<uint8_t>(v);
    if (++v == 251) v = 0;
  }
}

// Whether `b`, at stream offset `off`, holds the pattern.
bool matches(const Bytes& b, uint64_t off) {
  uint64_t v = off % 251;
  for (uint8_t x : b) {
    if (x != v) return false;
    if (++v == 251) v = 0;
  }
  return true;
}

Bytes header(char op, uint64_t n) {
  Bytes h(kHeader);
  h[0] = static_cast<uint8_t>(op);
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return h;
}

uint64_t be64(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | p[i];
  return n;
}

// Writes n pattern bytes, 64 KiB at a time, and finishes.
Task<Status> pour(quic::SendStream& s, uint64_t n) {
  for (uint64_t off = 0; off < n;) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, n - off));
    Bytes b(len);
    fill(b, off);
    if (auto st = co_await s.write_all(std::move(b)); !st) co_return st;
    off += len;
  }
  co_return s.finish();
}

// Reads to the end, checking the pattern: the count, or why not.
Task<Result<uint64_t>> drain(quic::RecvStream& r) {
  uint64_t total = 0;
  for (;;) {
    auto chunk = co_await r.read_chunk(1u << 20);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return total;
    if (!matches(**chunk, total)) {
      co_return io_error(ErrorKind::InvalidData,
                         "stream data differs from the pattern near offset " +
                             std::to_string(total));
    }
    total += (*chunk)->size();
  }
}

std::string path_text(const Connection& c) {
  const auto p = c.path_stats();
  return "largest datagram sent " + std::to_string(p.largest_sent) + ", path carries " +
         std::to_string(p.path_max_datagram);
}

// --- server ---

// The account of one stream, with the connection's path as it was at the last byte: a peer that
// closes at once after it leaves no path to read afterwards.
Task<std::string> serve_stream(Connection conn, quic::BiStream bi) {
  auto h = co_await bi.second.read_exact(kHeader);
  if (!h) co_return "stream: no header: " + h.error().message;
  const char op = static_cast<char>((*h)[0]);
  const uint64_t n = be64(h->data() + 1);
  const auto start = rt::Clock::now();
  if (op == 'S') {
    auto got = co_await drain(bi.second);
    if (!got) co_return "stream: receiving failed: " + got.error().message;
    const std::string path = path_text(conn);
    Bytes answer(8);
    for (int i = 0; i < 8; ++i) answer[i] = static_cast<uint8_t>(*got >> (56 - 8 * i));
    if (auto st = co_await bi.first.write_all(std::move(answer)); !st) {
      co_return "stream: answer failed: " + st.error().message;
    }
    (void)bi.first.finish();
    co_return "served send: read " + std::to_string(*got) + " of " + std::to_string(n) +
        " bytes in " + std::to_string(static_cast<long>(ms_since(start))) +
        " ms\nconnection: " + path;
  }
  if (op == 'F') {
    if (auto st = co_await pour(bi.first, n); !st) {
      co_return "stream: sending failed: " + st.error().message;
    }
    co_return "served fetch: wrote " + std::to_string(n) + " bytes\nconnection: " + path_text(conn);
  }
  bi.second.stop(1);
  bi.first.reset(1);
  co_return "stream: unknown operation " + std::to_string(static_cast<unsigned char>(op));
}

Task<void> serve_conn(Connection conn) {
  for (;;) {
    auto bi = co_await rt::timeout(kTransferBound, conn.accept_bi());
    if (!bi) {
      line("connection: no stream within the bound; closing");
      conn.close(1, "idle");
      co_return;
    }
    if (!*bi) break;  // the peer closed
    auto served = co_await rt::timeout(kTransferBound, serve_stream(conn, std::move(**bi)));
    line(served ? *served : std::string("stream: not done within the bound"));
  }
  auto why = conn.close_reason();
  line("connection ended: " + (why ? escaped(why->text()) : std::string("?")));
}

Task<void> handshake_and_serve(quic::Incoming in) {
  const std::string from = quic::socket_addr_text(in.remote_addr());
  auto connecting = in.accept();
  if (!connecting) {
    line("refused: " + escaped(connecting.error().message) + " (from " + from + ")");
    co_return;
  }
  auto conn = co_await rt::timeout(kHandshakeBound, connecting->handshake());
  if (!conn) {
    line("refused: handshake not done within the bound (from " + from + ")");
    co_return;
  }
  if (!*conn) {
    line("refused: " + escaped(conn->error().message) + " (from " + from + ")");
    co_return;
  }
  line("accepted peer " + identity::public_key_hex((*conn)->remote_id()) + " alpn " +
       escaped(text((*conn)->alpn())) + " (from " + from + ")");
  co_await serve_conn(**conn);
}

Task<void> accept_loop(Endpoint ep, rt::Handle h) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    rt::spawn(h, "peer-conn", handshake_and_serve(std::move(*in)));
  }
}

// --- client ---

struct Outcome {
  bool ok = false;
  bool refused = false;  // the connection never came up
  std::string text;
};

Task<Outcome> run_client(Endpoint ep, quic::EndpointAddr to, Bytes alpn, bool fetch, uint64_t n) {
  const auto dial_start = rt::Clock::now();
  auto conn = co_await ep.connect(to, alpn);
  if (!conn) co_return Outcome{false, true, conn.error().message};
  char took_text[32];
  std::snprintf(took_text, sizeof took_text, "%.1f", ms_since(dial_start));
  line("connected: peer " + identity::public_key_hex(conn->remote_id()) + " alpn " +
       escaped(text(conn->alpn())) + " in " + took_text + " ms");
  auto bi = co_await conn->open_bi();
  if (!bi) co_return Outcome{false, false, "open stream: " + bi.error().message};
  const auto start = rt::Clock::now();
  if (auto st = co_await bi->first.write_all(header(fetch ? 'F' : 'S', n)); !st) {
    co_return Outcome{false, false, "header: " + st.error().message};
  }
  if (fetch) {
    (void)bi->first.finish();
    auto got = co_await drain(bi->second);
    if (!got) co_return Outcome{false, false, "receiving: " + got.error().message};
    if (*got != n) {
      co_return Outcome{false, false,
                        "stream ended after " + std::to_string(*got) + " of " + std::to_string(n) +
                            " bytes"};
    }
  } else {
    if (auto st = co_await pour(bi->first, n); !st) {
      co_return Outcome{false, false, "sending: " + st.error().message};
    }
    auto answer = co_await bi->second.read_to_end(64);
    if (!answer) co_return Outcome{false, false, "answer: " + answer.error().message};
    if (answer->size() != 8 || be64(answer->data()) != n) {
      co_return Outcome{false, false,
                        "server read " +
                            (answer->size() == 8 ? std::to_string(be64(answer->data()))
                                                 : std::string("?")) +
                            " of " + std::to_string(n) + " bytes"};
    }
  }
  const double took = ms_since(start);
  line("client: " + path_text(*conn));
  conn->close(0, "done");
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %.0f MiB in %.1f ms = %.1f MiB/s", fetch ? "fetch" : "send",
                static_cast<double>(n) / (1 << 20), took,
                static_cast<double>(n) / (1 << 20) * 1000.0 / took);
  co_return Outcome{true, false, buf};
}

int usage() {
  std::fprintf(stderr,
               "usage: quic_peer [--cert=ecdsa|none] serve <port> <alpn> <id-file>\n"
               "       quic_peer [--cert=ecdsa|none] fetch|send <addr:port> <peer-id> <alpn> "
               "<MiB>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<quic::tls::TestCertificate> cert;
  if (!args.empty() && args[0].rfind("--cert=", 0) == 0) {
    const std::string kind = args[0].substr(7);
    if (kind == "none") {
      cert =
          quic::tls::TestCertificate{.none = true, .cert_pem = {}, .key_pem = {}, .priority = {}};
    } else if (kind == "ecdsa") {
      auto made = quic::probe::make_certificate(GNUTLS_PK_ECDSA,
                                                GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
      if (!made) {
        std::fprintf(stderr, "ECDSA certificate: %s\n", made.error().message.c_str());
        return 1;
      }
      // Our priority signs with Ed25519 alone; this one lets the handshake sign with ECDSA.
      cert = quic::tls::TestCertificate{
          .none = false,
          .cert_pem = made->cert_pem,
          .key_pem = made->key_pem,
          .priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"};
    } else {
      return usage();
    }
    args.erase(args.begin());
  }
  if (args.empty()) return usage();
  const std::string mode = args[0];
  const bool serve = mode == "serve";
  if (!(serve && args.size() == 4) && !((mode == "fetch" || mode == "send") && args.size() == 5)) {
    return usage();
  }

  quic::EndpointConfig cfg;
  cfg.secret = identity::generate_identity().secret();
  cfg.alpns = {bytes(serve ? args[2] : args[3])};
  cfg.local_discovery = false;
  const unsigned long port = serve ? std::strtoul(args[1].c_str(), nullptr, 10) : 0;
  if (port > 65535) return usage();
  cfg.bind_addrs = std::vector<SocketAddr>{
      SocketAddr(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port))};

  auto runtime = rt::Runtime::build(2, "quic-peer");
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  auto& rt = **runtime;
  // The product's own bind, unless a foreign certificate is asked for.
  auto ep = cert
                ? rt.block_on(
                      quic::TestAccess::bind(cfg, quic::TestAccess::TestSettings::presenting(cert)))
                : rt.block_on(quic::bind(cfg));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().message.c_str());
    return 1;
  }
  const std::string my_id = identity::public_key_hex(ep->id());

  if (serve) {
    const std::string file = args[3];
    {
      std::ofstream out(file + ".tmp", std::ios::trunc);
      out << my_id << "\n";
      if (!out) {
        std::fprintf(stderr, "cannot write %s.tmp\n", file.c_str());
        return 1;
      }
    }
    if (std::rename((file + ".tmp").c_str(), file.c_str()) != 0) {
      std::fprintf(stderr, "cannot rename %s.tmp: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    line("id " + my_id);
    line("listening on " + quic::socket_addr_text(ep->bound_addrs().at(0)) + " alpn " + args[2]);
    rt.block_on(accept_loop(*ep, rt.handle()));
    return 0;
  }

  auto addr = quic::parse_socket_addr(args[1]);
  Bytes id_bytes(32);
  if (!addr || !from_hex_into(args[2], id_bytes)) return usage();
  auto peer = identity::parse_public_key(id_bytes);
  if (!peer) {
    std::fprintf(stderr, "peer id: %s\n", std::string(identity::to_string(peer.error())).c_str());
    return 2;
  }
  const uint64_t n = std::strtoull(args[4].c_str(), nullptr, 10) << 20;
  line("id " + my_id);
  auto bounded = rt.block_on(
      rt::timeout(kTransferBound,
                  run_client(*ep, quic::EndpointAddr(*peer, {quic::TransportAddr(*addr)}),
                             bytes(args[3]), mode == "fetch", n)));
  Outcome out = bounded ? *bounded : Outcome{false, false, "not done within the bound"};
  line(std::string("verdict: ") +
       (out.ok        ? "ok "
        : out.refused ? "refused: "
                      : "failed: ") +
       escaped(out.text));
  rt.block_on(ep->close());
  return out.ok ? 0 : 1;
}

// The node's peer endpoint: bind settings, addresses and their JSON forms.

#include "net/endpoint.h"

#include <chrono>
#include <limits>

#include <sodium.h>

#include "base/fatal.h"

namespace qor::endpoint {

namespace {

using quic::SocketAddr;

// Takes the characters alone, without a terminating NUL, so "qor-core/net/0" gives 14 bytes; an
// ALPN label has to match byte for byte.
Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

// make_address throws on text that is not an IP address. The callers here pass literals, so no
// caller's input reaches it.
SocketAddr sock(const char* ip, uint16_t port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

// The reader's name for a JSON value of the wrong type, as its error texts show it: the kind of
// value, with the value itself where it is short ("integer `7`", "boolean `true`").
std::string unexpected_value(const Json& j) {
  // Signed and unsigned integers share one wording, since JSON text has a single integer form.
  // Strings go through dump(), which adds the quotes and escapes: abc is shown as string "abc".
  // Arrays and objects are named by kind only, so an error text doesn't grow with the input.
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + j.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case Json::value_t::string:
      return "string " + j.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& j, std::string_view expected) {
  return "invalid type: " + unexpected_value(j) + ", expected " + std::string(expected);
}

std::expected<TransportAddr, std::string> transport_addr_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "enum TransportAddr"));
  // Both {} and an object with two variant keys are refused here, so begin() below is valid and
  // there is no question of which key wins.
  if (j.size() != 1) {
    return std::unexpected(invalid_type(j, "map with a single key"));
  }
  auto only = j.begin();
  const std::string& key = only.key();
  const Json& value = only.value();
  if (key == "Ip") {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "socket address"));
    auto a = quic::parse_socket_addr(value.get<std::string>());
    if (!a) return std::unexpected(std::string("invalid socket address syntax"));
    return TransportAddr(*a);
  }
  if (key == "Relay") {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    std::string url = value.get<std::string>();
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0 || scheme_end + 3 >= url.size()) {
      return std::unexpected(std::string("relative URL without a base"));
    }
    return TransportAddr(quic::RelayUrl{std::move(url)});
  }
  if (key == "Custom") {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct CustomAddr"));
    // Presence is tested before the lookups below, because operator[] on a const JSON object
    // requires the key to exist.
    if (!value.contains("id")) return std::unexpected(std::string("missing field `id`"));
    if (!value.contains("data")) return std::unexpected(std::string("missing field `data`"));
    const Json& id = value["id"];
    // A non-negative number may be stored as signed when the JSON was built in code rather than
    // parsed, so both storage kinds are accepted. -1 is refused as "integer `-1`".
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0)) {
      return std::unexpected(invalid_type(id, "u64"));
    }
    const Json& data = value["data"];
    if (!data.is_array()) return std::unexpected(invalid_type(data, "a sequence"));
    quic::CustomAddr c;
    c.id = id.get<uint64_t>();
    for (const Json& b : data) {
      // The type test comes first so that get runs only on an unsigned number. The range test
      // keeps the cast below from wrapping: 256 is refused instead of becoming 0.
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
        return std::unexpected(invalid_type(b, "u8"));
      }
      c.data.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return TransportAddr(std::move(c));
  }
  return std::unexpected("unknown variant `" + key + "`, expected one of `Relay`, `Ip`, `Custom`");
}

// The inverse of transport_addr_from_json: the keys and payload shapes must stay in step with that
// reader, or written addresses stop loading.
Json transport_addr_to_json(const TransportAddr& t) {
  Json out = Json::object();
  if (const auto* r = std::get_if<quic::RelayUrl>(&t)) {
    out["Relay"] = r->url;
  } else if (const auto* s = std::get_if<SocketAddr>(&t)) {
    out["Ip"] = quic::socket_addr_text(*s);
  } else {
    // std::get throws if the variant holds another type, so a new kind of transport address needs
    // its own branch before this one.
    const auto& c = std::get<quic::CustomAddr>(t);
    Json inner = Json::object();
    inner["id"] = c.id;
    inner["data"] = Json::array();
    // A uint8_t is stored as an unsigned number, the one storage kind the reader accepts for these
    // bytes, so a value can be read back without passing through text.
    for (uint8_t b : c.data) inner["data"].push_back(b);
    out["Custom"] = std::move(inner);
  }
  return out;
}

}  // namespace

std::string EndpointError::text() const {
  return (kind_ == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + detail_;
}

std::shared_ptr<const quic::TransportConfig> transport_config() {
  auto c = std::make_shared<quic::TransportConfig>();
  c->keep_alive_interval = std::chrono::seconds(15);
  // The QUIC idle time-out is a count of nanoseconds in 64 bits.
  constexpr auto kIdle = std::chrono::seconds(60);
  // Compares in whole seconds: the int64 maximum divided by 1000000000 is 9223372036, far above
  // 60, so the nanosecond count of 60000000000 fits. A larger kIdle has to pass the same test.
  fatal_unless(std::chrono::duration_cast<std::chrono::nanoseconds>(kIdle).count() > 0 &&
                   kIdle.count() < std::numeric_limits<int64_t>::max() / 1000000000,
               "60s is a valid QUIC idle timeout");
  c->max_idle_timeout = kIdle;
  return c;
}

Task<std::expected<Endpoint, EndpointError>> bind(identity::IdentityKey identity,
                                                  RelaySetting relay, bool no_mdns,
                                                  std::vector<Bytes> alpns, BindMode bind) {
  quic::EndpointConfig config;
  config.secret = identity::identity_secret_bytes(identity);
  config.alpns = std::move(alpns);
  config.transport = transport_config();
  switch (bind.kind()) {
    case BindMode::Kind::Default:
      // Leaves bind_addrs and port_mapping as EndpointConfig sets them, so the endpoint layer
      // picks the sockets.
      break;
    case BindMode::Kind::Loopback:
      // IPv4 comes first, and callers can see that order: the tests read bound_addrs()[0] as the
      // IPv4 socket. bind.port() is not consulted.
      config.bind_addrs = std::vector<SocketAddr>{sock("127.0.0.1", 0), sock("::1", 0)};
      config.port_mapping = false;
      break;
    case BindMode::Kind::Port:
      config.bind_addrs =
          std::vector<SocketAddr>{sock("0.0.0.0", bind.port()), sock("::", bind.port())};
      break;
  }
  switch (relay.kind()) {
    case RelaySetting::Kind::Default:
      config.relay_mode = quic::RelayMode::Default;
      break;
    case RelaySetting::Kind::Custom:
      config.relay_mode = quic::RelayMode::Custom;
      // Copied only for Custom; the other two factories store an empty map.
      config.relay_map = relay.relays();
      break;
    case RelaySetting::Kind::Disabled:
      config.relay_mode = quic::RelayMode::Disabled;
      break;
  }
  // The sense is inverted here: no_mdns true means local_discovery false.
  config.local_discovery = !no_mdns;
  auto ep = co_await quic::bind(std::move(config));
  sodium_memzero(config.secret.data(), config.secret.size());
  if (!ep) co_return std::unexpected(EndpointError::Bind(ep.error().message));
  co_return std::move(*ep);
}

// The endpoint, address and label are taken by value so that they live in the coroutine's frame.
// References could dangle while it is suspended in the handshake.
Task<std::expected<Connection, EndpointError>> connect(Endpoint ep, NetAddr addr, Bytes alpn) {
  auto conn = co_await ep.connect(std::move(addr), std::move(alpn));
  if (!conn) co_return std::unexpected(EndpointError::Connect(conn.error().message));
  co_return std::move(*conn);
}

Task<std::expected<Connection, EndpointError>> connect_net(Endpoint ep, NetAddr addr) {
  co_return co_await connect(std::move(ep), std::move(addr), label(kNetAlpn));
}

Task<std::optional<Incoming>> accept(Endpoint ep) { co_return co_await ep.accept(); }

Task<void> close(Endpoint ep) { co_await ep.close(); }

NetAddr own_addr(const Endpoint& ep) { return ep.addr(); }

// Built from the paths as they are at the time of the call, so the result can differ between
// calls. Two open paths with one remote address give one entry, and a connection that has ended
// gives the id with no addresses.
NetAddr peer_addr(const Connection& conn) {
  NetAddr out(conn.remote_id());
  for (const auto& p : conn.paths()) {
    if (!p.closed) out.addrs.insert(p.remote);
  }
  return out;
}

identity::IdentityPublicKey public_key(const Endpoint& ep) {
  auto key = identity::parse_public_key(ep.id().bytes());
  // Treated as a broken invariant rather than an error to return, which lets id_hex and other
  // callers use the key without a check.
  if (!key) fatal("an endpoint id is always a valid Ed25519 public key");
  return *key;
}

std::string id_hex(const Endpoint& ep) { return identity::public_key_hex(public_key(ep)); }

Endpoint share(const Endpoint& ep) { return ep; }

Json net_addr_to_json(const NetAddr& addr) {
  Json out = Json::object();
  // "id" is inserted before "addrs", and the tests compare the dumped text exactly, so keep this
  // order.
  out["id"] = identity::public_key_hex(addr.id);
  Json addrs = Json::array();
  for (const auto& t : addr.addrs) addrs.push_back(transport_addr_to_json(t));  // set order
  out["addrs"] = std::move(addrs);
  return out;
}

// Kept to one function, with the record reader's error texts ("missing field `id`", "invalid
// type: ..."), until the record-mapping engine can take it over.
std::expected<NetAddr, std::string> net_addr_from_json(const Json& j) {
  // The order of the checks decides which error is reported when several apply: {} gives the
  // missing `id`, not the missing `addrs`.
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct NetAddr"));
  if (!j.contains("id")) return std::unexpected(std::string("missing field `id`"));
  if (!j.contains("addrs")) return std::unexpected(std::string("missing field `addrs`"));
  const Json& id = j["id"];
  if (!id.is_string()) return std::unexpected(invalid_type(id, "a 64-character hex string"));
  identity::PublicKeyBytes raw{};
  // Accepts upper-case digits as well, although the writer emits lower case. Text such as "abc"
  // that doesn't fill the key bytes is an invalid value, not an invalid type.
  if (!from_hex_into(id.get<std::string>(), raw)) {
    return std::unexpected("invalid value: " + unexpected_value(id) +
                           ", expected a 64-character hex string");
  }
  // Well-formed hex is not enough: bytes that give no curve point are refused here, so a NetAddr
  // is never built around an unusable id.
  auto key = identity::parse_public_key(raw);
  if (!key) return std::unexpected(std::string(identity::to_string(key.error())));
  const Json& addrs = j["addrs"];
  if (!addrs.is_array()) return std::unexpected(invalid_type(addrs, "a sequence"));
  NetAddr out(*key);
  for (const Json& a : addrs) {
    auto t = transport_addr_from_json(a);
    // One bad entry fails the whole read; no partial address is returned.
    if (!t) return std::unexpected(t.error());
    out.addrs.insert(std::move(*t));
  }
  return out;
}

}  // namespace qor::endpoint

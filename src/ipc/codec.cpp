// Frame codec: the 4-byte big-endian length prefix and the compact JSON body.

#include "ipc/codec.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace qor::codec {

namespace {

// Bodies up to this size are allocated at once; a larger announced length is allocated as its
// bytes arrive, so that a peer that announces 16 MiB and sends nothing holds little memory.
constexpr size_t kEagerBody = 1024 * 1024;

std::unexpected<IoError> too_large(size_t n) {
  return io_error(ErrorKind::InvalidData, "frame too large: " + std::to_string(n) + " bytes");
}

std::string library_text(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    if (auto close = s.find("] "); close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

std::span<uint8_t> bytes_of(std::string& s, size_t from, size_t n) {
  return {reinterpret_cast<uint8_t*>(s.data()) + from, n};
}

}  // namespace

Result<frame::Envelope> read_frame(ByteReader& in) {
  uint8_t len[4] = {};
  if (auto st = read_exact(in, len); !st) return std::unexpected(st.error());
  const size_t n = get_u32_be(len);
  if (n > FRAME_MAX) return too_large(n);

  std::string body;
  size_t have = 0;
  while (have < n) {
    size_t chunk = std::min(n - have, std::max(kEagerBody, have));
    body.resize(have + chunk);
    if (auto st = read_exact(in, bytes_of(body, have, chunk)); !st) {
      return std::unexpected(st.error());
    }
    have += chunk;
  }
  return frame::parse_envelope(body);
}

Result<std::string> encode_body(const frame::Envelope& env) {
  // Written straight into one buffer rather than through `to_json(env).dump()`, which
  // would copy the payload twice; the text is the same.
  try {
    std::string body = "{\"protocol_version\":";
    body += std::to_string(env.protocol_version);
    body += ",\"kind\":";
    nlohmann::detail::serializer<Json> out(nlohmann::detail::output_adapter<char>(body), ' ',
                                           nlohmann::detail::error_handler_t::strict);
    out.dump(Json(env.kind), false, false, 0);
    body += ",\"payload\":";
    out.dump(env.payload, false, false, 0);
    body += '}';
    return body;
  } catch (const Json::exception& e) {
    return io_error(ErrorKind::InvalidData, library_text(e.what()));
  }
}

Status write_frame(ByteWriter& out, const frame::Envelope& env) {
  auto body = encode_body(env);
  if (!body) return std::unexpected(body.error());
  if (body->size() > FRAME_MAX) return too_large(body->size());
  uint8_t len[4];
  put_u32_be(len, static_cast<uint32_t>(body->size()));
  if (auto st = write_all(out, len); !st) return st;
  if (auto st = write_all(out, bytes_of(*body, 0, body->size())); !st) return st;
  return out.flush();
}

}  // namespace qor::codec

// Arbitrary bytes against the binary readers of pairing and the mesh, and the registry reader.
// The first byte chooses the reader, the rest is its input. Nothing may crash, and:
//   - a pairing body that decodes, encoded again from its fields, decodes to the same message;
//   - a seed-proof body that decodes is exactly the encoding of what it decodes to (the reader
//     takes one spelling of each message only);
//   - a registry document that reads writes a text that reads back as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "net/mesh/registry.h"
#include "net/mesh/seedproof.h"
#include "net/pairing/wire.h"
#include "fuzz/finding.h"

namespace {

using qor::fuzz::finding;

using namespace qor;

wire::Bytes encode(const wire::PairMsg& m) {
  return std::visit(
      [](const auto& b) -> wire::Bytes {
        using B = std::remove_cvref_t<decltype(b)>;
        if constexpr (std::is_same_v<B, wire::PairMsg::Abort>) {
          return wire::encode_abort(b.reason, b.value);
        } else if constexpr (std::is_same_v<B, wire::PairMsg::Hello>) {
          return wire::encode_hello(b.subnet, b.step, b.intro);
        } else if constexpr (std::is_same_v<B, wire::PairMsg::Announce>) {
          return wire::encode_announce(b.epoch);
        } else if constexpr (std::is_same_v<B, wire::PairMsg::Spake1>) {
          return wire::encode_spake1(b.msg);
        } else if constexpr (std::is_same_v<B, wire::PairMsg::Spake2>) {
          return wire::encode_spake2(b.msg, b.tag);
        } else if constexpr (std::is_same_v<B, wire::PairMsg::Confirm>) {
          return wire::encode_confirm(b.tag);
        } else if constexpr (std::is_same_v<B, wire::PairMsg::Done>) {
          return wire::encode_done(b.ok);
        } else {
          return wire::encode_seed(b.seed, b.epoch, b.members, b.tombstones);
        }
      },
      m.body);
}

void pairing(std::span<const uint8_t> body) {
  auto m = wire::PairMsg::decode(body);
  if (!m) {
    if (m.error().kind != wire::PairError::Kind::Protocol) finding("decode error not Protocol");
    return;
  }
  auto again = wire::PairMsg::decode(encode(*m));
  if (!again) finding("re-encoded pairing message does not decode");
  if (!(*again == *m)) finding("re-encoded pairing message decodes differently");
}

void seed_proof(std::span<const uint8_t> body) {
  auto m = seedproof::SeedProofMsg::decode(body);
  if (!m) return;
  const auto out = m->encode();
  if (!std::equal(out.begin(), out.end(), body.begin(), body.end())) {
    finding("seed-proof message is not its own encoding");
  }
}

void registry_doc(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto reg = registry::read_text(text);
  if (!reg) return;
  auto written = registry::write_text(*reg);
  if (!written) finding("read registry does not write");
  auto back = registry::read_text(*written);
  if (!back) finding("written registry does not read");
  if (!(*back == *reg)) finding("registry changes across a write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: pairing(rest); break;
    case 1: seed_proof(rest); break;
    default: registry_doc(rest); break;
  }
  return 0;
}

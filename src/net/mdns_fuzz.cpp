// Fuzz target: the multicast DNS packet reader, which reads datagrams from anyone on the link,
// and what the agent derives from a packet (its sightings, whether it asks for an id, the
// answer). Whatever parses must write back and parse to the same message.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "net/mdns_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qor::mdns;
  auto m = parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)sightings(*m);
  qor::identity::PublicKeyBytes id{};
  id.fill(0xAB);
  const IpPort addr{false, {127, 0, 0, 1}, 4433};
  if (auto answer = response_to(*m, id, std::span<const IpPort>(&addr, 1), 120, true)) {
    qor::fatal_unless(parse(write(*answer)).has_value(), "an answer of ours parses");
  }
  // A parsed message can be longer once written (pointers come out as labels only when
  // shorter), so the round trip is checked for messages that still fit one packet.
  size_t names = 0;
  for (const auto* sec : {&m->answers, &m->authorities, &m->additionals}) names += sec->size();
  if (size + (names + m->questions.size()) * 2 * qor::mdns::kMaxNameBytes <= kMaxPacket) {
    auto back = parse(write(*m));
    qor::fatal_unless(back.has_value() && *back == *m, "a parsed message writes back the same");
  }
  return 0;
}

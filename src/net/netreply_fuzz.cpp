// Arbitrary bytes against the small readers of answers from the network that no other target
// reaches. The first byte chooses the reader, the rest is its input. Nothing may crash, and:
//   - a rendezvous probe's reply (anyone who knows a subnet's name can answer the probe): a body
//     the prober takes, as it decodes it (one JSON value, read as an endpoint address), writes
//     back as an address that reads the same;
//   - an SNTP reply (anyone on the path can answer the query) gives a transmit time only when it
//     is long enough, and the offset measured from it moves the ceremony clock to that time;
//   - the text of a socket address (the "Ip" entries of every address that peers and clients
//     send) that reads is read back the same from the text written for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "net/endpoint.h"
#include "net/pairing/meet.h"
#include "net/pairing/ntp.h"
#include "net/quic_addr.h"
#include "fuzz/finding.h"

namespace {

using qor::fuzz::finding;
using qor::fuzz::require;

using namespace qor;

void meet_reply(std::span<const uint8_t> body) {
  // The prober refuses a longer reply before reading it.
  if (body.size() > meet::MEET_REPLY_MAX) return;
  auto json = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!json) return;
  auto addr = endpoint::net_addr_from_json(*json);
  if (!addr) {
    require(!addr.error().empty(), "an address refused without a reason");
    return;
  }
  std::string text;
  require(dump_json_to(text, endpoint::net_addr_to_json(*addr)), "a read address does not write");
  auto again = parse_json(text);
  require(again.has_value(), "a written address is not JSON");
  auto back = endpoint::net_addr_from_json(*again);
  require(back && *back == *addr, "a written address reads back differently");
}

void sntp_reply(std::span<const uint8_t> reply) {
  const auto secs = ntp::unix_seconds(reply);
  if (reply.size() < 44) {
    require(!secs, "a transmit time from a reply shorter than its header");
    return;
  }
  if (!secs) return;
  const auto offset = ntp::measure_offset(true, "fuzz:123", [&](std::string_view) { return secs; });
  require(offset.has_value(), "a reply with a transmit time measures no offset");
  // Within a minute of the reply's time, however loaded the machine that reads the clock twice.
  const uint64_t now = ntp::apply_offset(ntp::local_unix_seconds(), *offset);
  require(now + 60 >= *secs && now <= *secs + 60,
          "the offset does not move the clock to the reply");
}

void socket_addr(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto addr = quic::parse_socket_addr(text);
  if (!addr) return;
  auto back = quic::parse_socket_addr(quic::socket_addr_text(*addr));
  require(back && *back == *addr, "a socket address does not read back from its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: meet_reply(rest); break;
    case 1: sntp_reply(rest); break;
    default: socket_addr(rest); break;
  }
  return 0;
}

// Arbitrary bytes against the readers of the seed-proof stream. The first byte chooses the
// reader, the rest is its input. Nothing may crash, and:
//   - a roster body that decodes, encoded again, decodes to the same lists;
//   - a seed-update body that decodes is exactly the encoding of what it decodes to;
//   - a run of frames is cut by the frame limit alone, and every body in it goes through all
//     three message readers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/bytes.h"
#include "net/mesh/seedproof.h"
#include "nethost/rostersync.h"
#include "fuzz/finding.h"

namespace {

using qor::fuzz::finding;

using namespace qor;
using namespace qor::seedproofx;

void roster_body(std::span<const uint8_t> body) {
  auto lists = RosterMsg::decode(body);
  if (!lists) return;
  auto again = RosterMsg::decode(RosterMsg::encode(lists->members, lists->tombstones));
  if (!again) finding("re-encoded roster does not decode");
  if (!(*again == *lists)) finding("re-encoded roster decodes differently");
}

void seed_updates(std::span<const uint8_t> body) {
  auto updates = SeedUpdateMsg::decode(body);
  if (!updates) return;
  const Bytes out = SeedUpdateMsg::encode(*updates);
  if (!std::equal(out.begin(), out.end(), body.begin(), body.end())) {
    finding("seed-update message is not its own encoding");
  }
}

// Frames as a side reads them: a u32 length that must pass the limit, then that many bytes.
void frames(std::span<const uint8_t> stream) {
  size_t pos = 0;
  while (stream.size() - pos >= 4) {
    const uint32_t len = get_u32_be(stream.subspan(pos).first<4>());
    pos += 4;
    if (!frame_length_ok(len, SEEDPROOF_MSG_MAX)) return;
    if (len > stream.size() - pos) return;  // the stream ends inside the body
    const auto body = stream.subspan(pos, len);
    pos += len;
    (void)seedproof::SeedProofMsg::decode(body);
    roster_body(body);
    seed_updates(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: roster_body(rest); break;
    case 1: seed_updates(rest); break;
    default: frames(rest); break;
  }
  return 0;
}

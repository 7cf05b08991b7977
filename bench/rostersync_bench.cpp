// The roster body of the seed-proof stream at its largest useful size.
//
// "roster_decode_full_frame" decodes a roster body just under the 64 KiB frame limit (members
// with an address each), which every receiving side does and every sending side repeats as its
// own refusal check. Its anchor is "utf8_check_same_size": one UTF-8 validation pass over as
// many text bytes as the body holds, a floor the decoder cannot go below since it validates
// every text it reads; the rest is the address JSON and the list building.
#include <benchmark/benchmark.h>

#include <string_view>

#include "base/utf8.h"
#include "nethost/rostersync.h"

namespace {

using namespace qor;
using namespace qor::seedproofx;

Bytes full_roster() {
  std::vector<RosterEntry> members;
  Bytes body;
  for (int i = 0;; ++i) {
    members.push_back(RosterEntry{std::string(64, 'a'), "home", "node-" + std::to_string(i),
                                  std::string(64, 'm'),
                                  Json::parse(R"({"id":")" + std::string(64, 'a') +
                                              R"(","addrs":[{"Ip":"192.168.1.20:4433"}]})"),
                                  "1700000000", static_cast<uint64_t>(i)});
    Bytes next = RosterMsg::encode(members, {});
    if (next.size() > SEEDPROOF_MSG_MAX) break;
    body = std::move(next);
  }
  return body;
}

void BM_RosterDecode(benchmark::State& state) {
  const Bytes body = full_roster();
  for (auto _ : state) {
    auto lists = RosterMsg::decode(body);
    benchmark::DoNotOptimize(lists);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RosterDecode)->Name("roster_decode_full_frame");

void BM_Utf8Anchor(benchmark::State& state) {
  // The body itself holds binary lengths, which end a UTF-8 pass early: text of its size instead.
  const std::string text(full_roster().size(), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();  // the pass must run every iteration, not once
    bool ok = is_valid_utf8(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Anchor)->Name("utf8_check_same_size");

}  // namespace

BENCHMARK_MAIN();

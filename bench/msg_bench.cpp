// Terminal output is the hot path of the IPC protocol: each chunk the pty reader hands over
// (8 KiB at a time, up to 1 MiB) becomes an "output" event, base64 inside JSON inside a
// length-prefixed frame. These benchmarks time the product's own functions on that path, both
// ways, in bytes of terminal output per second; the JSON library's parse and dump of the same
// values are the anchors, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "base/record.h"
#include "ipc/codec.h"
#include "ipc/frame.h"
#include "ipc/msg.h"

namespace {

using qor::Bytes;
using qor::Json;

Bytes terminal_bytes(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245 + 12345;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

void count_output_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// codec::encode_body alone, of an "output" event built once.
void BM_EncodeBody(benchmark::State& state) {
  const auto env = qor::msg::output_frame(1, 7,
                                          terminal_bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto body = qor::codec::encode_body(env);
    benchmark::DoNotOptimize(body->data());
  }
  count_output_bytes(state);
}

// Anchor: the JSON library's own compact dump of the same envelope.
void BM_EncodeBodyLibraryDump(benchmark::State& state) {
  const auto env = qor::msg::output_frame(1, 7,
                                          terminal_bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string body = qor::frame::to_json(env).dump();
    benchmark::DoNotOptimize(body.data());
  }
  count_output_bytes(state);
}

// msg::output_frame (base64 included) then codec::encode_body: what a writer thread does per
// chunk of terminal output.
void BM_OutputFrameEncode(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  uint64_t seq = 0;
  for (auto _ : state) {
    auto body = qor::codec::encode_body(qor::msg::output_frame(1, seq++, data));
    benchmark::DoNotOptimize(body->data());
  }
  count_output_bytes(state);
}

// msg::encode_output_frame into a kept buffer: the whole frame the session hub builds once per
// chunk, against BM_OutputFrameEncode above (the envelope path, for one client).
void BM_DirectOutputFrame(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  uint64_t seq = 0;
  std::string frame;
  for (auto _ : state) {
    auto st = qor::msg::encode_output_frame(frame, 1, seq++, data);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(frame.data());
  }
  count_output_bytes(state);
}

// The receiving side: frame::parse_envelope, the OutputEvent record read, the base64 decode.
void BM_ParseOutput(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  const std::string body = *qor::codec::encode_body(qor::msg::output_frame(1, 7, data));
  for (auto _ : state) {
    auto env = qor::frame::parse_envelope(body);
    // The handler owns the envelope, so the base64 text moves into the record.
    auto event = qor::read_json<qor::msg::OutputEvent>(std::move(env->payload));
    auto bytes = qor::msg::b64_decode(event->data_b64);
    if (!bytes || bytes->size() != data.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  count_output_bytes(state);
}

// Anchor: the same with the JSON library's parser in place of the envelope reader.
void BM_ParseOutputLibraryParse(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  const std::string body = *qor::codec::encode_body(qor::msg::output_frame(1, 7, data));
  for (auto _ : state) {
    Json envelope = Json::parse(body);
    auto event = qor::read_json<qor::msg::OutputEvent>(std::move(envelope["payload"]));
    auto bytes = qor::msg::b64_decode(event->data_b64);
    if (!bytes || bytes->size() != data.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  count_output_bytes(state);
}

void BM_Base64Encode(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qor::msg::b64_encode(data));
  count_output_bytes(state);
}

void BM_Base64Decode(benchmark::State& state) {
  std::string text = qor::msg::b64_encode(terminal_bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(qor::msg::b64_decode(text));
  count_output_bytes(state);
}

#define SIZES Arg(8 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_EncodeBody)->SIZES;
BENCHMARK(BM_EncodeBodyLibraryDump)->SIZES;
BENCHMARK(BM_OutputFrameEncode)->SIZES;
BENCHMARK(BM_DirectOutputFrame)->Arg(4 << 10)->SIZES;
BENCHMARK(BM_ParseOutput)->SIZES;
BENCHMARK(BM_ParseOutputLibraryParse)->SIZES;
BENCHMARK(BM_Base64Encode)->SIZES;
BENCHMARK(BM_Base64Decode)->SIZES;

}  // namespace

BENCHMARK_MAIN();

// Terminal output is the hot path of the IPC protocol: each chunk the pty reader hands over
// (8 KiB at a time) becomes an "output" event, base64 inside JSON inside a length-prefixed frame.
// These benchmarks time that path both ways, in payload bytes per second, through the system's
// own JSON layer and, for comparison, through the JSON library's parse and dump.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "base/record.h"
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

void put_length(std::string& frame) {
  auto n = static_cast<uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
}

// The envelope's compact text, keys in their fixed order, behind its 4-byte length, into a
// buffer the writer keeps from frame to frame.
void encode_frame_into(std::string& frame, const qor::frame::Envelope& env) {
  frame.assign(4, '\0');
  frame += R"({"protocol_version":)";
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, env.protocol_version);
  frame.append(buf, r.ptr);
  frame += R"(,"kind":)";
  qor::dump_json_string_to(frame, env.kind);
  frame += R"(,"payload":)";
  qor::dump_json_to(frame, env.payload);
  frame.push_back('}');
  put_length(frame);
}

std::string encode_frame(const qor::frame::Envelope& env) {
  std::string frame;
  encode_frame_into(frame, env);
  return frame;
}

std::string encode_frame_with_library(const qor::frame::Envelope& env) {
  Json j = Json::object();
  j["protocol_version"] = env.protocol_version;
  j["kind"] = env.kind;
  j["payload"] = env.payload;
  std::string frame(4, '\0');
  frame += j.dump();
  put_length(frame);
  return frame;
}

// output_frame, then the frame bytes, as a connection's writer thread would make them.
void BM_EncodeOutput(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  uint64_t seq = 0;
  std::string frame;
  for (auto _ : state) {
    encode_frame_into(frame, qor::msg::output_frame(1, seq++, data));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same with a new buffer per frame: past 64 KiB the allocator hands memory back to the
// system and faults it in again on every frame.
void BM_EncodeOutputFreshBuffer(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  uint64_t seq = 0;
  for (auto _ : state) {
    std::string frame = encode_frame(qor::msg::output_frame(1, seq++, data));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EncodeOutputLibraryDump(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  uint64_t seq = 0;
  for (auto _ : state) {
    std::string frame = encode_frame_with_library(qor::msg::output_frame(1, seq++, data));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Frame body -> envelope value -> OutputEvent -> the chunk's bytes.
template <bool kLibraryParse>
void decode_output(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  std::string frame = encode_frame(qor::msg::output_frame(1, 7, data));
  std::string_view body(frame.data() + 4, frame.size() - 4);
  for (auto _ : state) {
    Json envelope;
    if constexpr (kLibraryParse) {
      envelope = Json::parse(body);
    } else {
      envelope = qor::parse_json(body).value();
    }
    // The handler owns the envelope, so the base64 text moves into the record.
    auto event = qor::read_json<qor::msg::OutputEvent>(std::move(envelope["payload"]));
    auto bytes = qor::msg::b64_decode(event->data_b64);
    if (!bytes || bytes->size() != data.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecodeOutput(benchmark::State& state) { decode_output<false>(state); }
void BM_DecodeOutputLibraryParse(benchmark::State& state) { decode_output<true>(state); }

void BM_Base64Encode(benchmark::State& state) {
  Bytes data = terminal_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qor::msg::b64_encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  std::string text = qor::msg::b64_encode(terminal_bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(qor::msg::b64_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EncodeOutput)->Arg(8192)->Arg(65536);
BENCHMARK(BM_EncodeOutputFreshBuffer)->Arg(8192)->Arg(65536);
BENCHMARK(BM_EncodeOutputLibraryDump)->Arg(8192)->Arg(65536);
BENCHMARK(BM_DecodeOutput)->Arg(8192)->Arg(65536);
BENCHMARK(BM_DecodeOutputLibraryParse)->Arg(8192)->Arg(65536);
BENCHMARK(BM_Base64Encode)->Arg(8192)->Arg(65536);
BENCHMARK(BM_Base64Decode)->Arg(8192)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();

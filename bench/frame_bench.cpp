// The frame path against the bare local socket it runs on.
//
// Each iteration is one round trip over a connected pair of local stream sockets: the main
// thread sends, an echo thread on the other end receives and sends the same back, the main
// thread receives. "frame" does it the way the product does, a ConnWriter on each end sending
// and a codec::FrameReader receiving (so every trip encodes and decodes twice); "bounded" is the
// same with ConnWriter::send, as the network host's workers send; "fresh buffer" sends
// with codec::write_frame, which takes new memory for every frame, to show what the writer's
// kept buffer saves. "raw" moves the same number of bytes (length prefix included) with plain
// writes and reads: the anchor. "codec" encodes and decodes in memory only, without a socket;
// "encode kept" and "decode body" are its two halves (into a kept buffer, from a body already in
// memory), and "encode gathered" the encode as a ConnWriter runs it: the bound the codec sets on a
// round trip. "encode shared" encodes into fresh memory each time, as the broker encodes an output
// event once for all its viewers. The allocator is the build's (a -DQOR_ALLOCATOR=system build
// measures the C library's own).
// The bytes/s figures count the bytes of one direction. "process_cpu_us" is the processor time of
// both threads per round trip: on a loaded machine the wall-clock time mostly measures how soon
// the threads get a processor back, while this stays the work the path costs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/io.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "platform/local_socket.h"
#include "platform/memory.h"

namespace {

using qor::frame::Envelope;
using qor::platform::LocalReadHalf;
using qor::transport::ConnWriter;

// An "output"-shaped envelope whose compact body is `body_size` bytes.
Envelope envelope_of(size_t body_size) {
  const std::string shell =
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":""}})";
  qor::Json payload = qor::Json::object();
  payload["session_id"] = 1;
  payload["seq"] = 0;
  std::string data(body_size > shell.size() ? body_size - shell.size() : 0, 'Q');
  for (size_t i = 0; i < data.size(); ++i) data[i] = "ABCDEFGHabcdefgh0123+/"[i % 22];
  payload["data_b64"] = std::move(data);
  return Envelope::make("output", std::move(payload));
}

struct Sockets {
  qor::platform::LocalStream near_end;
  qor::platform::LocalStream far_end;
};

// Processor time of the whole process so far, in microseconds.
double process_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void count_cpu(benchmark::State& state, double began_us) {
  state.counters["process_cpu_us"] =
      (process_cpu_us() - began_us) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

Sockets socket_pair(benchmark::State& state) {
  auto pair = qor::platform::LocalStream::pair();
  if (!pair) state.SkipWithError(pair.error().message.c_str());
  return {std::move(pair->first), std::move(pair->second)};
}

// One end of the pair as the product uses it: frames in through a FrameReader on the receiving
// half, out through a ConnWriter on the sending half.
struct FrameEnd {
  explicit FrameEnd(qor::platform::LocalStream stream) {
    auto [rd, wr] = std::move(stream).split();
    half = std::make_unique<LocalReadHalf>(std::move(rd));
    in = std::make_unique<qor::codec::FrameReader>(*half);
    out = ConnWriter::make(std::make_unique<qor::platform::LocalWriteHalf>(wr));
    raw_out = std::make_unique<qor::platform::LocalWriteHalf>(std::move(wr));
  }
  std::unique_ptr<LocalReadHalf> half;
  // The same sending half without the writer, for the fresh-buffer case.
  std::unique_ptr<qor::platform::LocalWriteHalf> raw_out;
  std::unique_ptr<qor::codec::FrameReader> in;
  std::shared_ptr<ConnWriter> out;
};

enum class Send { Writer, Bounded, FreshBuffer };

template <Send kSend>
void frame_round_trip(benchmark::State& state) {
  const auto env = envelope_of(static_cast<size_t>(state.range(0)));
  const size_t frame_bytes = qor::codec::encode_body(env)->size() + 4;
  auto [near_stream, far_stream] = socket_pair(state);
  auto far_end = std::make_shared<FrameEnd>(std::move(far_stream));
  std::thread echo = qor::spawn_joinable("echo", [far = far_end] {
    for (;;) {
      auto got = qor::codec::read_frame(*far->in);
      if (!got || !far->out->send_unbounded(*got)) return;
    }
  });
  FrameEnd near(std::move(near_stream));
  const double cpu_began = process_cpu_us();
  for (auto _ : state) {
    qor::Status st;
    if constexpr (kSend == Send::Writer) st = near.out->send_unbounded(env);
    if constexpr (kSend == Send::Bounded) st = near.out->send(env);
    if constexpr (kSend == Send::FreshBuffer) st = qor::codec::write_frame(*near.raw_out, env);
    if (!st) state.SkipWithError("send failed");
    auto back = qor::codec::read_frame(*near.in);
    if (!back) state.SkipWithError("read_frame failed");
    benchmark::DoNotOptimize(back);
  }
  count_cpu(state, cpu_began);
  near.half->shutdown(qor::platform::Shutdown::Write);
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}

void BM_FrameRoundTrip(benchmark::State& state) { frame_round_trip<Send::Writer>(state); }
void BM_FrameRoundTripBounded(benchmark::State& state) { frame_round_trip<Send::Bounded>(state); }
void BM_FrameRoundTripFreshBuffer(benchmark::State& state) {
  frame_round_trip<Send::FreshBuffer>(state);
}

void BM_RawRoundTrip(benchmark::State& state) {
  const auto env = envelope_of(static_cast<size_t>(state.range(0)));
  const size_t frame_bytes = qor::codec::encode_body(env)->size() + 4;
  std::vector<uint8_t> out(frame_bytes, 'x'), in(frame_bytes);
  auto [near_end, far_end] = socket_pair(state);
  std::thread echo = qor::spawn_joinable("echo", [&far = far_end, frame_bytes] {
    std::vector<uint8_t> buf(frame_bytes);
    for (;;) {
      if (!qor::read_exact(far, buf) || !qor::write_all(far, buf)) return;
    }
  });
  const double cpu_began = process_cpu_us();
  for (auto _ : state) {
    if (!qor::write_all(near_end, out)) state.SkipWithError("write failed");
    if (!qor::read_exact(near_end, in)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(in.data());
  }
  count_cpu(state, cpu_began);
  near_end.shutdown(qor::platform::Shutdown::Write);
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}

// Encode and decode only: what the JSON work alone costs.
void BM_CodecInMemory(benchmark::State& state) {
  const auto env = envelope_of(static_cast<size_t>(state.range(0)));
  struct Buffer : qor::ByteReader, qor::ByteWriter {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    qor::Result<size_t> write(std::span<const uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return b.size();
    }
    qor::Status flush() override { return {}; }
    qor::Result<size_t> read(std::span<uint8_t> b) override {
      size_t n = std::min(b.size(), bytes.size() - pos);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, b.begin());
      pos += n;
      return n;
    }
  } buf;
  size_t frame_bytes = 0;
  for (auto _ : state) {
    buf.bytes.clear();
    buf.pos = 0;
    if (!qor::codec::write_frame(buf, env)) state.SkipWithError("write_frame failed");
    frame_bytes = buf.bytes.size();
    auto back = qor::codec::read_frame(buf);
    if (!back) state.SkipWithError("read_frame failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
}

// The two halves of the codec alone, for the bound they set on a round trip: the encode of one
// frame into a buffer kept from frame to frame (what a ConnWriter does before it writes), and the
// decode of one body already in memory (what a FrameReader does once the bytes are in).
void BM_EncodeKept(benchmark::State& state) {
  const auto env = envelope_of(static_cast<size_t>(state.range(0)));
  std::string frame;
  for (auto _ : state) {
    if (!qor::codec::encode_frame(frame, env)) state.SkipWithError("encode_frame failed");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The same into the codec::GatheredFrame a ConnWriter keeps: long texts are checked, not copied.
void BM_EncodeGathered(benchmark::State& state) {
  const auto env = envelope_of(static_cast<size_t>(state.range(0)));
  qor::codec::GatheredFrame frame;
  for (auto _ : state) {
    if (!qor::codec::encode_frame(frame, env)) state.SkipWithError("encode_frame failed");
    benchmark::DoNotOptimize(frame.pieces().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The encode of one frame into fresh memory, as an output event is encoded once for all of its
// session's viewers: what the allocator's policy decides, since a block taken and given back on
// every call may cost a fresh mapping and its page faults each time.
void BM_EncodeShared(benchmark::State& state) {
  const auto env = envelope_of(static_cast<size_t>(state.range(0)));
  size_t frame_bytes = 0;
  for (auto _ : state) {
    auto frame = qor::codec::encode_shared(env);
    if (!frame) state.SkipWithError("encode_shared failed");
    frame_bytes = frame->size();
    benchmark::DoNotOptimize(frame->view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
}

void BM_DecodeBody(benchmark::State& state) {
  const std::string body = *qor::codec::encode_body(
      envelope_of(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto env = qor::frame::parse_envelope(body);
    if (!env) state.SkipWithError("parse_envelope failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

#define SIZES Arg(100)->Arg(8 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_FrameRoundTrip)->SIZES->UseRealTime();
BENCHMARK(BM_FrameRoundTripBounded)->SIZES->UseRealTime();
BENCHMARK(BM_FrameRoundTripFreshBuffer)->SIZES->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->SIZES->UseRealTime();
BENCHMARK(BM_CodecInMemory)->SIZES;
BENCHMARK(BM_EncodeKept)->SIZES;
BENCHMARK(BM_EncodeGathered)->SIZES;
BENCHMARK(BM_EncodeShared)->SIZES;
BENCHMARK(BM_DecodeBody)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  // The broker's allocator policy is the build's: the allocator every program links
  // (platform/memory.h), this one too.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

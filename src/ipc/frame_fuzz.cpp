// Fuzz target: arbitrary bytes as the stream a client sends to the broker. The frame reader and
// the hello reader must return an error or a value for every input, never crash, hang or read
// past what the length announces; whatever they accept must write back and read the same, the
// buffered reader must read the same frames as the plain one, and a body whose long text is read
// apart must read exactly as the whole body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/io.h"
#include "base/json_text.h"
#include "base/record.h"
#include "ipc/codec.h"
#include "ipc/frame.h"
#include "ipc/transport.h"

namespace {

class MemReader : public qor::ByteReader {
 public:
  explicit MemReader(std::span<const uint8_t> data, size_t step = SIZE_MAX)
      : data_(data), step_(step) {}
  qor::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t step_;
};

class VecWriter : public qor::ByteWriter {
 public:
  qor::Result<size_t> write(std::span<const uint8_t> buf) override {
    out.insert(out.end(), buf.begin(), buf.end());
    return buf.size();
  }
  qor::Status flush() override { return {}; }
  std::vector<uint8_t> out;
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qor;
  std::span<const uint8_t> bytes(data, size);

  // Every frame on the stream, until the first error.
  {
    MemReader in(bytes);
    for (int i = 0; i < 64; ++i) {
      auto env = codec::read_frame(in);
      if (!env) break;
      VecWriter w;
      require(bool(codec::write_frame(w, *env)));
      std::string one;
      require(bool(codec::encode_frame(one, *env)));
      require(std::string_view(reinterpret_cast<const char*>(w.out.data()), w.out.size()) == one);
      MemReader again(w.out);
      auto back = codec::read_frame(again);
      require(back && *back == *env);
    }
  }

  // The same stream through the buffered reader, its bytes delivered a few at a time (how many
  // taken from the input): frame for frame the same results, up to the first error.
  if (size > 0) {
    MemReader plain(bytes);
    MemReader chunked(bytes, static_cast<size_t>(data[0] % 17) + 1);
    codec::FrameReader frames(chunked);
    for (int i = 0; i < 64; ++i) {
      auto want = codec::read_frame(plain);
      auto got = codec::read_frame(frames);
      require(bool(want) == bool(got));
      if (!want) {
        require(want.error().kind == got.error().kind);
        break;
      }
      require(*want == *got);
    }
  }

  // The handshake, for both expected roles.
  for (auto role : {frame::Role::Brain, frame::Role::Broker}) {
    MemReader in(bytes);
    auto hello = transport::recv_hello(in, role);
    if (hello) require(hello->role == role && hello->protocol_version >= 1);
  }

  // A whole body as an envelope.
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = frame::parse_envelope(body);
  // The general reader gives the same, whichever way `parse_envelope` took.
  {
    auto general = read_json_strict<frame::Envelope>(body);
    require(bool(general) == bool(whole));
    require(whole ? *general == *whole : general.error() == whole.error().message);
  }
  // The same body cut inside a literal, its text and what follows handed over as memory of
  // their own (as a large frame's reader does): exactly the same value or error.
  for (size_t cut : {size / 2, size / 3, size}) {
    const size_t open = json_open_literal(body.substr(0, cut));
    if (open == std::string_view::npos) continue;
    auto adopted = frame::parse_envelope_adopting(body.substr(0, open + 1),
                                                  std::string(body.substr(open + 1)));
    require(bool(adopted) == bool(whole));
    require(whole ? *adopted == *whole : adopted.error() == whole.error());
  }
  if (auto& env = whole) {
    if (auto h = frame::hello_from_json(env->payload)) {
      require(frame::hello_from_json(frame::to_json(*h)) == *h);
    }
  }
  return 0;
}

// Arbitrary bytes against the message model's readers: the JSON parser (checked against the
// JSON library's own parser and writer), every record reader (lenient and strict), and the
// base64 decoder. Nothing may crash, throw or disagree:
//   - what the parser accepts the library accepts too, with the same value, and back;
//   - the compact writer gives the library's text;
//   - a record that reads writes a value that reads back as the same record;
//   - a strict read that succeeds agrees with the lenient one, and so does a moving read;
//   - a text that decodes as base64 is the encoding of what it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/record.h"
#include "ipc/msg.h"
#include "ipc/attach.h"
#include "fuzz/finding.h"

namespace {

using qor::fuzz::finding;

using namespace qor;

template <class T>
void check_record(const Json& value, std::string_view text) {
  auto lenient = read_json<T>(value);
  if (lenient) {
    Json written = write_json(*lenient);
    auto again = read_json<T>(written);
    if (!again || !(*again == *lenient)) finding("record does not read back as itself");
    std::string out;
    if (!dump_json_to(out, written)) finding("written record holds invalid UTF-8");
  } else if (lenient.error().empty()) {
    finding("reading error without text");
  }
  auto moved = read_json<T>(Json(value));
  if (moved.has_value() != lenient.has_value() || (moved && !(*moved == *lenient))) {
    finding("reading a handed-over value differs");
  }
  auto strict = read_json_strict<T>(text);
  if (strict && (!lenient || !(*strict == *lenient))) finding("strict read disagrees");
}

template <class... T>
void check_records(const Json& value, std::string_view text) {
  (check_record<T>(value, text), ...);
}

void check_json(std::string_view text) {
  auto mine = parse_json(text);
  // Where the library is laxer: it skips a byte order mark, ends the input at a NUL byte (so
  // "1\0x" is 1 to it) and has no depth limit.
  bool bom = text.size() >= 3 && text.substr(0, 3) == "\xef\xbb\xbf";
  bool nul = text.find('\0') != std::string_view::npos;
  bool too_deep = !mine && mine.error().starts_with("recursion limit exceeded");
  if (!bom && !too_deep) {
    Json theirs = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!nul && mine.has_value() == theirs.is_discarded()) finding("parsers disagree on validity");
    if (mine && !(*mine == theirs)) finding("parsers disagree on the value");
  }
  if (!mine) return;

  std::string out;
  if (!dump_json_to(out, *mine)) finding("parsed value does not dump");
  if (out != mine->dump()) finding("compact writer differs from the library");
  auto reparsed = parse_json(out);
  if (!reparsed || !(*reparsed == *mine)) finding("dump does not parse back");

  attach::intent_from_json(*mine);
  check_records<msg::SizeEvent, msg::OutputEvent, msg::ExitEvent, msg::AppliedEvent,
                msg::DisplacedEvent, msg::ViewerEvictedEvent, msg::ErrorEvent, msg::SpawnReq,
                msg::SubscribeReq, msg::UnsubscribeReq, msg::InputReq, msg::ResizeReq,
                msg::KillReq, msg::EndpointInputReq, msg::Spawned, msg::SubscribedReply,
                msg::SessionInfo, msg::SessionsReply, msg::EndpointInjected, msg::BrainRestarted,
                msg::NetDialReq, msg::PairJoinReq, msg::NetStreamOpenReq, msg::NetStreamSendReq,
                msg::NetStreamSubscribeReq, msg::NetPresenceSubscribeReq, msg::NetStatusReply,
                msg::NetDialed, msg::PairJoinReply, msg::NetStreamOpened, msg::NetSent,
                msg::NetStreamInfo, msg::NetStreamsReply, msg::NetStreamData, msg::NetStreamEof,
                msg::NetPresenceEvent>(*mine, text);
}

void check_base64(std::string_view text, const uint8_t* data, size_t size) {
  auto decoded = msg::b64_decode(text);
  if (decoded && msg::b64_encode(*decoded) != text) finding("non-canonical base64 accepted");
  if (!decoded && decoded.error().display().empty()) finding("base64 error without text");
  std::string encoded = msg::b64_encode({data, size});
  auto back = msg::b64_decode(encoded);
  if (!back || *back != Bytes(data, data + size)) finding("base64 does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json(text);
  check_base64(text, data, size);
  return 0;
}

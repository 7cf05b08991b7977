// Arbitrary bytes as a translation binary's standard output, against the reader the broker runs
// on it (`read_binary_output`: the line reader bounded by MAX_BINARY_LINE, the key-command
// decoder, the bounded key queue and the bad-line notices), and as the texts the broker writes
// to the binary. Nothing may crash, leak or disagree:
//   - the line reader, at a small bound and its bytes delivered a few at a time, gives exactly
//     the lines, the over-long line or the UTF-8 error that a plain split at line feeds gives;
//   - `read_binary_output` queues every line that decodes, in order, holding back at the queue's
//     budget until the session takes some, stops at the first line past MAX_BINARY_LINE, and
//     writes one notice per bad line: one line
//     each, without a control character, of bounded length, UTF-8 for a line that was;
//   - a decoded text is UTF-8 and a decoded command, written back as its one key, decodes alike;
//     a key name's bytes are never empty;
//   - a record for the binary is one line (no line feed in it) that reads back as its texts, or
//     refused exactly when a text is not UTF-8.
//
// An input is two header bytes, then the stream. The first says how the stream is read: its low
// 4 bits the most bytes one read gives (0 for as many as asked), bit 4 an interrupted read
// before every read, bits 5-6 the key queue's budget (the product's, or one that a few commands
// fill). The second is the small line bound of the line-reader check.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "broker/translation_binary.h"
#include "store/attachment.h"
#include "fuzz/finding.h"

namespace {

using qor::fuzz::finding;
using qor::fuzz::require;

using namespace qor;
using namespace qor::broker;

// The stream, `step` bytes at most per read, with an interrupted read before each when asked.
class StreamReader : public ByteReader {
 public:
  StreamReader(std::string_view data, size_t step, bool interrupt)
      : data_(data), step_(step == 0 ? SIZE_MAX : step), interrupt_(interrupt) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (interrupt_ && (interrupted_ = !interrupted_)) {
      return io_error(ErrorKind::Interrupted, "interrupted");
    }
    const size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  bool interrupt_;
  bool interrupted_ = false;
};

// What a plain split of the stream at its line feeds gives, for a line bound.
struct Split {
  enum class End { Eof, Overlong, BadUtf8 };
  std::vector<std::string_view> lines;
  End end = End::Eof;
  std::string_view failed_at;  // the rest of the stream from the line that failed
};

Split split(std::string_view s, size_t max_line) {
  Split out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? s.substr(pos) : s.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() > max_line || !is_valid_utf8(line)) {
      out.end = line.size() > max_line ? Split::End::Overlong : Split::End::BadUtf8;
      out.failed_at = s.substr(pos);
      return out;
    }
    out.lines.push_back(line);
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  return out;
}

void line_reader(std::string_view stream, size_t step, bool interrupt, size_t max_line) {
  const Split want = split(stream, max_line);
  StreamReader in(stream, step, interrupt);
  LineReader reader(in, max_line);
  for (std::string_view line : want.lines) {
    auto got = reader.next();
    require(got && *got && **got == line, "the line reader splits differently");
  }
  auto last = reader.next();
  switch (want.end) {
    case Split::End::Eof:
      require(last && !*last, "the line reader goes on past the end");
      break;
    case Split::End::Overlong: {
      require(!last && last.error().kind == ErrorKind::InvalidData && reader.overlong(),
              "an over-long line is not refused as one");
      // The refused line's start, for its notice.
      const std::string_view start = want.failed_at.substr(0, max_line + 1);
      require(reader.unfinished().substr(0, start.size()) == start,
              "the over-long line's start is not kept");
      break;
    }
    case Split::End::BadUtf8:
      require(!last && last.error().kind == ErrorKind::InvalidData && !reader.overlong(),
              "a line that is not UTF-8 is not refused as such");
      break;
  }
}

// A decoded command written back as its one key, as a binary would write it.
std::string line_of(const KeyCmd& cmd) {
  std::string out;
  if (const auto* k = std::get_if<KeyCmd::Key>(&cmd.cmd)) {
    out = R"({"key":)";
    require(dump_json_string_to(out, k->name), "a decoded key name does not write");
  } else if (const auto* t = std::get_if<KeyCmd::Text>(&cmd.cmd)) {
    out = R"({"text":)";
    require(dump_json_string_to(out, t->text), "a decoded text does not write");
  } else if (const auto* d = std::get_if<KeyCmd::Delay>(&cmd.cmd)) {
    out = R"({"delay_ms":)" + std::to_string(d->ms);
  } else {
    out = std::get<KeyCmd::Commit>(cmd.cmd).value ? R"({"commit":true)" : R"({"commit":false)";
  }
  return out + "}";
}

void check_command(const KeyCmd& cmd) {
  if (const auto* t = std::get_if<KeyCmd::Text>(&cmd.cmd)) {
    require(is_valid_utf8(t->text), "a decoded text is not UTF-8");
  }
  if (const auto* k = std::get_if<KeyCmd::Key>(&cmd.cmd)) {
    auto bytes = key_bytes(k->name);
    require(!bytes || !bytes->empty(), "a key name gives no bytes");
  }
  auto again = KeyCmd::decode(line_of(cmd));
  require(again && *again == cmd, "a decoded command written back decodes differently");
}

// The notices of one run.
std::vector<std::string>* g_notices = nullptr;

void binary_output(std::string_view stream, size_t step, bool interrupt, size_t budget) {
  // What the reader must do, from a plain split at the real bound.
  const Split lines = split(stream, MAX_BINARY_LINE);
  std::vector<KeyCmd> queued;
  size_t largest = 0;
  size_t bad_lines = 0;
  for (std::string_view line : lines.lines) {
    const std::string_view trimmed = attachment::trim_unicode_space(line);
    if (trimmed.empty()) continue;
    auto cmd = KeyCmd::decode(trimmed);
    if (!cmd) {
      ++bad_lines;
      continue;
    }
    check_command(*cmd);
    largest = std::max(largest, queued_cost(*cmd));
    queued.push_back(std::move(*cmd));
  }
  OutputEnd want_end = OutputEnd::Ended;
  if (lines.end == Split::End::Overlong) {
    want_end = OutputEnd::Overlong;
  } else if (lines.end == Split::End::BadUtf8) {
    want_end = OutputEnd::NotText;
  }

  std::vector<std::string> notices;
  g_notices = &notices;
  auto [tx, rx] = key_queue(budget);
  // The session's side: takes every command, as slowly as it comes, and sees the queue never
  // hold more than its budget (or one command larger than the budget).
  std::vector<KeyCmd> got;
  bool over_budget = false;
  std::thread taker([&, &rx = rx] {
    std::optional<KeyCmd> cmd;
    for (;;) {
      over_budget = over_budget || rx.queued_bytes() > std::max(budget, largest);
      if (rx.recv_for(std::chrono::seconds(1), cmd) == RecvStatus::Closed) return;
      if (cmd) got.push_back(std::move(*cmd));
      cmd.reset();
    }
  });
  StreamReader in(stream, step, interrupt);
  const OutputEnd end = read_binary_output(in, tx);
  tx.reset();
  taker.join();
  g_notices = nullptr;

  require(end == want_end, "the reader stops for another reason");
  require(!over_budget, "the key queue holds more than its budget");
  require(got == queued, "the queued commands differ from the decoded lines");
  require(rx.queued_bytes() == 0, "the queue counts bytes that nothing holds");

  const bool ending_notice = end == OutputEnd::Overlong || end == OutputEnd::NotText;
  require(notices.size() == bad_lines + (ending_notice ? 1 : 0),
          "not one notice per bad line");
  for (size_t i = 0; i < notices.size(); ++i) {
    const std::string& n = notices[i];
    require(n.starts_with("TRANSLATION_BIN_BAD_LINE: "), "a notice without its tag");
    for (char c : n) {
      const auto b = static_cast<unsigned char>(c);
      require(b >= 0x20 && b != 0x7f, "a notice holds a control character");
    }
    // The tag, the reason and an escaped excerpt: every byte of the excerpt may take four.
    require(n.size() <= 512 + 4 * (BAD_LINE_EXCERPT + 3), "a notice is not bounded");
    const bool overlong_notice = end == OutputEnd::Overlong && i + 1 == notices.size();
    require(overlong_notice || is_valid_utf8(n), "the notice of a UTF-8 line is not UTF-8");
  }
}

void records_for_the_binary(std::string_view text) {
  const size_t half = text.size() / 2;
  const std::string a(text.substr(0, half));
  const std::string b(text.substr(half));
  const std::string whole(text);
  struct Case {
    ToBinary record;
    std::vector<std::pair<const char*, const std::string*>> texts;
  };
  const Case cases[] = {
      {ToBinary{ToBinary::Event{whole}}, {{"envelope", &whole}}},
      {ToBinary{ToBinary::Init{a, b}}, {{"endpoint_id", &a}, {"node", &b}}},
  };
  for (const Case& c : cases) {
    bool utf8 = true;
    for (const auto& [key, value] : c.texts) utf8 = utf8 && is_valid_utf8(*value);
    auto line = c.record.to_line();
    require(line.has_value() == utf8, "a record is refused for another reason than UTF-8");
    if (!line) continue;
    require(line->find('\n') == std::string::npos, "a record for the binary is not one line");
    auto value = parse_json(*line);
    require(value && value->is_object(), "a record for the binary is not a JSON object");
    for (const auto& [key, want] : c.texts) {
      auto it = value->find(key);
      require(it != value->end() && it->is_string() && it->get<std::string>() == *want,
              "a record for the binary does not read back as its text");
    }
  }
  auto input = ToBinary{ToBinary::Input{}}.to_line();
  require(input && *input == R"({"type":"input"})", "the input record changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_line_sink([](std::string_view line) {
    if (g_notices) g_notices->emplace_back(line);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t how = data[0];
  const size_t small_bound = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t step = how & 0x0f;
  const bool interrupt = (how & 0x10) != 0;
  // The product's budget, or one that a handful of commands fill.
  const size_t budgets[] = {MAX_QUEUED_KEY_BYTES, sizeof(KeyCmd) * 3, sizeof(KeyCmd) * 8 + 64,
                            4096};
  const size_t budget = budgets[(how >> 5) & 0x03];

  line_reader(stream, step, interrupt, small_bound);
  binary_output(stream, step, interrupt, budget);
  records_for_the_binary(stream);
  // A key name as any text.
  if (auto bytes = key_bytes(stream)) require(!bytes->empty(), "a key name gives no bytes");
  return 0;
}

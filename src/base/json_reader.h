// JSON text to `Json` values: the one parser of the system.
//
// The parser is strict RFC 8259 (no comments, no trailing commas, no byte order mark, strings
// must be valid UTF-8, nothing but white space after the value) and classifies numbers the way
// the record readers expect: a non-negative integer that fits 64 bits is unsigned, a negative
// one that fits is signed, everything else (fraction, exponent, too large, "-0") is floating
// point. Nesting deeper than `kJsonMaxDepth` is refused, so no value built here can overflow a
// recursive walk. A key repeated inside one object keeps its last value at its first position;
// a strict reader can also learn which keys were repeated (`JsonDuplicates`).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"

namespace qor {

// Arrays and objects may nest this deep; one level more is "recursion limit exceeded".
inline constexpr size_t kJsonMaxDepth = 127;

// The keys that the text named more than once, per object of a parsed value. Objects are known
// by their storage, which stays put while the value is moved or its parents grow, but not when
// the value is copied.
class JsonDuplicates {
 public:
  void add(const Json::object_t* object, std::string key);
  // Drops what was recorded for every object inside `value`, which is about to be thrown away:
  // its storage may be reused by a later object, which must not inherit these repeats.
  void forget(const Json& value);
  // The repeated keys of `object` (any order, each once); empty for an object without repeats
  // or a value that is not an object of the parsed tree.
  std::span<const std::string> keys_of(const Json& object) const;
  bool empty() const { return by_object_.empty(); }

 private:
  struct Repeats {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
  };
  std::unordered_map<const Json::object_t*, Repeats> by_object_;
};

// The nesting depth of `value`: 0 for a scalar, 1 for an array or object of scalars, and so on.
// Walked without recursion, so any depth can be measured; the walk stops once it is past
// `limit`, which it then returns plus one.
size_t json_depth(const Json& value, size_t limit = kJsonMaxDepth);

// Whether `parse_json` would take `value` back: no deeper than `kJsonMaxDepth`. Writers of files
// that are read again check this first, so that every file they write can be loaded.
inline bool json_depth_readable(const Json& value) {
  return json_depth(value) <= kJsonMaxDepth;
}

// What one parse may spend on the tree it builds. Every value is a node of the tree, so a text of
// many tiny values ("[0,0,…]", "[{},{},…]", "[\"\",…]") costs many times its own size once
// read; outside input is read with a bound on that memory. Each value is charged what it takes:
// its slot in the array or object holding it (with the room a growing container keeps and the
// old block it copies from as it grows), the block of its own that a text, array or object
// takes, the text of a string or key past the size kept inline, and the entries of the key index
// a large object gets while it is read. A parse that would pass `max_tree_bytes` fails with
// "too many values: more than N bytes of parsed values at line L column C" (`json_too_many_values`
// tells that error from the others). An adopted text (below) is not charged: it is the input's
// own memory.
struct JsonLimits {
  size_t max_tree_bytes = static_cast<size_t>(-1);
};

// Whether `error`, a text of the parser, is the refusal of a parse past its `JsonLimits`.
bool json_too_many_values(std::string_view error);

// Parses one JSON value. Errors read like "expected `,` or `}` at line 1 column 9".
std::expected<Json, std::string> parse_json(std::string_view text);
// As above, recording every repeated key in `duplicates`, within `limits`.
std::expected<Json, std::string> parse_json(std::string_view text, JsonDuplicates& duplicates,
                                            JsonLimits limits = {});

// One value at the very start of `text` (no white space before it), read as if nested `depth`
// levels deep in the text it is part of (so the depth limit counts those levels); `consumed`
// gets the offset where it ends, and whatever follows is not read. Repeated keys keep their last
// value as in `parse_json`, unrecorded. For a reader that reads the text around the value itself:
// error positions count from the start of `text`, so such a reader reads the whole text with
// `parse_json` for the error it reports.
std::expected<Json, std::string> parse_json_prefix(std::string_view text, size_t depth,
                                                   size_t& consumed, JsonLimits limits = {});

// A frame's long text read straight into memory of its own rather than into the frame's buffer
// (so that it need not be copied out of it): `parse_json` below is handed the rest of the text
// with an empty literal `""` at offset `at` standing for it, and takes `*text` (moved) as that
// literal's value. `*text` must be what the literal's contents read as: valid UTF-8 without an
// escape or a control character (`json_plain_literal_size`). Errors read as for the whole text:
// a column past the stand-in on its line counts the text too.
struct JsonAdoptedText {
  size_t at = 0;
  std::string* text = nullptr;
};

// `parse_json` with duplicates, of a text whose literal at `adopted.at` stands for
// `*adopted.text`. An error if that literal's place is not a string of the value (it always is
// when `json_open_literal` found it).
std::expected<Json, std::string> parse_json(std::string_view text, JsonDuplicates& duplicates,
                                            JsonAdoptedText adopted, JsonLimits limits = {});

// The offset of the opening quote of the string literal that `head`, the start of a JSON text,
// ends inside of, when nothing in that literal so far is escaped; npos when `head` ends outside a
// literal or after an escape. Only the quotes and escapes are read: nothing is checked.
size_t json_open_literal(std::string_view head);

// The size of the contents of a literal without escapes at the start of `text` (just after its
// opening quote): the offset of the closing quote, when every byte before it is valid UTF-8
// and neither a backslash nor a control character; npos otherwise, or when no quote follows.
size_t json_plain_literal_size(std::string_view text);

// `json_plain_literal_size` in steps, for a text that arrives in parts, each step reading what
// came since the last one while it is still in the processor's cache. `text` is all that has
// arrived so far, `scanned` where the last step stopped (0 at first). Returns the contents'
// size once the closing quote is in, npos once a byte a plain literal cannot hold is, and
// otherwise kJsonLiteralOpen with `scanned` moved on (a character cut by the end of `text` is
// left for the next step). Open after the whole text is the npos of `json_plain_literal_size`.
inline constexpr size_t kJsonLiteralOpen = std::string_view::npos - 1;
size_t json_plain_literal_step(std::string_view text, size_t& scanned);

}  // namespace qor

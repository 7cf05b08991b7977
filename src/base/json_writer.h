// `Json` values to JSON text: the fast compact writer of the system, byte for byte what `dump()`
// gives, which reserves once for the whole text and, in its gathered form, leaves long texts
// where they are for a gathered write. A string that is not valid UTF-8 is refused, where `dump`
// would throw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qor {

// Appends the compact form of `value` to `out`, byte for byte what `value.dump()` gives. Returns
// false (with `out` partly written) when a string holds invalid UTF-8, which `dump` would throw
// for. Memory is taken once, before writing, and only when `out` has less room than
// `compact_size_estimate(value) + kJsonWriteSlack`: a caller that writes a text around the value
// reserves for all of it first, and the value is then written without a second allocation.
inline constexpr size_t kJsonWriteSlack = 16;
bool dump_json_to(std::string& out, const Json& value);

// A text of a value that a gathered writer leaves where it is instead of copying it: its bytes
// belong at offset `at` of the output written beside it.
struct JsonTextRef {
  size_t at;
  std::string_view text;
};

// Strings of at least this many bytes are referenced by the gathered writer below; a shorter one
// costs less to copy than to hand over as a piece of its own.
inline constexpr size_t kJsonReferencedText = 4096;

// `dump_json_to` for a gathered write (which reserves likewise, from
// `compact_size_estimate_gathered`): the same compact form, except that a string value of
// kJsonReferencedText bytes or more that is written without escapes is not copied. Its quotes are
// in `out` and `refs` gets its text (a view into `value`, valid while `value` is unchanged) and
// the offset of `out` where the text stands, in order; the compact form is `out` with each
// reference's text put in at its offset. Strings are checked as by `dump_json_to`: false for
// invalid UTF-8.
bool dump_json_to(std::string& out, const Json& value, std::vector<JsonTextRef>& refs);

// A close upper bound of the size of `value`'s compact form when none of its texts needs
// escaping (numbers other than integers are guessed): what a writer reserves before it writes.
size_t compact_size_estimate(const Json& value);
// The same without the texts that the gathered writer references: what it writes into `out`.
size_t compact_size_estimate_gathered(const Json& value);

// Appends `text` as a JSON string literal (quotes included), escaped as `dump` does. False for
// invalid UTF-8.
bool dump_json_string_to(std::string& out, std::string_view text);

}  // namespace qor

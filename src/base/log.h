// Operational notices: single lines on standard error that begin with an upper-case tag and a
// colon ("PAIRING_TIMEOUT: ceremony exceeded 60s"). There is no logging framework.
//
// Many lines carry text that came from outside: a peer's subnet name or label, a client's
// endpoint name, a peer's address, an error text quoting any of these. Such text must never make
// a line of its own or steer the terminal the lines end up on, so the writer escapes every
// control character of a line once, as it writes it: no notice of this system holds one of its
// own. The backslash that starts an escape is itself written doubled, so that a line reads back
// to exactly the text that was logged: a peer's name holding the two characters `\n` shows as
// `\\n`, never as the escape of a line feed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qor {

// `text` with each C0 control character and DEL written as an escape: "\n", "\r", "\t", and
// "\xHH" (two lower-case hex digits) for the rest; a backslash is written "\\". Every other
// byte, UTF-8 included, stays as it is.
std::string escape_controls(std::string_view text);

// Writes escape_controls(line) followed by a line feed as one whole write(2) to standard error
// (or hands the escaped line to the sink a test installed), so that lines from several threads
// never interleave and each call makes exactly one line.
void eprint_line(std::string_view line);

// Replaces where lines go; an empty function restores standard error. For tests.
using LineSink = std::function<void(std::string_view line)>;
void set_line_sink(LineSink sink);

}  // namespace qor

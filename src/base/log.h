// Operational notices: single lines on standard error that begin with an upper-case tag and a
// colon ("PAIRING_TIMEOUT: ceremony exceeded 60s"). There is no logging framework.
#pragma once

#include <functional>
#include <string_view>

namespace qor {

// Writes `line` followed by a line feed as one whole write(2) to standard error (or to the sink a
// test installed), so that lines from several threads never interleave.
void eprint_line(std::string_view line);

// Replaces where lines go; an empty function restores standard error. For tests.
using LineSink = std::function<void(std::string_view line)>;
void set_line_sink(LineSink sink);

}  // namespace qor

// UTF-8 checks.
#pragma once

#include <string_view>

namespace qor {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qor

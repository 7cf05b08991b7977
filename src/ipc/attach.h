// How a subscriber asks to attach to a session: as a viewer, as the controller when the session
// lets it, or as the controller in place of the present one.
#pragma once

#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/record.h"

namespace qor::attach {

enum class AttachIntent { Viewer, Control, Take };

// Its JSON form is the bare lower-case name; an object {"take": null} reads as well.
constexpr auto json_def(std::type_identity<AttachIntent>) {
  return string_enum<AttachIntent>("AttachIntent", "viewer", "control", "take");
}

// "viewer", "control" or "take".
std::string_view intent_name(AttachIntent intent);

// Reads an intent: one of the three names, or an object whose one key is a name holding null.
// Anything else, null included, is an error ("unknown variant `Control`, expected one of
// `viewer`, `control`, `take`", "invalid type: null, expected string or map", ...).
Decoded<AttachIntent> intent_from_json(const Json& value);
Json intent_to_json(AttachIntent intent);

}  // namespace qor::attach

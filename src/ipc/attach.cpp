// Attach intents and their JSON forms.

#include "ipc/attach.h"

namespace qor::attach {

std::string_view intent_name(AttachIntent intent) {
  return kJsonDef<AttachIntent>.names[static_cast<size_t>(intent)];
}

Decoded<AttachIntent> intent_from_json(const Json& value) { return read_json<AttachIntent>(value); }

Json intent_to_json(AttachIntent intent) { return write_json(intent); }

}  // namespace qor::attach

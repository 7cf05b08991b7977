// Starting a session's translation binary.

#include "broker/translation.h"

#include <string>

#include "base/log.h"

namespace qor::broker {

std::shared_ptr<Translation> start_translation(std::string_view /*endpoint*/,
                                               std::shared_ptr<InputInjector> /*injector*/,
                                               std::string_view binary_path) {
  eprint_line("TRANSLATION_SPAWN_FAILED:" + std::string(binary_path) +
              ": translation binaries are not supported by this build — degrading to raw "
              "inject");
  return nullptr;
}

}  // namespace qor::broker

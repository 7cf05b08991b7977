// The texts of a failed stream open and stream accept, shared by the pairing ceremony and the
// rendezvous probe so that both report such failures alike: a fixed prefix naming the
// operation, then the endpoint layer's own text.
#pragma once

#include <string>
#include <string_view>

namespace qor::pairing_text {

inline std::string stream_open(std::string_view detail) {
  return "open bidirectional stream: " + std::string(detail);
}

inline std::string stream_accept(std::string_view detail) {
  return "accept bidirectional stream: " + std::string(detail);
}

}  // namespace qor::pairing_text

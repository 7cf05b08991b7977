// What a command handler of the broker returns: success, or the text of its failure, which the
// dispatcher sends to the client as one "error" event.
//
//   HandlerStatus handle_kill(const Broker& broker, Json payload) {
//     auto req = read_payload<msg::KillReq>(payload);
//     if (!req) return std::unexpected(std::move(req.error()));  // "bad kill payload: ..."
//     if (!found) return handler_failure("no such session " + std::to_string(req->session_id));
//     return {};
//   }
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/record.h"

namespace qor::broker {

// A command's failure is the text its "error" event carries.
using HandlerStatus = std::expected<void, std::string>;
template <class T>
using HandlerResult = std::expected<T, std::string>;

inline std::unexpected<std::string> handler_failure(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// The record of a command's payload, or its "bad <kind> payload: <why>" failure.
template <class Req>
HandlerResult<Req> read_payload(const Json& payload) {
  auto req = read_json<Req>(payload);
  if (!req) {
    return handler_failure("bad " + std::string(Req::kKind) + " payload: " + req.error());
  }
  return std::move(*req);
}

}  // namespace qor::broker

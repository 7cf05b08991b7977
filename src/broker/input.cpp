// The "input" and "endpoint-input" commands.

#include "broker/input.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "base/record.h"
#include "broker/broker.h"
#include "broker/effect.h"
#include "ipc/msg.h"

namespace qor::broker {
namespace {

using transport::ConnWriterRef;

struct SessionInput {
  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<Translation> translation;
};

bool translating(const std::shared_ptr<Translation>& translation) {
  return translation && !translation->faulted();
}

}  // namespace

bool hold_if_translating(const std::shared_ptr<Translation>& translation, const Bytes& bytes) {
  return translation && translation->hold(bytes);
}

Status apply_input(const std::shared_ptr<Translation>& translation, const Bytes& bytes,
                   InputInjector& injector) {
  if (hold_if_translating(translation, bytes)) return {};
  switch (injector.push(bytes)) {
    case PushOutcome::Queued:
      return {};
    case PushOutcome::Full:
      return io_error(ErrorKind::Other, "input queue full");
    case PushOutcome::Closed:
      break;
  }
  return io_error(ErrorKind::BrokenPipe, "input queue closed");
}

HandlerStatus handle_input(const Broker& broker, const ConnWriterRef& writer, Json payload) {
  auto req = read_payload<msg::InputReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = msg::b64_decode(req->data_b64);
  if (!bytes) return handler_failure("bad input base64: " + bytes.error().display());

  SessionInput session;
  // Only read under the map's lock, so that nothing failing there can poison it.
  const bool found = broker.sessions()->with_whole([&](SessionMap& sessions) {
    auto it = sessions.find(req->session_id);
    if (it == sessions.end()) return false;
    session = {it->second.injector, it->second.translation};
    return true;
  });
  if (!found) return handler_failure("no such session " + std::to_string(req->session_id));

  // The binary hears of every raw input, applied before or not.
  if (translating(session.translation)) {
    (void)session.translation->send(ToBinary{ToBinary::Input{}});  // a failure is ignored
  }

  if (!req->op_id) {
    if (!hold_if_translating(session.translation, *bytes)) (void)session.injector->push(*bytes);
    return {};
  }
  auto outcome = broker.effects().run_once(
      req->session_id, *req->op_id, effect::EffectKind::Pty,
      [&]() -> Status { return apply_input(session.translation, *bytes, *session.injector); });
  if (!outcome) return handler_failure("input enqueue failed: " + outcome.error().message);
  if (req->ack) {
    send_frame(writer, msg::applied_frame(req->session_id, *req->op_id,
                                          *outcome == effect::EffectOutcome::AppliedNow));
  }
  return {};
}

HandlerStatus handle_endpoint_input(const Broker& broker, const ConnWriterRef& writer,
                                    Json payload) {
  auto req = read_payload<msg::EndpointInputReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = msg::b64_decode(req->data_b64);
  if (!bytes) return handler_failure("bad endpoint-input base64: " + bytes.error().display());

  std::optional<SessionInput> session;
  broker.sessions()->with_whole([&](SessionMap& sessions) {
    for (const auto& [id, entry] : sessions) {
      if (entry.endpoint == req->endpoint) {
        session = SessionInput{entry.injector, entry.translation};
        break;
      }
    }
  });
  if (!session) {
    send_frame(writer, msg::endpoint_injected_frame(req->endpoint, false));
    return {};
  }

  const std::string count = std::to_string(bytes->size());
  // A translated session types the text raw itself once faulted, under the same lock as its
  // injection thread, so that texts still in the thread's hands come first.
  bool handed = false;
  if (session->translation) {
    handed = session->translation->inject_text(std::string(bytes->begin(), bytes->end()),
                                               *session->injector);
  } else {
    (void)session->injector->push(std::move(*bytes));
  }
  // A text handed to the injection thread is logged there, once it is known whether the binary
  // took it or it went raw.
  if (!handed) {
    eprint_line("ENDPOINT_INJECT:" + req->endpoint + " (" + count +
                " bytes, idle-direct — activity not yet gated)");
  }
  send_frame(writer, msg::endpoint_injected_frame(req->endpoint, true));
  return {};
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one, and the next byte is looked at
    // afresh.
    size_t got = 1;
    while (got < len && i + got < n) {
      uint8_t c = bytes[i + got];
      bool ok = got == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++got;
    }
    if (got == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;
    }
    i += got;
  }
  return out;
}

}  // namespace qor::broker

// The broker: binding, the accept loop, per-connection dispatch and the disconnect path.

#include "broker/broker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/handler_result.h"
#include "broker/input.h"
#include "broker/net_handlers.h"
#include "broker/session.h"
#include "broker/threads.h"
#include "ipc/codec.h"
#include "ipc/msg.h"
#include "nethost/nethost_api.h"

namespace qor::broker {
namespace {

using transport::ConnWriterRef;

// What one connection has attached to, kept by its thread for the clean-up at its end.
struct ConnState {
  std::vector<uint64_t> owned_sessions;      // every successful spawn and subscribe, repeats kept
  std::vector<uint64_t> subscribed_streams;  // every successful stream subscription
  bool presence_subscribed = false;          // set by the first presence subscription
};

// One request as a handler sees it. The payload is the handler's to take.
struct Request {
  const Broker& broker;
  const ConnWriterRef& writer;
  std::string_view kind;
  Json payload;
};

using Handler = HandlerResult<Served> (*)(Request&);

HandlerResult<Served> leaves_nothing(HandlerStatus status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return Served{};
}

std::string unknown_kind_text(std::string_view kind) {
  return "unknown command kind " + std::string(kind);
}

HandlerResult<Served> attached_to(HandlerResult<uint64_t> session_id) {
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  return Served{Served::Kind::Session, *session_id};
}

struct Command {
  std::string_view kind;
  Handler run;
};

// Compared in this order, exactly and case-sensitively; the first equal kind is served.
constexpr Command kCommands[] = {
    {"spawn",
     [](Request& r) {
       return attached_to(handle_spawn(r.broker, r.writer, std::move(r.payload)));
     }},
    {"subscribe",
     [](Request& r) {
       return attached_to(handle_subscribe(r.broker, r.writer, std::move(r.payload)));
     }},
    {"unsubscribe",
     [](Request& r) {
       return leaves_nothing(handle_unsubscribe(r.broker, r.writer, std::move(r.payload)));
     }},
    {"input",
     [](Request& r) {
       return leaves_nothing(handle_input(r.broker, r.writer, std::move(r.payload)));
     }},
    {"resize",
     [](Request& r) {
       return leaves_nothing(handle_resize(r.broker, r.writer, std::move(r.payload)));
     }},
    {"kill",
     [](Request& r) { return leaves_nothing(handle_kill(r.broker, std::move(r.payload))); }},
    {"net-status",
     [](Request& r) -> HandlerResult<Served> {
       handle_net_status(r.broker, r.writer);
       return Served{};
     }},
    {"net-dial",
     [](Request& r) {
       return leaves_nothing(handle_net_dial(r.broker, r.writer, std::move(r.payload)));
     }},
    {"net-dial-loopback",
     [](Request& r) { return leaves_nothing(handle_net_dial_loopback(r.broker, r.writer)); }},
    {"pair-join",
     [](Request& r) {
       return leaves_nothing(handle_pair_join(r.broker, r.writer, std::move(r.payload)));
     }},
    {"net-stream-open",
     [](Request& r) {
       return leaves_nothing(handle_net_stream_open(r.broker, r.writer, std::move(r.payload)));
     }},
    {"net-stream-send",
     [](Request& r) {
       return leaves_nothing(handle_net_stream_send(r.broker, r.writer, std::move(r.payload)));
     }},
    {"net-streams",
     [](Request& r) { return leaves_nothing(handle_net_streams(r.broker, r.writer)); }},
    {"sessions",
     [](Request& r) -> HandlerResult<Served> {
       handle_sessions(r.broker, r.writer);
       return Served{};
     }},
    {"endpoint-input",
     [](Request& r) {
       return leaves_nothing(handle_endpoint_input(r.broker, r.writer, std::move(r.payload)));
     }},
    {"net-stream-subscribe",
     [](Request& r) -> HandlerResult<Served> {
       auto stream_id = handle_net_stream_subscribe(r.broker, r.writer, std::move(r.payload));
       if (!stream_id) return std::unexpected(std::move(stream_id.error()));
       return Served{Served::Kind::Stream, *stream_id};
     }},
    {"net-presence-subscribe",
     [](Request& r) -> HandlerResult<Served> {
       auto ok = handle_net_presence_subscribe(r.broker, r.writer, std::move(r.payload));
       if (!ok) return std::unexpected(std::move(ok.error()));
       return Served{Served::Kind::Presence, 0};
     }},
    {"brain-restart",
     [](Request& r) -> HandlerResult<Served> {
       handle_brain_restart(r.broker, r.writer);
       return Served{};
     }},
};
static_assert(std::size(kCommands) == 18);

// Runs one request to its end: its reply, or the "error" event of its failure.
void dispatch(const Broker& broker, const ConnWriterRef& writer, frame::Envelope env,
              ConnState& conn) {
  for (const Command& command : kCommands) {
    if (command.kind != env.kind) continue;
    Request request{broker, writer, env.kind, std::move(env.payload)};
    auto served = command.run(request);
    if (!served) {
      Broker::send_error(writer, std::move(served.error()));
      return;
    }
    switch (served->kind) {
      case Served::Kind::Nothing:
        break;
      case Served::Kind::Session:
        conn.owned_sessions.push_back(served->id);
        break;
      case Served::Kind::Stream:
        conn.subscribed_streams.push_back(served->id);
        break;
      case Served::Kind::Presence:
        conn.presence_subscribed = true;
        break;
    }
    return;
  }
  Broker::send_error(writer, unknown_kind_text(env.kind));
}

// Drops the connection's network subscriptions, each only if the connection still holds it.
void leave_network(const Broker& broker, const ConnState& conn, const ConnWriterRef& writer) {
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return;
  for (uint64_t stream_id : conn.subscribed_streams) net->unsubscribe_stream_if(stream_id, writer);
  if (conn.presence_subscribed) net->unsubscribe_presence_if(writer);
}

// Counts a connection thread for as long as it serves.
class LiveConnection {
 public:
  explicit LiveConnection(std::atomic<size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~LiveConnection() { count_.fetch_sub(1); }
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

 private:
  std::atomic<size_t>& count_;
};

}  // namespace

Result<Broker> Broker::bind(const Options& options, std::string_view pipe_name,
                            const std::filesystem::path& journal_path) {
  // The local socket is the only gate to a broker that starts programs: the transport keeps it
  // in the private per-user directory, owner-only, and refuses peers of another user.
  auto listener = transport::listen(pipe_name, options.local);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = effect::EffectJournal::open(journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));  // closes the listener
  return Broker(std::make_shared<State>(std::move(*listener), std::move(*journal), options.net,
                                        options.store_env));
}

IoError Broker::serve() const {
  using std::chrono::milliseconds;
  constexpr milliseconds kFirstPause{10};
  constexpr milliseconds kLongestPause{1000};
  // Zero while accepts succeed.
  milliseconds pause{0};
  ShortageEpisode descriptor_shortage;
  for (;;) {
    auto conn = state_->listener.accept();
    if (!conn) {
      if (!platform::is_resource_exhaustion(conn.error())) return std::move(conn.error());
      state_->accept_failures.fetch_add(1, std::memory_order_relaxed);
      // Descriptors or memory come back as connections end; the clients waiting meanwhile stay
      // in the listen queue. One line tells the operator, not one per retry, nor one more each
      // time a single freed descriptor lets one client in.
      if (descriptor_shortage.begins()) {
        eprint_line("BROKER_ACCEPT_BACKOFF: " + conn.error().message +
                    "; accepting again after a pause");
      }
      pause = pause == milliseconds{0} ? kFirstPause : std::min(pause * 2, kLongestPause);
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = milliseconds{0};
    // Without a thread to serve it, the client's connection is closed unanswered (the body,
    // which owns the stream, is dropped), and the loop accepts the next one.
    (void)start_or_refuse("qor-broker-conn", "a connection thread",
                          "closing that client's connection",
                          [self = *this, stream = std::move(*conn)]() mutable {
                            (void)self.handle_request(std::move(stream));
                          });
  }
}

void Broker::stop_accepting() const { state_->listener.shutdown(); }

Status Broker::handle_request(transport::Stream conn) const {
  LiveConnection live(state_->live_connections);
  auto [receiving, sending] = std::move(conn).split();
  ConnWriterRef writer =
      transport::ConnWriter::make(std::make_unique<platform::LocalWriteHalf>(std::move(sending)));

  // Read through one buffer for the connection's life, so a small request costs one receive.
  codec::FrameReader frames(receiving);

  // A refused hello ends the connection unanswered; nothing was attached, so nothing detaches.
  if (auto hello = transport::recv_hello(frames, frame::Role::Brain); !hello) {
    return std::unexpected(std::move(hello.error()));
  }

  ConnState conn_state;
  // Any failure to read a request (end of stream, an oversized or undecodable frame) ends the
  // connection; the envelope's protocol version is not examined. A frame refused for the memory
  // its reading would take is the one failure the client is told of, since nothing is wrong
  // with its form; memory that runs out while a request is served refuses that request alone.
  for (;;) {
    auto env = codec::read_frame(frames);
    if (!env) {
      if (codec::refused_for_memory(env.error())) {
        send_error(writer, "request refused: " + env.error().message);
      }
      break;
    }
    try {
      dispatch(*this, writer, std::move(*env), conn_state);
    } catch (const std::bad_alloc&) {
      send_error(writer, "request refused: out of memory");
    }
  }

  detach_sessions(*this, conn_state.owned_sessions, writer);
  leave_network(*this, conn_state, writer);
  return {};
}

void Broker::send_error(const ConnWriterRef& writer, std::string message) {
  send_frame(writer, msg::make_frame(msg::ErrorEvent{std::move(message)}));
}

uint64_t Broker::take_session_id() const {
  uint64_t id = state_->next_session_id.load(std::memory_order_relaxed);
  do {
    if (id == std::numeric_limits<uint64_t>::max()) fatal("session id counter overflow");
  } while (!state_->next_session_id.compare_exchange_weak(id, id + 1,
                                                          std::memory_order_relaxed));
  return id;
}

bool Broker::install_brain_restart_flag(RestartFlag flag) const {
  if (!flag) return false;
  auto installed = state_->brain_restart_flag.lock();
  if (*installed) return false;
  *installed = std::move(flag);
  return true;
}

RestartFlag Broker::brain_restart_flag() const { return *state_->brain_restart_flag.lock(); }

void send_frame(const ConnWriterRef& writer, const frame::Envelope& env) {
  (void)writer->send_unbounded(env);
}

}  // namespace qor::broker

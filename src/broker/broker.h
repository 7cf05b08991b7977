// The session broker's shared state and its front door: the local socket it listens on, one
// thread per accepted client, and the dispatch of each client's commands to their handlers.
//
//   auto broker = broker::Broker::bind({.net = net_host}, "qor-core", dir / "effects.log");
//   if (!broker) return broker.error();
//   spawn_detached("qor-broker-acc", [b = *broker] { (void)b.serve(); });
//
// A `Broker` is a cheap handle: every copy refers to the same state, which lives as long as its
// last copy. `serve` and every connection thread hold one.
//
// A connection opens with the client's hello (role brain; nothing is sent back, and a refused
// hello closes the connection unanswered). Then the connection thread reads one request at a
// time and runs its handler to the end, reply included, before it reads the next. A handler that
// fails is answered with one "error" event carrying the failure's text, and the connection goes
// on; a frame that cannot be read or decoded ends the connection. When it ends, the connection is
// detached from every session it attached to and from every network subscription it made.
//
// The handlers' results and failures are in broker/handler_result.h, the table of running
// sessions in broker/session_map.h; each command family has a header of its own
// (broker/session.h, broker/input.h, broker/net_handlers.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "broker/effect.h"
#include "broker/output_history.h"
#include "broker/session_map.h"
#include "ipc/conn_writer.h"
#include "ipc/frame.h"
#include "ipc/transport.h"
#include "platform/local_socket.h"
#include "store/perch.h"

// The network host, reached through its interface (nethost/nethost_api.h) by the handlers that
// call it; the broker only keeps it.
namespace qor::nethost {
class NetHost;
}  // namespace qor::nethost

namespace qor::broker {

// The brain-restart flag: whoever installs one learns through it that a client asked for a
// restart of the brain.
using RestartFlag = std::shared_ptr<std::atomic<bool>>;

// What a successful command leaves behind on its connection, for the clean-up at its end.
struct Served {
  enum class Kind {
    Nothing,
    Session,   // attached to the session `id` (spawn, subscribe)
    Stream,    // subscribed to the network stream `id`
    Presence,  // subscribed to the network host's presence log
  };
  Kind kind = Kind::Nothing;
  uint64_t id = 0;
};

// How a broker is set up, beside its socket's name and its journal's path: every field has a
// working default (and an initializer of its own, so that a designated initializer may leave it
// out), so a caller names only what it changes.
//
//   broker::Options options;
//   options.net = net_host;
//   auto broker = broker::Broker::bind(options, "qor-core", dir / "effects.log");
//   auto for_test = broker::Broker::bind({.local = test_socket_dir}, "t", dir / "j.log");
struct Options {
  // The network host, kept for the broker's whole life; without one every network command but
  // "net-status" fails.
  std::shared_ptr<nethost::NetHost> net = nullptr;
  // Where the local socket is made (empty `dir`: the private per-user socket directory) and
  // which peer uid is served.
  platform::LocalOptions local = {};
  // The environment through which the sessions find their info.json records: the process's own
  // unless a test gives a root of its own.
  perch::EnvLookup store_env = perch::process_env();
};

class Broker {
 public:
  // Listens on the local socket `pipe_name` (in the directory of `options.local`), then opens
  // the effect journal at `journal_path` (creating its parent directories and replaying it).
  // Returns the listener's or the journal's error; on a journal error the listener is closed
  // again.
  static Result<Broker> bind(const Options& options, std::string_view pipe_name,
                             const std::filesystem::path& journal_path);

  // The accept loop, on the calling thread: each accepted client is served by a detached thread
  // of its own. Running out of descriptors or memory (see `platform::is_resource_exhaustion`)
  // does not end it: it pauses, 10 ms at first and twice as long each time up to 1 s, and
  // accepts again, with one "BROKER_ACCEPT_BACKOFF" line on standard error per episode (see
  // `ShortageEpisode`: an episode ends only after SHORTAGE_QUIET without a failure). A client
  // whose connection thread cannot be started is closed unanswered, and the loop goes on (one
  // "BROKER_THREAD_SHORTAGE" line per episode). It returns with any other accept error (after
  // `stop_accepting`, kind Other, "listener shut down"); connections already running go on.
  IoError serve() const;

  // Makes a blocked `serve` return, and every later accept fail. Nothing else stops: sessions and
  // running connections go on.
  void stop_accepting() const;

  // The whole life of one connection, on the calling thread. Returns the error of a refused
  // hello (nothing was written back), success once a served connection has ended and been
  // detached.
  Status handle_request(transport::Stream conn) const;

  // Writes one "error" event {"message": message} to the client.
  static void send_error(const transport::ConnWriterRef& writer, std::string message);

  // The broker's state, for the command handlers.
  nethost::NetHost* net() const { return state_->net.get(); }
  effect::EffectJournal& effects() const { return *state_->effects; }
  const SharedSessions& sessions() const { return state_->sessions; }
  size_t history_capacity() const { return state_->history_capacity; }
  const perch::EnvLookup& store_env() const { return state_->store_env; }
  // Takes the next session id (1 first). Running out of ids is a broken invariant.
  uint64_t take_session_id() const;

  // Installs the brain-restart flag, once: false for a null flag or when one was installed
  // before (that one is kept). Nothing in the broker installs one.
  bool install_brain_restart_flag(RestartFlag flag) const;
  // The installed flag, or null.
  RestartFlag brain_restart_flag() const;

  // How many connection threads are serving a client right now (handshake included).
  size_t live_connections() const { return state_->live_connections.load(); }
  // How many accepts have failed for want of descriptors or memory, since bind.
  uint64_t accept_failures() const { return state_->accept_failures.load(); }

 private:
  struct State {
    State(transport::Listener l, std::shared_ptr<effect::EffectJournal> j,
          std::shared_ptr<nethost::NetHost> n, perch::EnvLookup e)
        : listener(std::move(l)), effects(std::move(j)), net(std::move(n)),
          store_env(std::move(e)) {}

    transport::Listener listener;
    SharedSessions sessions = std::make_shared<Mutex<SessionMap>>();
    std::shared_ptr<effect::EffectJournal> effects;
    std::atomic<uint64_t> next_session_id{1};
    size_t history_capacity = HISTORY_CAPACITY;
    // Set at bind, before any thread can read it; never replaced.
    const std::shared_ptr<nethost::NetHost> net;
    const perch::EnvLookup store_env;
    Mutex<RestartFlag> brain_restart_flag;
    std::atomic<size_t> live_connections{0};
    std::atomic<uint64_t> accept_failures{0};
  };

  explicit Broker(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Writes one frame to the client; a failure (a gone client, a poisoned writer) is dropped: the
// broker learns that a client is gone from its next failed read.
void send_frame(const transport::ConnWriterRef& writer, const frame::Envelope& env);

}  // namespace qor::broker

// The session commands: "spawn" starts a program under a pseudo-terminal as a new session whose
// controller is the spawning client, "subscribe" and "unsubscribe" attach and detach a client,
// "kill" ends the program, "resize" changes the terminal size (the controller's alone), and
// "sessions" lists what runs.
//
// A spawn sets two things running for the rest of the session's life: the output reader, which
// hands every chunk of output to the session's hub (`on_pty_output`), and the exit watcher, which
// waits for the program to end, removes the session from the broker's map and writes "exit" to
// every client that was attached, never waiting on one of them past the short bound of a send. The
// entry is in the map before the watcher starts, so a program that ends at once never leaves an
// entry behind; its "exit" may reach the client before "spawned".
//
// Sessions outlive the clients that spawned or watched them: a client's end only detaches it.
// Lock order: the sessions map before a hub; only "kill" and the disconnect path hold both.
// Neither is held while a session's info.json waits for its file lock: the commands that change
// the record bring it up to date after their reply, with no lock of the broker held and within
// `info::INFO_LOCK_WAIT`.
//
// A thread the system cannot start refuses that one command with "<command> failed: cannot
// start <which thread>: <cause>": a refused spawn ends the program it had started, a refused
// subscribe leaves the session as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "broker/handler_result.h"
#include "broker/hub.h"
#include "broker/session_map.h"
#include "ipc/conn_writer.h"
#include "ipc/frame.h"
#include "term/pty.h"

namespace qor::broker {

class Broker;

// "spawn" → "spawned" {session_id, pid}; returns the new session id.
HandlerResult<uint64_t> handle_spawn(const Broker& broker, const transport::ConnWriterRef& writer,
                                     Json payload);
// "subscribe" → "subscribed" whatever the outcome (also a refusal); returns the session id.
HandlerResult<uint64_t> handle_subscribe(const Broker& broker,
                                         const transport::ConnWriterRef& writer, Json payload);
// "unsubscribe": no reply; an unknown session is only a line on standard error.
HandlerStatus handle_unsubscribe(const Broker& broker, const transport::ConnWriterRef& writer,
                                 Json payload);
// "kill": no reply; the clients learn of the end from "exit".
HandlerStatus handle_kill(const Broker& broker, Json payload);
// "resize": no reply to the sender; the viewers get "size".
HandlerStatus handle_resize(const Broker& broker, const transport::ConnWriterRef& writer,
                            Json payload);
// "sessions" → "sessions-reply".
void handle_sessions(const Broker& broker, const transport::ConnWriterRef& writer);

// Detaches `writer` from the hub of every listed session still running (the end of a client).
void detach_sessions(const Broker& broker, std::span<const uint64_t> session_ids,
                     const transport::ConnWriterRef& writer);

// The output reader's callback: one chunk into the hub, then the drop of a stalled or gone
// controller, under a second hold of the hub's lock.
void on_pty_output(Mutex<SessionHub>& hub, std::span<const uint8_t> chunk);

// Writes `env` to every writer, one frame per entry (a connection listed twice gets it twice),
// with the bounded send: each connection through a short-lived feed of its own (`feed::Feed`,
// one thread) but the last, which is written on the calling thread, so that no client ever waits
// behind another. A connection that cannot take
// the frame within `transport::SEND_BOUND` is cut off alone. For a thread that serves several
// clients and must tell them all (the exit watcher).
void send_to_each_bounded(std::vector<transport::ConnWriterRef> writers,
                          const frame::Envelope& env);

// The exit watcher's body: waits for the program, removes the session from the map, then writes
// "exit" {session_id, code} directly to every client that was attached (past their queues) with
// `send_to_each_bounded`. A failed wait sends no "exit"; the session is removed all the same.
void exit_watch_loop(std::shared_ptr<pty::PtySession> pty, std::shared_ptr<Mutex<SessionHub>> hub,
                     SharedSessions sessions, uint64_t session_id);

}  // namespace qor::broker

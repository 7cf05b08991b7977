// The session lifecycle commands, the exit watcher and the output callback.

#include "broker/session.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/record.h"
#include "broker/broker.h"
#include "broker/injector.h"
#include "broker/threads.h"
#include "broker/translation.h"
#include "ipc/codec.h"
#include "ipc/feed.h"
#include "ipc/msg.h"
#include "store/info.h"
#include "term/reader.h"

namespace qor::broker {
namespace {

using transport::ConnWriterRef;

std::unexpected<std::string> no_such_session(uint64_t id) {
  return handler_failure("no such session " + std::to_string(id));
}

// The hub of a running session, taken under the map's lock and used after it is released.
std::shared_ptr<Mutex<SessionHub>> find_hub(const Broker& broker, uint64_t id) {
  return broker.sessions()->with_whole([&](SessionMap& sessions) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.hub;
  });
}

// A hub poisoned by a stop in its session's own path refuses a connection's command: that session
// is out of service, the connection and every other session go on.
std::unexpected<std::string> session_broken(uint64_t id) {
  return handler_failure("session " + std::to_string(id) +
                         " is out of service: a stop in its own path left it broken");
}

// Until a spawn has made its session, a failure on the way (a thread the system refuses, a
// stop) ends the program rather than leave it running with no session to show it, and reaps it.
class ProgramGuard {
 public:
  explicit ProgramGuard(std::shared_ptr<pty::PtySession> pty) : pty_(std::move(pty)) {}
  ~ProgramGuard() {
    if (!pty_) return;
    pty_->kill();
    auto pty = pty_;
    // Without a thread to spare the reaping waits here; a killed program ends at once.
    if (!try_spawn_detached("qor-sess-reap", [pty] { (void)pty->wait(); })) (void)pty_->wait();
  }
  ProgramGuard(const ProgramGuard&) = delete;
  ProgramGuard& operator=(const ProgramGuard&) = delete;
  void release() { pty_.reset(); }

 private:
  std::shared_ptr<pty::PtySession> pty_;
};

constexpr std::string_view kRefusingSpawn = "refusing that spawn";

// Brings a session's info.json up to date, waiting for its lock within the bound. Called once
// no lock of the broker is held, after the client's reply, so that a tool holding that lock
// delays no answer.
void catch_up_info(InfoRecorder& info) { info.flush(info::INFO_LOCK_WAIT); }

// The record of a hub the caller holds a share of (the recorder lives as long as the hub).
InfoRecorder* hub_info(Mutex<SessionHub>& hub) {
  auto locked = hub.lock_unpoisoned();
  return locked ? (*locked)->info_recorder().get() : nullptr;
}

void catch_up_info(InfoRecorder* info) {
  if (info != nullptr) catch_up_info(*info);
}

// The episodes of output dropped for want of memory, said once each.
ShortageEpisode& output_memory_shortage() {
  static ShortageEpisode episodes;
  return episodes;
}

}  // namespace

HandlerResult<uint64_t> handle_spawn(const Broker& broker, const ConnWriterRef& writer,
                                     Json payload) {
  auto req = read_payload<msg::SpawnReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));

  auto spawned = pty::spawn_session_pty(req->program, req->args,
                                        pty::pty_size(req->rows, req->cols), req->cwd, req->env);
  if (!spawned) return handler_failure("spawn failed: " + spawned.error().display());
  std::shared_ptr<pty::PtySession> pty = std::move(*spawned);
  ProgramGuard guard(pty);
  const uint64_t id = broker.take_session_id();
  const std::optional<uint32_t> pid = pty->pid();

  auto injecting = InputInjector::start(pty, req->endpoint);
  if (!injecting) return handler_failure("spawn failed: " + injecting.error());
  std::shared_ptr<InputInjector> injector = std::move(*injecting);
  auto hub = std::make_shared<Mutex<SessionHub>>(id, broker.history_capacity(), req->endpoint,
                                                 req->rows, req->cols,
                                                 std::chrono::steady_clock::now,
                                                 broker.store_env());
  InfoRecorder* info = nullptr;
  {
    auto locked = hub->lock();
    if (StartResult set = locked->set_controller(writer, std::nullopt, 0); !set) {
      return handler_failure("spawn failed: " + set.error());
    }
    info = locked->info_recorder().get();  // lives with the hub, held to the end of this call
  }

  // The callback holds the hub only, never the session, so the reader ends with the output.
  // Its answers go to the stdin thread, which is the one that may wait for the program to read;
  // held weakly, so that the reader keeps neither the injector nor that thread past the session.
  // Either way it fails, nothing will ever read this program's output or wait for it: the guard
  // ends it.
  std::weak_ptr<InputInjector> answers_to = injector;
  auto reader = reader::start_output_reader(
      *pty, [hub](std::span<const uint8_t> chunk) { on_pty_output(*hub, chunk); },
      [answers_to](uint64_t n) {
        if (auto to = answers_to.lock()) to->answer_cursor_queries(n);
      });
  if (!reader && reader.error().refused) {
    return handler_failure("drain failed: " + reader.error().display());
  }
  if (!reader) {
    return handler_failure("spawn failed: " + refuse_thread("a session output thread",
                                                            kRefusingSpawn,
                                                            reader.error().thread_cause));
  }

  std::shared_ptr<Translation> translation;
  if (req->translation_binary) {
    auto started = Translation::start(req->endpoint, injector, *req->translation_binary);
    if (!started) return handler_failure("spawn failed: " + started.error());
    translation = std::move(*started);
  }

  SharedSessions sessions = broker.sessions();
  {
    // The map's node is made before its lock is taken: inserting a made node allocates nothing.
    SessionMap made;
    made.emplace(id, SessionEntry{req->endpoint, pty, std::move(injector), std::move(*reader), hub,
                                  std::move(translation)});
    auto node = made.extract(id);
    auto map = sessions->lock();
    map->insert(std::move(node));
  }
  // Started only once the entry is in the map, so that its removal always finds it.
  auto watching = start_or_refuse("qor-sess-exit", "a session exit watcher thread",
                                  kRefusingSpawn, [pty, hub, sessions, id] {
                                    exit_watch_loop(pty, hub, sessions, id);
                                  });
  if (!watching) {
    // Nothing would ever remove the session: it goes now, dropped outside the map's lock, and
    // the guard ends its program.
    SessionMap gone;
    {
      auto map = sessions->lock();
      if (auto it = map->find(id); it != map->end()) gone.insert(map->extract(it));
    }
    return handler_failure("spawn failed: " + watching.error());
  }
  guard.release();

  send_frame(writer, msg::make_frame(msg::Spawned{id, pid}));
  catch_up_info(*info);
  return id;
}

HandlerResult<uint64_t> handle_subscribe(const Broker& broker, const ConnWriterRef& writer,
                                         Json payload) {
  auto req = read_payload<msg::SubscribeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto hub = find_hub(broker, req->session_id);
  if (!hub) return no_such_session(req->session_id);
  // Replayed output may reach the client before this reply: its writer threads start here.
  std::optional<AttachResult> outcome;
  {
    auto locked = hub->lock_unpoisoned();
    if (!locked) return session_broken(req->session_id);
    outcome = (*locked)->attach(writer, req->from_seq, req->intent, req->by);
  }
  if (!*outcome) return handler_failure("subscribe failed: " + outcome->error());
  send_frame(writer, msg::subscribed_frame(req->session_id, std::move(**outcome)));
  catch_up_info(hub_info(*hub));
  return req->session_id;
}

HandlerStatus handle_unsubscribe(const Broker& broker, const ConnWriterRef& writer,
                                 Json payload) {
  auto req = read_payload<msg::UnsubscribeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto hub = find_hub(broker, req->session_id);
  if (!hub) {
    eprint_line("DBG unsubscribe: no session " + std::to_string(req->session_id));
    return {};
  }
  if (auto locked = hub->lock_unpoisoned()) (*locked)->detach(writer);
  catch_up_info(hub_info(*hub));
  return {};
}

HandlerStatus handle_kill(const Broker& broker, Json payload) {
  auto req = read_payload<msg::KillReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  // The entry stays until the exit watcher sees the program end.
  const bool found = broker.sessions()->with_whole([&](SessionMap& sessions) {
    auto it = sessions.find(req->session_id);
    if (it == sessions.end()) return false;
    it->second.pty->kill();
    return true;
  });
  if (!found) return no_such_session(req->session_id);
  return {};
}

HandlerStatus handle_resize(const Broker& broker, const ConnWriterRef& writer, Json payload) {
  auto req = read_payload<msg::ResizeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  std::shared_ptr<pty::PtySession> pty;
  std::shared_ptr<Mutex<SessionHub>> hub;
  broker.sessions()->with_whole([&](SessionMap& sessions) {
    auto it = sessions.find(req->session_id);
    if (it == sessions.end()) return;
    pty = it->second.pty;
    hub = it->second.hub;
  });
  if (!hub) return no_such_session(req->session_id);
  bool controls = false;
  if (auto locked = hub->lock_unpoisoned()) {
    controls = (*locked)->is_controller(writer);
  } else {
    return session_broken(req->session_id);
  }
  if (!controls) {
    return handler_failure(
        "resize is controller-exclusive: only the interactive controller may resize");
  }
  if (auto resized = pty->resize(pty::pty_size(req->rows, req->cols)); !resized) {
    return handler_failure("resize failed: " + resized.error().display());
  }
  if (auto locked = hub->lock_unpoisoned()) (*locked)->set_size(req->rows, req->cols);
  catch_up_info(hub_info(*hub));  // evictions change the viewer count
  return {};
}

void handle_sessions(const Broker& broker, const ConnWriterRef& writer) {
  struct Listed {
    uint64_t id;
    std::string endpoint;
    std::shared_ptr<Mutex<SessionHub>> hub;
  };
  std::vector<Listed> listed;
  broker.sessions()->with_whole([&](SessionMap& sessions) {
    for (const auto& [id, entry] : sessions) listed.push_back({id, entry.endpoint, entry.hub});
  });
  msg::SessionsReply reply;
  for (Listed& s : listed) {
    // A session whose hub a stop has broken is not offered for attaching.
    auto hub = s.hub->lock_unpoisoned();
    if (!hub) continue;
    uint64_t resume_seq = (*hub)->resume_seq();
    std::optional<std::string> by = (*hub)->controller_by();
    hub->unlock();
    reply.sessions.push_back(
        msg::SessionInfo{s.id, std::move(s.endpoint), resume_seq, std::move(by)});
  }
  send_frame(writer, msg::make_frame(std::move(reply)));
}

void detach_sessions(const Broker& broker, std::span<const uint64_t> session_ids,
                     const ConnWriterRef& writer) {
  // The hubs are taken under the map's lock and locked after it is released: no one session's
  // lock is ever waited for with the map held.
  std::vector<std::shared_ptr<Mutex<SessionHub>>> hubs;
  broker.sessions()->with_whole([&](SessionMap& sessions) {
    for (uint64_t id : session_ids) {
      auto it = sessions.find(id);
      if (it != sessions.end()) hubs.push_back(it->second.hub);  // else ended since
    }
  });
  std::vector<std::shared_ptr<InfoRecorder>> touched;
  for (const auto& hub : hubs) {
    // A hub a stop has broken has nothing to detach from that anyone could meet.
    auto locked = hub->lock_unpoisoned();
    if (!locked) continue;
    (*locked)->detach(writer);
    touched.push_back((*locked)->info_recorder());
  }
  // Only this connection's own thread waits for a held info lock, with no lock of the broker.
  for (const auto& info : touched) catch_up_info(*info);
}

void on_pty_output(Mutex<SessionHub>& hub, std::span<const uint8_t> chunk) {
  std::optional<uint64_t> stale;
  InfoRecorder* info = nullptr;
  uint64_t changes_before = 0;
  uint64_t session_id = 0;
  ReplayLedger* ledger = nullptr;
  try {
    // The hub is whole after a failed allocation in `push_output` (the chunk is then not kept,
    // or missed by the clients that could not queue it), so the failure poisons nothing.
    stale = hub.with_whole([&](SessionHub& h) {
      info = h.info_recorder().get();
      ledger = h.replay_ledger().get();
      session_id = h.session_id();
      changes_before = info->changes();
      return h.push_output(chunk);
    });
  } catch (const std::bad_alloc&) {
    if (output_memory_shortage().begins()) {
      eprint_line("SESSION_OUTPUT_DROPPED: session " + std::to_string(session_id) +
                  ": out of memory; output lost until memory comes back");
    }
    return;
  }
  // Replays held by viewers that stopped reading are let go of as output comes, outside the
  // hub's lock.
  ledger->enforce();
  // Another thread may install a new controller between the two holds; the generation check
  // then keeps it.
  if (stale) hub.lock()->drop_controller_if(*stale);
  // Only a chunk that changed the record (an eviction, a dropped controller) waits for its
  // lock: a record left behind by a held lock is not retried chunk after chunk.
  if (info->changes() != changes_before) catch_up_info(*info);
}

void send_to_each_bounded(std::vector<ConnWriterRef> writers, const frame::Envelope& env) {
  if (writers.empty()) return;
  auto encoded = codec::encode_shared(env);
  if (!encoded) return;  // an "exit" always encodes; nothing to send otherwise
  const codec::SharedFrame frame = std::move(*encoded);
  // One run per connection, in the order of the entries: a connection with several entries
  // gets the frame once for each, one after the other.
  std::vector<std::pair<ConnWriterRef, size_t>> runs;
  for (ConnWriterRef& w : writers) {
    auto same = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == w; });
    if (same != runs.end()) {
      ++same->second;
    } else {
      runs.emplace_back(std::move(w), 1);
    }
  }
  auto write_run = [&frame](const ConnWriterRef& writer, size_t times) {
    // A connection cut off by its first frame drops the others at once.
    for (size_t i = 0; i < times; ++i) (void)writer->send_encoded(frame.view());
  };
  // Every connection but the last through a short-lived feed of its own, so that no client waits
  // behind another one's stall; the last on the calling thread. A feed whose thread cannot be
  // started leaves its connection to the calling thread, still within the bound per connection.
  std::vector<size_t> inline_runs;
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const auto& [writer, times] = runs[i];
    // One frame per write, each within the bound, as on the calling thread.
    auto notify = feed::Feed::start("qor-sess-notify", writer, feed::Limits::notice(times));
    if (!notify) {
      inline_runs.push_back(i);
      continue;
    }
    const std::vector<codec::SharedFrame> copies(times, frame);
    (void)(*notify)->offer_all(copies);
    (*notify)->close();
  }
  inline_runs.push_back(runs.size() - 1);
  for (size_t i : inline_runs) write_run(runs[i].first, runs[i].second);
}

void exit_watch_loop(std::shared_ptr<pty::PtySession> pty, std::shared_ptr<Mutex<SessionHub>> hub,
                     SharedSessions sessions, uint64_t session_id) {
  auto status = pty->wait();
  std::vector<ConnWriterRef> writers;
  if (status) {
    if (auto locked = hub->lock_unpoisoned()) writers = (*locked)->all_writers();
  }
  // The session leaves the map before any client is told, and whatever the clients do: a client
  // that has seen "exit" never finds the session listed, and "kill" on it is "no such session".
  // The entry itself is dropped last (with the injector, the translation, the hub and their
  // threads once nothing else holds them), outside the lock, since that may take a while.
  SessionMap gone;
  {
    auto map = sessions->lock();
    if (auto it = map->find(session_id); it != map->end()) gone.insert(map->extract(it));
  }
  if (status) {
    send_to_each_bounded(std::move(writers),
                         msg::make_frame(msg::ExitEvent{session_id,
                                                        static_cast<int32_t>(status->code)}));
  }
}

}  // namespace qor::broker

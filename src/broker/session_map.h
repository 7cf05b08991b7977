// The broker's table of running sessions: what one session is made of, and the map of them all
// by id that the broker shares with its session commands, its input path and each session's exit
// watcher.
//
//   SharedSessions sessions = broker.sessions();
//   auto hub = sessions->with_whole([&](SessionMap& map) {
//     auto it = map.find(id);
//     return it == map.end() ? nullptr : it->second.hub;
//   });
//
// An entry holds its parts by shared pointer, so that a path can take the part it needs under
// the map's lock and use it after the lock is released; the parts are complete only where they
// are used (broker/hub.h, broker/injector.h, broker/translation.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "term/pty.h"
#include "term/reader.h"

namespace qor::broker {

class InputInjector;
class SessionHub;
class Translation;

// One running session in the broker's map, built by "spawn" and dropped when its program exits.
struct SessionEntry {
  std::string endpoint;  // the endpoint name given at spawn (may be empty)
  std::shared_ptr<pty::PtySession> pty;
  std::shared_ptr<InputInjector> injector;
  reader::OutputReader reader;  // kept with the entry; nothing reads it
  std::shared_ptr<Mutex<SessionHub>> hub;
  std::shared_ptr<Translation> translation;  // when the spawn named a binary that started
};

// Every running session by id. One mutex guards the map; a session's hub has a mutex of its own,
// always taken after this one.
using SessionMap = std::map<uint64_t, SessionEntry>;
using SharedSessions = std::shared_ptr<Mutex<SessionMap>>;

}  // namespace qor::broker

// The last known address of each peer, kept in identity/peer-addrs.json and rewritten only
// when an address changes.
//
// The file is {"addrs": {key: address, ...}}: the key is a text the caller chose to name a
// peer, the address any JSON value, written back as it was read (object members in the order
// read). In memory the map is ordered by key, byte by byte, and so is the file. A key repeated
// inside `addrs` keeps its last value; `addrs` given twice, or any other damage, moves the file
// aside to "peer-addrs.json.damaged-<unix seconds>" and the store loads as empty. A file that
// cannot be read is an error for `try_load_from` and every save, never written over. Nothing is
// cached; saves and `record_peer_addr` run under the lock of ".peer-addrs.lock" beside the
// file, so concurrent recorders, threads or processes, all land.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "base/result.h"
#include "store/perch.h"

namespace qor::peeraddrs {

// home/identity/peer-addrs.json, formed afresh at each call.
std::filesystem::path peer_addrs_path(const perch::EnvLookup& env = perch::process_env());

// Equality of JSON values as a change of address sees it: same type and value; arrays element
// by element; objects with the same members in any order; numbers equal only when both are
// integers of one value, or both are written with a fraction or exponent and have one value
// (so 1 and 1.0 differ).
bool same_json(const Json& a, const Json& b);

struct PeerAddrStore {
  std::map<std::string, Json> addrs;

  // The store read from `path`: empty when the file is missing or damaged, an error when it
  // cannot be read.
  static Result<PeerAddrStore> try_load_from(const std::filesystem::path& path);
  // As above, with an unreadable file giving the empty store too.
  static PeerAddrStore load_from(const std::filesystem::path& path);

  // Sets the key's address; false (and the store unchanged) when it already holds one that is
  // `same_json` as the given one.
  bool record(std::string_view key, Json address);

  // Creates the parent directory (0700) with its missing ancestors, takes the file's lock,
  // moves a damaged file aside (an unreadable one is an error), renders pretty JSON and
  // replaces the file. Errors are returned as they are; a JSON failure (a text that is not
  // UTF-8, an address nested deeper than the reader takes) is kind other, and the file then
  // keeps its previous contents.
  Status save_to(const std::filesystem::path& path) const;

  bool operator==(const PeerAddrStore&) const = default;
  static constexpr auto json_def() {
    // Qualified: inside the class `record` names the member function.
    return qor::record<PeerAddrStore>("PeerAddrStore",
                                      defaulted("addrs", &PeerAddrStore::addrs));
  }
};

// Under the file's lock: loads the file at `path` (as `try_load_from`), records the address and
// saves only when that changed the store; an unchanged address never rewrites the file.
Status record_peer_addr(const std::filesystem::path& path, std::string_view key, Json address);

}  // namespace qor::peeraddrs

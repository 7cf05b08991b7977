// Registry repair after a pairing. When a machine that already ran a node of a subnet comes back
// with a fresh identity key and pairs again, the subnet's registry file still lists the old
// node's instances. After a successful pairing the responder finds the instances that the same
// machine (same label and same machine id as the joiner's intro) left under other node ids,
// removes them from the registry file, tombstones those node ids in its roster, adds them to
// the eviction list "repair-evict.meta" beside the registry files, and prints one
// MACHINE_REKEYED notice per old node id. The notice is for awareness only: the joiner is
// admitted whatever the repair finds or fails to do.
//
//   registryhost::repair_evict(roster, "home", joiner_hex, intro, identity_dir / "registry");
//
// Files: the registry directory holds "<subnet>.json" (a registry::SubnetRegistry document that
// other writers keep; it is only ever rewritten here, never created) and "repair-evict.meta" (a
// two-space indented JSON array of node ids, ascending byte order, no repeats). Each file is
// rewritten under its flock lock beside it (storefile::lock_path_for), through write_replace.
//
// Everything here is synchronous and silent towards its caller; the notices are the only trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/mesh/registry.h"
#include "net/pairing/wire.h"
#include "store/atomic.h"
#include "store/roster.h"

namespace qor::registryhost {

inline constexpr std::string_view kEvictListName = "repair-evict.meta";
// Renames tried by write_replace, and the pause after the first failure (doubled after each).
inline constexpr uint32_t kReplaceAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstReplacePause{20};

// The registry file of `subnet` in `registry_dir`: "<subnet>.json". Nothing for a name that
// would reach outside the directory or name something else: empty, or holding "/", "\", ".."
// or NUL. Such a subnet simply has no registry file.
std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& registry_dir,
                                                        std::string_view subnet);

// `path` with the extension of its file name (after the last dot; none: nothing) replaced by
// "json.tmp": "home.json" gives "home.json.tmp", "repair-evict.meta" "repair-evict.json.tmp".
std::filesystem::path replace_temp_path(const std::filesystem::path& path);

// The node ids that the joiner's machine left behind: for each `by_id` entry in key order and
// each of its instances in stored order, `node` when it is not `joiner`, its `node_label` is
// present and equal to the intro's label, and its `machine_id` is present and equal to the
// intro's machine id. In the order first met, each once.
std::vector<std::string> stale_nodes(const registry::SubnetRegistry& reg, const wire::Intro& intro,
                                     std::string_view joiner);

// Seams of write_replace for tests: the replacing rename and the pause between attempts (the
// real ones when empty).
struct ReplaceSeams {
  atomic::RenameFn rename;
  atomic::SleepFn sleep;
};

// Writes `bytes` to `replace_temp_path(path)` (created or truncated, never through a symbolic
// link) and renames it over `path`, up to kReplaceAttempts times with blocking pauses of 20, 40,
// 80 and 160 ms between them. A failed write is returned at once; when every rename failed, the
// last failure is returned and the temporary file stays. Errors are the operating system's.
Status write_replace(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                     const ReplaceSeams& seams = {});

// The notice for one stale node: "MACHINE_REKEYED:{subnet} machine '{label}' (id {m}…): last
// seen as {s}…, now presents {j}… (roster tombstoned — awareness only, not a block)", where m,
// s and j are the first 8 Unicode scalar values of the machine id, the stale node id and the
// joiner's id (a shorter text whole).
std::string rekeyed_line(std::string_view subnet, const wire::Intro& intro,
                         std::string_view stale, std::string_view joiner);

// The repair. A registry file that is missing, unreadable or not a document stops it before
// anything changes. Otherwise, when stale nodes are found: each is tombstoned in `roster`
// (stamped with the wall clock's Unix seconds; an existing tombstone is kept) and announced,
// the document is pruned of them and written back, and the eviction list gains them (a list
// that cannot be read starts empty). A failed write of either file is ignored. `roster` is the
// caller's to save.
void repair_evict(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner,
                  const wire::Intro& intro, const std::filesystem::path& registry_dir,
                  const ReplaceSeams& seams = {});

}  // namespace qor::registryhost

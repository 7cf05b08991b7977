// Registry repair: stale instances, the guarded rewrite, the eviction list.

#include "nethost/registryhost.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "base/json_text.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "store/storefile.h"
#include "store/subnet.h"

namespace qor::registryhost {

namespace {

namespace fs = std::filesystem;

constexpr size_t kShownChars = 8;

// The first `n` scalar values of `text` (all of it when shorter), never cut inside one.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on a
    // lead byte, with the character before it complete. With n = 8 and nine two-byte characters
    // the cut is at i = 16 of 18.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// The span points into the text without copying it, so the text must outlive the call that reads
// the span.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A failure part-way leaves the file truncated or half written, which is why write_replace aims
// this at the temporary path and not at the file readers open.
Status write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return errno_error(errno);
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    // Taken as an error because going round again with nothing written could loop forever.
    if (n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    // One write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

atomic::OsStatus system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(errno);
}

// Adds `stale` to the eviction list, under the list's lock.
void add_to_evict_list(const fs::path& registry_dir, const std::vector<std::string>& stale,
                       const ReplaceSeams& seams) {
  const fs::path path = registry_dir / kEvictListName;
  Result<platform::FileLock> held = storefile::lock(path, /*create_dir=*/false);
  // Without the lock the list is left alone: this is a read, a merge and a rewrite, and ids added
  // by another holder in between would be lost.
  if (!held) return;
  std::set<std::string> ids;
  if (Result<std::string> text = storefile::read_file(path)) {
    auto parsed = parse_json(*text);
    // A single element that is not a string drops the whole old list: ["a", 1] leaves just the ids
    // of this repair.
    if (parsed && parsed->is_array() &&
        std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); })) {
      for (const Json& v : *parsed) ids.insert(v.get<std::string>());
    }
  }
  // The set gives the file its two promises, ascending order and no repeats, whatever order the
  // ids come in.
  ids.insert(stale.begin(), stale.end());
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  std::string out;
  try {
    out = list.dump(2);
  } catch (const Json::exception&) {
    return;  // only valid text reaches here; nothing the reader would refuse is written
  }
  (void)write_replace(path, as_bytes(out), seams);
}

}  // namespace

std::optional<fs::path> registry_file_path(const fs::path& registry_dir, std::string_view subnet) {
  // ".." is refused anywhere in the name, so "a..b" fails too, while the single dot of "a.b"
  // passes.
  if (subnet.empty() || subnet.find('/') != std::string_view::npos ||
      subnet.find('\\') != std::string_view::npos || subnet.find("..") != std::string_view::npos ||
      subnet.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The suffix is appended as text; replace_extension would turn "a.b" into "a.json", the file of
  // another subnet.
  return registry_dir / (std::string(subnet) + ".json");
}

fs::path replace_temp_path(const fs::path& path) {
  fs::path out = path;
  // The temporary file stays in the target's own directory, as a rename cannot cross file systems.
  out.replace_extension("json.tmp");
  return out;
}

std::vector<std::string> stale_nodes(const registry::SubnetRegistry& reg, const wire::Intro& intro,
                                     std::string_view joiner) {
  std::vector<std::string> out;
  for (const auto& [key, list] : reg.by_id) {
    for (const registry::Instance& i : registry::instances_iter(list)) {
      if (i.node == joiner) continue;
      // An absent optional is unequal to any string, so an instance without a label or a machine
      // id is passed over.
      if (i.node_label != intro.label || i.machine_id != intro.machine_id) continue;
      // The linear search keeps the order of first meeting, which is also the order of the
      // tombstones and notices in repair_evict.
      if (std::find(out.begin(), out.end(), i.node) == out.end()) out.push_back(i.node);
    }
  }
  return out;
}

Status write_replace(const fs::path& path, std::span<const uint8_t> bytes,
                     const ReplaceSeams& seams) {
  const fs::path temp = replace_temp_path(path);
  if (Status w = write_file(temp, bytes); !w) return w;
  int last = 0;
  for (uint32_t attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    atomic::OsStatus r = seams.rename ? seams.rename(temp, path) : system_rename(temp, path);
    if (r) return {};
    last = r.error();
    // No pause follows the last attempt: five renames have four pauses, 300 ms in all, and
    // repair_evict's callers of this function hold the file's lock throughout.
    if (attempt + 1 < kReplaceAttempts) {
      const auto pause = kFirstReplacePause * (1 << attempt);
      if (seams.sleep) {
        seams.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  return errno_error(last);
}

std::string rekeyed_line(std::string_view subnet, const wire::Intro& intro,
                         std::string_view stale, std::string_view joiner) {
  std::string line = "MACHINE_REKEYED:";
  line += subnet;
  line += " machine '";
  line += intro.label;
  line += "' (id ";
  line += first_chars(intro.machine_id, kShownChars);
  // The ellipsis is added even after an id shown whole: "short" becomes "short…".
  line += "\u2026): last seen as ";
  line += first_chars(stale, kShownChars);
  line += "\u2026, now presents ";
  line += first_chars(joiner, kShownChars);
  line += "\u2026 (roster tombstoned \u2014 awareness only, not a block)";
  return line;
}

void repair_evict(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner,
                  const wire::Intro& intro, const fs::path& registry_dir,
                  const ReplaceSeams& seams) {
  const std::optional<fs::path> path = registry_file_path(registry_dir, subnet);
  if (!path) return;
  // Looked at first without the lock, so that no lock file appears beside a registry that is
  // not there: the repair never creates anything for a subnet without one.
  Result<std::optional<std::string>> present = storefile::read_existing(*path);
  // The first test is a failed read, the second a file that is not there; both end the repair
  // silently.
  if (!present || !*present) return;

  std::vector<std::string> stale;
  {
    Result<platform::FileLock> held = storefile::lock(*path, /*create_dir=*/false);
    if (!held) return;
    Result<std::string> text = storefile::read_file(*path);  // again: it may have changed
    if (!text || !is_valid_utf8(*text)) return;
    Decoded<registry::SubnetRegistry> reg = registry::read_text(*text);
    if (!reg) return;
    stale = stale_nodes(*reg, intro, joiner);
    // Leaving here keeps a registry without a match byte for byte as it was, not reformatted.
    if (stale.empty()) return;

    // Taken once, so that all nodes of one repair carry the same stamp.
    const std::string stamp = subnet::unix_secs_now_string();
    for (const auto& node : stale) {
      roster.add_tombstone(subnet, node, stamp);
      eprint_line(rekeyed_line(subnet, intro, node, joiner));
    }
    (void)registry::prune_instances(*reg, stale);
    // The tombstones and notices are already made, so a failed write does not undo them.
    if (auto out = registry::write_text(*reg, 2)) (void)write_replace(*path, as_bytes(*out), seams);
  }
  // Called after the registry's lock is released, so the two locks are not held together and need
  // no order between them. It runs even when the registry rewrite failed.
  add_to_evict_list(registry_dir, stale, seams);
}

}  // namespace qor::registryhost

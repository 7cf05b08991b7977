// The effect journal: replay of the append-only file at open, and at-most-once runs by key.

#include "broker/effect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace qor::effect {

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

std::string_view name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  fatal("effect kind out of range");
}

namespace {

constexpr std::string_view kPoisoned = "effect journal lock poisoned";

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decodes the code point at `p` of well-formed UTF-8 and says how many bytes it takes.
char32_t decode_at(std::string_view s, size_t p, size_t* len) {
  const auto c = static_cast<unsigned char>(s[p]);
  auto cont = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[p + i]) & 0x3f);
  };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if ((c & 0xe0) == 0xc0) {
    *len = 2;
    return (c & 0x1f) << 6 | cont(1);
  }
  if ((c & 0xf0) == 0xe0) {
    *len = 3;
    return (c & 0x0f) << 12 | cont(1) << 6 | cont(2);
  }
  *len = 4;
  return (c & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
}

// The Unicode White_Space property: journal lines are UTF-8 text and split as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The first `max` tokens of a valid UTF-8 line split at runs of white space.
std::vector<std::string_view> first_tokens(std::string_view line, size_t max) {
  std::vector<std::string_view> tokens;
  size_t p = 0;
  size_t start = std::string_view::npos;
  while (p < line.size() && tokens.size() < max) {
    size_t len = 1;
    const bool space = is_white_space(decode_at(line, p, &len));
    if (space && start != std::string_view::npos) {
      tokens.push_back(line.substr(start, p - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = p;
    }
    p += len;
  }
  if (start != std::string_view::npos && tokens.size() < max) tokens.push_back(line.substr(start));
  return tokens;
}

std::optional<std::string_view> token(const std::vector<std::string_view>& t, size_t i) {
  if (i < t.size()) return t[i];
  return std::nullopt;
}

void replay_line(std::string_view line, ReplayedKeys& keys) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto t = first_tokens(line, 3);
  if (t.empty()) return;
  const bool pending = t[0] == "PENDING";
  if (!pending && t[0] != "DONE") return;
  const auto key = parse_key_pair(token(t, 1), token(t, 2));
  if (!key) return;
  if (pending) {
    if (!keys.done.contains(*key)) keys.pending.insert(*key);
  } else {
    keys.pending.erase(*key);
    keys.done.insert(*key);
  }
}


struct ReplayScan {
  ReplayedKeys keys;
  bool existed = false;
  // The length of the file as read, and of its part up to and including the last line feed.
  // Anything past `complete` is a record whose writing never finished.
  uint64_t size = 0;
  uint64_t complete = 0;
};

// Every error of reading or opening the journal names its file, so that an operator who sees
// the broker refuse to start knows which file to look at.
std::unexpected<IoError> naming(const std::filesystem::path& path, IoError e) {
  e.message = path.string() + ": " + e.message;
  return std::unexpected(std::move(e));
}

Result<ReplayScan> scan_file(const std::filesystem::path& path) {
  ReplayScan scan;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return scan;
    return naming(path, IoError::from_errno(errno));
  }
  scan.existed = true;
  std::string line;
  char buf[64 * 1024];
  const IoError not_utf8{ErrorKind::InvalidData, "stream did not contain valid UTF-8"};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return naming(path, IoError::from_errno(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (;;) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        scan.size += chunk.size();
        break;
      }
      line.append(chunk.substr(0, nl));
      scan.size += nl + 1;
      scan.complete = scan.size;
      if (!is_valid_utf8(line)) return naming(path, not_utf8);
      replay_line(line, scan.keys);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // An unterminated last line is a record cut short (a full disk, a stopped process): it is not
  // replayed, since its numbers may be cut too ("DONE 0 21" read as "DONE 0 2"). Bytes we never
  // wrote still make the file suspect, as anywhere else in it.
  if (!is_valid_utf8(line)) return naming(path, not_utf8);
  return scan;
}

Status write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes a newly created file's directory entry durable too. Best effort: some file systems
// refuse fsync on a directory, and the records themselves are forced at every write.
void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

std::optional<EffectKey> parse_key_pair(std::optional<std::string_view> a,
                                        std::optional<std::string_view> b) {
  if (!a || !b) return std::nullopt;
  const auto x = parse_u64(*a);
  const auto y = parse_u64(*b);
  if (!x || !y) return std::nullopt;
  return EffectKey{*x, *y};
}

Result<ReplayedKeys> EffectJournal::replay(const std::filesystem::path& path) {
  auto scan = scan_file(path);
  if (!scan) return std::unexpected(scan.error());
  return std::move(scan->keys);
}

Result<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return naming(path, IoError::from_errno(ec.value(), "create " + parent.string()));
  }
  // Another journal may append to the same file between the scan and the cut; the scan is then
  // repeated, so that only a tail seen unterminated is ever cut off.
  for (;;) {
    auto scan = scan_file(path);
    if (!scan) return std::unexpected(scan.error());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return naming(path, IoError::from_errno(errno));
    if (scan->complete < scan->size) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return naming(path, IoError::from_errno(errno));
      if (static_cast<uint64_t>(st.st_size) != scan->size) continue;
      // The next record must not complete the torn one: cut the file back to its last whole
      // line before anything is appended.
      if (::ftruncate(fd.get(), static_cast<off_t>(scan->complete)) != 0) {
        return naming(path, IoError::from_errno(errno, "cut off the unfinished last line"));
      }
    }
    if (!scan->existed) sync_directory(parent);
    return std::shared_ptr<EffectJournal>(
        new EffectJournal(path, std::move(scan->keys), std::move(fd)));
  }
}

EffectJournal::EffectJournal(std::filesystem::path path, ReplayedKeys keys, UniqueFd fd)
    : path_(std::move(path)),
      state_(JournalState{std::move(keys.done), std::move(keys.pending), {}, std::move(fd),
                          std::nullopt}) {}

// No call can be running (each holds a reference to the journal); the file closes with the state.
EffectJournal::~EffectJournal() = default;

EffectJournal::Guard EffectJournal::lock_state() {
  auto g = state_.lock_unpoisoned();
  if (!g) fatal(std::string(kPoisoned));
  return std::move(*g);
}

void EffectJournal::wait_settled(Guard& g) {
  g.wait(settled_);
  if (state_.is_poisoned()) {
    g.unlock();
    fatal(std::string(kPoisoned));
  }
}

Status EffectJournal::append_line(JournalState& s, std::string_view line) {
  const int fd = s.fd.get();
  // A record left half-written by an earlier failure goes first; until it is gone nothing is
  // appended, or the new record would turn the fragment into a line of its own.
  if (s.cut_back_to) {
    if (::ftruncate(fd, static_cast<off_t>(*s.cut_back_to)) != 0) return errno_error(errno);
    s.cut_back_to.reset();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  // Line and line feed go out in one write, so that a second journal appending to the same file
  // never splits a record of ours.
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  Status written = write_whole(fd, record);
  if (written && ::fsync(fd) != 0) written = errno_error(errno);
  if (!written) {
    // Part of the record may have reached the file (a full disk, a file-size limit), or all of
    // it without being forced: either way the caller is told it is not recorded, so the file is
    // made to say the same.
    const auto before = static_cast<uint64_t>(st.st_size);
    if (::ftruncate(fd, static_cast<off_t>(before)) != 0) s.cut_back_to = before;
    return written;
  }
  return {};
}

// A call's claim on a key whose body it runs. When the call leaves without settling the claim
// (the body stopped the thread), the key is released so that a waiting call can run it.
class EffectJournal::Claim {
 public:
  Claim(EffectJournal& j, EffectKey key) : j_(j), key_(key) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    if (!held_) return;
    if (auto g = j_.state_.lock_unpoisoned()) (*g)->in_flight.erase(key_);
    // On a poisoned lock the waiters wake to stop as well.
    j_.settled_.notify_all();
  }
  // Ends the claim; the caller holds the lock and notifies.
  void settle(JournalState& s) {
    s.in_flight.erase(key_);
    held_ = false;
  }

 private:
  EffectJournal& j_;
  EffectKey key_;
  bool held_ = true;
};

Result<EffectOutcome> EffectJournal::run_once(uint64_t a, uint64_t b, EffectKind kind,
                                              EffectBody body) {
  fatal_unless(static_cast<bool>(body), "effect body missing");
  const EffectKey key{a, b};
  const bool durable = is_durable(kind);
  {
    auto g = lock_state();
    for (;;) {
      if (g->done.contains(key)) return EffectOutcome::AlreadyApplied;
      if (!g->in_flight.contains(key)) break;
      wait_settled(g);
    }
    if (durable) {
      const std::string line = "PENDING " + std::to_string(a) + " " + std::to_string(b) + " " +
                               std::string(name(kind));
      if (auto w = append_line(*g, line); !w) return std::unexpected(w.error());
    }
    g->pending.insert(key);
    g->in_flight.insert(key);
  }

  Claim claim(*this, key);
  Status ran = body();

  auto g = lock_state();
  claim.settle(*g);
  settled_.notify_all();
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (durable) {
    const std::string line = "DONE " + std::to_string(a) + " " + std::to_string(b);
    if (auto w = append_line(*g, line); !w) return std::unexpected(w.error());
  }
  g->pending.erase(key);
  g->done.insert(key);
  return EffectOutcome::AppliedNow;
}

}  // namespace qor::effect

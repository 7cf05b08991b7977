/*
 * Turns a program name into the command that starts it. The name is made valid UTF-8, the two
 * variable values are split into directories and extensions, and candidates built from them go to
 * the caller's existence test until one hits. The extension of the hit, or of a name that already
 * has one, decides between a direct start and an interpreter. When the search finds nothing, the
 * caller's original bytes are returned instead of the converted name. No state is kept between
 * calls.
 */
#include "term/winprog.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/utf8.h"

namespace qor::winprog {

namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_separator(char c) { return c == '\\' || c == '/'; }

// "C:", "d:": a drive without a directory.
bool is_bare_drive(std::string_view dir) {
  if (dir.size() != 2 || dir[1] != ':') return false;
  char c = dir[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string join(std::string_view dir, std::string_view file) {
  std::string out(dir);
  // "C:" gets no separator because "C:tool" lies in the drive's current directory, while "C:\tool"
  // lies in its root. An empty directory gets none for the same reason: "\tool" would name the
  // root.
  if (!dir.empty() && !is_separator(dir.back()) && !is_bare_drive(dir)) out.push_back('\\');
  out.append(file);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A to Z, so valid text stays valid and the
    // locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Unicode White_Space characters.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point that starts at `s[i]` of valid UTF-8 text, and its length.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // The cast matters where char is signed: 0xC2 would be negative there and pass for ASCII.
  // Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t b0 = b(0);
  if (b0 < 0x80) return len = 1, b0;
  if (b0 < 0xE0) return len = 2, ((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (b0 < 0xF0) return len = 3, ((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  len = 4;
  return ((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  for (;;) {
    // Tested before each decode, because decode_at reads the first byte without looking at the
    // size.
    if (s.empty()) return s;
    size_t len = 0;
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  for (;;) {
    if (s.empty()) return s;
    // Steps back over continuation bytes to the lead byte, so that a whole code point is judged
    // and removed. For a final E3 80 80 (U+3000) that is two steps.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

bool is_regular_file(const std::string& path) {
  // The C interface would look up the name cut at a NUL: some other file.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;  // a candidate that cannot be examined does not count
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

std::string to_text_lossy(std::string_view s) {
  std::string out;
  // Only a starting size: a single bad byte becomes three, so the result can outgrow the input.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b0 = static_cast<uint8_t>(s[i]);
    // Stays 0 for a byte that cannot start a sequence (80 to C1, F5 to FF), which sends it to the
    // replacement branch alone.
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // at most U+10FFFF
    }
    // The longest prefix of a well-formed sequence is replaced by one U+FFFD.
    size_t got = 1;
    while (need != 0 && got < need && i + got < s.size()) {
      const uint8_t c = static_cast<uint8_t>(s[i + got]);
      // Only the second byte has a narrowed range. F0 80 therefore stops with `got` at 1, and the
      // 80 gets a replacement of its own in the next round.
      const uint8_t l = got == 1 ? lo : 0x80;
      const uint8_t h = got == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++got;
    }
    if (need != 0 && got == need) {
      out.append(s.substr(i, need));
    } else {
      out.append(kReplacement);
    }
    // `got` is at least 1, so the loop advances. The byte that broke a sequence is not skipped but
    // examined again as a possible start.
    i += got;
  }
  return out;
}

std::vector<std::string> split_search_path(std::optional<std::string_view> value) {
  std::vector<std::string> dirs;
  if (!value) return dirs;
  std::string current;
  bool quoted = false;
  for (char c : *value) {
    if (c == '"') {
      // Quotes may open and close in mid-entry; one left open makes the rest of the value a single
      // entry.
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      dirs.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before the next entry.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Pushed even when empty: "a;" gives two entries and "" gives one.
  dirs.push_back(std::move(current));
  return dirs;
}

std::vector<std::string> parse_pathext(std::optional<std::string_view> value) {
  std::string_view text = value && is_valid_utf8(*value) ? *value : kDefaultPathext;
  std::vector<std::string> exts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(';', start);
    std::string_view piece =
        trim_white_space(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) {
      std::string ext;
      if (piece.front() != '.') ext.push_back('.');
      ext.append(piece);
      exts.push_back(std::move(ext));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return exts;
}

ResolvedProgram classify_program(std::string path, std::string_view ext) {
  if (ext == "cmd" || ext == "bat") return ResolvedProgram::batch(std::move(path));
  if (ext == "ps1") return ResolvedProgram::powershell(std::move(path));
  return ResolvedProgram::direct(std::move(path));
}

ResolvedProgram resolve_program(std::string_view name, const std::vector<std::string>& dirs,
                                const std::vector<std::string>& exts, const FileExists& exists) {
  const size_t sep = name.find_last_of("\\/");
  const bool has_sep = sep != std::string_view::npos;
  const std::string_view base = has_sep ? name.substr(sep + 1) : name;

  // A "." that starts the base name begins a dot-file's name, not an extension.
  const size_t dot = base.rfind('.');
  // "tool." passes this test with an empty extension. Names classified here are never given to
  // `exists`.
  if (dot != std::string_view::npos && dot != 0) {
    return classify_program(std::string(name), ascii_lower(base.substr(dot + 1)));
  }

  std::vector<std::string> own_dir;
  if (has_sep) {
    // A root ("\run", "C:\run") keeps its separator: without it the directory would be the
    // current one (or the drive's current one), another place than the name says.
    std::string_view dir = name.substr(0, sep);
    // For "C:\run" `sep` is 2, so "C:" is widened to "C:\", to which join adds no second
    // separator.
    if (dir.empty() || is_bare_drive(dir)) dir = name.substr(0, sep + 1);
    own_dir.emplace_back(dir);
  }
  const std::vector<std::string>& search = has_sep ? own_dir : dirs;

  for (const std::string& dir : search) {
    for (const std::string& ext : exts) {
      std::string file(base);
      file.append(ext);
      std::string candidate = join(dir, file);
      if (exists(candidate)) {
        // `f` views `file`, not `candidate`, which is moved from in the same call.
        std::string_view f(file);
        return classify_program(std::move(candidate), ascii_lower(f.substr(f.rfind('.') + 1)));
      }
    }
  }

  if (has_sep) {
    std::string whole(name);
    if (exists(whole)) return ResolvedProgram::direct(std::move(whole));
    return ResolvedProgram::not_found();
  }
  // A second pass over the directories: a plain file in the first one loses to a file with a
  // listed extension in the last.
  for (const std::string& dir : dirs) {
    std::string candidate = join(dir, name);
    if (exists(candidate)) return ResolvedProgram::direct(std::move(candidate));
  }
  return ResolvedProgram::not_found();
}

ProgramCommand command_for(std::string_view program, std::optional<std::string_view> path_value,
                           std::optional<std::string_view> pathext_value,
                           const FileExists& exists) {
  const std::string name = to_text_lossy(program);
  ResolvedProgram r =
      resolve_program(name, split_search_path(path_value), parse_pathext(pathext_value), exists);
  switch (r.kind) {
    case ResolvedProgram::Kind::Direct: return {std::move(r.path), {}};
    case ResolvedProgram::Kind::Batch: return {"cmd.exe", {"/d", "/c", std::move(r.path)}};
    case ResolvedProgram::Kind::PowerShell:
      return {"powershell.exe", {"-NoProfile", "-File", std::move(r.path)}};
    case ResolvedProgram::Kind::NotFound: break;
  }
  return {std::string(program), {}};
}

ProgramCommand command_for_program(std::string_view program) {
  // The views point into the environment's own storage, so it must not be modified during this
  // call. Unset and empty stay distinct: an unset PATHEXT means the default list, an empty one no
  // extensions.
  auto var = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  return command_for(program, var("PATH"), var("PATHEXT"));
}

}  // namespace qor::winprog

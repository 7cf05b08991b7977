// Program resolution: how a session's program name becomes the program that is started.
//
// The name is looked up with the Windows rules the daemon's clients expect: the directories of
// `PATH` (";"-separated, with double-quoted stretches that may hold ";"), the extensions of
// `PATHEXT` (default ".COM;.EXE;.BAT;.CMD"), backslash joins. A batch script is started through
// "cmd.exe /d /c <script>", a PowerShell script through "powershell.exe -NoProfile -File
// <script>". Both variables are read afresh at every call; nothing is cached.
//
//   ProgramCommand c = command_for_program("build");   // e.g. {"cmd.exe", {"/d", "/c", ...}}
//
// A name that resolves to nothing is started as given. On Linux `PATH` is ":"-separated, so it
// reads as one directory that holds nothing and a bare name comes out not found; the process
// layer's own search (posix_spawnp) then finds the real program. The existence test is a
// parameter of `resolve_program`, so the Windows-shaped rules can be checked on a fake file set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::winprog {

// What a name resolved to.
struct ResolvedProgram {
  enum class Kind {
    Direct,      // start `path` itself
    Batch,       // a batch script: start it through "cmd.exe"
    PowerShell,  // a PowerShell script: start it through "powershell.exe"
    NotFound,    // nothing suitable: the name is used as given
  };
  Kind kind = Kind::NotFound;
  std::string path;  // empty for NotFound

  static ResolvedProgram direct(std::string p) { return {Kind::Direct, std::move(p)}; }
  static ResolvedProgram batch(std::string p) { return {Kind::Batch, std::move(p)}; }
  static ResolvedProgram powershell(std::string p) { return {Kind::PowerShell, std::move(p)}; }
  static ResolvedProgram not_found() { return {Kind::NotFound, {}}; }
  bool operator==(const ResolvedProgram&) const = default;
};

// The program to start and the arguments that go before the request's own.
struct ProgramCommand {
  std::string program;
  std::vector<std::string> leading_args;
  bool operator==(const ProgramCommand&) const = default;
};

// Whether `path` names an existing regular file (links followed; a directory does not count).
using FileExists = std::function<bool(const std::string& path)>;
bool is_regular_file(const std::string& path);

// The search directories of a `PATH` value (nothing when unset). ";" separates entries outside
// double quotes; the quotes themselves are dropped; every entry is kept, the empty ones too (a
// file joined to an empty directory stays a bare name, looked up in the current directory).
std::vector<std::string> split_search_path(std::optional<std::string_view> value);

// The extension list of a `PATHEXT` value: the default ".COM;.EXE;.BAT;.CMD" when unset or not
// valid UTF-8; else the pieces between ";", trimmed of Unicode white space, empty ones dropped,
// a "." put in front of a piece without one. Set but empty gives an empty list.
std::vector<std::string> parse_pathext(std::optional<std::string_view> value);

// Batch for the (lower-case) extensions "cmd" and "bat", PowerShell for "ps1", else Direct.
ResolvedProgram classify_program(std::string path, std::string_view ext);

// Resolves `name`. A name with an extension is classified as it is, without any search. Else
// each directory (the name's own when it has a "\" or "/", the search directories otherwise) is
// tried with each extension in turn, directories first; then the plain name. Makes at most
// directories x (extensions + 1) calls of `exists`.
ResolvedProgram resolve_program(std::string_view name, const std::vector<std::string>& dirs,
                                const std::vector<std::string>& exts,
                                const FileExists& exists = is_regular_file);

// `command_for_program` with the variables' values and the existence test given.
ProgramCommand command_for(std::string_view program, std::optional<std::string_view> path_value,
                           std::optional<std::string_view> pathext_value,
                           const FileExists& exists = is_regular_file);

// Reads `PATH` and `PATHEXT` now and resolves `program`. A name found nowhere is returned
// exactly as given (bytes unchanged), with no leading arguments.
ProgramCommand command_for_program(std::string_view program);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view bytes);

}  // namespace qor::winprog

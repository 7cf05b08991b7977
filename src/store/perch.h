// Where the node keeps its files: the data root (QOR_HOME, else the per-user application-data
// folder), the identity directory for node-wide state, the owlery directory for per-session
// directories, and a session's own directory, its perch.
//
// Everything here is a pure function of the environment and the arguments: nothing is cached
// (each call reads the environment again), nothing touches the file system. The environment is
// reached through an `EnvLookup`, so that tests can supply their own without setenv.
//
// Names are compared byte for byte. A child name ("api-w3", "api-tavren") lives under its
// parent's perch: owlery/parent/nested/name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::perch {

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at each lookup.
EnvLookup process_env();

// The data root: QOR_HOME when it is set, valid UTF-8 and not empty (taken as is: no trimming,
// a relative path stays relative); else `default_home_dir`.
std::filesystem::path home_dir(const EnvLookup& env = process_env());

// The fallback data root: LOCALAPPDATA/qor-core when LOCALAPPDATA is set, valid UTF-8 and not
// empty; else USERPROFILE/AppData/Local/qor-core when USERPROFILE is set and valid UTF-8 (even
// empty, which gives a relative path); else HOME/.local/share/qor-core when HOME is set and not
// empty. Without any of them the calling thread stops with
// "LOCALAPPDATA or USERPROFILE must be set on Windows".
std::filesystem::path default_home_dir(const EnvLookup& env = process_env());

std::filesystem::path identity_dir(const EnvLookup& env = process_env());  // root/identity
std::filesystem::path owlery_dir(const EnvLookup& env = process_env());    // root/owlery
std::filesystem::path epoch_path(const EnvLookup& env = process_env());    // identity/epoch
std::filesystem::path roster_path(const EnvLookup& env = process_env());   // identity/roster.json
std::filesystem::path subnet_path(const EnvLookup& env = process_env());   // identity/subnet.json

enum class PerchKind : uint8_t {
  Plain = 0,     // any other name
  Tavren = 1,    // "<parent>-tavren"
  Numbered = 2,  // "<parent>-w<ASCII digits>"
};

constexpr bool is_nested(PerchKind kind) { return kind != PerchKind::Plain; }

// Whether the name ends in "-w" and one or more ASCII digits, with something before the last
// "-w".
bool has_numbered_suffix(std::string_view name);

// The kind of a name; a numbered suffix wins over "-tavren".
PerchKind perch_name_kind(std::string_view name);

// The parent a child name derives (a view into `name`), or nothing for a plain kind or a name
// that does not have the kind's shape. Nesting is applied once: the parent is not resolved
// further.
std::optional<std::string_view> perch_parent_name(std::string_view name, PerchKind kind);

// The perch of `name` under `owlery`: owlery/name for a plain name (an explicit parent is then
// ignored), else owlery/parent/nested/name with the explicit parent, used as given, or the
// derived one.
//
// The name is joined as a path: "../x" or "/abs" lead outside the owlery. Use the checked forms
// below for names that come from outside.
std::filesystem::path perch_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                   std::optional<std::string_view> parent = std::nullopt);

// `perch_dir_in` under `owlery_dir`.
std::filesystem::path perch_dir(std::string_view name,
                                std::optional<std::string_view> parent = std::nullopt,
                                const EnvLookup& env = process_env());

// Whether `part` is one plain path component: not empty, not "." or "..", and without "/", "\"
// or NUL.
bool is_plain_component(std::string_view part);

// As `perch_dir_in` / `perch_dir`, but nothing when the name, or the parent that would be used
// for it, is not one plain path component. Callers treat a refused name like an empty session
// name: no file is updated.
std::optional<std::filesystem::path> checked_perch_dir_in(
    const std::filesystem::path& owlery, std::string_view name,
    std::optional<std::string_view> parent = std::nullopt);
std::optional<std::filesystem::path> checked_perch_dir(
    std::string_view name, std::optional<std::string_view> parent = std::nullopt,
    const EnvLookup& env = process_env());

}  // namespace qor::perch

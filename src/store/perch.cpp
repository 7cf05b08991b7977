// The data root and session directories, found from the environment.

#include "store/perch.h"

#include <cstdlib>

#include "base/fatal.h"
#include "base/utf8.h"

namespace qor::perch {

namespace {

constexpr std::string_view kTavren = "-tavren";
constexpr std::string_view kNumbered = "-w";

// A variable that is set, holds valid UTF-8 text and, when `non_empty`, is not empty.
std::optional<std::string> usable(const EnvLookup& env, std::string_view name, bool non_empty) {
  // The UTF-8 test comes first, so text that is not valid is refused whatever `non_empty` says. An
  // accepted value is returned unchanged.
  std::optional<std::string> value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  if (non_empty && value->empty()) return std::nullopt;
  return value;
}

// Where the last "-w" starts, when the name has the numbered shape.
std::optional<std::size_t> numbered_split(std::string_view name) {
  // The search runs from the end and is not retried further left. "api-w1-w2" splits at 6, which
  // leaves "api-w1" as the parent, while "a-w1-wx" fails on its last "-w" even though an earlier
  // one is followed by a digit.
  const std::size_t at = name.rfind(kNumbered);
  // A "-w" at position 0 would leave an empty parent, so "-w5" does not count as numbered.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view rest = name.substr(at + kNumbered.size());
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    // The range test accepts ten byte values only and does not depend on the locale, so the bytes
    // of a multi-byte digit are refused as well.
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv is safe here: nothing in this program sets variables while threads run.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // The value is copied out because the buffer behind getenv belongs to the environment and may
    // change later.
    return std::string(value);
  };
}

std::filesystem::path home_dir(const EnvLookup& env) {
  // An unusable QOR_HOME is not an error: the lookup quietly moves on to the fallback root.
  if (auto root = usable(env, "QOR_HOME", true)) return std::filesystem::path(*root);
  return default_home_dir(env);
}

std::filesystem::path default_home_dir(const EnvLookup& env) {
  if (auto local = usable(env, "LOCALAPPDATA", true)) {
    return std::filesystem::path(*local) / "qor-core";
  }
  // With `false` an empty USERPROFILE is still taken, and HOME is then not consulted.
  if (auto profile = usable(env, "USERPROFILE", false)) {
    return std::filesystem::path(*profile) / "AppData" / "Local" / "qor-core";
  }
  // This system's own stand-in for the local application-data folder.
  if (auto home = env("HOME"); home && !home->empty()) {
    // HOME is read directly rather than through `usable`, so its text is not checked for UTF-8.
    return std::filesystem::path(*home) / ".local" / "share" / "qor-core";
  }
  // This call must not return, since no path is left to give back.
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

std::filesystem::path identity_dir(const EnvLookup& env) { return home_dir(env) / "identity"; }
std::filesystem::path owlery_dir(const EnvLookup& env) { return home_dir(env) / "owlery"; }
std::filesystem::path epoch_path(const EnvLookup& env) { return identity_dir(env) / "epoch"; }
std::filesystem::path roster_path(const EnvLookup& env) {
  return identity_dir(env) / "roster.json";
}
std::filesystem::path subnet_path(const EnvLookup& env) {
  return identity_dir(env) / "subnet.json";
}

bool has_numbered_suffix(std::string_view name) { return numbered_split(name).has_value(); }

PerchKind perch_name_kind(std::string_view name) {
  // No name passes both tests, because one needs a final digit and the other a final "n".
  // "api-tavren-w2" is therefore Numbered, and its parent "api-tavren" is itself a Tavren name.
  if (has_numbered_suffix(name)) return PerchKind::Numbered;
  // The strict size test keeps the parent from being empty: "-tavren" alone stays Plain.
  if (name.ends_with(kTavren) && name.size() > kTavren.size()) return PerchKind::Tavren;
  return PerchKind::Plain;
}

std::optional<std::string_view> perch_parent_name(std::string_view name, PerchKind kind) {
  switch (kind) {
    case PerchKind::Plain:
      return std::nullopt;
    case PerchKind::Tavren:
      // The kind comes from the caller and may not fit the name, so the suffix is tested again
      // before its length is subtracted. Otherwise a short name would make the subtraction wrap
      // around.
      if (!name.ends_with(kTavren)) return std::nullopt;
      return name.substr(0, name.size() - kTavren.size());
    case PerchKind::Numbered:
      if (auto at = numbered_split(name)) return name.substr(0, *at);
      return std::nullopt;
  }
  return std::nullopt;
}

std::filesystem::path perch_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                   std::optional<std::string_view> parent) {
  // Only the name decides whether the perch is nested; passing a parent does not make a plain name
  // a child.
  const PerchKind kind = perch_name_kind(name);
  if (!is_nested(kind)) return owlery / name;
  // For a kind computed from the name the derived parent always exists.
  const std::string_view use = parent ? *parent : perch_parent_name(name, kind).value_or("");
  return owlery / use / "nested" / name;
}

std::filesystem::path perch_dir(std::string_view name, std::optional<std::string_view> parent,
                                const EnvLookup& env) {
  return perch_dir_in(owlery_dir(env), name, parent);
}

bool is_plain_component(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  // The explicit length 3 keeps the NUL in the set. Built from the bare literal, the view would
  // end before it and a NUL in `part` would go unnoticed.
  return part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> checked_perch_dir_in(const std::filesystem::path& owlery,
                                                          std::string_view name,
                                                          std::optional<std::string_view> parent) {
  if (!is_plain_component(name)) return std::nullopt;
  const PerchKind kind = perch_name_kind(name);
  if (is_nested(kind)) {
    // This must pick the same parent as `perch_dir_in`, or the check would cover a different path
    // from the one built. The derived parent needs its own check: "..-w3" is a plain component,
    // yet its parent is "..".
    const std::optional<std::string_view> use = parent ? parent : perch_parent_name(name, kind);
    if (!use || !is_plain_component(*use)) return std::nullopt;
  }
  return perch_dir_in(owlery, name, parent);
}

std::optional<std::filesystem::path> checked_perch_dir(std::string_view name,
                                                       std::optional<std::string_view> parent,
                                                       const EnvLookup& env) {
  // A refused name needs no data root.
  if (!checked_perch_dir_in({}, name, parent)) return std::nullopt;
  // The name and parent have passed the check above, so the unchecked form suffices. `owlery_dir`
  // is evaluated only here because it can stop the thread when no root is set.
  return perch_dir_in(owlery_dir(env), name, parent);
}

}  // namespace qor::perch

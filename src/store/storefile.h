// The reading and saving steps that the node's JSON state files share: the whole file read at
// once, and a save that creates the parent directory, renders pretty JSON (two spaces per level,
// no line break after the last brace) and replaces the file whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "store/atomic.h"

namespace qor::storefile {

// Directories that the stores create (the data root, the identity directory) are private to
// the user: the identity directory holds the subnet seeds.
inline constexpr std::filesystem::perms kPrivateDirMode = std::filesystem::perms::owner_all;

// The whole file, or the operating system's error (a directory is not a file).
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file when it can be read and is valid UTF-8; nothing otherwise. Why it could not be
// read does not matter to the stores: every such file loads as the empty store.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// `value` as pretty JSON, or the JSON writer's error text (a text that is not valid UTF-8).
std::expected<std::string, std::string> pretty_json(const Json& value);

// Creates the parent directory of `path` with its missing ancestors (kPrivateDirMode), writes
// `value` as pretty JSON and replaces the file by `atomic::atomic_write` with `options`. The
// first failing step's error is returned as it is; a JSON failure is kind other with the JSON
// writer's text.
Status save_pretty(const std::filesystem::path& path, const Json& value,
                   const atomic::WriteOptions& options = {});

}  // namespace qor::storefile

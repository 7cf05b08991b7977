// The machine id: names the machine a node runs on, apart from the node's identity key. The
// pairing host puts it in a joiner's intro and in the node's own roster entries; the registry
// repair compares the ids joiners present.
//
//   std::optional<std::string> id = machineid::machine_id(env);   // 64 lowercase hex, or nothing
//
// The id is SHA-256("qor-machine-id:" || source) in lowercase hex, never the source itself. The
// source is the operating system's machine identifier (platform/machine_guid.h), trimmed; when
// there is none, the file identity/machine-id, created on first use with the hex public key of
// a fresh Ed25519 key (its secret half is dropped at once). Nothing is cached and nothing is
// reported: every call reads the sources again, and a failure only makes the id absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/machine_guid.h"
#include "store/perch.h"

namespace qor::machineid {

// Mixed in before the source text; 15 bytes.
inline constexpr std::string_view kMachineIdPrefix = "qor-machine-id:";

// The machine id: `hash_machine_guid` of `registry_machine_guid(guid_path)`, else of
// `machine_id_file(env)`; nothing only when neither gives a text.
std::optional<std::string> machine_id(const perch::EnvLookup& env = perch::process_env(),
                                      const std::filesystem::path& guid_path =
                                          platform::kMachineGuidPath);

// The operating system's identifier trimmed of white space; nothing when it is absent or blank.
std::optional<std::string> registry_machine_guid(
    const std::filesystem::path& guid_path = platform::kMachineGuidPath);

// The trimmed text of identity/machine-id. When the file is missing, unreadable, not UTF-8 or
// blank, it is (re)created first with a fresh key's hex (the identity directory is created if
// need be, a failure there ignored); nothing when that write fails.
std::optional<std::string> machine_id_file(const perch::EnvLookup& env = perch::process_env());

// sha256_hex of kMachineIdPrefix followed by `text` trimmed of white space.
std::string hash_machine_guid(std::string_view text);

// The SHA-256 digest of `bytes` as 64 lowercase hex characters.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace qor::machineid

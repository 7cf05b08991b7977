// The machine's own identifier, as the operating system keeps it: the text of a machine-id file
// (systemd's /etc/machine-id unless a caller names another). Callers never hand this text out
// as it is; they derive their own ids from it.
//
//   auto guid = platform::machine_guid();          // "4c4c4544...\n", or nothing
//   auto in_test = platform::machine_guid(dir / "machine-id");
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qor::platform {

inline constexpr const char* kMachineGuidPath = "/etc/machine-id";

// The longest usable value, in Unicode scalar values. A longer one is no value at all: the
// reader takes 128 units with the terminating NUL and refuses what does not fit.
inline constexpr std::size_t kMachineGuidMaxChars = 127;

// The file's whole text, untrimmed, when it can be read, is UTF-8 and holds at most
// kMachineGuidMaxChars scalar values; nothing on any failure (missing, unreadable, a directory,
// not UTF-8, too long). Never blocks on anything but the file read; writes nothing.
std::optional<std::string> machine_guid(const std::filesystem::path& path = kMachineGuidPath);

}  // namespace qor::platform

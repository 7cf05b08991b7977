// The machine-id file reader.

#include "platform/machine_guid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace qor::platform {

namespace {

// Four bytes per scalar value at most: anything longer is too long whatever it holds.
constexpr std::size_t kMaxBytes = kMachineGuidMaxChars * 4;

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte that is not a continuation starts one
  }
  return n;
}

}  // namespace

std::optional<std::string> machine_guid(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // EISDIR among others
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxBytes) return std::nullopt;
  }
  if (!is_valid_utf8(text) || scalar_count(text) > kMachineGuidMaxChars) return std::nullopt;
  return text;
}

}  // namespace qor::platform

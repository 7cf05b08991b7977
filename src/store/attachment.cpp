// Detached names, the epoch counter and the machine name.

#include "store/attachment.h"

#include <algorithm>

#include "base/record.h"
#include "base/utf8.h"
#include "store/storefile.h"

namespace qor::attachment {

namespace {

// The file's shape; the store itself holds a set.
struct AttachmentFile {
  std::vector<std::string> detached;
  static constexpr auto json_def() {
    return record<AttachmentFile>("AttachmentStore",
                                  defaulted("detached", &AttachmentFile::detached));
  }
};

// Works on code points, not bytes: U+0085 and U+00A0 take two bytes in UTF-8, so callers decode
// first.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. E2 80
  // 83 gives 0x2, then 0x80, then 0x2003.
  char32_t c = p[0] & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

// Looks at the lead byte only and relies on valid UTF-8; a stray continuation byte would be
// counted as a sequence of 2.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::filesystem::path attachment_path(const perch::EnvLookup& env) {
  return perch::home_dir(env) / "identity" / "attachment.json";
}

Result<AttachmentStore> AttachmentStore::try_load(const perch::EnvLookup& env) {
  return try_load_from(attachment_path(env));
}

Result<AttachmentStore> AttachmentStore::try_load_from(const std::filesystem::path& path) {
  Result<AttachmentFile> file = storefile::load_record<AttachmentFile>(path);
  if (!file) return std::unexpected(std::move(file.error()));
  AttachmentStore store;
  for (std::string& name : file->detached) store.detached.insert(std::move(name));
  return store;
}

AttachmentStore AttachmentStore::load(const perch::EnvLookup& env) {
  return load_from(attachment_path(env));
}

AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path) {
  return try_load_from(path).value_or(AttachmentStore{});
}

bool AttachmentStore::is_detached(std::string_view name) const {
  // The set's transparent `std::less<>` allows lookup by `string_view` without building a string.
  return detached.find(name) != detached.end();
}

void AttachmentStore::retain_attached(std::vector<subnet::SubnetRecord>& subnets) const {
  std::erase_if(subnets, [&](const subnet::SubnetRecord& r) { return is_detached(r.name); });
}

// The result is a view into `text` and must not outlive its storage.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t len = sequence_length(bytes[begin]);
    // The length check comes first so that `decode` does not read past `end`.
    if (begin + len > end || !is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For "a" C2 A0 it moves from
    // A0 to C2, decodes U+00A0 and cuts `end` to 1.
    size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(bytes + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<Epoch> Epoch::try_load(const perch::EnvLookup& env) {
  return try_load_from(perch::epoch_path(env));
}

Result<Epoch> Epoch::try_load_from(const std::filesystem::path& path) {
  // Never written here, so a damaged epoch puts nothing at risk: it reads as 0 and stays.
  Result<std::optional<std::string>> text = storefile::read_existing(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Epoch();
  return Epoch(parse_epoch(**text));
}

Epoch Epoch::load(const perch::EnvLookup& env) { return load_from(perch::epoch_path(env)); }

Epoch Epoch::load_from(const std::filesystem::path& path) {
  return try_load_from(path).value_or(Epoch());
}

// A result of 0 is ambiguous: it stands for a stored 0 as well as for text that is refused.
uint64_t parse_epoch(std::string_view text) {
  // Must precede the trimming, which requires valid UTF-8.
  if (!is_valid_utf8(text)) return 0;
  const std::string_view digits = trim_unicode_space(text);
  if (digits.empty()) return 0;
  uint64_t value = 0;
  for (char c : digits) {
    // Signs and inner spaces are refused too, so "+5" and "1 2" both read as 0.
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits (UINT64_MAX), while a 6 lowers the limit to 1844674407370955160 and gives 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::string> machine_name(const perch::EnvLookup& env) {
  const std::optional<std::string> raw = env("COMPUTERNAME");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view name = trim_unicode_space(*raw);
  if (name.empty()) return std::nullopt;
  // Copied because `name` points into `raw`, which ends with this function.
  return std::string(name);
}

}  // namespace qor::attachment

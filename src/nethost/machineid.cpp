// The machine id and its two sources.

#include "nethost/machineid.h"

#include <sodium.h>

#include "base/hex.h"
#include "base/utf8.h"
#include "proto/identity.h"
#include "store/atomic.h"
#include "store/attachment.h"
#include "store/storefile.h"

namespace qor::machineid {

namespace {

constexpr std::string_view kFileName = "machine-id";

// Blank or not, valid UTF-8 only: nothing for invalid text.
std::optional<std::string> trimmed_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view t = attachment::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> machine_id(const perch::EnvLookup& env,
                                      const std::filesystem::path& guid_path) {
  std::optional<std::string> source = registry_machine_guid(guid_path);
  if (!source) source = machine_id_file(env);
  if (!source) return std::nullopt;
  return hash_machine_guid(*source);
}

std::optional<std::string> registry_machine_guid(const std::filesystem::path& guid_path) {
  std::optional<std::string> raw = platform::machine_guid(guid_path);
  if (!raw) return std::nullopt;
  return trimmed_text(*raw);
}

std::optional<std::string> machine_id_file(const perch::EnvLookup& env) {
  const std::filesystem::path dir = perch::identity_dir(env);
  const std::filesystem::path path = dir / kFileName;
  if (Result<std::string> text = storefile::read_file(path)) {
    if (auto t = trimmed_text(*text)) return t;
  }
  // Only the public half names the machine; the secret goes with `key` at the end of this scope.
  const identity::IdentityKey key = identity::generate_identity();
  const std::string hex = identity::public_key_hex(identity::identity_verifying_key(key));
  (void)atomic::create_dirs(dir, storefile::kPrivateDirMode);
  // A name of its own: two first calls at once each replace the file whole, the last one stays.
  atomic::WriteOptions options;
  options.unique_temp = true;
  if (!atomic::atomic_write(path, std::string_view(hex), options)) {
    return std::nullopt;
  }
  return hex;
}

std::string hash_machine_guid(std::string_view text) {
  std::string input(kMachineIdPrefix);
  // Trimming needs valid UTF-8; the sources only ever give valid text.
  input += is_valid_utf8(text) ? attachment::trim_unicode_space(text) : text;
  return sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()),
                                             input.size()));
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return to_hex(digest);
}

}  // namespace qor::machineid

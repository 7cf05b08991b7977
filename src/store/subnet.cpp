// The subnets this node belongs to, with their seeds.

#include "store/subnet.h"

#include "base/hex.h"
#include "store/storefile.h"

namespace qor::subnet {

std::optional<Seed> parse_seed_hex(std::string_view text) {
  Seed seed{};
  // The fixed size of `Seed` sets the accepted length: 20 bytes need 40 digits, so texts of 39 or
  // 41 digits give nothing. Bytes decoded before a bad digit never reach the caller, since `seed`
  // is returned only on success.
  if (!from_hex_into(text, seed)) return std::nullopt;
  return seed;
}

std::string seed_to_hex(const Seed& seed) { return to_hex(seed); }

std::string unix_secs_string(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  // The cast truncates toward zero: 1999 ms gives 1, -500 ms gives 0 and -5000 ms gives -5.
  // Testing for zero or less turns the last two into "0", so no minus sign gets into `created`.
  if (secs.count() <= 0) return "0";
  return std::to_string(secs.count());
}

std::string unix_secs_now_string() { return unix_secs_string(std::chrono::system_clock::now()); }

std::optional<Seed> SubnetRecord::seed() const { return parse_seed_hex(seed_hex); }

std::string SubnetError::display() const {
  switch (kind) {
    case Kind::AlreadyExists: return "subnet already exists: " + text;
    case Kind::Io: return "subnet store io: " + text;
  }
  return text;
}

namespace {

atomic::WriteOptions private_file() {
  atomic::WriteOptions options;
  // `save_to` and `update_at` both take their options from here, so the two ways of writing the
  // file cannot differ in its mode.
  options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  return options;
}

std::expected<void, SubnetError> as_subnet_error(Status status) {
  if (!status) return std::unexpected(SubnetError::io(std::move(status.error().message)));
  return {};
}

}  // namespace

std::expected<SubnetStore, SubnetError> SubnetStore::try_load(const perch::EnvLookup& env) {
  return try_load_from(perch::subnet_path(env));
}

std::expected<SubnetStore, SubnetError> SubnetStore::try_load_from(
    const std::filesystem::path& path) {
  Result<SubnetStore> store = storefile::load_record<SubnetStore>(path);
  if (!store) return std::unexpected(SubnetError::io(std::move(store.error().message)));
  return std::move(*store);
}

SubnetStore SubnetStore::load(const perch::EnvLookup& env) {
  return load_from(perch::subnet_path(env));
}

SubnetStore SubnetStore::load_from(const std::filesystem::path& path) {
  // The error is dropped here, so the caller cannot tell an unreadable file from an empty store;
  // one that must know calls `try_load_from`.
  return try_load_from(path).value_or(SubnetStore{});
}

std::expected<void, SubnetError> SubnetStore::save(const perch::EnvLookup& env) const {
  return save_to(perch::subnet_path(env));
}

std::expected<void, SubnetError> SubnetStore::save_to(const std::filesystem::path& path) const {
  return as_subnet_error(storefile::save_record(path, *this, private_file()));
}

std::expected<void, SubnetError> SubnetStore::update(const Change& change,
                                                     const perch::EnvLookup& env) {
  return update_at(perch::subnet_path(env), change);
}

std::expected<void, SubnetError> SubnetStore::update_at(const std::filesystem::path& path,
                                                        const Change& change) {
  return as_subnet_error(storefile::update_record<SubnetStore>(path, change, private_file()));
}

std::expected<SubnetRecord*, SubnetError> SubnetStore::add(std::string_view name,
                                                           const Seed& seed, uint64_t epoch) {
  // The check comes before the append, so a refused name leaves the list and the pointers into it
  // as they were.
  if (find(name) != nullptr) return std::unexpected(SubnetError::already_exists(name));
  // Growing the vector may move its records, which invalidates pointers returned by earlier calls
  // of `add` and `find`.
  SubnetRecord& added = subnets.emplace_back();
  added.name = std::string(name);
  added.seed_hex = seed_to_hex(seed);
  added.epoch = epoch;
  added.created = unix_secs_now_string();
  return &added;
}

SubnetRecord* SubnetStore::find(std::string_view name) {
  // `subnets` is public and only `add` checks for duplicates, so a list filled otherwise may
  // repeat a name; the earliest record then wins.
  for (SubnetRecord& r : subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  // The cast relies on the other overload only reading the list; if that one ever changed a
  // record, calling it on a const store would be undefined behaviour.
  return const_cast<SubnetStore*>(this)->find(name);
}

}  // namespace qor::subnet

// The roster of known and removed peers per subnet.

#include "store/roster.h"

#include <algorithm>

#include "store/storefile.h"

namespace qor::roster {

namespace {

// A template so that members and tombstones share one notion of identity: the pair of subnet and
// key. The hex text is compared as it stands, so the same key in another letter case counts as a
// different peer.
template <class R>
bool has_key(const R& r, std::string_view subnet, std::string_view pubkey_hex) {
  return r.subnet == subnet && r.pubkey_hex == pubkey_hex;
}

// Returns the first match, or null. The pointer leads into the vector, so it must not be used
// after anything is added to or removed from `members`.
RosterEntry* find_member(std::vector<RosterEntry>& members, std::string_view subnet,
                         std::string_view pubkey_hex) {
  for (RosterEntry& m : members) {
    if (has_key(m, subnet, pubkey_hex)) return &m;
  }
  return nullptr;
}

// Only the message survives the conversion; whatever else the status error carries is dropped.
std::expected<void, RosterError> as_roster_error(Status status) {
  if (!status) return std::unexpected(RosterError::io(std::move(status.error().message)));
  return {};
}

}  // namespace

std::string RosterError::display() const { return "roster store io: " + text; }

std::expected<RosterStore, RosterError> RosterStore::try_load(const perch::EnvLookup& env) {
  return try_load_from(perch::roster_path(env));
}

std::expected<RosterStore, RosterError> RosterStore::try_load_from(
    const std::filesystem::path& path) {
  Result<RosterStore> store = storefile::load_record<RosterStore>(path);
  if (!store) return std::unexpected(RosterError::io(std::move(store.error().message)));
  return std::move(*store);
}

RosterStore RosterStore::load(const perch::EnvLookup& env) {
  return load_from(perch::roster_path(env));
}

RosterStore RosterStore::load_from(const std::filesystem::path& path) {
  // A failed read looks the same as an empty roster here. Callers that must tell them apart use
  // `try_load_from`.
  return try_load_from(path).value_or(RosterStore{});
}

std::expected<void, RosterError> RosterStore::save(const perch::EnvLookup& env) const {
  return save_to(perch::roster_path(env));
}

std::expected<void, RosterError> RosterStore::save_to(const std::filesystem::path& path) const {
  return as_roster_error(storefile::save_record(path, *this));
}

std::expected<void, RosterError> RosterStore::update(const Change& change,
                                                     const perch::EnvLookup& env) {
  return update_at(perch::roster_path(env), change);
}

std::expected<void, RosterError> RosterStore::update_at(const std::filesystem::path& path,
                                                        const Change& change) {
  // Loading, changing and saving happen within one `update_record` call. A separate load and save
  // would leave a gap in which another writer's change could be lost.
  return as_roster_error(storefile::update_record<RosterStore>(path, change));
}

// Tombstones are not consulted, so an entry for a removed peer is added like any other.
MergeOutcome RosterStore::merge_member(RosterEntry incoming) {
  RosterEntry* stored = find_member(members, incoming.subnet, incoming.pubkey_hex);
  if (stored == nullptr) {
    members.push_back(std::move(incoming));
    return MergeOutcome::Added;
  }
  // Only a strictly higher epoch wins. With 5 stored, an incoming 5 or 4 changes nothing and a 6
  // replaces the whole entry, so merging the same entry twice has no further effect.
  if (incoming.lease_epoch > stored->lease_epoch) {
    *stored = std::move(incoming);
    return MergeOutcome::Replaced;
  }
  return MergeOutcome::Unchanged;
}

// Unlike `merge_member`, this overwrites whatever the stored epoch is, so it can also lower it.
void RosterStore::upsert_member(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view label, std::string_view machine_id,
                                std::optional<Json> address, std::string_view last_seen,
                                uint64_t lease_epoch) {
  // The fields are filled by position, key before subnet, the reverse of the parameter order. Both
  // are strings, so a swap would compile unnoticed. The copies are made before the store is
  // touched, so arguments that view the stored entry's own text are still intact when read.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet),    std::string(label),
                    std::string(machine_id), std::move(address),     std::string(last_seen),
                    lease_epoch};
  if (RosterEntry* stored = find_member(members, subnet, pubkey_hex)) {
    *stored = std::move(entry);
  } else {
    members.push_back(std::move(entry));
  }
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return has_key(t, subnet, pubkey_hex); });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view stamp) {
  // A repeated removal keeps the first stamp and adds no second tombstone for the pair.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back({std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  // Removes every match, so duplicates that came in with a loaded file go too; the result tells
  // whether there was at least one.
  return std::erase_if(tombstones,
                       [&](const Tombstone& t) { return has_key(t, subnet, pubkey_hex); }) > 0;
}

// The view is an independent copy in the stored order: changing it leaves this store alone, and a
// subnet with no records gives an empty store.
RosterStore RosterStore::subnet_view(std::string_view subnet) const {
  RosterStore view;
  for (const RosterEntry& m : members) {
    if (m.subnet == subnet) view.members.push_back(m);
  }
  for (const Tombstone& t : tombstones) {
    if (t.subnet == subnet) view.tombstones.push_back(t);
  }
  return view;
}

}  // namespace qor::roster

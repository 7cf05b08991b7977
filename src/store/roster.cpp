// The roster of known and removed peers per subnet.

#include "store/roster.h"

#include <algorithm>

#include "store/storefile.h"

namespace qor::roster {

namespace {

template <class R>
bool has_key(const R& r, std::string_view subnet, std::string_view pubkey_hex) {
  return r.subnet == subnet && r.pubkey_hex == pubkey_hex;
}

RosterEntry* find_member(std::vector<RosterEntry>& members, std::string_view subnet,
                         std::string_view pubkey_hex) {
  for (RosterEntry& m : members) {
    if (has_key(m, subnet, pubkey_hex)) return &m;
  }
  return nullptr;
}

}  // namespace

std::string RosterError::display() const { return "roster store io: " + text; }

RosterStore RosterStore::load(const perch::EnvLookup& env) {
  return load_from(perch::roster_path(env));
}

RosterStore RosterStore::load_from(const std::filesystem::path& path) {
  std::optional<std::string> text = storefile::read_utf8_file(path);
  if (!text) return {};
  Decoded<RosterStore> store = read_json_strict<RosterStore>(*text);
  if (!store) return {};
  return std::move(*store);
}

std::expected<void, RosterError> RosterStore::save(const perch::EnvLookup& env) const {
  return save_to(perch::roster_path(env));
}

std::expected<void, RosterError> RosterStore::save_to(const std::filesystem::path& path) const {
  if (Status saved = storefile::save_pretty(path, write_json(*this)); !saved) {
    return std::unexpected(RosterError::io(std::move(saved.error().message)));
  }
  return {};
}

MergeOutcome RosterStore::merge_member(RosterEntry incoming) {
  RosterEntry* stored = find_member(members, incoming.subnet, incoming.pubkey_hex);
  if (stored == nullptr) {
    members.push_back(std::move(incoming));
    return MergeOutcome::Added;
  }
  if (incoming.lease_epoch > stored->lease_epoch) {
    *stored = std::move(incoming);
    return MergeOutcome::Replaced;
  }
  return MergeOutcome::Unchanged;
}

void RosterStore::upsert_member(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view label, std::string_view machine_id,
                                std::optional<Json> address, std::string_view last_seen,
                                uint64_t lease_epoch) {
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
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back({std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  return std::erase_if(tombstones,
                       [&](const Tombstone& t) { return has_key(t, subnet, pubkey_hex); }) > 0;
}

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

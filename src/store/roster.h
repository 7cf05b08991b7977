// The roster, kept in identity/roster.json: the peers this node knows in each of its subnets
// (members) and the peers removed from a subnet (tombstones), both keyed by the pair (subnet,
// pubkey_hex), compared byte for byte, subnet first. The merge rules here combine roster
// knowledge from other nodes with the node's own.
//
// Like the subnet store it is a plain value, loaded, changed in memory and saved back whole;
// nothing is cached. Loading is strict (`storefile`): a missing file is the empty store, a
// damaged one is moved aside to "roster.json.damaged-<unix seconds>" and loads as empty, and a
// file that cannot be read is an error for `try_load` and every save, never written over.
// Saves and read-modify-writes (`update`) run under the lock of ".roster.lock" beside the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "store/perch.h"

namespace qor::roster {

struct RosterEntry {
  std::string pubkey_hex;  // not checked here
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<Json> address;  // any JSON value; null reads as absent
  std::string last_seen;
  uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
  static constexpr auto json_def() {
    return record<RosterEntry>("RosterEntry", required("pubkey_hex", &RosterEntry::pubkey_hex),
                               required("subnet", &RosterEntry::subnet),
                               required("label", &RosterEntry::label),
                               required("machine_id", &RosterEntry::machine_id),
                               optional("address", &RosterEntry::address),
                               required("last_seen", &RosterEntry::last_seen),
                               required("lease_epoch", &RosterEntry::lease_epoch));
  }
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
  static constexpr auto json_def() {
    return record<Tombstone>("Tombstone", required("pubkey_hex", &Tombstone::pubkey_hex),
                             required("subnet", &Tombstone::subnet),
                             required("stamp", &Tombstone::stamp));
  }
};

enum class MergeOutcome : uint8_t { Added = 0, Replaced = 1, Unchanged = 2 };

struct RosterError {
  enum class Kind { Io };

  Kind kind = Kind::Io;
  std::string text;  // the underlying I/O or JSON error's text

  static RosterError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // "roster store io: {}"
  std::string display() const;

  bool operator==(const RosterError&) const = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // The store of `perch::roster_path`, or of `path`; an unreadable file is `RosterError` with
  // the operating system's text.
  static std::expected<RosterStore, RosterError> try_load(
      const perch::EnvLookup& env = perch::process_env());
  static std::expected<RosterStore, RosterError> try_load_from(const std::filesystem::path& path);
  // As above, with an unreadable file giving the empty store; a save of it then fails rather
  // than replace the file.
  static RosterStore load(const perch::EnvLookup& env = perch::process_env());
  static RosterStore load_from(const std::filesystem::path& path);

  // Creates the parent directory (0700) with its missing ancestors, takes the file's lock,
  // moves a damaged file aside (an unreadable one is an error), renders pretty JSON and
  // replaces the file; any failure is `RosterError` with the step's error text (an address
  // nested deeper than the reader takes, a text that is not UTF-8, the operating system's
  // error), and the file then keeps its previous contents.
  std::expected<void, RosterError> save(const perch::EnvLookup& env = perch::process_env()) const;
  std::expected<void, RosterError> save_to(const std::filesystem::path& path) const;

  // The locked read-modify-write: under the file's lock, loads the store as `try_load_from`
  // does, applies `change` and, when it returns true, saves the result as `save_to` does.
  using Change = std::function<bool(RosterStore&)>;
  static std::expected<void, RosterError> update(
      const Change& change, const perch::EnvLookup& env = perch::process_env());
  static std::expected<void, RosterError> update_at(const std::filesystem::path& path,
                                                    const Change& change);

  // Appends an entry whose key no member has (Added); replaces the first member with the key
  // whole when the incoming lease epoch is greater (Replaced); otherwise drops the incoming
  // entry (Unchanged). Tombstones are not consulted.
  MergeOutcome merge_member(RosterEntry incoming);

  // Replaces the first member with the key whole, whatever its lease epoch, or appends.
  void upsert_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                     std::string_view machine_id, std::optional<Json> address,
                     std::string_view last_seen, uint64_t lease_epoch);

  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Appends a tombstone unless the key has one (which keeps its stamp). Members are untouched.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone with the key, keeping the others' order; true when any was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  // Copies of the members and tombstones of one subnet, in list order.
  RosterStore subnet_view(std::string_view subnet) const;

  bool operator==(const RosterStore&) const = default;
  static constexpr auto json_def() {
    return record<RosterStore>("RosterStore", defaulted("members", &RosterStore::members),
                               defaulted("tombstones", &RosterStore::tombstones));
  }
};

}  // namespace qor::roster

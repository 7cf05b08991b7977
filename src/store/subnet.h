// The subnets this node belongs to, kept in identity/subnet.json: each with its name, its
// 20-byte seed (the secret from which the members' pairing codes and mesh keys come) and its
// epoch.
//
// The store is a plain value: load it, read or change it in memory, save it back whole. Nothing
// is cached. Loading is strict (`storefile`): a missing file is the empty store; a damaged one
// (not UTF-8, a declared key given twice, a missing required key, a value of the wrong type or
// range) is moved aside to "subnet.json.damaged-<unix seconds>" and loads as empty; a file that
// cannot be read is an error for `try_load` and for every save, and is never written over.
// Saves and read-modify-writes (`update`) run under the lock of ".subnet.lock" beside the file,
// so two writers, threads or processes, never tear it; `update` also loses neither's change.
//
// The seeds are secrets: the file is written with mode 0600, the directories a save creates
// get 0700, and nothing here prints or logs a seed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "store/perch.h"

namespace qor::subnet {

inline constexpr size_t SEED_LEN = 20;
using Seed = std::array<uint8_t, SEED_LEN>;

// The seed in `text` when it is exactly 40 hexadecimal digits (either case); nothing otherwise.
std::optional<Seed> parse_seed_hex(std::string_view text);
// 40 lower-case hexadecimal digits.
std::string seed_to_hex(const Seed& seed);

// Whole seconds since the Unix epoch in decimal, fraction dropped; "0" before the epoch.
std::string unix_secs_string(std::chrono::system_clock::time_point t);
std::string unix_secs_now_string();

struct SubnetRecord {
  std::string name;  // compared byte for byte: "Alpha" and "alpha" are two subnets
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;  // decimal Unix seconds when the record was made
  bool hide_new_endpoints = false;

  // `parse_seed_hex` of `seed_hex`: nothing when it is malformed (the record is kept anyway).
  std::optional<Seed> seed() const;

  bool operator==(const SubnetRecord&) const = default;
  static constexpr auto json_def() {
    return record<SubnetRecord>("SubnetRecord", required("name", &SubnetRecord::name),
                                required("seed_hex", &SubnetRecord::seed_hex),
                                required("epoch", &SubnetRecord::epoch),
                                optional("prev_seed_hex", &SubnetRecord::prev_seed_hex),
                                optional("user", &SubnetRecord::user),
                                required("created", &SubnetRecord::created),
                                defaulted("hide_new_endpoints", &SubnetRecord::hide_new_endpoints));
  }
};

struct SubnetError {
  enum class Kind { AlreadyExists, Io };

  Kind kind = Kind::Io;
  std::string text;  // the subnet name, or the underlying error's text

  static SubnetError already_exists(std::string_view name) {
    return {Kind::AlreadyExists, std::string(name)};
  }
  static SubnetError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // "subnet already exists: {}" or "subnet store io: {}".
  std::string display() const;

  bool operator==(const SubnetError&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;  // in file order

  // The store of `perch::subnet_path`, or of `path`; an unreadable file is `SubnetError::Kind::Io`
  // with the operating system's text.
  static std::expected<SubnetStore, SubnetError> try_load(
      const perch::EnvLookup& env = perch::process_env());
  static std::expected<SubnetStore, SubnetError> try_load_from(const std::filesystem::path& path);
  // As above, with an unreadable file giving the empty store; a save of it then fails rather
  // than replace the file.
  static SubnetStore load(const perch::EnvLookup& env = perch::process_env());
  static SubnetStore load_from(const std::filesystem::path& path);

  // Creates the parent directory (0700) with its missing ancestors, takes the file's lock,
  // moves a damaged file aside (an unreadable one is an error), renders pretty JSON and
  // replaces the file (0600). Any failure is `SubnetError::Kind::Io` with the step's error text
  // (a value nested deeper than the reader takes, a text that is not UTF-8, the operating
  // system's error); the file then keeps its previous contents.
  std::expected<void, SubnetError> save(const perch::EnvLookup& env = perch::process_env()) const;
  std::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

  // The locked read-modify-write: under the file's lock, loads the store as `try_load_from`
  // does, applies `change` and, when it returns true, saves the result as `save_to` does.
  using Change = std::function<bool(SubnetStore&)>;
  static std::expected<void, SubnetError> update(
      const Change& change, const perch::EnvLookup& env = perch::process_env());
  static std::expected<void, SubnetError> update_at(const std::filesystem::path& path,
                                                    const Change& change);

  // Appends {name, seed_to_hex(seed), epoch, created now, hide_new_endpoints false} and returns
  // it (held in the store: valid until the list next changes). A name already present fails
  // with AlreadyExists and changes nothing. Touches no file.
  std::expected<SubnetRecord*, SubnetError> add(std::string_view name, const Seed& seed,
                                                uint64_t epoch);

  // The first record whose name equals `name` byte for byte (held in the store).
  SubnetRecord* find(std::string_view name);
  const SubnetRecord* find(std::string_view name) const;

  bool operator==(const SubnetStore&) const = default;
  static constexpr auto json_def() {
    return record<SubnetStore>("SubnetStore", defaulted("subnets", &SubnetStore::subnets));
  }
};

}  // namespace qor::subnet

// The subnets this node belongs to, kept in identity/subnet.json: each with its name, its
// 20-byte seed (the secret from which the members' pairing codes and mesh keys come) and its
// epoch.
//
// The store is a plain value: load it, read or change it in memory, save it back whole. Nothing
// is cached or locked; of two writers the last save wins. Loading never fails: a missing,
// unreadable, non-UTF-8 or unparsable file (a declared key given twice, a missing required key,
// a value of the wrong type or range) is the empty store.
//
// The seeds are secrets: the file is written with mode 0600, the directories a save creates
// get 0700, and nothing here prints or logs a seed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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

  // The store of `perch::subnet_path`, or of `path`.
  static SubnetStore load(const perch::EnvLookup& env = perch::process_env());
  static SubnetStore load_from(const std::filesystem::path& path);

  // Creates the parent directory (0700) with its missing ancestors, renders pretty JSON and
  // replaces the file (0600). Any failure is `SubnetError::Kind::Io` with the step's error text;
  // the file then keeps its previous contents.
  std::expected<void, SubnetError> save(const perch::EnvLookup& env = perch::process_env()) const;
  std::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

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

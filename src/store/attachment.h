// Small pieces of node state read fresh at every call, none cached:
// - the names of the subnets this node is detached from, read from identity/attachment.json
//   (prepared outside this system, never written here; absent means nothing is detached). It is
//   loaded strictly like the other store files: a damaged file is moved aside to
//   "attachment.json.damaged-<unix seconds>" and detaches nothing, an unreadable one is an
//   error for `try_load`;
// - the node's epoch, an unsigned 64-bit counter in identity/epoch (decimal text, white space
//   around it allowed; never written here); a file that cannot be read is an error for
//   `try_load`;
// - the machine's name, from COMPUTERNAME.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/perch.h"
#include "store/subnet.h"

namespace qor::attachment {

// home/identity/attachment.json, formed afresh at each call.
std::filesystem::path attachment_path(const perch::EnvLookup& env = perch::process_env());

struct AttachmentStore {
  // Ordered byte by byte; names the file repeats collapse.
  std::set<std::string, std::less<>> detached;

  // The store read from `attachment_path`, or from `path`: {"detached": [names]}, other keys
  // ignored. A missing or damaged file is the empty store; an unreadable one is an error.
  static Result<AttachmentStore> try_load(const perch::EnvLookup& env = perch::process_env());
  static Result<AttachmentStore> try_load_from(const std::filesystem::path& path);
  // As above, with an unreadable file giving the empty store too.
  static AttachmentStore load(const perch::EnvLookup& env = perch::process_env());
  static AttachmentStore load_from(const std::filesystem::path& path);

  // Whether `name` is detached (byte for byte: letter case counts).
  bool is_detached(std::string_view name) const;

  // Removes every record whose name is detached, keeping the order of the others.
  void retain_attached(std::vector<subnet::SubnetRecord>& subnets) const;
  void retain_attached(subnet::SubnetStore& store) const { retain_attached(store.subnets); }

  bool operator==(const AttachmentStore&) const = default;
};

// `text` without Unicode white space (the White_Space property) at either end. `text` must be
// valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

class Epoch {
 public:
  Epoch() = default;
  explicit Epoch(uint64_t value) : value_(value) {}

  // The epoch of `perch::epoch_path`, or of `path`: 0 when the file is missing, not UTF-8 or
  // holds no number (`parse_epoch`); an error when it cannot be read.
  static Result<Epoch> try_load(const perch::EnvLookup& env = perch::process_env());
  static Result<Epoch> try_load_from(const std::filesystem::path& path);
  // As above, with an unreadable file giving 0 too.
  static Epoch load(const perch::EnvLookup& env = perch::process_env());
  static Epoch load_from(const std::filesystem::path& path);

  uint64_t value() const { return value_; }
  bool operator==(const Epoch&) const = default;

 private:
  uint64_t value_ = 0;
};

// The epoch file's text: trimmed of white space, then decimal digits only (leading zeros
// allowed) of a value that fits 64 bits; 0 for anything else.
uint64_t parse_epoch(std::string_view text);

// COMPUTERNAME trimmed of white space; nothing when it is unset, not valid UTF-8 or blank.
std::optional<std::string> machine_name(const perch::EnvLookup& env = perch::process_env());

}  // namespace qor::attachment

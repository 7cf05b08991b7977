// A session's info.json record and its locked update.

#include "store/info.h"

#include "base/json_text.h"
#include "platform/file_lock.h"
#include "store/atomic.h"
#include "store/storefile.h"

namespace qor::info {

namespace {

// In the array form the first nine values have no absent form; the rest may be cut off.
constexpr size_t kArrayRequired = 9;

// The common gate of the session setters: `update` runs only with a checked perch path, and its
// status is passed back unchanged.
Status update_session(std::string_view endpoint, const perch::EnvLookup& env,
                      const std::function<Status(const std::filesystem::path&)>& update) {
  // Tested before the name check, so that a session without an endpoint counts as success and not
  // as a refused name.
  if (endpoint.empty()) return {};
  const std::optional<std::filesystem::path> perch = session_perch(endpoint, env);
  if (!perch) {
    return io_error(ErrorKind::InvalidInput, "session name is not one plain path component");
  }
  return update(*perch);
}

}  // namespace

// Repeated keys are collected while parsing but judged only during the typed read, which knows the
// declared keys; a repeat inside a dropped key therefore does no harm.
Decoded<InfoJson> decode_info(std::string_view text) {
  JsonDuplicates duplicates;
  auto value = parse_json(text, duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  // An array of eight values stops here with "invalid length 8", although the object form needs
  // only five keys: the four optional values after those must be present, if only as null.
  if (value->is_array() && value->size() < kArrayRequired) {
    return std::unexpected("invalid length " + std::to_string(value->size()) +
                           ", expected " +
                           detail::struct_expectation("InfoJson", JsonCodec<InfoJson>::N));
  }
  InfoJson out{};
  JsonReadCtx ctx(&duplicates);
  if (!JsonCodec<InfoJson>::read(*value, out, ctx)) return std::unexpected(ctx.take_error());
  return out;
}

// The size is measured on the finished text in bytes, and a record of exactly kStoreFileMax bytes
// still passes.
Result<std::string> encode_info(const InfoJson& record) {
  std::string out;
  if (!dump_json_to(out, write_json(record))) {
    return io_error(ErrorKind::InvalidData, "info record holds text that is not valid UTF-8");
  }
  if (out.size() > storefile::kStoreFileMax) {
    return io_error(ErrorKind::InvalidData, "info record larger than " +
                                                std::to_string(storefile::kStoreFileMax) +
                                                " bytes would not read back");
  }
  return out;
}

std::filesystem::path info_path(const std::filesystem::path& perch) { return perch / "info.json"; }
// The lock is on a neighbouring file because each write replaces info.json, and a lock on the
// record itself would stay with the replaced file.
std::filesystem::path lock_path(const std::filesystem::path& perch) {
  return storefile::lock_path_for(info_path(perch));
}
std::filesystem::path turn_path(const std::filesystem::path& perch) { return perch / ".info.turn"; }

std::optional<InfoJson> read_info(const std::filesystem::path& perch) {
  const std::filesystem::path path = info_path(perch);
  for (int attempt = 0; attempt < INFO_READ_ATTEMPTS; ++attempt) {
    Result<std::string> bytes = storefile::read_file(path);
    // Any read error uses up an attempt, a missing file included, and there is no pause between
    // attempts. A failed decode is retried the same way.
    if (!bytes) continue;
    if (Decoded<InfoJson> record = decode_info(*bytes)) return std::move(*record);
  }
  return std::nullopt;
}

namespace {

// Encoding comes first, so a record that cannot be encoded leaves the stored file untouched.
Status write_info_with(const std::filesystem::path& perch, const InfoJson& record,
                       const atomic::WriteOptions& options) {
  Result<std::string> bytes = encode_info(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return atomic::atomic_write(info_path(perch), std::string_view(*bytes), options);
}

}  // namespace

// Default options mean the shared temporary name, so callers must not let two of these writes
// overlap on one perch.
Status write_info(const std::filesystem::path& perch, const InfoJson& record) {
  return write_info_with(perch, record, {});
}

// The read has to happen under the lock: if two writers both read a count of 4 before either
// wrote, both would store 5 and one increment would be lost. `change` also runs with the lock
// held, so it should be brief and must not update the same perch again, as that inner call would
// wait for a lock its own caller holds.
Status update_info(const std::filesystem::path& perch,
                   const std::function<void(InfoJson&)>& change,
                   std::chrono::milliseconds lock_wait) {
  // Held until `lock` closes its file, on every way out. The perch is never created here. The
  // turn makes a writer that comes straight back queue behind one already waiting.
  Result<platform::FileLock> lock = platform::FileLock::acquire_in_turn(lock_path(perch),
                                                                        turn_path(perch),
                                                                        lock_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<InfoJson> record = read_info(perch);
  // Returns before `change` is called, so a damaged record is never replaced by a fresh one.
  if (!record) return io_error(ErrorKind::NotFound, std::string(kInfoAbsent));
  change(*record);
  // Later writers do not reuse a unique temporary name, so a file left by an interrupted update
  // would otherwise stay in the perch.
  storefile::remove_stale_temps(info_path(perch));
  // A temporary name of this writer's own: a writer that skips the lock cannot tear ours.
  atomic::WriteOptions options;
  options.unique_temp = true;
  return write_info_with(perch, *record, options);
}

// An empty text is not the same as none: it is stored as an empty string, and only nullopt removes
// the key.
Status set_driven_by(const std::filesystem::path& perch, std::optional<std::string_view> by) {
  return update_info(perch, [&](InfoJson& r) {
    if (by) {
      r.driven_by = std::string(*by);
    } else {
      r.driven_by.reset();
    }
  });
}

Status set_viewer_count(const std::filesystem::path& perch, uint32_t count) {
  return update_info(perch, [&](InfoJson& r) {
    if (count != 0) {
      r.viewer_count = count;
    } else {
      // Resetting matters because the writer leaves out absent values but would write a stored 0.
      r.viewer_count.reset();
    }
  });
}

Status set_input_backpressure(const std::filesystem::path& perch, bool on) {
  return update_info(perch, [&](InfoJson& r) {
    if (on) {
      r.input_backpressure = true;
    } else {
      // Also removes a false that the record held when it was read.
      r.input_backpressure.reset();
    }
  });
}

std::optional<std::filesystem::path> session_perch(std::string_view endpoint,
                                                   const perch::EnvLookup& env) {
  return perch::checked_perch_dir(endpoint, std::nullopt, env);
}

// Success does not prove that `change` ran, since an empty endpoint returns early without calling
// it.
Status update_session_info(std::string_view endpoint, const perch::EnvLookup& env,
                           std::chrono::milliseconds lock_wait,
                           const std::function<void(InfoJson&)>& change) {
  return update_session(endpoint, env, [&](const auto& p) {
    return update_info(p, change, lock_wait);
  });
}

Status set_session_driven_by(std::string_view endpoint, std::optional<std::string_view> by,
                             const perch::EnvLookup& env) {
  // The lambda borrows `by`, which holds because the update runs before this call returns.
  return update_session(endpoint, env, [&](const auto& p) { return set_driven_by(p, by); });
}

Status set_session_viewer_count(std::string_view endpoint, uint32_t count,
                                const perch::EnvLookup& env) {
  // Uses the default lock wait, so the call can block for up to INFO_LOCK_WAIT while another
  // writer holds the record.
  return update_session(endpoint, env, [&](const auto& p) { return set_viewer_count(p, count); });
}

Status set_session_input_backpressure(std::string_view endpoint, bool on,
                                      const perch::EnvLookup& env) {
  return update_session(endpoint, env,
                        [&](const auto& p) { return set_input_backpressure(p, on); });
}

}  // namespace qor::info

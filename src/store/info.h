// A session's info record, `info.json` in its perch directory, and the locked read-modify-write
// by which the broker changes three of its fields.
//
// The record is created elsewhere: this module only changes one that exists, and only the
// fields `driven_by`, `viewer_count` and `input_backpressure`; every other declared field is
// written back as it was read, and keys the record does not declare are dropped. Updates of one
// perch are serialised by an exclusive lock on ".info.lock" beside the record, across threads
// and processes alike, handed over fairly through a second lock file ".info.turn" beside it
// (`platform::FileLock::acquire_in_turn`): a writer that updates in a tight loop cannot keep
// the lock from another that waits. Another process may hold the lock for as long as it likes,
// so an update waits for it only a short, bounded time and then fails with kind timed out.
//
// The file is read strictly: a declared key given twice, a value of the wrong type or out of its
// field's range, or anything but white space after the value makes the record unreadable. It is
// written as compact JSON, keys in field order, absent optional values left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record.h"
#include "base/result.h"
#include "store/perch.h"

namespace qor::info {

// Reading attempts of `read_info`, one right after the other.
inline constexpr int INFO_READ_ATTEMPTS = 5;

// How long an update waits for the record's lock before it gives up (kind timed out).
inline constexpr std::chrono::milliseconds INFO_LOCK_WAIT{1500};

// The text of an update of a perch whose record is missing or unreadable (kind not found).
inline constexpr std::string_view kInfoAbsent = "info.json absent or unreadable";

// The last failure of the session's host process.
struct TavrenHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;

  bool operator==(const TavrenHostError&) const = default;
  static constexpr auto json_def() {
    return record<TavrenHostError>("TavrenHostError",
                                   required("reason", &TavrenHostError::reason),
                                   required("ts", &TavrenHostError::ts),
                                   required("attempts", &TavrenHostError::attempts));
  }
};

// A process id as the record's writer gave it: an unsigned 32-bit number, or a text (digits in
// a JSON string stay a text). Written without a tag; read as a number first, then as a text.
struct PidValue : std::variant<uint32_t, std::string> {
  using variant::variant;

  static PidValue number(uint32_t n) { return PidValue(std::in_place_index<0>, n); }
  static PidValue text(std::string s) { return PidValue(std::in_place_index<1>, std::move(s)); }
  bool is_number() const { return index() == 0; }

  static constexpr auto json_def() { return untagged<PidValue>("PidValue"); }
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<TavrenHostError> tavren_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  bool operator==(const InfoJson&) const = default;
  static constexpr auto json_def() {
    return record<InfoJson>(
        "InfoJson", required("id", &InfoJson::id), required("started", &InfoJson::started),
        required("pid", &InfoJson::pid), required("session_id", &InfoJson::session_id),
        required("state", &InfoJson::state), optional("parent_pid", &InfoJson::parent_pid),
        optional("cwd", &InfoJson::cwd), optional("status", &InfoJson::status),
        optional("last_active_ms", &InfoJson::last_active_ms),
        optional("driven_by", &InfoJson::driven_by),
        optional("viewer_count", &InfoJson::viewer_count),
        optional("rest_state", &InfoJson::rest_state),
        optional("dormant_since_ms", &InfoJson::dormant_since_ms),
        optional("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms),
        optional("resources", &InfoJson::resources),
        optional("home_subnet", &InfoJson::home_subnet),
        optional("adapter", &InfoJson::adapter),
        optional("tavren_host_error", &InfoJson::tavren_host_error),
        optional("controllable", &InfoJson::controllable),
        optional("input_backpressure", &InfoJson::input_backpressure));
  }
};

// The record in `text`, read strictly. Besides the object form, an array of the values in field
// order is read; its first nine elements are required.
Decoded<InfoJson> decode_info(std::string_view text);

// The record's compact JSON; an invalid-data error when a text in it is not valid UTF-8 or the
// whole is longer than storefile::kStoreFileMax, which no reader would take.
Result<std::string> encode_info(const InfoJson& record);

// perch/info.json, perch/.info.lock and perch/.info.turn.
std::filesystem::path info_path(const std::filesystem::path& perch);
std::filesystem::path lock_path(const std::filesystem::path& perch);
std::filesystem::path turn_path(const std::filesystem::path& perch);

// The record of `perch`, after up to INFO_READ_ATTEMPTS attempts; nothing when no attempt could
// read and decode it. Takes no lock.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);

// Replaces perch/info.json whole with the record, through the shared temporary name
// "info.json.tmp". Takes no lock.
Status write_info(const std::filesystem::path& perch, const InfoJson& record);

// Under the exclusive lock of perch/.info.lock, taken in turn through perch/.info.turn (both
// created when absent, never written; waited for at most `lock_wait` together, a zero wait
// trying once): reads the record, applies `change` and writes it back
// through a temporary name of its own (`atomic::unique_temp_path_for`). A lock still held
// elsewhere after the wait gives kind timed out and changes nothing. A missing perch directory
// gives the operating system's not-found error and creates nothing; a missing or unreadable
// record gives kind not found with kInfoAbsent and leaves info.json as it is.
Status update_info(const std::filesystem::path& perch,
                   const std::function<void(InfoJson&)>& change,
                   std::chrono::milliseconds lock_wait = INFO_LOCK_WAIT);

// `driven_by` becomes the text, or absent for none.
Status set_driven_by(const std::filesystem::path& perch, std::optional<std::string_view> by);
// `viewer_count` becomes the count, or absent for 0.
Status set_viewer_count(const std::filesystem::path& perch, uint32_t count);
// `input_backpressure` becomes true, or absent when the flag is clear (false is never written).
Status set_input_backpressure(const std::filesystem::path& perch, bool on);

// The entry points for the broker, which knows a session by its endpoint name, a text that a
// client chose. The name becomes a path, so it is checked (`perch::checked_perch_dir`): a name
// or derived parent that is not one plain path component ("../x", "/abs", "..-tavren") could
// otherwise create ".info.lock" and rewrite an info.json anywhere. An empty name touches no file
// and succeeds, as a session without an endpoint has no record; a refused name touches no file
// and fails with kind invalid input.
std::optional<std::filesystem::path> session_perch(
    std::string_view endpoint, const perch::EnvLookup& env = perch::process_env());
// `update_info` of the session's record, with the checks above.
Status update_session_info(std::string_view endpoint, const perch::EnvLookup& env,
                           std::chrono::milliseconds lock_wait,
                           const std::function<void(InfoJson&)>& change);
Status set_session_driven_by(std::string_view endpoint, std::optional<std::string_view> by,
                             const perch::EnvLookup& env = perch::process_env());
Status set_session_viewer_count(std::string_view endpoint, uint32_t count,
                                const perch::EnvLookup& env = perch::process_env());
Status set_session_input_backpressure(std::string_view endpoint, bool on,
                                      const perch::EnvLookup& env = perch::process_env());

}  // namespace qor::info

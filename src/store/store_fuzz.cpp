// Arbitrary bytes as the content of a state file, against each store's own loader: a damaged
// file is outside input (a disk error, another program, an older or newer version). The first
// byte chooses the file, the rest is its content. Nothing may crash or leak, and:
//   - the strict reader and the store's loader agree: a content the reader takes loads as that
//     store and stays in place; any other is moved aside whole to `<name>.damaged-<secs>` (one
//     STORE_DAMAGED notice, without control characters) and the store loads empty;
//   - what the reader takes, the writer writes (writers refuse only what readers refuse), and
//     the written text reads back as the same store;
//   - the epoch file reads as its decimal value when it is one, else 0.
//
// Each run writes the content into a private directory under /dev/shm (or TMPDIR) and empties
// the directory again afterwards.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "base/log.h"
#include "base/record.h"
#include "base/utf8.h"
#include "store/attachment.h"
#include "store/info.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/storefile.h"
#include "store/subnet.h"
#include "fuzz/finding.h"
#include "tests/support/temp_dir.h"

namespace {

using qor::fuzz::finding;
using qor::fuzz::require;

using namespace qor;
namespace fs = std::filesystem;

std::optional<qor::testing::TempDir> g_temp;  // removed when the program exits
fs::path g_dir;
size_t g_damaged_notices = 0;

void write_content(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  if (!f) {
    std::fprintf(stderr, "store_fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

// The names in the directory, and their contents.
std::vector<std::pair<std::string, std::string>> listing() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(g_dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(e.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(f), {}));
  }
  return out;
}

void empty_dir() {
  for (const auto& e : fs::directory_iterator(g_dir)) fs::remove(e.path());
}

// After the loader ran on `name` holding `content`: the file is where it was, untouched, with
// nothing beside it but lock files; or it was moved aside whole, with one notice.
void check_disposition(const std::string& name, std::string_view content, bool kept) {
  bool file_there = false;
  size_t aside = 0;
  for (const auto& [n, text] : listing()) {
    if (n == name) {
      file_there = true;
      require(text == content, "the loader changed the file");
    } else if (n.starts_with(name + ".damaged-")) {
      ++aside;
      require(text == content, "the moved-aside file is not the damaged content");
    } else {
      require(n.starts_with(".") && n.ends_with(".lock"), "the loader left another file");
    }
  }
  if (kept) {
    require(file_there && aside == 0, "a content the reader takes was moved aside");
    require(g_damaged_notices == 0, "a notice of damage for a file that loaded");
  } else {
    require(!file_there && aside == 1, "a damaged file was not moved aside");
    require(g_damaged_notices == 1, "not one notice of damage");
  }
}

// A store with a strict reader `read_json_strict<T>` and its own loader.
template <class T, class Load>
void json_store(const char* name, std::string_view content, Load load) {
  const Decoded<T> read = read_json_strict<T>(content);
  if (read) {
    const auto text = storefile::pretty_json(write_json(*read));
    require(text.has_value(), "a store that was read does not write");
    const Decoded<T> back = read_json_strict<T>(*text);
    require(back && *back == *read, "a written store reads back differently");
  }
  const fs::path path = g_dir / name;
  write_content(path, content);
  g_damaged_notices = 0;
  auto loaded = load(path);
  require(loaded.has_value(), "a file that can be read is an error");
  require(read ? *loaded == *read : *loaded == T{}, "the loader and the reader disagree");
  check_disposition(name, content, read.has_value());
}

void info_record(std::string_view content) {
  const auto read = info::decode_info(content);
  if (read) {
    const auto text = info::encode_info(*read);
    require(text.has_value(), "an info record that was read does not write");
    const auto back = info::decode_info(*text);
    require(back && *back == *read, "a written info record reads back differently");
  }
  // The broker's read of the record in a perch: never moved, never changed.
  write_content(info::info_path(g_dir), content);
  g_damaged_notices = 0;
  const std::optional<info::InfoJson> loaded = info::read_info(g_dir);
  require(loaded.has_value() == read.has_value() && (!loaded || *loaded == *read),
          "read_info and decode_info disagree");
  require(g_damaged_notices == 0, "an info record is reported damaged");
}

void attachment_file(std::string_view content) {
  const fs::path path = g_dir / "attachment.json";
  write_content(path, content);
  g_damaged_notices = 0;
  const auto loaded = attachment::AttachmentStore::try_load_from(path);
  require(loaded.has_value(), "a file that can be read is an error");
  const bool kept = fs::exists(path);
  require(kept || loaded->detached.empty(), "a moved-aside attachment file detaches something");
  check_disposition("attachment.json", content, kept);
  // Loading again finds the same: a kept file loads alike, a moved one is gone.
  const auto again = attachment::AttachmentStore::try_load_from(path);
  require(again && (kept ? *again == *loaded : again->detached.empty()),
          "a second load differs");
}

void epoch_file(std::string_view content) {
  const uint64_t value = attachment::parse_epoch(content);
  // Decimal digits between Unicode white space, fitting 64 bits; 0 for anything else.
  uint64_t want = 0;
  if (is_valid_utf8(content)) {
    const std::string_view digits = attachment::trim_unicode_space(content);
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") ==
                                                   std::string_view::npos;
    uint64_t v = 0;
    if (all_digits &&
        std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) {
      want = v;
    }
  }
  require(value == want, "the epoch reads differently from its decimal value");
  const fs::path path = g_dir / "epoch";
  write_content(path, content);
  const auto loaded = attachment::Epoch::try_load_from(path);
  require(loaded && loaded->value() == value, "the epoch file loads differently from its text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where it can be: the files of every run are written and removed again.
  auto made = ::access("/dev/shm", W_OK) == 0
                  ? qor::testing::TempDir::make_in("/dev/shm", "qor-store-fuzz")
                  : qor::testing::TempDir::make("qor-store-fuzz");
  if (!made) {
    std::fprintf(stderr, "store_fuzz: %s\n", made.error().message.c_str());
    std::abort();
  }
  g_temp.emplace(std::move(*made));
  g_dir = g_temp->path();
  set_line_sink([](std::string_view line) {
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      require(b >= 0x20 && b != 0x7f, "a notice holds a control character");
    }
    if (line.starts_with("STORE_DAMAGED: ")) ++g_damaged_notices;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      json_store<subnet::SubnetStore>("subnet.json", content, [](const fs::path& p) {
        return subnet::SubnetStore::try_load_from(p);
      });
      break;
    case 1:
      json_store<roster::RosterStore>("roster.json", content, [](const fs::path& p) {
        return roster::RosterStore::try_load_from(p);
      });
      break;
    case 2:
      json_store<peeraddrs::PeerAddrStore>("peer-addrs.json", content, [](const fs::path& p) {
        return peeraddrs::PeerAddrStore::try_load_from(p);
      });
      break;
    case 3:
      info_record(content);
      break;
    case 4:
      attachment_file(content);
      break;
    default:
      epoch_file(content);
      break;
  }
  empty_dir();
  return 0;
}

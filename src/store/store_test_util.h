// A private data root for the store tests: a fresh temporary directory, handed to the code
// under test through the environment seam (never setenv, never the real home).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "store/perch.h"
#include "tests/support/temp_dir.h"

namespace qor::store_testing {

namespace fs = std::filesystem;

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override { vars_["QOR_HOME"] = root_.string(); }

  // An environment in which QOR_HOME is `root_` (and the other variables set in `vars_`).
  perch::EnvLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static fs::perms perms_of(const fs::path& p) {
    return fs::status(p).permissions() & fs::perms::mask;
  }

  qor::testing::TempDir temp_{"qor-store"};
  const fs::path dir_ = temp_.path();    // everything a test makes is inside it
  const fs::path root_ = dir_ / "root";  // the data root (not created)
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace qor::store_testing

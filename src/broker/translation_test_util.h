// Helpers shared by the tests of the translation and of the input path: a translation built
// from parts the test keeps the other ends of, and a terminal that records what is typed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "broker/injector.h"
#include "broker/translation.h"
#include "platform/child_process.h"
#include "base/log_test_util.h"
#include "broker/session_test_util.h"

namespace qor::broker::testing {

// A translation without a binary: its records go into a pipe the test reads, its texts into a
// queue the test holds, and its key commands come from a queue the test feeds.
struct TranslationParts {
  TranslationParts() {
    auto pipe = platform::make_pipe();
    if (!pipe) {
      ADD_FAILURE() << pipe.error().message;
      return;
    }
    records = std::make_unique<platform::FdReader>(std::move(pipe->reader));
    // The test reads whatever the broker writes, however long.
    record_lines =
        std::make_unique<LineReader>(*records, std::numeric_limits<size_t>::max());
    process = std::make_shared<TranslationProcess>(std::nullopt, std::move(pipe->writer));
    auto [text_tx, text_rx] = channel<std::string>();
    auto [key_tx, key_rx] = key_queue();
    texts = std::move(text_rx);
    keys_in = std::move(key_rx);
    keys = std::move(key_tx);
    translation =
        std::make_shared<Translation>(std::move(text_tx), raw_hold, process, faulted, order);
  }

  // Closes the reading end: the binary has gone, and writing to it fails.
  void close_records() {
    record_lines.reset();
    records.reset();
  }

  // The next record the binary would have read; "" at the end of its input.
  std::string next_record() {
    auto line = record_lines->next();
    if (!line || !*line) return "";
    return **line;
  }

  SharedRawHold raw_hold = std::make_shared<Mutex<RawHold>>();
  FaultFlag faulted = std::make_shared<std::atomic<bool>>(false);
  SharedTextOrder order = std::make_shared<Mutex<TextOrder>>();
  std::shared_ptr<TranslationProcess> process;
  std::shared_ptr<Translation> translation;
  Receiver<std::string> texts;
  KeyReceiver keys_in;  // for the injection thread
  KeySender keys;

 private:
  std::unique_ptr<platform::FdReader> records;
  std::unique_ptr<LineReader> record_lines;
};

// A terminal that records each chunk it is given.
class RecordingTerminal {
 public:
  InputInjector::TerminalWrite writer() {
    return [this](std::span<const uint8_t> chunk) {
      std::lock_guard l(m_);
      chunks_.emplace_back(chunk.begin(), chunk.end());
      cv_.notify_all();
      return true;
    };
  }
  // Waits until `n` chunks have been written; false after 10 s.
  bool wait_chunks(size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return chunks_.size() >= n; });
  }
  std::vector<std::string> chunks() {
    std::lock_guard l(m_);
    return chunks_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
};

using qor::testing::LineCapture;

// A scripted binary of the tests' own, started through a wrapper that gives it its record file
// and script (the binary itself is started without arguments, as every translation binary is).
// The wrapper becomes the scripted program, unless `then_exit` is given: it then stays, and once
// the program has ended exits with that code, a status no scripted program gives by itself.
class ScriptedBinary {
 public:
  explicit ScriptedBinary(std::string_view script, std::optional<int> then_exit = std::nullopt) {
    dir_ = root_.root();
    std::ofstream(dir_ / "script") << script;
    const auto wrapper = dir_ / "translator";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << (then_exit ? "" : "exec ") << "'" << QOR_FAKE_TRANSLATOR "' '"
                           << (dir_ / "record").string() << "' '" << (dir_ / "script").string()
                           << "'\n"
                           << (then_exit ? "exit " + std::to_string(*then_exit) + "\n" : "");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }
  std::string path() const { return (dir_ / "translator").string(); }

  // The lines the binary has received so far.
  std::vector<std::string> received() const {
    std::ifstream in(dir_ / "record");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until it has received `n` lines.
  std::vector<std::string> wait_received(size_t n) const {
    eventually([&] { return received().size() >= n; });
    return received();
  }

 private:
  SessionRoot root_;
  std::filesystem::path dir_;
};

}  // namespace qor::broker::testing

// A translation binary for tests: it records every line it receives and answers as a script
// tells it.
//
//   qor_fake_translator <record-file> <script-file>
//
// Each line received on standard input is appended to <record-file> at once. The script is run
// step by step, one step a line:
//
//   expect <type>   read lines until one of that type ({"type":"<type>"...) has come; at the end
//                   of the input, exit 0
//   say <text>      write <text> and a line feed to standard output
//   sleep <ms>      pause
//   exit <code>     end now with that status
//   hang            stop reading and never end by itself (it must be killed)
//   ignore-term     ignore termination requests from here on
//   spew            write 'x' without end and never a line feed, reading nothing
//   flood <text>    write <text> and a line feed without end, reading nothing
//   repeat <n> <text>  write <text> and a line feed <n> times
//   echo            read lines until an event has come, then answer it as one text command
//                   holding its envelope as it was written, and a commit; at the end of the
//                   input, exit 0
//
// After the last step the input is read and recorded to its end; then the program exits 0.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::FILE* record_file = nullptr;

// The next line of standard input, recorded; false at its end.
bool next_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  std::fputs(line.c_str(), record_file);
  std::fputc('\n', record_file);
  std::fflush(record_file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qor_fake_translator <record-file> <script-file>\n");
    return 2;
  }
  record_file = std::fopen(argv[1], "a");
  if (record_file == nullptr) return 2;
  std::ifstream script(argv[2]);
  if (!script) return 2;

  std::string step;
  std::string line;
  while (std::getline(script, step)) {
    const size_t space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "expect") {
      const std::string prefix = "{\"type\":\"" + rest + "\"";
      do {
        if (!next_line(line)) return 0;
      } while (line.rfind(prefix, 0) != 0);
    } else if (verb == "say") {
      std::cout << rest << '\n' << std::flush;
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (verb == "hang") {
      // Ends of input and termination requests alike are ignored.
      std::signal(SIGTERM, SIG_IGN);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (verb == "repeat") {
      const size_t space2 = rest.find(' ');
      const long n = std::atol(rest.substr(0, space2).c_str());
      const std::string text = space2 == std::string::npos ? "" : rest.substr(space2 + 1);
      for (long i = 0; i < n; ++i) std::cout << text << '\n';
      std::cout << std::flush;
    } else if (verb == "echo") {
      const std::string prefix = "{\"type\":\"event\",\"envelope\":";
      do {
        if (!next_line(line)) return 0;
      } while (line.rfind(prefix, 0) != 0);
      // The envelope's JSON text, as received: everything between the key and the closing brace.
      const std::string envelope = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      std::cout << "{\"text\":" << envelope << "}\n{\"commit\":true}\n" << std::flush;
    } else if (verb == "spew" || verb == "flood") {
      // Ends when its output can take no more (the reader has gone): SIGPIPE is default here.
      const std::string chunk = verb == "spew" ? std::string(4096, 'x') : rest + '\n';
      for (;;) {
        std::cout << chunk;
        if (!std::cout) return 0;
      }
    } else if (!verb.empty()) {
      std::fprintf(stderr, "qor_fake_translator: unknown step \"%s\"\n", step.c_str());
      return 2;
    }
  }
  while (next_line(line)) {
  }
  return 0;
}

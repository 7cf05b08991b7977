// The presence scenario program: `qor_presence [--list] [--exact] [--serial] [--time-limit SECS]
// [FILTER...]`. Its last line is "N passed, M failed"; the exit status is non-zero when a test
// failed.
#include <csignal>

namespace qor::presence {
int test_harness_main(int argc, char** argv);
}

int main(int argc, char** argv) {
  // A write to a socket whose peer has gone must come back as an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return qor::presence::test_harness_main(argc, argv);
}

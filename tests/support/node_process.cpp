// Starting and speaking to a qor_test_node process.

#include "tests/support/node_process.h"

#include <poll.h>

#include "base/hex.h"

namespace qor::testing {

// The child's life passes to the handle as soon as the process exists. A failure before that
// leaves only the temporary home to clean up, and a later one ends the process too.
Result<NodeProcess> NodeProcess::start(Options o) {
  auto home = TempDir::make("qor-node");
  if (!home) return std::unexpected(home.error());
  platform::Command cmd(QOR_TEST_NODE);
  cmd.arg("--home").arg((home->path() / "root").string());
  if (o.no_mdns) cmd.arg("--no-mdns");
  cmd.arg("--bind").arg(o.loopback ? "loopback" : "default");
  if (!o.subnet.empty()) cmd.arg("--subnet").arg(o.subnet).arg("--seed").arg(o.seed_hex);
  auto child = platform::ChildProcess::spawn_piped(cmd);
  if (!child) return std::unexpected(child.error());
  // From here an early return runs the destructor, which kills and reaps the child before its home
  // is removed.
  NodeProcess node(std::move(*child), std::move(*home));
  auto ready = node.line(std::chrono::seconds(30));  // a sanitized start on a loaded machine
  if (!ready) return std::unexpected(ready.error());
  // "ready <id> <addr json>"
  if (ready->rfind("ready ", 0) != 0 || ready->size() < 6 + 64 + 1) {
    return io_error(ErrorKind::InvalidData, "unexpected first line: " + *ready);
  }
  // The size check above asks for 71 characters, so both substr calls stay in range: the id is
  // characters 6 to 69, and the JSON starts at 71.
  node.id_hex_ = ready->substr(6, 64);
  node.addr_ = Json::parse(ready->substr(6 + 64 + 1));
  return node;
}

NodeProcess::NodeProcess(NodeProcess&& o) noexcept
    : child_(std::move(o.child_)),
      home_(std::move(o.home_)),
      pending_(std::move(o.pending_)),
      id_hex_(std::move(o.id_hex_)),
      addr_(std::move(o.addr_)) {
  // A moved-from optional still counts as engaged, so without this the source's destructor would
  // try to kill a child it no longer owns.
  o.child_.reset();
}

NodeProcess::~NodeProcess() {
  // The node goes first: its home is removed (by `home_`) only once nothing writes to it.
  if (child_) {
    (void)child_->process.kill();
    (void)child_->process.wait();
  }
}

identity::IdentityPublicKey NodeProcess::id() const {
  identity::PublicKeyBytes b{};
  from_hex_into(id_hex_, b);
  return identity::parse_public_key(b).value();
}

Result<std::string> NodeProcess::line(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Buffered text is searched before the clock is read, so a line that has already arrived is
    // returned even when `wait` is zero. What follows the newline stays in `pending_` for the next
    // call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string out = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return io_error(ErrorKind::TimedOut, "no line from the node in time");
    pollfd p{child_->stdout_pipe->fd(), POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the deadline above decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[4096];
    auto n = child_->stdout_pipe->read(buf);
    if (!n) return std::unexpected(n.error());
    // Text without a final newline is not returned as a line when the output ends.
    if (*n == 0) return io_error(ErrorKind::UnexpectedEof, "the node ended");
    pending_.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The next unread line has to be the answer, so other output before it is an error. This does not
// wait for the process to exit; the destructor sees to that.
Status NodeProcess::close() {
  const std::string cmd = "close\n";
  auto w = child_->stdin_pipe->write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()));
  if (!w) return std::unexpected(w.error());
  auto l = line(std::chrono::seconds(30));
  if (!l) return std::unexpected(l.error());
  if (*l != "closed") return io_error(ErrorKind::InvalidData, "unexpected answer: " + *l);
  return {};
}

}  // namespace qor::testing

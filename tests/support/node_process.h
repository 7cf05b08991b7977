// A network node in a process of its own (the qor_test_node program), for tests and benchmarks
// that need two nodes on one machine: start it, read its id and address, close it, and kill it
// when the handle goes.
//
//   auto peer = NodeProcess::start({.subnet = "home", .seed_hex = hex}).value();
//   host->dial(NetAddr(peer.id()));     // found over multicast DNS
//   peer.close();                        // its discovery says goodbye
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "net/endpoint.h"
#include "platform/child_process.h"
#include "tests/support/temp_dir.h"

namespace qor::testing {

class NodeProcess {
 public:
  struct Options {
    bool no_mdns = false;
    bool loopback = true;  // bind loopback only; otherwise the default addresses
    std::string subnet;    // held by the node when not empty, with this seed
    std::string seed_hex;
  };

  // Starts the node in a fresh data root and waits (up to 10 s) for its "ready" line.
  static Result<NodeProcess> start(Options options);
  NodeProcess(NodeProcess&&) noexcept;
  NodeProcess& operator=(NodeProcess&&) = delete;
  ~NodeProcess();

  const std::string& id_hex() const { return id_hex_; }
  identity::IdentityPublicKey id() const;
  const Json& addr_json() const { return addr_; }
  endpoint::NetAddr addr() const { return endpoint::net_addr_from_json(addr_).value(); }

  // Closes the node's host and waits for its "closed".
  Status close();

 private:
  NodeProcess(platform::ChildProcess child, TempDir home)
      : child_(std::move(child)), home_(std::move(home)) {}
  // The next line of its output, waiting up to `wait`.
  Result<std::string> line(std::chrono::milliseconds wait);

  std::optional<platform::ChildProcess> child_;
  TempDir home_;
  std::string pending_;
  std::string id_hex_;
  Json addr_;
};

}  // namespace qor::testing

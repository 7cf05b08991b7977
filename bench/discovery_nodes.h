// The two nodes the figures of discovery and pairing between processes start: a responder in a
// process of its own holding a subnet, and a fresh node of this process, in a data root of its
// own, that finds it over multicast DNS.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "nethost/nethost.h"
#include "store/subnet.h"
#include "tests/support/node_process.h"
#include "tests/support/temp_dir.h"

namespace qor::bench {

// A qor_test_node process on loopback with local discovery, holding `subnet` with `seed`; the
// program ends when it cannot start. A program keeps one for all its figures:
//
//   testing::NodeProcess& responder() {
//     static testing::NodeProcess node = bench::start_responder(home(), kSeed);
//     return node;
//   }
inline testing::NodeProcess start_responder(const std::string& subnet, const subnet::Seed& seed) {
  auto node = testing::NodeProcess::start(
      {.no_mdns = false, .loopback = true, .subnet = subnet, .seed_hex = to_hex(seed)});
  if (!node) {
    std::fprintf(stderr, "responder: %s\n", node.error().message.c_str());
    std::abort();
  }
  return std::move(*node);
}

// A network host of this process on loopback with local discovery on, with a fresh identity, in
// a data root of its own that is removed with it; the program ends when it cannot start.
struct LocalNode {
  LocalNode() {
    const std::string root = (dir.path() / "root").string();
    perch::EnvLookup env = [root](std::string_view name) -> std::optional<std::string> {
      if (name == "QOR_HOME") return root;
      return std::nullopt;
    };
    auto h = nethost::start(nethost::NetHostConfig{
        .files = pairhost::NodeFiles{env, dir.path() / "machine-guid"},
        .relay = endpoint::RelaySetting::Disabled(),
        .identity = identity::generate_identity(),
        .bind = endpoint::BindMode::Loopback(),
        .no_mdns = false});
    if (!h) std::abort();
    host = *h;
  }
  LocalNode(const LocalNode&) = delete;
  LocalNode& operator=(const LocalNode&) = delete;
  // The host is closed before its data root goes (`dir`, declared first, goes last).
  ~LocalNode() {
    host->close();
    host.reset();
  }

  testing::TempDir dir{"qor-bench"};
  std::shared_ptr<nethost::QuicNetHost> host;
};

}  // namespace qor::bench

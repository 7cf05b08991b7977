// One whole network node in a process of its own, for the tests and benchmarks that need two
// nodes on one machine to find each other over the local network (multicast DNS).
//
//   qor_test_node --home DIR [--no-mdns] [--bind loopback|default] [--subnet NAME --seed HEX40]
//
// It starts a network host with a fresh identity (relays off), holding the subnet when one is
// given, then prints one line "ready <node id hex> <own address JSON>" on standard output. It
// then reads commands, one a line, on standard input: "close" closes the host (its peers see it
// go, and its discovery says goodbye) and answers "closed"; the end of input ends the process
// after the same close.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "base/hex.h"
#include "nethost/nethost.h"
#include "store/subnet.h"

namespace {

int usage() {
  std::cerr << "usage: qor_test_node --home DIR [--no-mdns] [--bind loopback|default] "
               "[--subnet NAME --seed HEX40]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor;
  signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> opts;
  bool no_mdns = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-mdns") {
      no_mdns = true;
    } else if ((a == "--home" || a == "--bind" || a == "--subnet" || a == "--seed") &&
               i + 1 < argc) {
      opts[a] = argv[++i];
    } else {
      return usage();
    }
  }
  if (!opts.contains("--home")) return usage();
  const std::string home = opts["--home"];
  perch::EnvLookup env = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "QOR_HOME") return home;
    return std::nullopt;
  };
  if (opts.contains("--subnet")) {
    subnet::Seed seed{};
    if (!from_hex_into(opts["--seed"], seed)) return usage();
    subnet::SubnetStore s = subnet::SubnetStore::load(env);
    if (!s.find(opts["--subnet"]) && !s.add(opts["--subnet"], seed, 1)) return usage();
    if (!s.save(env)) {
      std::cerr << "subnet save failed\n";
      return 1;
    }
  }
  const bool loopback = opts["--bind"] != "default";
  auto host = nethost::start(nethost::NetHostConfig{
      .files = pairhost::NodeFiles{env, std::filesystem::path(home) / "machine-guid"},
      .relay = endpoint::RelaySetting::Disabled(),
      .identity = identity::generate_identity(),
      .bind = loopback ? endpoint::BindMode::Loopback() : endpoint::BindMode::Default(),
      .no_mdns = no_mdns});
  if (!host) {
    std::cerr << "start: " << host.error().message << "\n";
    return 1;
  }
  std::cout << "ready " << (*host)->node_id_hex() << " " << (*host)->addr_json().dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "close") {
      (*host)->close();
      std::cout << "closed" << std::endl;
    }
  }
  (*host)->close();
  return 0;
}

// The two presence scenarios and the program's test list. Each scenario builds a whole daemon in
// this process (a network host, a broker on a socket name of its own with its effect journal in
// a temporary directory, and a thread running the broker's accept loop), connects a brain to it
// and lets a second network host, the remote peer, dial the first over QUIC on loopback.
//
// The daemon is never stopped: the accept thread keeps its own reference to the broker, so the
// daemon stays up, idle, until the process ends, whether its test passed or failed.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/fatal.h"
#include "brain/brain.h"
#include "ipc/msg.h"
#include "harness.h"
#include "scenario_support.h"

#include "broker/broker.h"
#include "nethost/nethost.h"
#include "net/endpoint.h"
#include "proto/identity.h"
#include "store/perch.h"

namespace qor::presence {

using harness::check;
using harness::check_eq;
using harness::expect_ok;


namespace {

// The configuration of every host of the scenarios, the daemon's and the peer's: no relays, a
// fresh identity (so the two never share a node id), no seed proofs, loopback only (which also
// leaves the clock check off) and no local-network discovery. Its store files (which its
// pairing rendezvous reads) lie under `home`, never the real home.
nethost::NetHostConfig test_net_host_config(const std::filesystem::path& home) {
  perch::EnvLookup outer = perch::process_env();
  return nethost::NetHostConfig{
      .files = {.env = [home = home.string(), outer](std::string_view name) {
        return name == "QOR_HOME" ? std::optional<std::string>(home) : outer(name);
      }},
      .relay = endpoint::RelaySetting::Disabled(),
      .identity = identity::generate_identity(),
      .mesh_seeds = nullptr,
      .bind = endpoint::BindMode::Loopback(),
      .no_mdns = true,
  };
}

// A `Broker` is a shared handle: this copy keeps the broker alive with its accept loop.
void broker_thread_body(broker::Broker broker) { (void)broker.serve(); }

broker::Broker run_presence_test_daemon(const std::string& pipe_name,
                                        const std::filesystem::path& dir) {
  auto host = expect_ok(nethost::start(test_net_host_config(dir)), "net host start");
  broker::Broker daemon = expect_ok(broker::Broker::bind({.net = std::move(host)}, pipe_name,
                                                         dir / "effects.log"),
                                    "bind broker");
  // Never joined: it lives as long as the accept loop, which is as long as the process.
  spawn_detached("presence-accept", [daemon] { broker_thread_body(daemon); });
  return daemon;
}

endpoint::NetAddr broker_addr(const msg::NetStatusReply& status) {
  return expect_ok(endpoint::net_addr_from_json(status.addr), "addr decodes");
}

}  // namespace

void presence_survives_brain_restart_with_cursor_resume() {
  TempDir dir = expect_ok(scenario_dir(), "tempdir");
  const std::string name = unique_socket_name();
  broker::Broker daemon = run_presence_test_daemon(name, dir.path());

  std::optional<brain::BrainConn> brain = connect_brain_with_retry(name);
  expect_ok(brain->subscribe_presence(0), "subscribe");

  auto peer = expect_ok(nethost::start(test_net_host_config(dir.path() / "peer")), "peer host");
  const std::string peer_id = peer->node_id_hex();

  msg::NetStatusReply status = expect_ok(brain->net_status(), "status");
  endpoint::NetAddr addr = broker_addr(status);
  (void)expect_ok(peer->dial(addr), "peer dials the broker");

  msg::NetPresenceEvent ev = next_presence_event(*brain);
  check_eq(ev.seq, 0, "first presence event");
  check_eq(ev.kind, "connected");
  check_eq(ev.remote_id_hex, peer_id, "identity proven by the handshake");
  const uint64_t conn_id = ev.conn_id;

  status = expect_ok(brain->net_status(), "status");
  check_eq(status.conn_count, 1, "row in the table");

  std::optional<uint64_t> cursor = brain->presence_cursor();
  check(cursor.has_value(), "cursor set");
  check_eq(*cursor, 1);

  // The first brain goes before the peer does, so "disconnected" happens while no brain is
  // subscribed and can only reach the next one from the history.
  brain.reset();
  peer->close();
  peer.reset();

  brain::BrainConn brain2 = connect_brain_with_retry(name);
  expect_ok(brain2.subscribe_presence(*cursor), "resubscribe");

  msg::NetPresenceEvent ev2 = next_presence_event(brain2);
  check_eq(ev2.seq, 1, "contiguous resume — no gap, no duplicate");
  check_eq(ev2.kind, "disconnected");
  check_eq(ev2.conn_id, conn_id, "the same connection's lifecycle");
  check_eq(ev2.remote_id_hex, peer_id);

  status = expect_ok(brain2.net_status(), "status");
  check_eq(status.conn_count, 0, "row removed on close");

  check_eq(brain2.presence_cursor(), std::optional<uint64_t>(2), "cursor advanced past the replay");
}

void presence_history_replays_from_zero_for_a_late_subscriber() {
  TempDir dir = expect_ok(scenario_dir(), "tempdir");
  const std::string name = unique_socket_name();
  broker::Broker daemon = run_presence_test_daemon(name, dir.path());
  brain::BrainConn brain = connect_brain_with_retry(name);

  endpoint::NetAddr addr = broker_addr(expect_ok(brain.net_status(), "status"));

  auto peer = expect_ok(nethost::start(test_net_host_config(dir.path() / "peer")), "peer host");
  const std::string peer_id = peer->node_id_hex();
  (void)expect_ok(peer->dial(addr), "peer dials");

  // The broker may see the connection a moment after the dial returns. A row that never shows
  // is no failure here: both events are still expected from the history below.
  for (uint32_t poll = 0; poll < STATUS_POLL_ATTEMPTS; ++poll) {
    if (expect_ok(brain.net_status(), "status").conn_count == 1) break;
    std::this_thread::sleep_for(STATUS_POLL_INTERVAL);
  }

  peer->close();
  peer.reset();

  expect_ok(brain.subscribe_presence(0), "subscribe");
  msg::NetPresenceEvent ev1 = next_presence_event(brain);
  msg::NetPresenceEvent ev2 = next_presence_event(brain);
  check_eq(std::pair(ev1.seq, ev1.kind), std::pair(0, "connected"));
  check_eq(std::pair(ev2.seq, ev2.kind), std::pair(1, "disconnected"));
  check_eq(ev1.conn_id, ev2.conn_id);
  check_eq(ev1.remote_id_hex, peer_id);
}


// The program's tests, in this order.
int test_harness_main(int argc, char** argv) {
  return harness::run_main(
      argc, argv,
      {
          {"presence_history_replays_from_zero_for_a_late_subscriber",
           presence_history_replays_from_zero_for_a_late_subscriber},
          {"presence_survives_brain_restart_with_cursor_resume",
           presence_survives_brain_restart_with_cursor_resume},
      });
}

}  // namespace qor::presence

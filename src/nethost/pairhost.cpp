// The pairing host: joiner, responder and rendezvous host.

#include "nethost/pairhost.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "net/pairing/ceremony.h"
#include "net/pairing/meet.h"
#include "net/pairing/ntp.h"
#include "net/pairing/totp.h"
#include "net/quic_addr.h"
#include "nethost/machineid.h"
#include "nethost/registryhost.h"
#include "store/attachment.h"
#include "store/peeraddrs.h"

// g++ 12 pairs a coroutine promise's sized operator delete with the global operator new once a
// frame destructor holding JSON values is inlined (GCC bug 109224, fixed in g++ 13).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qor::pairhost {

namespace {

using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::NetAddr;
using std::unexpected;

// Joined to the identity directory in record_joiner, so the registry repair works on files such as
// registry/home.json beneath it.
constexpr std::string_view kRegistryDirName = "registry";
// Printed by join when the second ceremony, run with back = 1, succeeds where the first failed key
// confirmation.
constexpr std::string_view kRotatedNotice =
    "(code had just rotated \u2014 accepted against the previous step)";

Bytes pair_alpn() { return Bytes(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end()); }

// One joiner ceremony under `bound`; nothing when the bound stopped it.
rt::Task<std::optional<wire::PairResult<void>>> bounded_joiner(
    Connection conn, identity::IdentityPublicKey own_key, std::string subnet, std::string code,
    subnet::SubnetStore* subnets, roster::RosterStore* roster, uint64_t back,
    std::optional<wire::Intro> intro, std::chrono::milliseconds bound) {
  // The stores go in as raw pointers and are filled while this coroutine is suspended, so the
  // caller must keep them alive until it finishes; join holds them in its own frame. The clock is
  // read here, per ceremony, so a retry works from its own time and not the first attempt's.
  auto ran = co_await rt::timeout(bound, wire::run_joiner(std::move(conn), own_key, subnet,
                                                          std::move(code), subnets, roster,
                                                          ceremony_now(), back, std::move(intro)));
  // Two layers of failure: an empty optional means the time bound struck, while an error inside
  // the result means the ceremony itself ended badly. join treats them differently, so they must
  // not be merged.
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

// What a successful joiner ceremony received, applied to the files as they are now, each under
// its lock: the subnet record (kept as it is when the node already holds that name), then the
// received members and tombstones merged, the responder's address and the node's own entries.
std::expected<void, PairJoinError> save_joined(const std::string& subnet,
                                               const subnet::SubnetStore& got_subnets,
                                               const roster::RosterStore& got_roster,
                                               const Connection& conn, const std::string& own_hex,
                                               const NodeFiles& files) {
  const subnet::SubnetRecord* got = got_subnets.find(subnet);
  fatal_unless(got != nullptr, "a joined ceremony left no subnet record");
  // Copied out inside the update, after any addition, so that upsert_self below covers each subnet
  // the node holds. A node holding "work" that joins "home" gets its own entry in both.
  subnet::SubnetStore saved_subnets;
  auto subnets_saved = subnet::SubnetStore::update(
      [&](subnet::SubnetStore& s) {
        const bool add = s.find(subnet) == nullptr;
        if (add) s.subnets.push_back(*got);
        saved_subnets = s;
        return add;
      },
      files.env);
  if (!subnets_saved) {
    return unexpected(PairJoinError::other("seed save: " + subnets_saved.error().display()));
  }

  // Gathered before the roster update starts, so the machine name, machine id and epoch are not
  // read while the roster's lock is held.
  const SelfEntry self = self_entry(files);
  auto roster_saved = roster::RosterStore::update(
      [&](roster::RosterStore& r) {
        // Merging into r, the roster as the file has it now, keeps entries saved since the
        // ceremony began; writing got_roster out whole would lose them along with the members of
        // other subnets.
        for (const auto& m : got_roster.members) (void)r.merge_member(m);
        for (const auto& t : got_roster.tombstones) {
          r.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
        }
        // Comes after the merge so that a responder entry among the received members is found and
        // just gets its address. Without such an entry, a bare one with empty label and machine id
        // is added.
        record_responder_addr(r, subnet, conn);
        upsert_self(r, saved_subnets, own_hex, self);
        return true;
      },
      files.env);
  if (!roster_saved) {
    return unexpected(PairJoinError::other("roster save: " + roster_saved.error().display()));
  }
  return {};
}

// The stores a responder ceremony works on: the attached subnets, and the roster with the
// node's own entries as of now.
struct ResponderStores {
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  // Kept from loading time so that record_joiner writes the same label, machine id, epoch and
  // last_seen that the ceremony's roster carried.
  SelfEntry self;
};

ResponderStores load_responder_stores(std::string_view own_hex, const NodeFiles& files) {
  ResponderStores st;
  st.subnets = subnet::SubnetStore::load(files.env);
  // Detached subnets are dropped from this copy before the ceremony and before upsert_self: a
  // joiner asking for one is told the subnet is unknown, and the node adds no entry of its own for
  // it.
  attachment::AttachmentStore::load(files.env).retain_attached(st.subnets);
  st.roster = roster::RosterStore::load(files.env);
  st.self = self_entry(files);
  // Changes the loaded copy and not the file. A ceremony that fails later therefore leaves the
  // roster file as it was, or still absent.
  upsert_self(st.roster, st.subnets, own_hex, st.self);
  return st;
}

// An accepted joiner: its address, then the roster as it is now, under its lock, with the
// node's own entries, the registry repair's tombstones, the joiner's tombstone cleared and the
// joiner merged in.
void record_joiner(const wire::PairedJoiner& joiner, const std::optional<Json>& address,
                   const std::string& own_hex, const ResponderStores& st, const NodeFiles& files) {
  // Separate from the roster save and best effort: if the address cannot be written, a line is
  // printed and the joiner is still recorded below.
  save_peer_addr_value(address, joiner.pubkey_hex, files.env);
  const std::filesystem::path registry_dir = perch::identity_dir(files.env) / kRegistryDirName;
  auto saved = roster::RosterStore::update(
      [&](roster::RosterStore& r) {
        upsert_self(r, st.subnets, own_hex, st.self);
        // Without an intro there is no machine id to match earlier nodes against, so the repair is
        // skipped. It works on r inside this update, which puts its tombstones into the same save
        // as the joiner's entry; the registry file's lock is thus taken inside the roster's and
        // must never be taken the other way round.
        if (joiner.intro) {
          registryhost::repair_evict(r, joiner.subnet, joiner.pubkey_hex, *joiner.intro,
                                     registry_dir);
        }
        (void)r.clear_tombstone(joiner.subnet, joiner.pubkey_hex);
        merge_joiner(r, joiner.subnet, joiner.pubkey_hex, joiner.intro, address);
        return true;
      },
      files.env);
  // By now the ceremony has succeeded on the wire, so a failed save cannot be reported to the
  // joiner. It is told on standard error, and "PAIRED" appears only once the roster is stored.
  if (saved) {
    eprint_line("PAIRED: joiner " + joiner.pubkey_hex + " recorded in subnet '" + joiner.subnet +
                "'");
  } else {
    eprint_line("PAIRING_ROSTER_SAVE_FAIL: " + saved.error().display());
  }
}

std::string meet_up_line(const std::string& subnet, uint64_t window, const Endpoint& ep) {
  return "PAIR_MEET_UP:" + subnet + " step=" + std::to_string(window) +
         " id=" + endpoint::id_hex(ep) + " addr=" + quic::debug_string(endpoint::own_addr(ep));
}

}  // namespace

std::string ceremony_exceeded_text(std::chrono::milliseconds bound) {
  // The cast truncates to whole seconds: 60000 ms gives "60s", and 1500 ms would give "1s".
  return "ceremony exceeded " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + "s";
}

// ---- Shared -------------------------------------------------------------------------------------

uint64_t ceremony_now() { return ntp::ceremony_now(); }

// The result is compared with pubkey_hex in the roster and used as a key in the peer-address file,
// so it goes through the same public_key_hex as every other key here.
std::string remote_key_hex(const Connection& conn) {
  auto key = identity::parse_public_key(conn.remote_id().bytes());
  // A handshake proves an Ed25519 key: anything else here is a broken invariant.
  fatal_unless(key.has_value(), "pairing connection's remote id is not an Ed25519 public key");
  return identity::public_key_hex(*key);
}

std::optional<Json> peer_addr_value(const Connection& conn) {
  NetAddr addr = endpoint::peer_addr(conn);
  // Returning nothing, not an empty address, makes the callers leave a stored address alone
  // instead of overwriting it with one that cannot be dialled.
  if (addr.addrs.empty()) return std::nullopt;
  try {
    return endpoint::net_addr_to_json(addr);
  } catch (const Json::exception&) {
    // The address is an extra to the pairing, so one that cannot be turned into JSON counts as
    // absent and does not end the ceremony.
    return std::nullopt;
  }
}

void save_peer_addr(const Connection& conn, std::string_view key, const perch::EnvLookup& env) {
  save_peer_addr_value(peer_addr_value(conn), key, env);
}

void save_peer_addr_value(std::optional<Json> value, std::string_view key,
                          const perch::EnvLookup& env) {
  if (!value) return;
  Status s = peeraddrs::record_peer_addr(peeraddrs::peer_addrs_path(env), key, std::move(*value));
  if (!s) {
    eprint_line("PEER_ADDR_SEED_FAIL:" + std::string(key) + ": " + s.error().message);
  }
}

void record_responder_addr(roster::RosterStore& roster, std::string_view subnet,
                           const Connection& conn) {
  std::optional<Json> value = peer_addr_value(conn);
  if (!value) return;
  const std::string key = remote_key_hex(conn);
  for (auto& m : roster.members) {
    // Both fields must match: the same responder can be a member of several subnets, and just the
    // entry of the joined one is touched.
    if (m.subnet == subnet && m.pubkey_hex == key) {
      m.address = std::move(*value);
      return;
    }
  }
  (void)roster.merge_member(roster::RosterEntry{key, std::string(subnet), "", "", std::move(*value),
                                                std::to_string(ceremony_now()), 0});
}

SelfEntry self_entry(const NodeFiles& files) {
  SelfEntry self;
  // A missing name or id becomes an empty string here, and the node still gets its entry.
  // own_intro is stricter and sends nothing unless it has both.
  self.label = attachment::machine_name(files.env).value_or("");
  self.machine_id = machineid::machine_id(files.env, files.machine_guid_path).value_or("");
  self.epoch = attachment::Epoch::load(files.env).value();
  // Taken from the ceremony clock, as merge_joiner does for joiners, so that stamps from both
  // sides are in the same decimal seconds.
  self.last_seen = std::to_string(ceremony_now());
  return self;
}

void upsert_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                 std::string_view own_hex, const SelfEntry& self) {
  for (const auto& rec : subnets.subnets) {
    // The nullopt is the address: the node states none for itself. Peers learn it from the
    // connection instead, through record_responder_addr or merge_joiner.
    roster.upsert_member(rec.name, own_hex, self.label, self.machine_id, std::nullopt,
                         self.last_seen, self.epoch);
  }
}

void upsert_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                 std::string_view own_hex, const NodeFiles& files) {
  upsert_self(roster, subnets, own_hex, self_entry(files));
}

std::optional<wire::Intro> own_intro(const NodeFiles& files) {
  std::optional<std::string> label = attachment::machine_name(files.env);
  if (!label) return std::nullopt;
  std::optional<std::string> id = machineid::machine_id(files.env, files.machine_guid_path);
  if (!id) return std::nullopt;
  return wire::Intro{std::move(*label), std::move(*id)};
}

// ---- Joiner -------------------------------------------------------------------------------------

rt::Task<std::expected<Connection, PairJoinError>> connect_responder(
    Endpoint ep, std::string subnet, std::optional<NetAddr> responder, Limits limits) {
  if (responder) {
    // A given address is tried once, with no fall back to the rendezvous search: a failure here
    // ends the join.
    auto conn = co_await endpoint::connect(ep, std::move(*responder), pair_alpn());
    if (!conn) co_return unexpected(PairJoinError::no_seed_holder(conn.error().text()));
    co_return std::move(*conn);
  }
  const auto started = rt::Clock::now();
  for (;;) {
    // Worked out anew on each turn, because the hosts bind an endpoint per window. A search begun
    // at second 29 looks in window 0, and the next one, at second 30 or later, in window 1.
    const uint64_t window = totp::step_of(ceremony_now());
    auto found = co_await meet::seek(endpoint::share(ep), subnet, window);
    if (found) co_return std::move(*found);
    // Checked after a failed search, so at least one search runs even with a zero bound. The bound
    // does not cut a search short: one failing just before 75 s is followed by a pause and one
    // more full search.
    if (rt::Clock::now() - started >= limits.search) {
      co_return unexpected(PairJoinError::no_seed_holder(found.error().display()));
    }
    co_await rt::sleep(limits.search_pause);
  }
}

rt::Task<std::expected<std::string, PairJoinError>> join(Endpoint ep, std::string subnet,
                                                         std::string code,
                                                         std::optional<NetAddr> responder,
                                                         NodeFiles files, Limits limits) {
  const std::optional<wire::Intro> intro = own_intro(files);
  const identity::IdentityPublicKey own_key = endpoint::public_key(ep);

  // The endpoint is shared and the responder address copied, not moved, because the retry below
  // needs both again.
  auto reached = co_await connect_responder(endpoint::share(ep), subnet, responder, limits);
  if (!reached) co_return unexpected(std::move(reached.error()));
  std::optional<Connection> conn = std::move(*reached);

  // The ceremony fills these only on success: they hold exactly what it received.
  subnet::SubnetStore got_subnets;
  roster::RosterStore got_roster;
  auto first = co_await bounded_joiner(*conn, own_key, subnet, code, &got_subnets, &got_roster,
                                       0, intro, limits.ceremony);
  if (!first) co_return unexpected(PairJoinError::other(ceremony_exceeded_text(limits.ceremony)));
  if (!*first) {
    // Only a failed key confirmation can be cured by another code step. Other errors, such as an
    // unknown subnet or a refusal, would meet the same answer, so they are reported at once.
    if (first->error().kind != wire::PairError::Kind::Spake) {
      co_return unexpected(PairJoinError::from_pair_error(first->error()));
    }
    // The code may have rotated between reading and typing it: once more against the step
    // before, on a fresh connection.
    const PairJoinError first_error = PairJoinError::wrong_code();
    // The failed connection is let go before the pause; the retry opens its own.
    conn.reset();
    co_await rt::sleep(limits.retry_pause);
    auto again = co_await connect_responder(endpoint::share(ep), subnet, responder, limits);
    // The retry never reached the responder: that is the cause to report, not the code, which
    // the retry could not check.
    if (!again) co_return unexpected(std::move(again.error()));
    conn = std::move(*again);
    // Emptied so that save_joined sees nothing but what the second ceremony received.
    got_subnets = {};
    got_roster = {};
    // The 1 counts one step back from the time of this attempt. A code read in step 100 and typed
    // in step 101 fails the first ceremony, which uses 101, and passes here.
    auto retried = co_await bounded_joiner(*conn, own_key, subnet, code, &got_subnets,
                                           &got_roster, 1, intro, limits.ceremony);
    // A retry that times out or fails in any way still reports the wrong code, since that was the
    // first ceremony's verdict.
    if (!retried || !*retried) co_return unexpected(first_error);
    eprint_line(kRotatedNotice);
  }

  // conn is the connection whose ceremony succeeded, the first or the retry's, so the address
  // recorded is the one that worked.
  save_peer_addr(*conn, remote_key_hex(*conn), files.env);
  auto saved = save_joined(subnet, got_subnets, got_roster, *conn,
                           identity::public_key_hex(own_key), files);
  if (!saved) co_return unexpected(std::move(saved.error()));
  co_return "joined subnet '" + subnet + "'";
}

// ---- Responder ----------------------------------------------------------------------------------

rt::Task<void> respond(Connection conn, identity::IdentityPublicKey own_key, PairingLock pairing,
                       NodeFiles files, Limits limits) {
  // Tries the lock without waiting: a second joiner is refused immediately instead of queueing
  // behind a ceremony that may last its full bound.
  auto held = pairing->try_lock();
  if (!held) {
    conn.close(kBusyCloseCode, kBusyCloseReason);
    co_return;
  }
  // Read while the connection is surely open; see merge_joiner.
  const std::optional<Json> joiner_addr = peer_addr_value(conn);
  const std::string own_hex = identity::public_key_hex(own_key);
  // Loaded with the pairing lock held, so the stores already include what the previous ceremony
  // recorded. st must outlive the ceremony, which works on pointers to it.
  const ResponderStores st = load_responder_stores(own_hex, files);
  // Two bounds work together: limits.step ends a single wait on a silent joiner, and
  // limits.ceremony caps the sum of all steps. The rate limiter is reached through the held guard,
  // so no other ceremony uses it meanwhile.
  auto ran = co_await rt::timeout(limits.ceremony,
                                  wire::run_responder(conn, own_key, &st.subnets, &st.roster,
                                                      &**held, ceremony_now(), limits.step));
  if (!ran) {
    eprint_line("PAIRING_TIMEOUT: " + ceremony_exceeded_text(limits.ceremony));
  } else if (!*ran) {
    eprint_line("PAIRING_ATTEMPT_FAIL: " + ran->error().display());
  } else {
    // Still under the pairing lock, so this joiner is recorded before another ceremony can load
    // the stores.
    record_joiner(**ran, joiner_addr, own_hex, st, files);
  }
  // Released before waiting for the joiner to hang up. Otherwise a joiner that stays connected
  // would have others refused as busy for up to close_wait, 10 s by default.
  held.reset();
  (void)co_await rt::timeout(limits.close_wait, conn.closed());
}

void merge_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                  const std::optional<wire::Intro>& intro, std::optional<Json> address) {
  roster::RosterEntry entry{std::string(joiner_hex),
                            std::string(subnet),
                            intro ? intro->label : std::string(),
                            intro ? intro->machine_id : std::string(),
                            std::move(address),
                            std::to_string(ceremony_now()),
                            0};
  (void)roster.merge_member(std::move(entry));
}

// ---- Rendezvous host ----------------------------------------------------------------------------

endpoint::BindMode meet_bind_mode(const endpoint::BindMode& node_bind) {
  // Rendezvous endpoints coexist, one per attached subnet and for two windows at a time, so they
  // cannot all take one fixed port.
  if (node_bind.kind() == endpoint::BindMode::Kind::Port) return endpoint::BindMode::Default();
  return node_bind;
}

uint64_t secs_until_next_window(uint64_t now) {
  // The start of the next window. At now = 45 the step is 1, so next is 60 and 15 seconds are
  // left; at 30, exactly on a boundary, it is 60 again and the full 30 are left.
  const uint64_t next = (totp::step_of(now) + 1) * totp::TOTP_STEP_SECS;
  // The comparison keeps the unsigned subtraction from wrapping round, and the floor of 1 below
  // keeps meet_task from looping without a pause.
  const uint64_t left = next > now ? next - now : 0;
  return left < 1 ? 1 : left;
}

std::vector<std::string> attached_subnets(const perch::EnvLookup& env) {
  const auto detached = attachment::AttachmentStore::load(env);
  std::vector<std::string> names;
  for (const auto& rec : subnet::SubnetStore::load(env).subnets) {
    if (!detached.is_detached(rec.name)) names.push_back(rec.name);
  }
  return names;
}

void spawn_meet(const rt::Handle& rt, Endpoint pairing_ep, endpoint::RelaySetting relay,
                bool no_mdns, endpoint::BindMode bind, NodeFiles files, Limits limits) {
  (void)rt::spawn(rt, "pair-meet-host",
                  meet_task(std::move(pairing_ep), std::move(relay), no_mdns, meet_bind_mode(bind),
                            std::move(files), limits));
}

rt::Task<void> meet_task(Endpoint pairing_ep, endpoint::RelaySetting relay, bool no_mdns,
                         endpoint::BindMode bind, NodeFiles files, Limits limits) {
  // Needed to spawn the answer tasks on the runtime this task itself runs on.
  const rt::Handle h = co_await rt::current();
  // Dropping a set aborts its tasks.
  std::unique_ptr<rt::TaskSet<void>> previous;
  for (;;) {
    const uint64_t window = totp::step_of(ceremony_now());
    auto current = std::make_unique<rt::TaskSet<void>>();
    // The stores are read again each cycle, so a subnet joined, attached or detached meanwhile is
    // taken into account from the next window on, without a restart.
    for (auto& name : attached_subnets(files.env)) {
      current->spawn(h, "pair-meet-answer",
                     meet_answer(std::move(name), window, relay, endpoint::own_addr(pairing_ep),
                                 no_mdns, bind, limits));
    }
    // The time is read again here because binding and spawning may have used up part of the
    // window.
    co_await rt::sleep(std::chrono::seconds(secs_until_next_window(ceremony_now())));
    // The assignment destroys the set held until now, which aborts its tasks. The set made for the
    // window starting at 0 moves here at 30 and is dropped at 60, so a joiner whose clock runs a
    // little late still finds an endpoint.
    previous = std::move(current);  // the cycle before this one goes here
  }
}

rt::Task<void> meet_answer(std::string subnet, uint64_t window, endpoint::RelaySetting relay,
                           NetAddr pairing_addr, bool no_mdns, endpoint::BindMode bind,
                           Limits limits) {
  auto ep = co_await meet::host(subnet, window, std::move(relay), no_mdns, std::move(bind));
  // Ends this subnet's task for this window alone; the other subnets have tasks of their own, and
  // meet_task tries again in the next window.
  if (!ep) {
    eprint_line("PAIR_MEET_BIND_FAIL:" + subnet + ": " + ep.error().text());
    co_return;
  }
  eprint_line(meet_up_line(subnet, window, *ep));
  const std::string answered = "PAIR_MEET_ANSWERED:" + subnet + " step=" + std::to_string(window);
  const std::string failed = "PAIR_MEET_SERVE_ERR:" + subnet + ": ";
  // A crowd that keeps reconnecting is refused thousands of times a minute: the first refusal
  // is told in full, the rest as a count at most once a second.
  auto refusals = std::make_shared<meet::RefusalLines>();
  // Captures by value because the callback is moved into serve. The refusal counter is shared, so
  // that what the callback counted can still be read here after serve returns.
  meet::ProbeReport report = [answered, failed, refusals](const meet::MeetResult<void>& probe) {
    if (probe) {
      eprint_line(answered);
    } else if (!meet::refused_or_put_out(probe.error())) {
      // Real failures are printed one by one; refusals go to the branch below, which prints
      // nothing when the counter holds the line back.
      eprint_line(failed + probe.error().display());
    } else if (auto line = refusals->refused(probe.error().display(), rt::Clock::now())) {
      eprint_line(failed + *line);
    }
  };
  // Returns only when the endpoint has gone: nothing more can be answered in this window.
  auto served = co_await meet::serve(endpoint::share(*ep), pairing_addr, std::move(report),
                                     limits.meet_step);
  // Prints the refusals counted but not yet told, which would otherwise be lost with the counter.
  // An aborted task does not get this far.
  if (auto line = refusals->untold(rt::Clock::now())) eprint_line(failed + *line);
  eprint_line(failed + served.error().display());
}

}  // namespace qor::pairhost

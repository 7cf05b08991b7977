// The pairing and mesh proofs against the group operation they are built on.
//
// "spake_exchange" is one whole SPAKE2 exchange of a ceremony, both sides and the key
// confirmation included (start_joiner, respond, finish_joiner, verify_joiner). Its anchor is
// "scalarmult_ed25519", one libsodium variable-base multiplication with its input check: the
// exchange needs six such multiplications and two fixed-base ones, so it should stay near six
// anchors; "scalarmult_ed25519_base" gives the fixed-base share. "seed_proof_tag" is one seed proof
// (HMAC-SHA256 over its context); "mesh_key" one mesh-key derivation.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>

#include "net/mesh/seedproof.h"
#include "net/pairing/spake.h"
#include "proto/identity.h"

namespace {

using namespace qor;

spake::Transcript transcript() {
  static const auto j = identity::generate_identity().public_key();
  static const auto r = identity::generate_identity().public_key();
  return {"home", 4, 56666666, j, r};
}

void BM_ScalarmultEd25519(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::array<uint8_t, 32> n{}, p{}, q{};
  crypto_core_ed25519_random(p.data());
  randombytes_buf(n.data(), n.size());
  for (auto _ : state) {
    int rc = crypto_scalarmult_ed25519(q.data(), n.data(), p.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_ScalarmultEd25519)->Name("scalarmult_ed25519");

// The fixed-base multiplication, for the breakdown of the exchange.
void BM_ScalarmultBase(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::array<uint8_t, 32> n{}, q{};
  crypto_core_ed25519_scalar_random(n.data());
  for (auto _ : state) {
    int rc = crypto_scalarmult_ed25519_base_noclamp(q.data(), n.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_ScalarmultBase)->Name("scalarmult_ed25519_base");

void BM_SpakeExchange(benchmark::State& state) {
  for (auto _ : state) {
    auto [js, a] = spake::start_joiner(transcript(), "123456");
    auto r = spake::respond(transcript(), "123456", a);
    auto j = spake::finish_joiner(std::move(js), r->msg_b, r->tag);
    auto v = spake::verify_joiner(std::move(r->state), j->tag);
    if (!v) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(v->key);
  }
}
BENCHMARK(BM_SpakeExchange)->Name("spake_exchange");

seedproof::ProofContext proof_context() {
  return {"home", 3, identity::generate_identity().public_key(),
          identity::generate_identity().public_key(), {}, {}};
}

void BM_SeedProofTag(benchmark::State& state) {
  const auto ctx = proof_context();
  const auto key = seedproof::derive_mesh_key(std::array<uint8_t, 20>{}, ctx.subnet, ctx.epoch);
  for (auto _ : state) {
    auto tag = seedproof::proof_tag(ctx, key, seedproof::SeedRole::Dialer);
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_SeedProofTag)->Name("seed_proof_tag");

void BM_MeshKey(benchmark::State& state) {
  const std::array<uint8_t, 20> seed{};
  for (auto _ : state) {
    auto key = seedproof::derive_mesh_key(seed, "home", 3);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_MeshKey)->Name("mesh_key");

}  // namespace

BENCHMARK_MAIN();

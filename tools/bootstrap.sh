#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), configures and builds.
#   tools/bootstrap.sh [build-dir] [extra cmake arguments...]
# The default build directory is `build` (RelWithDebInfo). Safe to run again: it only installs
# what is missing and rebuilds what changed.
#
# The QUIC transport needs ngtcp2 1.x. Debian 13 ships it; Debian 12 ships the pre-1.0 line in
# its release and 1.x in bookworm-backports, which this script then adds as a source of its own
# (one file under /etc/apt/sources.list.d/, nothing else touched) and installs ngtcp2 from.
# The fuzzing toolchain is not installed here: tools/fuzz.sh installs it when it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/debian.sh
source tools/debian.sh

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libsodium-dev
  libgnutls28-dev libjemalloc-dev
)
ngtcp2_packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

debian_install "${packages[@]}"
debian_install_ngtcp2 "${ngtcp2_packages[@]}"

build_dir="${1:-build}"
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir"

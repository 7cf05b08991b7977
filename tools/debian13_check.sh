#!/usr/bin/env bash
# Runs the README's two commands in a fresh Debian 13 (trixie) chroot, as a new user on that
# release would: the main job, then the tests. Fails if either fails or the build warns.
#   tools/debian13_check.sh [chroot dir, default /var/tmp/qor-trixie] [mirror]
# Needs root (or sudo) and debootstrap (installed when missing). Only the package downloads
# leave the machine. The checkout's tracked files (as they are in the work tree) are copied in;
# an existing chroot is reused, its copy of the project replaced.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, when set, are passed on into the chroot,
# so that the build and the tests can be held to a few jobs on a shared machine; the tests
# otherwise run as many at once as there are CPUs. With QOR_CHECK_ANCHOR_MIB set, one round of
# the QUIC anchor (bench/quic_anchor.sh, that many MiB) runs in the chroot after the tests,
# against the chroot's own quic_bench, with the example programs of the release itself.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/debian.sh
source tools/debian.sh

root="${1:-/var/tmp/qor-trixie}"
mirror="${2:-$(_debian_mirror "$(debian_codename)")}"
log_dir="$root/var/log/qor-check"

trap debian_chroot_release EXIT
debian_chroot_ready "$root" "$mirror"

echo "== copying the checkout into $root/root/qor"
debian_sudo rm -rf "$root/root/qor"
debian_sudo mkdir -p "$root/root/qor" "$log_dir"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - -cf - 2>/dev/null | debian_sudo tar -C "$root/root/qor" -xf -

jobs_env=()
for v in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
  [ -n "${!v:-}" ] && jobs_env+=("$v=${!v}")
done
in_chroot() {
  debian_sudo chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 QOR_NTP_SERVER=off "${jobs_env[@]}" /bin/bash -c "cd /root/qor && $1"
}

echo "== main job (README command 1)"
step_start=$SECONDS
in_chroot './tools/bootstrap.sh 2>&1 | tee /var/log/qor-check/build.log; \
  test "${PIPESTATUS[0]}" -eq 0 && build/tests/presence/qor_presence'
main_seconds=$((SECONDS - step_start))
warnings=$(grep -c 'warning:' "$log_dir/build.log" || true)
echo "== build warnings: $warnings"

echo "== tests (README command 2)"
step_start=$SECONDS
in_chroot './tools/bootstrap.sh && ctest --test-dir build --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"'
tests_seconds=$((SECONDS - step_start))
# The first step's time holds the installs, the whole build and the scenarios; the second's
# only the tests, the build being done by then.
echo "== wall-clock: main job $((main_seconds / 60)) min $((main_seconds % 60)) s," \
  "tests $((tests_seconds / 60)) min $((tests_seconds % 60)) s"

if [ -n "${QOR_CHECK_ANCHOR_MIB:-}" ]; then
  echo "== QUIC anchor, 1 round of $QOR_CHECK_ANCHOR_MIB MiB"
  in_chroot "bench/quic_anchor.sh 1 $((QOR_CHECK_ANCHOR_MIB)) build/bench/quic_bench"
fi

in_chroot 'echo "== versions: $(. /etc/os-release; echo "$PRETTY_NAME"), $(g++ --version | head -n 1),
  ngtcp2 $(dpkg-query -W -f="\${Version}" libngtcp2-dev)"'
if [ "$warnings" -ne 0 ]; then
  grep 'warning:' "$log_dir/build.log" | head -n 20
  echo "== the build warned" >&2
  exit 1
fi
echo "== Debian 13 check passed"

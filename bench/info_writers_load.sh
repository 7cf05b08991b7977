#!/usr/bin/env bash
# Runs info_writers_bench beside two busy loops per CPU, the load under which a waiting writer
# is least likely to be scheduled before a busy one takes the lock again, and stops the loops
# (only those it started) however the run ends.
#
#   bench/info_writers_load.sh [BUILD_DIR] [bench arguments...]     (default build directory:
#                                                                    build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
shift || true
[[ "$build" = /* ]] || build="$root/$build"
bench="$build/bench/info_writers_bench"
[ -x "$bench" ] || { echo "no $bench: build the target info_writers_bench first" >&2; exit 2; }

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for _ in $(seq $((2 * $(nproc)))); do
  (while :; do :; done) &
  loops+=("$!")
done
echo "load: ${#loops[@]} busy loops on $(nproc) CPUs" >&2
"$bench" "$@"

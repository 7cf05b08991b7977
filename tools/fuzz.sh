#!/usr/bin/env bash
# Builds the tree with clang under ASan+UBSan and coverage instrumentation and runs each libFuzzer
# target (every src/**/*_fuzz.cpp) for a bounded time. Any finding (crash, sanitizer report, leak,
# time-out, out of memory) fails the script.
#   tools/fuzz.sh [seconds per target, default 30] [build dir, default build-fuzz] [targets...]
#   tools/fuzz.sh --build [build dir, default build-fuzz]
# Without target names every target is built and runs (as CI does); with them only those. The
# same tree holds the unit tests, built with the same flags: --build configures and builds all of
# it (tests, fuzz programs, and clang's lock analysis on the way) and runs nothing, so that CI
# runs the tests under ASan+UBSan from it and then fuzzes without building again.
# A target's seeds are in fuzz/seeds/<target>/, its dictionary in fuzz/<target>.dict, and flags
# of its own (one a line, after the common ones, so they take their place) in
# fuzz/<target>.options: a reader whose bound is past the common -max_len needs a longer one.
# The clang, libFuzzer and sanitizer runtimes of the release are installed when missing
# (tools/debian.sh picks the version; QOR_FUZZ_CXX names another compiler and installs nothing).
# The tree is built at -O1 with line tables only: a sanitizer report needs file and line, not
# variables, and -O2 with full debug information takes about half as long again to compile. The
# unit tests' own code is built at -O0, which halves its compile time; the product code they
# drive keeps -O1.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/debian.sh
source tools/debian.sh

build_all=""
if [ "${1:-}" = "--build" ]; then
  build_all=1
  shift
  set -- 0 "$@"
fi
seconds="${1:-30}"
build_dir="${2:-build-fuzz}"
if [ -n "${QOR_FUZZ_CXX:-}" ]; then
  cxx=$QOR_FUZZ_CXX
else
  clang_version=$(debian_fuzz_clang)
  # llvm-N holds the symbolizer of that release: without it a report has addresses, no lines.
  debian_install "clang-$clang_version" "libclang-rt-$clang_version-dev" \
    "libfuzzer-$clang_version-dev" "llvm-$clang_version"
  cxx="clang++-$clang_version"
  symbolizer="/usr/lib/llvm-$clang_version/bin/llvm-symbolizer"
  [ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}"
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DQOR_TEST_COMPILE_OPTIONS="-O0;-gline-tables-only" \
  -DCMAKE_CXX_COMPILER="$cxx" -DQOR_FUZZ=ON -DQOR_SANITIZE=address -DQOR_BENCH=OFF >/dev/null
if [ -n "$build_all" ]; then
  cmake --build "$build_dir"
  exit 0
fi

mapfile -t targets < <(find src -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets" >&2
  exit 1
fi
(($# > 2)) && targets=("${@:3}")
cmake --build "$build_dir" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# libFuzzer runs on one thread, so the targets run side by side, one per CPU (QOR_FUZZ_JOBS):
# each still has a whole CPU for its time, and the run takes a fraction of the wall-clock time.
# A target's output goes to its own log, printed when it ends.
fuzz_jobs="${QOR_FUZZ_JOBS:-$(nproc)}"
declare -A running=()  # pid -> target
failed=()
stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_running EXIT
finish_one() {
  local pid="" status=0 t
  wait -n -p pid "${!running[@]}" || status=$?
  t=${running[$pid]}
  unset "running[$pid]"
  echo "== $t ended"
  cat "$build_dir/fuzz-$t.log"
  if ((status != 0)); then
    failed+=("$t")
    echo "== $t: a finding (exit status $status); its input is $build_dir/crash-$t-*" >&2
  fi
}

for t in "${targets[@]}"; do
  corpus="$build_dir/corpus/$t"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -print_final_stats=1 -artifact_prefix="$build_dir/crash-$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  if [ -f "fuzz/$t.options" ]; then
    mapfile -t own < <(grep -v -e '^#' -e '^$' "fuzz/$t.options")
    args+=("${own[@]}")
  fi
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
  while ((${#running[@]} >= fuzz_jobs)); do finish_one; done
  echo "== fuzzing $t for ${seconds}s"
  "$build_dir/$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$build_dir/fuzz-$t.log" 2>&1 &
  running[$!]=$t
done
while ((${#running[@]})); do finish_one; done
if ((${#failed[@]})); then
  echo "== fuzzing found something in: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzzing found nothing"

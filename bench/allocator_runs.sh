#!/usr/bin/env bash
# Runs the session figures of several builds or allocator settings in turn (A B C A B C...), so
# that a machine's changing load falls on each alike, and prints each figure's median and range
# per option. Each option is LABEL=BUILD_DIR[:VAR=VALUE...] (a build directory relative to the
# source tree, or absolute), the variables set for its runs only
# (MALLOC_CONF for jemalloc's settings, LD_PRELOAD for another allocator in the C-library build).
#
#   bench/allocator_runs.sh ROUNDS rest|session OPTION...
#   bench/allocator_runs.sh 5 rest now=build sys=build-sys \
#       'no-tcache=build:MALLOC_CONF=tcache:false'
#
# rest:    broker_memory_bench --idle-sessions 100, --idle-viewers 32, --after-output 64 (MB,
#          with tmux's figures of the same runs)
# session: session_bench's controller with 32 viewers against the plain pty reader under the same
#          socket load (MB/s, the ratio, and tmux of the same runs)
set -euo pipefail
rounds="${1:?rounds}"
what="${2:?rest or session}"
shift 2
[ $# -gt 0 ] || { echo "no option given" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
# Every run's output is kept there, one file per option, for a second look.
out="$(mktemp -d /tmp/qor-allocator-runs-XXXXXX)"
echo "outputs in $out" >&2

# Runs the program $2 (with its arguments) of option $1 and appends its output to $out/$label.
run() {
  local spec="$1" label dir
  shift
  label="${spec%%=*}"
  local rest="${spec#*=}"
  dir="${rest%%:*}"
  local -a envs=()
  if [ "$rest" != "$dir" ]; then
    IFS=':' read -r -a parts <<<"${rest#*:}"
    # A value may hold a ':' itself (tcache:false): a part without '=' continues the last one.
    for p in "${parts[@]}"; do
      if [[ "$p" == *=* ]] || [ ${#envs[@]} -eq 0 ]; then envs+=("$p"); else
        envs[-1]="${envs[-1]}:$p"
      fi
    done
  fi
  local prog="$1"
  shift
  [[ "$dir" == /* ]] || dir="$root/$dir"
  env "${envs[@]}" "$dir/bench/$prog" "$@" >>"$out/$label" 2>>"$out/$label.err" || {
    echo "$label: $prog failed:" >&2
    tail -5 "$out/$label.err" >&2
    exit 1
  }
}

for r in $(seq 1 "$rounds"); do
  for spec in "$@"; do
    case "$what" in
      rest)
        run "$spec" broker_memory_bench --idle-sessions 100
        run "$spec" broker_memory_bench --idle-viewers 32
        run "$spec" broker_memory_bench --after-output 64
        ;;
      session)
        run "$spec" session_bench --benchmark_filter='BM_PacedPtyFanout/135|BM_Fanout/0|BM_Tmux'
        ;;
      *) echo "rest or session" >&2; exit 2 ;;
    esac
    echo "round $r ${spec%%=*} done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  done
done

# The median and range of the numbers on stdin, one a line.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f, n=%d)", m, v[1], v[NR], NR }'
}
# The number after the text $2 on the lines of file $1 that hold $3.
field() { grep -F -- "$3" "$1" | sed -n "s|.*$2 \([0-9.]*\).*|\1|p"; }

for spec in "$@"; do
  label="${spec%%=*}"
  f="$out/$label"
  echo "== $label"
  case "$what" in
    rest)
      # Own (anonymous) memory, on which the goals are, and the resident size.
      for row in 'idle sh sessions' 'idle viewers' 'of output with'; do
        for who in broker tmux; do
          [ "$row" = 'of output with' ] && [ $who = tmux ] && continue
          printf '  %-17s %-6s own MB %-28s resident MB %s\n' "${row% with}" $who \
            "$(field "$f" "$who" "$row" | stats)" \
            "$(grep -F -- "$row" "$f" | sed -n "s/.*$who [0-9.]* MB own (resident \([0-9.]*\).*/\1/p" |
              stats)"
        done
      done
      ;;
    session)
      echo "  controller MB/s:                   $(field "$f" 'controller' 'session output:' | stats)"
      echo "  plain reader, same load, MB/s:     $(field "$f" 'socket load' 'session output:' | stats)"
      echo "  ratio:                             $(field "$f" 'MB/s:' 'session output:' | stats)"
      echo "  tmux MB/s:                         $(field "$f" 'tmux' 'session output:' | stats)"
      ;;
  esac
done

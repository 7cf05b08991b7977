#!/usr/bin/env bash
# The tmux anchors of the session benchmarks, tmux run as a program.
#
#   bench/tmux_anchor.sh BYTES        a program writes BYTES to its terminal inside tmux, with one
#                                     client attached (on a pseudo-terminal of its own, through
#                                     script(1)); prints the nanoseconds the program took to write
#                                     them all, which is how fast tmux drained its terminal
#   bench/tmux_anchor.sh windows N    a tmux server with N windows, each an idle `sh`, no client;
#                                     prints the server's memory in KiB once settled: resident,
#                                     anonymous resident, proportional share (Pss)
#   bench/tmux_anchor.sh clients N    a tmux server with one window of an idle `sh` and N clients
#                                     attached; prints the same three figures
set -euo pipefail
mode="${1:?byte count, or windows N, or clients N}"

if ! command -v tmux >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q tmux >/dev/null
fi
# tmux and its programs keep the C library's allocator, whatever the caller was measuring.
unset LD_PRELOAD MALLOC_CONF

dir="$(mktemp -d /tmp/qor-tmux-anchor-XXXXXX)"
sock="$dir/sock"
out="$dir/ns"
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  # The attached clients' script(1) processes end with the server; wait for them.
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits until `tmux list-clients` counts $1 clients (10 s at most).
wait_clients() {
  for _ in $(seq 1 200); do
    [ "$(tmux -S "$sock" list-clients 2>/dev/null | wc -l)" -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "tmux_anchor: only $(tmux -S "$sock" list-clients | wc -l) of $1 clients attached" >&2
  return 1
}

# Read-only (-r), as the broker's viewers are: script(1) passes the end of its empty input on
# as a ^D, which a writing client would type into the window's shell and end the server with.
attach() {
  script -qfc "tmux -S $sock attach -r -t bench" /dev/null >/dev/null 2>&1 </dev/null &
}

# The server's memory in KiB, 3 s after the last change (its own figure settles): resident,
# of that the anonymous (its own, not pages of files it maps), and its proportional share.
server_rss() {
  sleep 3
  local pid
  pid="$(tmux -S "$sock" display-message -p '#{pid}')"
  echo "$(awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { print r, a }' \
    "/proc/$pid/status") $(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup")"
}

case "$mode" in
  windows)
    n="${2:?window count}"
    tmux -S "$sock" -f /dev/null new-session -d -s bench -x 80 -y 24 sh
    for _ in $(seq 2 "$n"); do tmux -S "$sock" new-window -t bench sh; done
    server_rss
    ;;
  clients)
    n="${2:?client count}"
    tmux -S "$sock" -f /dev/null new-session -d -s bench -x 80 -y 24 sh
    # One at a time: tmux 3.3 has been seen to end when many clients attach at the same moment.
    for i in $(seq 1 "$n"); do
      attach
      wait_clients "$i"
    done
    server_rss
    ;;
  *)
    bytes="$mode"
    program="tmux -S $sock wait-for go; stty raw -echo; s=\$(date +%s%N); head -c $bytes /dev/zero; \
e=\$(date +%s%N); echo \$((e - s)) > $out; tmux -S $sock wait-for -S done; sleep 5"
    tmux -S "$sock" -f /dev/null new-session -d -s bench -x 80 -y 24 "$program"
    attach
    wait_clients 1
    tmux -S "$sock" wait-for -S go
    tmux -S "$sock" wait-for done
    cat "$out"
    ;;
esac

#!/usr/bin/env bash
# The anchor of the session fan-out benchmark: a program writes N bytes to its terminal inside
# tmux, with one client attached (on a pseudo-terminal of its own, through script(1)). Prints the
# nanoseconds the program took to write them all, which is how fast tmux drained its terminal.
#   bench/tmux_anchor.sh 268435456
set -euo pipefail
bytes="${1:?byte count}"

if ! command -v tmux >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q tmux >/dev/null
fi

dir="$(mktemp -d /tmp/qor-tmux-anchor-XXXXXX)"
sock="$dir/sock"
out="$dir/ns"
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

program="tmux -S $sock wait-for go; stty raw -echo; s=\$(date +%s%N); head -c $bytes /dev/zero; \
e=\$(date +%s%N); echo \$((e - s)) > $out; tmux -S $sock wait-for -S done; sleep 5"
tmux -S "$sock" -f /dev/null new-session -d -s bench -x 80 -y 24 "$program"
script -qfc "tmux -S $sock attach -t bench" /dev/null >/dev/null 2>&1 &
for _ in $(seq 1 200); do
  [ -n "$(tmux -S "$sock" list-clients 2>/dev/null)" ] && break
  sleep 0.05
done
tmux -S "$sock" wait-for -S go
tmux -S "$sock" wait-for done
cat "$out"

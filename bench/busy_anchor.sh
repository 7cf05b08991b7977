#!/usr/bin/env bash
# Runs bench/busy_bench of two builds in alternation against one server program, and prints each
# round and the medians of each build: how a process busy with bulk on many connections serves a
# new handshake and another connection's echo, under one runtime against another.
#   bench/busy_anchor.sh ROUNDS "SENDERS..." PROBE_A PROBE_B [same|apart] [seconds]
# The server is PROBE_A's program for both (QOR_BUSY_SERVER).
set -euo pipefail
rounds=${1:?rounds} senders=${2:?senders} a=${3:?probe A} b=${4:?probe B}
mode=${5:-same} seconds=${6:-4}
median() { sort -g | awk '{v[NR]=$1} END {print (NR ? v[int((NR+1)/2)] : "-")}'; }
for n in $senders; do
  out_a=$(mktemp) out_b=$(mktemp)
  for ((i = 1; i <= rounds; i++)); do
    for p in a b; do
      prog=$a out=$out_a
      [ "$p" = b ] && prog=$b out=$out_b
      line=$(QOR_BUSY_SERVER=$a "$prog" "$n" "$seconds" 1 "$mode" | grep '^round')
      echo "$p $line"
      echo "$line" >>"$out"
    done
  done
  for p in a b; do
    out=$out_a
    [ "$p" = b ] && out=$out_b
    hs=$(sed -E 's/.*handshake p50 ([0-9.]+).*/\1/' "$out" | median)
    ec=$(sed -E 's/.*echo p50 ([0-9.]+).*/\1/' "$out" | median)
    mib=$(sed -E 's/.*senders( \(probes apart\))? ([0-9.]+) MiB.*/\2/' "$out" | median)
    echo "$p median of $rounds: $n senders, $mib MiB/s, handshake p50 $hs ms, echo p50 $ec ms"
  done
  rm -f "$out_a" "$out_b"
done

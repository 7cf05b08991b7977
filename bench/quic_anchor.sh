#!/usr/bin/env bash
# The anchor of the QUIC bulk benchmark, measured in the same run: ngtcp2's example server
# (gtlsserver) serves a file of the same size over loopback and its example client (gtlsclient)
# fetches it over one stream, discarding the bytes as quic_bench's receiver does. Rounds
# alternate between the anchor and every quic_bench binary given (say the one before a change and
# the one after), so that the shared machine's load falls on all alike; the medians come last.
#   bench/quic_anchor.sh ROUNDS MIB build/bench/quic_bench [other/quic_bench ...]
# quic_bench runs with 300 handshakes and 500 concurrent dials, so every round reports those too.
# Besides the wall-clock time, each bulk run reports the CPU time per MiB of both ends together
# (for the anchor: the client's and the server's process), which a loaded machine disturbs less.
set -euo pipefail
rounds="${1:?rounds}"
mib="${2:?MiB}"
shift 2
[ "$#" -gt 0 ] || { echo "no quic_bench binary given" >&2; exit 2; }

if ! command -v gtlsclient >/dev/null || ! command -v gtlsserver >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q ngtcp2-client ngtcp2-server >/dev/null
fi
PATH="$PATH:/usr/sbin"

dir="$(mktemp -d /tmp/qor-quic-anchor-XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir "$dir/htdocs"
head -c "$((mib << 20))" /dev/zero >"$dir/htdocs/blob"
port=$((20000 + RANDOM % 20000))
# The examples run with their own defaults: larger flow-control windows made them no faster here.
gtlsserver -q -d "$dir/htdocs" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" >/dev/null 2>&1 &
server_pid=$!
sleep 0.5

# The CPU time (user and system) the server has used so far, in ms.
server_cpu_ms() {
  local f
  read -r -a f <"/proc/$server_pid/stat"
  echo "scale=1; (${f[13]} + ${f[14]}) * 1000 / $(getconf CLK_TCK)" | bc
}

# One fetch: its wall-clock time, then the CPU time of client and server together, in ms. The
# client's own time goes to a file of its own: on stderr it would share the client's stream,
# which is discarded.
anchor_ms() {
  local s e c0 c1 client
  c0=$(server_cpu_ms)
  s=$(date +%s%N)
  /usr/bin/time -o "$dir/client_time" -f "%U %S" timeout 120 gtlsclient -q \
    --exit-on-all-streams-close 127.0.0.1 "$port" "https://127.0.0.1:$port/blob" \
    >/dev/null 2>/dev/null || true
  e=$(date +%s%N)
  c1=$(server_cpu_ms)
  client=$(tail -1 "$dir/client_time")
  echo "scale=1; ($e - $s) / 1000000" | bc
  echo "$client" | awk -v c0="$c0" -v c1="$c1" '
    NF != 2 { print "no CPU time for the example client" > "/dev/stderr"; exit 1 }
    { printf "%.1f\n", ($1 + $2) * 1000 + c1 - c0 }'
}

results="$dir/results"
for round in $(seq 1 "$rounds"); do
  read -r -d '' a cpu < <(anchor_ms) || true
  echo "round $round: anchor (ngtcp2 example) $mib MiB in $a ms, cpu $cpu ms"
  echo "anchor bulk_ms $a" >>"$results"
  echo "anchor cpu_ms_per_mib $(echo "scale=3; $cpu / $mib" | bc)" >>"$results"
  for bin in "$@"; do
    out=$("$bin" 300 "$mib" 500)
    echo "round $round: $bin"
    echo "$out" | sed 's/^/    /'
    echo "$out" | awk -v b="$bin" '
      /^handshake/ { for (i = 1; i <= NF; i++) if ($i == "median") print b, "handshake_ms", $(i + 1) }
      /^bulk:/ { print b, "bulk_ms", $5; for (i = 1; i <= NF; i++) if ($i == "per") print b, "cpu_ms_per_mib", $(i - 2) }
      /^concurrent/ { print b, "dials_ms", $8; gsub(/[(+]/, "", $16); print b, "kib_per_conn", $16 }' \
      >>"$results"
  done
done

echo "medians over $rounds rounds ($mib MiB):"
sort -k1,1 -k2,2 -k3,3n "$results" | awk -v mib="$mib" '
  function flush() {
    if (n == 0) return
    m = v[int((n + 1) / 2)]
    line = sprintf("  %-40s %-13s %10.2f", key1, key2, m)
    if (key2 == "bulk_ms") line = line sprintf("  = %.1f MiB/s", mib * 1000 / m)
    print line
    n = 0
  }
  { if ($1 != key1 || $2 != key2) { flush(); key1 = $1; key2 = $2 } v[++n] = $3 }
  END { flush() }'

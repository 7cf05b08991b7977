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
#
# The anchor is the example pair of the library the product runs on, ngtcp2 1.x. Debian 12's
# release still carries the 0.12 examples (and prefers them: its backports have the lower
# priority), so there they come from bookworm-backports, as the library itself does; Debian 13
# ships 1.x in the release. The programs run are the packaged ones, whose version (and that of the
# library they load) is checked and printed beside the figures; 0.x examples are refused.
set -euo pipefail
# shellcheck source=tools/debian.sh
source "$(dirname "$0")/../tools/debian.sh"

rounds="${1:?rounds}"
mib="${2:?MiB}"
shift 2
[ "$#" -gt 0 ] || { echo "no quic_bench binary given" >&2; exit 2; }
for bin in "$@"; do
  [ -x "$bin" ] || { echo "$bin: not a program" >&2; exit 2; }
done

# What the measurement itself runs: the certificate, the arithmetic and the CPU times.
debian_install openssl bc time
debian_install_ngtcp2 ngtcp2-client ngtcp2-server

# The upstream version of an installed package: 1.11.0-1~bpo12+1 is 1.11.0.
upstream_version() {
  dpkg-query -W -f='${Version}' "$1" | sed -E 's/^[0-9]+://; s/[-+~].*$//'
}
# The packaged program named $2 of package $1.
packaged_program() {
  dpkg -L "$1" | grep -E "/s?bin/$2\$" | head -n 1
}
refuse() {
  echo "$1" >&2
  echo "the anchor is ngtcp2 1.x's example pair; on Debian 12 install it with" >&2
  echo "  apt-get install -t bookworm-backports ngtcp2-client ngtcp2-server" >&2
  exit 1
}
example_client=$(packaged_program ngtcp2-client gtlsclient)
example_server=$(packaged_program ngtcp2-server gtlsserver)
[ -x "$example_client" ] && [ -x "$example_server" ] || refuse "the ngtcp2 packages hold no gtlsclient/gtlsserver"
example_version=$(upstream_version ngtcp2-client)
for p in ngtcp2-client ngtcp2-server; do
  v=$(upstream_version "$p")
  dpkg --compare-versions "$v" ge 1.0 || refuse "$p is $v: the 0.x example programs are not the anchor"
  [ "$v" = "$example_version" ] || refuse "ngtcp2-client is $example_version but ngtcp2-server $v"
done
# The library the examples load at run time, which is what their figures measure.
library=$(ldd "$example_client" | awk '$1 ~ /^libngtcp2\.so/ { print $3; exit }')
[ -n "$library" ] || refuse "$example_client loads no libngtcp2"
library_package=$(dpkg -S "$(readlink -f "$library")" | cut -d: -f1 | head -n 1)
library_version=$(upstream_version "$library_package")
dpkg --compare-versions "$library_version" ge 1.0 ||
  refuse "$example_client loads libngtcp2 $library_version: the 0.x library is not the anchor"
anchor="ngtcp2-$example_version-example"
echo "anchor: ngtcp2 example programs $example_version ($example_client, $example_server)," \
  "library $library_package $library_version"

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
# Whether a UDP socket of this network namespace is bound to 127.0.0.1:$1.
udp_bound() {
  grep -q "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") " /proc/net/udp
}
port=$((20000 + RANDOM % 20000))
while udp_bound "$port"; do port=$((20000 + RANDOM % 20000)); done
# The examples run with their own defaults: larger flow-control windows made them no faster here.
"$example_server" -q -d "$dir/htdocs" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" >/dev/null 2>&1 &
server_pid=$!
# The first fetch goes out once the server holds its port (a loaded machine may take a while to
# start it); a server that has ended, or not bound within 10 s, ends the run.
for _ in $(seq 1 100); do
  udp_bound "$port" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "$example_server ended at start" >&2; exit 1; }
  sleep 0.1
done
udp_bound "$port" || { echo "$example_server has not bound 127.0.0.1:$port" >&2; exit 1; }

# One untimed fetch to disk first: the timed ones discard the bytes, and the example client ends
# with status 0 even when the server answers 404, so only a saved file shows that the whole blob
# arrives.
mkdir "$dir/download"
timeout 120 "$example_client" -q --exit-on-all-streams-close --download="$dir/download" \
  127.0.0.1 "$port" "https://127.0.0.1:$port/blob" >/dev/null 2>&1 || true
got=$(stat -c %s "$dir/download/blob" 2>/dev/null || echo 0)
if [ "$got" -ne "$((mib << 20))" ]; then
  echo "the example client fetched $got of $((mib << 20)) bytes from the example server" >&2
  exit 1
fi
rm -rf "$dir/download"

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
  local s e c0 c1 client status=0
  c0=$(server_cpu_ms)
  s=$(date +%s%N)
  /usr/bin/time -o "$dir/client_time" -f "%U %S" timeout 120 "$example_client" -q \
    --exit-on-all-streams-close 127.0.0.1 "$port" "https://127.0.0.1:$port/blob" \
    >/dev/null 2>/dev/null || status=$?
  e=$(date +%s%N)
  if [ "$status" -ne 0 ]; then
    echo "the example client failed (status $status)" >&2
    return 1
  fi
  c1=$(server_cpu_ms)
  client=$(tail -1 "$dir/client_time")
  echo "scale=1; ($e - $s) / 1000000" | bc
  echo "$client" | awk -v c0="$c0" -v c1="$c1" '
    NF != 2 { print "no CPU time for the example client" > "/dev/stderr"; exit 1 }
    { printf "%.1f\n", ($1 + $2) * 1000 + c1 - c0 }'
}

results="$dir/results"
for round in $(seq 1 "$rounds"); do
  a="" cpu=""
  read -r -d '' a cpu < <(anchor_ms) || true
  [ -n "$cpu" ] || { echo "round $round: the anchor's fetch gave no figures" >&2; exit 1; }
  echo "round $round: anchor (ngtcp2 $example_version example) $mib MiB in $a ms, cpu $cpu ms"
  echo "$anchor bulk_ms $a" >>"$results"
  echo "$anchor cpu_ms_per_mib $(echo "scale=3; $cpu / $mib" | bc)" >>"$results"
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

echo "medians over $rounds rounds ($mib MiB; anchor: ngtcp2 $example_version examples," \
  "library $library_version):"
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

#!/usr/bin/env bash
# Interop check of the QUIC endpoint against quic-go, both ways, in a Debian 13 chroot:
#   tools/quicgo_interop.sh [MiB per transfer, default 64]
# Debian 12's quic-go (0.29) is too old for this; Debian 13 packages 0.50.1 with
# Go 1.24. So a trixie chroot (QOR_INTEROP_ROOT, default /var/tmp/qor-interop-trixie) is made
# once with debootstrap and reused; the checkout's files are copied in, the product is built
# there with tools/bootstrap.sh (bench/quic_peer among its programs) and the quic-go peer
# (tools/interop/quicgo) with the packaged Go sources, offline, in GOPATH mode. Both peers run
# in the chroot and meet on 127.0.0.1 (ports QOR_INTEROP_PORT, default 47310, and the next 4).
#
# Cases: 64 MiB sent and fetched on one stream, quic-go client to the product's server and the
# product's client to a quic-go server, with product to product and quic-go to quic-go for
# comparison, the product's client through a quic-go server's Retry and a quic-go client that
# starts with QUIC version 2 through the product's Version Negotiation; then handshakes that
# must be refused, with the side that refuses and its error: a wrong expected peer id, a wrong
# ALPN, an ECDSA certificate, no client certificate, each way where it applies. Prints a table
# (case, result, MiB/s) and exits non-zero on any wrong result.
# A second run rebuilds nothing that did not change and takes seconds.
#
# Needs root (or sudo). Every command runs on the CPUs in QOR_INTEROP_CPUS (a taskset list;
# default the last two CPUs the script may run on, or all of them when it may run on two or
# fewer), at nice 19, with at most 2 build jobs: the machine may be timing something else.
set -euo pipefail
cd "$(dirname "$0")/.."

# The last two CPUs of a CPU list ("0-3,8-9" as /proc gives it), or all of them when it holds
# two or fewer, as a taskset list.
pick_cpus() {
  local range lo hi i
  local -a ranges all=()
  IFS=, read -ra ranges <<<"$1"
  for range in "${ranges[@]}"; do
    lo=${range%-*}
    hi=${range#*-}
    for ((i = lo; i <= hi; i++)); do all+=("$i"); done
  done
  local n=${#all[@]}
  if ((n > 2)); then
    echo "${all[n - 2]},${all[n - 1]}"
  else
    (IFS=,; echo "${all[*]}")
  fi
}

if [ -n "${QOR_INTEROP_CPUS:-}" ]; then
  cpus=$QOR_INTEROP_CPUS
else
  cpus=$(pick_cpus "$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)")
fi
if [ -z "${_QOR_INTEROP_PINNED:-}" ]; then
  exec env _QOR_INTEROP_PINNED=1 taskset -c "$cpus" nice -n 19 "$0" "$@"
fi

# shellcheck source=tools/debian.sh
source tools/debian.sh

started=$SECONDS
mib="${1:-64}"
root="${QOR_INTEROP_ROOT:-/var/tmp/qor-interop-trixie}"
port="${QOR_INTEROP_PORT:-47310}"
alpn="qor-interop/1"
tree=/root/qor-interop        # in the chroot
work=/tmp/qor-interop         # in the chroot: id files and logs
logs="$root$work"

# What runs a command as root, for a command that a function cannot run (xargs) or whose
# process id is wanted ($!: the server itself, or sudo, which passes a signal on).
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

servers=()
cleanup() {
  local i
  for i in "${servers[@]}"; do debian_sudo kill "$i" 2>/dev/null || true; done
  for i in "${servers[@]}"; do wait "$i" 2>/dev/null || true; done
  debian_chroot_release
}
trap cleanup EXIT
debian_chroot_ready "$root"

in_chroot() {
  debian_sudo chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 QOR_NTP_SERVER=off CMAKE_BUILD_PARALLEL_LEVEL=2 /bin/bash -c "cd $tree && $1"
}

# The tracked files as they are in the work tree, in place of the last copy, the build folder
# kept: a file whose content changed is copied with a new time, so the build sees it even when
# the build that last ran started after the edit; files the checkout no longer has go.
echo "== copying the checkout into $root$tree"
dst="$root$tree"
debian_sudo mkdir -p "$dst"
changed=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue  # removed from the work tree, not yet from the index
  if ! cmp -s -- "$f" "$dst/$f"; then
    debian_sudo mkdir -p -- "$dst/$(dirname -- "$f")"
    debian_sudo cp --preserve=mode -- "$f" "$dst/$f"
    changed=$((changed + 1))
  fi
done < <(git ls-files -z --cached --others --exclude-standard)
comm -z -13 <(git ls-files -z --cached --others --exclude-standard | sort -z) \
  <(cd "$dst" && find . -path ./build -prune -o -type f -printf '%P\0' | sort -z) |
  (cd "$dst" && xargs -0 -r "${as_root[@]}" rm -f --)
echo "== $changed files changed"

echo "== building the product (tools/bootstrap.sh) and the quic-go peer in the chroot"
step=$SECONDS
in_chroot './tools/bootstrap.sh > /tmp/qor-interop-build.log 2>&1 ||
  { tail -n 40 /tmp/qor-interop-build.log; exit 1; }
  source tools/debian.sh && debian_install golang-go golang-github-lucas-clemente-quic-go-dev'
# Offline: the packaged sources under /usr/share/gocode, no module proxy, the local toolchain.
in_chroot 'cd tools/interop/quicgo && GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off \
  GOTOOLCHAIN=local GOFLAGS= GOCACHE=/root/.cache/go-build go build -o '"$tree"'/build/quicgo_peer .'
echo "== built in $((SECONDS - step)) s"

versions=$(in_chroot 'echo "$(. /etc/os-release; echo "$PRETTY_NAME"); quic-go $(dpkg-query -W \
  -f="\${Version}" golang-github-lucas-clemente-quic-go-dev); $(go version | cut -d" " -f3-4);
  ngtcp2 $(dpkg-query -W -f="\${Version}" libngtcp2-dev); GnuTLS $(dpkg-query -W \
  -f="\${Version}" libgnutls28-dev)"' | tr -s '\n ' '  ')

# --- the peers ---
qor=build/bench/quic_peer
go=build/quicgo_peer
debian_sudo rm -rf "$logs"
debian_sudo mkdir -p "$logs"

declare -A server_port server_log
start_server() {  # name, port, program and options
  local name=$1 p=$2
  shift 2
  server_port[$name]=$p
  server_log[$name]="$logs/server-$name.log"
  "${as_root[@]}" chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash -c "cd $tree && exec $* serve $p $alpn $work/$name.id" \
    >"${server_log[$name]}" 2>&1 &
  servers+=($!)
}
start_server qor $((port)) "$qor"
start_server go $((port + 1)) "$go"
start_server qor-ecdsa $((port + 2)) "$qor --cert=ecdsa"
start_server go-ecdsa $((port + 3)) "$go --cert=ecdsa"
start_server go-retry $((port + 4)) "$go --retry"
declare -A server_id
for name in qor go qor-ecdsa go-ecdsa go-retry; do
  for _ in $(seq 100); do [ -s "$logs/$name.id" ] && break; sleep 0.1; done
  if [ ! -s "$logs/$name.id" ]; then
    echo "server $name did not start:" >&2
    cat "${server_log[$name]}" >&2
    exit 1
  fi
  server_id[$name]=$(cat "$logs/$name.id")
done

# --- the cases ---
rows=()
details=()
failures=0
n_case=0
# run_case <name> <server> <expect: ok | refused> <client program and options> <op> <id> <alpn>
#          [<client pattern> <server error pattern>]
# A transfer passes when the client's verdict is ok, the server served it, and the client's log
# has the pattern given. A refusal passes
# when no connection came up, the client's verdict says why (matching its pattern, an extended
# regular expression) and the server accepted nothing. The quic-go server logs its refusals,
# which must match the server pattern then; the product's endpoint hands out only connections
# whose handshake completed and says nothing of the ones it refused, so there the client's
# error, with the alert the server sent, is the only account of the refusal.
run_case() {
  local name=$1 server=$2 expect=$3 client=$4 op=$5 id=$6 case_alpn=$7
  local client_pat=${8:-} server_pat=${9:-}
  n_case=$((n_case + 1))
  local log="$logs/case-$n_case.log" slog=${server_log[$server]}
  local before
  before=$(wc -l <"$slog")
  local rc=0
  in_chroot "$client $op 127.0.0.1:${server_port[$server]} $id $case_alpn $mib" >"$log" 2>&1 ||
    rc=$?
  local verdict
  verdict=$(grep '^verdict: ' "$log" | tail -n 1 || true)
  local result=fail rate=- server_new
  if [ "$expect" = ok ]; then
    # The server's line comes once it has written its answer or its last byte.
    for _ in $(seq 50); do
      server_new=$(tail -n +$((before + 1)) "$slog")
      grep -q '^served ' <<<"$server_new" && break
      sleep 0.1
    done
    # A server that validates addresses must have sent its Retry; a pattern given must be in
    # the client's lines.
    local retried=1 seen=1
    [[ "$server" == *-retry ]] && ! grep -q '^retry: ' <<<"$server_new" && retried=""
    [ -n "$client_pat" ] && ! grep -qE -- "$client_pat" "$log" && seen=""
    if [ $rc -eq 0 ] && [[ "$verdict" == "verdict: ok "* ]] &&
      grep -q '^served ' <<<"$server_new" && [ -n "$retried" ] && [ -n "$seen" ]; then
      result=pass
      rate=$(sed -nE 's/.* = ([0-9.]+) MiB\/s.*/\1/p' <<<"$verdict")
    fi
    details+=("$name: ${verdict#verdict: }")
    local stat
    while IFS= read -r stat; do details+=("    $stat"); done < <(
      grep -hE '^(quic-go:|client:|connection: largest|retry:)' "$log" <(echo "$server_new") |
        sort -u)
  else
    local refusal="" logs_refusals=""
    [[ "$server" == go* ]] && logs_refusals=1
    for _ in $(seq 30); do
      server_new=$(tail -n +$((before + 1)) "$slog")
      refusal=$(grep '^refused: ' <<<"$server_new" | head -n 1 || true)
      [ -n "$refusal" ] || [ -z "$logs_refusals" ] && break
      sleep 0.1
    done
    local client_ok="" server_ok=""
    [ $rc -ne 0 ] && [[ "$verdict" == "verdict: refused: "* ]] &&
      grep -qE -- "$client_pat" <<<"${verdict#verdict: refused: }" && client_ok=1
    if ! grep -q '^accepted ' <<<"$server_new"; then
      if [ -n "$logs_refusals" ]; then
        [ -n "$refusal" ] && grep -qE -- "$server_pat" <<<"${refusal#refused: }" && server_ok=1
      else
        server_ok=1
        refusal="(accepted nothing; the endpoint logs no refusal)"
      fi
    fi
    [ -n "$client_ok" ] && [ -n "$server_ok" ] && result=pass
    details+=("$name:" "    client: ${verdict:-(no verdict; exit $rc)}"
      "    server: ${refusal:-(no refusal logged)}")
  fi
  [ "$result" = pass ] || failures=$((failures + 1))
  rows+=("$(printf '%-46s %-6s %8s' "$name" "$result" "$rate")")
}

for op in send fetch; do
  run_case "quic-go client $op -> qor server" qor ok "$go" $op "${server_id[qor]}" "$alpn"
  run_case "qor client $op -> quic-go server" go ok "$qor" $op "${server_id[go]}" "$alpn"
  run_case "qor client $op -> qor server" qor ok "$qor" $op "${server_id[qor]}" "$alpn"
  run_case "quic-go client $op -> quic-go server" go ok "$go" $op "${server_id[go]}" "$alpn"
done
# A server that validates the client's address first: the product's client must take the
# Retry and dial again with its token.
run_case "qor client send -> quic-go server, Retry" go-retry ok "$qor" send \
  "${server_id[go-retry]}" "$alpn"
# A client that starts with QUIC version 2: the product's server speaks version 1 alone and must
# answer with a Version Negotiation packet, after which the client dials again with version 1.
run_case "quic-go client send, v2 first -> qor server" qor ok "$go --v2" send \
  "${server_id[qor]}" "$alpn" "version negotiation offered \[v1\]"

# Refusals, each with the error the client must give and, for the quic-go server, the one it
# must log. "(remote)" in a quic-go client's error is the alert the product's server sent. The
# wrong id expected is another server's: a valid Ed25519 key, only not this server's.
q=${server_id[qor]} g=${server_id[go]}
run_case "quic-go client, wrong peer id -> qor" qor refused "$go" send "$g" "$alpn" \
  "^CRYPTO_ERROR 0x12a \(local\): peer id is $q, expected $g$"
run_case "qor client, wrong peer id -> quic-go" go refused "$qor" send "$q" "$alpn" \
  "^server key $g is not the dialled id $q$" "0x12a \(remote\): tls: bad certificate"
run_case "quic-go client, wrong ALPN -> qor" qor refused "$go" send "$q" wrong/1 \
  "^CRYPTO_ERROR 0x178 \(remote\): tls: no application protocol$"
run_case "qor client, wrong ALPN -> quic-go" go refused "$qor" send "$g" wrong/1 \
  "TLS alert No supported application protocol" \
  "0x178 \(local\): tls: client requested unsupported application protocols"
# The product's server asks for Ed25519 signatures alone: a client holding an ECDSA key cannot
# sign its CertificateVerify, and quic-go's client gives up itself.
run_case "quic-go client, ECDSA cert -> qor" qor refused "$go --cert=ecdsa" send "$q" "$alpn" \
  "0x128 \(local\): tls: peer doesn't support any of the certificate's signature algorithms"
run_case "qor client, ECDSA cert -> quic-go" go refused "$qor --cert=ecdsa" send "$g" "$alpn" \
  "TLS alert Certificate is bad" "0x12a \(local\): peer certificate key is not Ed25519"
run_case "quic-go client, no cert -> qor" qor refused "$go --cert=none" send "$q" "$alpn" \
  "0x174 \(remote\): tls: certificate required"
run_case "qor client, no cert -> quic-go" go refused "$qor --cert=none" send "$g" "$alpn" \
  "TLS alert Certificate is required" "0x174 \(local\): tls: client didn't provide a certificate"
run_case "quic-go client -> qor server with ECDSA cert" qor-ecdsa refused "$go" send \
  "${server_id[qor-ecdsa]}" "$alpn" "0x12a \(local\): peer certificate key is not Ed25519"
# Nor can a quic-go server with an ECDSA key sign for the product's client, which offers
# Ed25519 alone.
run_case "qor client -> quic-go server with ECDSA cert" go-ecdsa refused "$qor" send \
  "${server_id[go-ecdsa]}" "$alpn" "TLS alert Handshake failed" \
  "0x128 \(local\): tls: peer doesn't support any of the certificate's signature algorithms"

echo
echo "== $versions"
printf '%-46s %-6s %8s\n' case result MiB/s
printf '%s\n' "${rows[@]}"
echo
printf '%s\n' "${details[@]}"
echo
echo "== logs in $logs; $n_case cases, $failures wrong; $((SECONDS - started)) s in all"
[ "$failures" -eq 0 ]

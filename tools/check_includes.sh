#!/usr/bin/env bash
# Checks that each library's own sources (tests, test utilities and fuzz targets aside) include
# only the folders that library may use. Prints each offending include; exits 1 when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A uses=(
  [base]=''
  [platform]='base'
  [proto]='base'
  [store]='base|platform|proto'
  [ipc]='base|platform'
  [term]='base|platform'
  [net]='base|platform|proto|store'
  [nethost]='base|platform|proto|store|ipc|net'
  [broker]='base|platform|store|ipc|term'
  [brain]='base|ipc'
)
# The broker reaches the network host through its interface header alone.
declare -A extra=([broker]='"nethost/nethost_api\.h"')

status=0
for dir in "${!uses[@]}"; do
  allowed="$dir${uses[$dir]:+|${uses[$dir]}}"
  bad=$(grep -rn '#include "' "src/$dir" --include='*.h' --include='*.cpp' \
        | grep -v -E '_test\.cpp:|_test_util\.h:|_fuzz\.cpp:' \
        | grep -v -E "#include \"($allowed)/" || true)
  if [[ -n "${extra[$dir]:-}" && -n "$bad" ]]; then
    bad=$(grep -v -E "${extra[$dir]}" <<<"$bad" || true)
  fi
  if [[ -n "$bad" ]]; then
    echo "$bad"
    status=1
  fi
done
exit $status

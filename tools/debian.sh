# Debian package helpers shared by tools/bootstrap.sh, tools/fuzz.sh, the bench anchors and the
# Debian 13 chroot checks.
# Sourced, not run. Every install goes through apt-get (with sudo when not root) and installs
# only what is missing.

# The release's code name (bookworm, trixie, ...), from /etc/os-release.
debian_codename() {
  local VERSION_CODENAME="" ID=""
  # shellcheck disable=SC1091
  [ -r /etc/os-release ] && . /etc/os-release
  if [ -z "$VERSION_CODENAME" ]; then
    echo "cannot tell the Debian release: /etc/os-release has no VERSION_CODENAME" >&2
    return 1
  fi
  echo "$VERSION_CODENAME"
}

debian_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Whether package $1 is installed (at version $2 or later, when given).
debian_has() {
  local status version
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  [[ "$status" == *"install ok installed"* ]] || return 1
  [ -z "${2:-}" ] && return 0
  version=$(dpkg-query -W -f='${Version}' "$1")
  dpkg --compare-versions "$version" ge "$2"
}

_debian_updated=""
debian_update() {
  [ -n "$_debian_updated" ] && return 0
  debian_sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  _debian_updated=1
}

# Installs whichever of the packages are missing.
#   debian_install [-t suite] package...
debian_install() {
  local target=()
  if [ "${1:-}" = "-t" ]; then
    target=(-t "$2")
    shift 2
  fi
  local missing=() p
  for p in "$@"; do debian_has "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  debian_update
  debian_sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${target[@]}" "${missing[@]}"
}

# The mirror the system's sources use for the release itself, for a suite added beside it.
_debian_mirror() {
  local codename=$1 uri
  uri=$(
    {
      # deb822 stanzas: the URIs of the stanza whose Suites name the release.
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] && awk -v want="$codename" '
          /^[ \t]*$/ { if (ok && uris != "") { print uris; exit } ok = 0; uris = ""; next }
          tolower($1) == "uris:" { uris = $2 }
          tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == want) ok = 1 }
          END { if (ok && uris != "") print uris }' "$f"
      done
      # One-line sources: deb [options] URI suite components.
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] && awk -v want="$codename" '
          $1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                        if ($(i + 1) == want) print $i }' "$f"
      done
    } 2>/dev/null | grep -v -e security -e '^$' | head -n 1
  )
  echo "${uri:-http://deb.debian.org/debian}"
}

# Adds <codename>-backports as a source of its own, unless apt already knows it.
debian_add_backports() {
  local codename=$1 suite="$1-backports" file="/etc/apt/sources.list.d/qor-$1-backports.sources"
  if apt-cache policy 2>/dev/null | grep -q " $suite/"; then return 0; fi
  [ -f "$file" ] && return 0
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local mirror
  mirror=$(_debian_mirror "$codename")
  {
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $suite"
    echo "Components: main"
    [ -f "$keyring" ] && echo "Signed-By: $keyring"
  } | debian_sudo tee "$file" >/dev/null
  _debian_updated=""
}

# Installs ngtcp2 1.x: from the release where it ships it, from its backports on Debian 12.
debian_install_ngtcp2() {
  local p need=()
  for p in "$@"; do debian_has "$p" 1.0 || need+=("$p"); done
  ((${#need[@]})) || return 0
  local codename
  codename=$(debian_codename)
  if [ "$codename" = "bookworm" ]; then
    debian_add_backports bookworm
    debian_update
    debian_sudo env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends -t bookworm-backports "${need[@]}"
  else
    debian_update
    debian_sudo env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
  for p in "${need[@]}"; do
    if ! debian_has "$p" 1.0; then
      echo "$p: ngtcp2 1.x is needed, and $codename's sources do not have it" >&2
      return 1
    fi
  done
}

# The clang major version whose libFuzzer and sanitizer runtimes the fuzz build uses:
# QOR_FUZZ_CLANG if set, else the release's own choice (Debian 12's clang 14 cannot build the
# coroutine runtime under ASan, its clang 16 can), else the newest the sources offer.
debian_fuzz_clang() {
  if [ -n "${QOR_FUZZ_CLANG:-}" ]; then
    echo "$QOR_FUZZ_CLANG"
    return 0
  fi
  case "$(debian_codename)" in
    bookworm) echo 16 ;;
    trixie) echo 19 ;;
    *)
      debian_update >&2
      apt-cache search --names-only '^libfuzzer-[0-9]+-dev$' |
        sed -E 's/^libfuzzer-([0-9]+)-dev.*/\1/' | sort -n | tail -n 1
      ;;
  esac
}

# A Debian 13 (trixie) chroot at $1, made with debootstrap from mirror $2 when it has none yet,
# with /dev, /dev/pts, /proc and /sys bound in and the host's resolv.conf, for the checks that
# build and run the tree on that release. The mounts it made are in `debian_chroot_mounts`;
# `debian_chroot_release` undoes them (call it from the caller's EXIT trap).
debian_chroot_mounts=()
debian_chroot_ready() {
  local root=$1 mirror=${2:-} dir
  debian_install debootstrap
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    [ -n "$mirror" ] || mirror="$(_debian_mirror "$(debian_codename)")"
    echo "== debootstrap trixie into $root from $mirror"
    debian_sudo debootstrap --variant=minbase trixie "$root" "$mirror"
  fi
  for dir in /dev /dev/pts /proc /sys; do
    debian_sudo mkdir -p "$root$dir"
    if ! mountpoint -q "$root$dir"; then
      debian_sudo mount --bind "$dir" "$root$dir"
      debian_chroot_mounts+=("$root$dir")
    fi
  done
  debian_sudo cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

debian_chroot_release() {
  local i
  for ((i = ${#debian_chroot_mounts[@]} - 1; i >= 0; i--)); do
    debian_sudo umount -l "${debian_chroot_mounts[$i]}" || true
  done
  debian_chroot_mounts=()
}

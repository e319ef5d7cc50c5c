#!/usr/bin/env bash
# Installs the Debian packages listed in deps/*.txt that are missing, then configures and builds
# into the given folder. Sourced by ./run and ./test.
set -euo pipefail

kelto_install_deps() {
  local root="$1" missing=() pkg
  while read -r pkg; do
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < <(cat "$root"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | sort -u)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial -e auxfiles)" ]; then
      $sudo apt-get update -q
    fi
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"; then
      $sudo apt-get update -q
      DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
    fi
  fi
}

kelto_build() {
  local root="$1" build="$2"; shift 2
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
  cmake --build "$build" -j "$(nproc)"
}

#!/usr/bin/env bash
# Prints the path of an uncompressed arm64 Linux kernel Image taken from Debian's arm64 kernel
# package, fetching it once into a cache shared by every build of the tree. The host's own apt
# state is left alone: the arm64 package lists live in a private folder inside the cache.
# Exits non-zero with a reason on standard error when the package cannot be had.
set -euo pipefail

cache="${KELTO_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kelto}/arm64-kernel"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

if [ -s "$cache/Image" ]; then
  echo "$cache/Image"
  exit 0
fi

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
: >"$apt_dir/status"
opts=(-q -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir"
      -o "Dir::Cache::archives=$apt_dir/archives" -o "Dir::State::status=$apt_dir/status"
      -o APT::Architecture=arm64 -o "APT::Architectures::=arm64" -o Debug::NoLocking=1
      -o APT::Sandbox::User=root)

apt-get "${opts[@]}" update >"$cache/update.log" 2>&1 || {
  echo "apt-get update for arm64 failed: $(tail -n 3 "$cache/update.log" | tr '\n' ' ')" >&2
  exit 1
}
# The meta package depends on the current versioned kernel package.
pkg="$(apt-cache "${opts[@]}" depends linux-image-arm64 2>/dev/null \
  | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)"
if [ -z "$pkg" ]; then
  echo "no versioned linux-image-*-arm64 package behind linux-image-arm64" >&2
  exit 1
fi

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${opts[@]}" download "$pkg:arm64") >"$cache/download.log" 2>&1 || {
  echo "apt-get download $pkg failed: $(tail -n 3 "$cache/download.log" | tr '\n' ' ')" >&2
  exit 1
}
dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
vmlinuz="$(ls "$work"/boot/vmlinuz-* | head -n 1)"
# Older packages ship the Image gzip-compressed; newer ones ship it as it is.
if [ "$(head -c 2 "$vmlinuz" | od -An -tx1 | tr -d ' ')" = "1f8b" ]; then
  gzip -dc "$vmlinuz" >"$work/Image"
else
  cp "$vmlinuz" "$work/Image"
fi
mv "$work/Image" "$cache/Image"
rm -rf "$apt_dir/archives" "$apt_dir/lists"
echo "$cache/Image"

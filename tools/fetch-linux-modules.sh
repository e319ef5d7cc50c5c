#!/usr/bin/env bash
# Fetches Debian's current arm64 kernel package once into a cache folder and prints that folder:
# the kernel's Image, Debian's static arm64 busybox, and every module the package ships,
# uncompressed, flat in modules/, with modules.order listing them all, every module after the
# modules it depends on (from each module's "depends=" .modinfo string). The folder is laid out
# as fetch-linux-guest.sh lays out its own, so tools/make-linux-initramfs.sh builds the module
# loop guest from it (tools/module-loop.py). The host's apt state is left alone.
#   fetch-linux-modules.sh [cache folder]   (default: $KELTO_CACHE or ~/.cache/kelto, + linux-modules)
# Exits non-zero with a reason on standard error when the package cannot be had.
set -euo pipefail
source "$(dirname "$0")/debian-arm64-kernel.sh"

cache="${1:-${KELTO_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kelto}/linux-modules}"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

stamp="$cache/complete-2"
if [ -e "$stamp" ]; then
  echo "$cache"
  exit 0
fi

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
kelto_download_arm64_kernel "$cache" "$work"
mkdir "$work/k" "$work/b" "$work/modules"
dpkg-deb -x "$work"/linux-image-*.deb "$work/k"
dpkg-deb -x "$work"/busybox-static_*.deb "$work/b"
vmlinuz="$(ls "$work"/k/boot/vmlinuz-* | head -n 1)"
kelto_unpack_image "$vmlinuz" "$work/Image"
# Module names are unique within a package; the flat folder keeps the guest's loop simple.
: >"$work/pairs"
while IFS= read -r -d '' f; do
  name="$(basename "$f")"; name="${name%%.ko*}"
  case "$f" in
    *.ko.xz) xz -dc "$f" >"$work/modules/$name.ko" ;;
    *.ko.zst) zstd -dcq "$f" >"$work/modules/$name.ko" ;;
    *) cp "$f" "$work/modules/$name.ko" ;;
  esac
  # A module with no dependencies still gets a line (a pair with itself) so tsort lists it.
  echo "$name $name" >>"$work/pairs"
  for dep in $(tr '\0' '\n' <"$work/modules/$name.ko" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '); do
    echo "$dep $name" >>"$work/pairs"
  done
done < <(find "$work/k/lib/modules" -name '*.ko*' -print0)
# "depends=" spells names with underscores where the files may have dashes.
(cd "$work/modules" && ls) | sed 's/\.ko$//' >"$work/names"
tsort "$work/pairs" | while read -r m; do
  file="$(grep -x "$(sed 's/[-_]/[-_]/g' <<<"$m")" "$work/names" | head -n 1)"
  [ -n "$file" ] || { echo "module $m is depended on but not in the package" >&2; exit 1; }
  echo "$file.ko"
done | awk '!seen[$0]++' >"$work/modules.order"
[ "$(wc -l <"$work/modules.order")" -eq "$(wc -l <"$work/names")" ] || {
  echo "the load order does not list every module" >&2
  exit 1
}
basename "$vmlinuz" | sed 's/^vmlinuz-//' >"$work/version"
rm -rf "$cache/modules"
mv "$work/modules" "$cache/modules"
mv "$work/Image" "$cache/Image"
mv "$work/modules.order" "$cache/modules.order"
cp "$work/b/bin/busybox" "$cache/busybox"
mv "$work/version" "$cache/version"
kelto_drop_apt_downloads "$cache"
touch "$stamp"
echo "$cache"

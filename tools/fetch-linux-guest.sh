#!/usr/bin/env bash
# Fetches the arm64 Linux guest once into a cache folder and prints that folder: Debian's arm64
# kernel Image, the kernel modules a virtio-mmio disk and network card need (in load order,
# listed in "modules.order"), the modules of the virtio console on PCI that the guest agent's
# port needs (in load order, listed in "modules.agent"; loaded only by guests that ask for
# them), and Debian's static arm64 busybox. The host's own apt state is
# left alone: the arm64 package lists live in a private folder inside the cache.
#   fetch-linux-guest.sh [cache folder]   (default: $KELTO_CACHE or ~/.cache/kelto, + linux-guest)
# Exits non-zero with a reason on standard error when a package cannot be had.
set -euo pipefail

cache="${1:-${KELTO_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kelto}/linux-guest}"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

# Bump when the set of files changes, so that older caches are filled again.
stamp="$cache/complete-3"
if [ -e "$stamp" ]; then
  echo "$cache"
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
kernel="$(apt-cache "${opts[@]}" depends linux-image-arm64 2>/dev/null \
  | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)"
if [ -z "$kernel" ]; then
  echo "no versioned linux-image-*-arm64 package behind linux-image-arm64" >&2
  exit 1
fi

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${opts[@]}" download "$kernel:arm64" busybox-static:arm64) \
  >"$cache/download.log" 2>&1 || {
  echo "apt-get download failed: $(tail -n 3 "$cache/download.log" | tr '\n' ' ')" >&2
  exit 1
}
mkdir "$work/k" "$work/b"
dpkg-deb -x "$work"/busybox-static_*.deb "$work/b"
dpkg-deb --fsys-tarfile "$work"/linux-image-*.deb | tar -x -C "$work/k" --wildcards \
  './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/virtio/*' \
  './lib/modules/*/kernel/drivers/block/virtio_blk.ko*' './lib/modules/*/kernel/drivers/net/*' \
  './lib/modules/*/kernel/fs/ext4/*' './lib/modules/*/kernel/fs/jbd2/*' \
  './lib/modules/*/kernel/fs/mbcache.ko*' './lib/modules/*/kernel/lib/crc16.ko*' \
  './lib/modules/*/kernel/net/core/failover.ko*' './lib/modules/*/kernel/crypto/crc32c_generic.ko*' \
  './lib/modules/*/kernel/lib/libcrc32c.ko*' './lib/modules/*/kernel/drivers/char/virtio_console.ko*' \
  2>/dev/null || true
vmlinuz="$(ls "$work"/k/boot/vmlinuz-* | head -n 1)"
# Older packages ship the Image gzip-compressed; newer ones ship it as it is.
if [ "$(head -c 2 "$vmlinuz" | od -An -tx1 | tr -d ' ')" = "1f8b" ]; then
  gzip -dc "$vmlinuz" >"$work/Image"
else
  cp "$vmlinuz" "$work/Image"
fi
rm -rf "$cache/modules"
mkdir -p "$cache/modules"
: >"$work/modules.order"
# Dependencies first.
for m in virtio_mmio virtio_blk crc16 crc32c_generic libcrc32c mbcache jbd2 ext4 failover net_failover virtio_net; do
  f="$(find "$work/k/lib/modules" -name "$m.ko*" | head -n 1)"
  [ -n "$f" ] || continue  # built into this kernel
  case "$f" in
    *.ko.xz) xz -dc "$f" >"$cache/modules/$m.ko" ;;
    *.ko.zst) zstd -dcq "$f" >"$cache/modules/$m.ko" ;;
    *) cp "$f" "$cache/modules/$m.ko" ;;
  esac
  echo "$m.ko" >>"$work/modules.order"
done
# The agent's port: virtio PCI and the console; not in the boot order of the other guests.
: >"$work/modules.agent"
for m in virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console; do
  f="$(find "$work/k/lib/modules" -name "$m.ko*" | head -n 1)"
  [ -n "$f" ] || continue
  case "$f" in
    *.ko.xz) xz -dc "$f" >"$cache/modules/$m.ko" ;;
    *.ko.zst) zstd -dcq "$f" >"$cache/modules/$m.ko" ;;
    *) cp "$f" "$cache/modules/$m.ko" ;;
  esac
  echo "$m.ko" >>"$work/modules.agent"
done
cp "$work/b/bin/busybox" "$work/busybox"
mv "$work/Image" "$cache/Image"
mv "$work/busybox" "$cache/busybox"
mv "$work/modules.order" "$cache/modules.order"
mv "$work/modules.agent" "$cache/modules.agent"
rm -rf "$apt_dir/archives" "$apt_dir/lists"
touch "$stamp"
echo "$cache"

#!/usr/bin/env bash
# Fetches the arm64 Linux guest once into a cache folder and prints that folder: Debian's arm64
# kernel Image, Debian's static arm64 busybox, and kernel modules in sets, each listed in load
# order (dependencies first) in a file of its own:
#   modules.order  a virtio-mmio disk and network card (what every test guest loads)
#   modules.agent  virtio PCI and the console, for the guest agent's port
#   modules.usb    the xHCI controller and USB keyboards and pointers (HID)
#   modules.nvme   NVMe disks
#   modules.fs     the shared-folder file system (virtio-fs over FUSE)
# plus the virtio input module (virtio_input.ko, in no set), and the virtio GPU's DRM driver (its
# frame-buffer console is built into the kernel) in a folder of its own, gpu-modules/, with its
# load order in gpu-modules/order: it stays out of the initramfs of every other guest, whose test
# disks have room for little more than the kernel. Only the first set is loaded by
# every guest; the others by guests that ask for them. The host's own apt state is left alone:
# the arm64 package lists live in a private folder inside the cache.
#   fetch-linux-guest.sh [cache folder]   (default: $KELTO_CACHE or ~/.cache/kelto, + linux-guest)
# Exits non-zero with a reason on standard error when a package or a module cannot be had.
set -euo pipefail
source "$(dirname "$0")/debian-arm64-kernel.sh"

cache="${1:-${KELTO_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kelto}/linux-guest}"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

# Bump when the set of files changes, so that older caches are filled again.
stamp="$cache/complete-7"
if [ -e "$stamp" ] && [ -e "$cache/gpu-modules/order" ] && [ -e "$cache/modules/virtio_input.ko" ]; then
  echo "$cache"
  exit 0
fi

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
kelto_download_arm64_kernel "$cache" "$work"
mkdir "$work/k" "$work/b"
dpkg-deb -x "$work"/busybox-static_*.deb "$work/b"
dpkg-deb --fsys-tarfile "$work"/linux-image-*.deb | tar -x -C "$work/k" --wildcards \
  './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/virtio/*' \
  './lib/modules/*/kernel/drivers/block/virtio_blk.ko*' './lib/modules/*/kernel/drivers/net/*' \
  './lib/modules/*/kernel/fs/ext4/*' './lib/modules/*/kernel/fs/jbd2/*' \
  './lib/modules/*/kernel/fs/mbcache.ko*' './lib/modules/*/kernel/lib/*' \
  './lib/modules/*/kernel/net/core/failover.ko*' './lib/modules/*/kernel/crypto/*' \
  './lib/modules/*/kernel/drivers/char/virtio_console.ko*' \
  './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/drivers/hid/*' \
  './lib/modules/*/kernel/drivers/nvme/*' './lib/modules/*/kernel/block/*' \
  './lib/modules/*/kernel/fs/fuse/*' './lib/modules/*/kernel/drivers/gpu/drm/*' \
  2>/dev/null || true
vmlinuz="$(ls "$work"/k/boot/vmlinuz-* | head -n 1)"
kelto_unpack_image "$vmlinuz" "$work/Image"
rm -rf "$cache/modules"
mkdir -p "$cache/modules"
dpkg-deb -c "$work"/linux-image-*.deb >"$work/contents"

# The names a module depends on, from its .modinfo strings ("depends=a,b").
module_depends() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '
}
# add_module NAME LIST: unpacks NAME into the cache's folder and appends it to LIST after the
# modules it depends on. A module of the kernel itself (not in the package) is skipped; one the
# package has but this script did not unpack is an error, so a set never loads half.
add_module() {
  local name="$1" list="$2" pattern f dep
  grep -qx "$name.ko" "$list" 2>/dev/null && return 0
  pattern="$(sed 's/[-_]/[-_]/g' <<<"$name")"
  f="$(find "$work/k/lib/modules" -name "$pattern.ko*" | head -n 1)"
  if [ -z "$f" ]; then
    if grep -q "/$pattern\.ko" "$work/contents"; then
      echo "module $name is in the package but was not unpacked" >&2
      return 1
    fi
    return 0  # built into this kernel
  fi
  name="$(basename "$f")"; name="${name%%.ko*}"
  grep -qx "$name.ko" "$list" 2>/dev/null && return 0
  case "$f" in
    *.ko.xz) xz -dc "$f" >"$cache/modules/$name.ko" ;;
    *.ko.zst) zstd -dcq "$f" >"$cache/modules/$name.ko" ;;
    *) cp "$f" "$cache/modules/$name.ko" ;;
  esac
  for dep in $(module_depends "$cache/modules/$name.ko"); do add_module "$dep" "$list" || return 1; done
  echo "$name.ko" >>"$list"
}
# make_set FILE MODULE...: the set's load order, every dependency first.
make_set() {
  local list="$1" m; shift
  : >"$list"
  for m in "$@"; do add_module "$m" "$list" || exit 1; done
}
# ext4 asks the crypto layer for crc32c by name at mount time, which no depends= line records.
make_set "$work/modules.order" virtio_mmio virtio_blk crc16 crc32c_generic libcrc32c mbcache jbd2 \
  ext4 failover net_failover virtio_net
# The agent's port: virtio PCI and the console.
make_set "$work/modules.agent" virtio_pci virtio_console
# Keys typed into a machine with an xHCI controller reach the guest's virtual terminals through
# the USB keyboard's HID driver.
make_set "$work/modules.usb" xhci_pci usbhid hid_generic
make_set "$work/modules.nvme" nvme
make_set "$work/modules.fs" virtio_pci virtiofs
make_set "$work/modules.gpu" virtio_gpu
rm -rf "$cache/gpu-modules"
mkdir -p "$cache/gpu-modules"
for m in $(cat "$work/modules.gpu"); do
  if cat "$work"/modules.order "$work"/modules.agent "$work"/modules.usb "$work"/modules.nvme \
      "$work"/modules.fs "$work"/modules.input 2>/dev/null | grep -qx "$m"; then
    cp "$cache/modules/$m" "$cache/gpu-modules/$m"
  else
    mv "$cache/modules/$m" "$cache/gpu-modules/$m"
  fi
done
# The virtio keyboard and tablet: in the folder, loaded only by guests that ask for them.
add_module virtio_input "$work/modules.input"
[ -e "$cache/modules/virtio_input.ko" ] || { echo "virtio_input.ko is missing" >&2; exit 1; }
cp "$work/b/bin/busybox" "$work/busybox"
mv "$work/Image" "$cache/Image"
mv "$work/busybox" "$cache/busybox"
for set in order agent usb nvme fs; do mv "$work/modules.$set" "$cache/modules.$set"; done
mv "$work/modules.gpu" "$cache/gpu-modules/order"
rm -f "$cache/modules.gpu"
kelto_drop_apt_downloads "$cache"
touch "$stamp"
echo "$cache"

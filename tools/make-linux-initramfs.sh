#!/usr/bin/env bash
# Builds a gzip-compressed initramfs for the arm64 Linux guest from a folder made by
# fetch-linux-guest.sh: busybox, the modules with the load order of each set (the boot set's in
# /lib/modules/order, every other set's in /lib/modules/<set>-order: agent, usb, nvme, fs), the
# given /init script, and any further files given as <host file>:<path in the guest> (made
# executable).
#   make-linux-initramfs.sh <guest folder> <init script> <output file> [file:guest-path]...
set -euo pipefail
guest="$1" init="$2" out="$3"
shift 3
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,etc,mnt,lib/modules}
cp "$guest/busybox" "$root/bin/busybox"
cp "$guest"/modules/*.ko "$root/lib/modules/" 2>/dev/null || true
cp "$guest/modules.order" "$root/lib/modules/order"
for list in "$guest"/modules.*; do
  set_name="${list##*/modules.}"
  [ "$set_name" = order ] || cp "$list" "$root/lib/modules/$set_name-order"
done
cp "$init" "$root/init"
for extra in "$@"; do
  src="${extra%%:*}" dest="${extra#*:}"
  mkdir -p "$root/$(dirname "$dest")"
  cp "$src" "$root/$dest"
  chmod 755 "$root/$dest"
done
chmod 755 "$root/init" "$root/bin/busybox"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"

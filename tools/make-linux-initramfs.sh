#!/usr/bin/env bash
# Builds a gzip-compressed initramfs for the arm64 Linux guest from a folder made by
# fetch-linux-guest.sh: busybox, the modules in their load order, and the given /init script.
#   make-linux-initramfs.sh <guest folder> <init script> <output file>
set -euo pipefail
guest="$1" init="$2" out="$3"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,etc,mnt,lib/modules}
cp "$guest/busybox" "$root/bin/busybox"
cp "$guest"/modules/*.ko "$root/lib/modules/" 2>/dev/null || true
cp "$guest/modules.order" "$root/lib/modules/order"
cp "$init" "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"

#!/usr/bin/env bash
# Makes the disk-image fuzz seeds with qemu-img and qemu-io: small images of each format with
# written, zeroed and compressed data, packed into the fuzz-input form. Usage: make-disk-seeds.sh OUT
set -euo pipefail
out="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/qcow2" "$out/vhdx" "$out/parallels"

pack() { /usr/bin/python3 "$here/disk-fuzz-pack.py" "$1" "$2"; }
io() { local fmt="$1" img="$2"; shift 2; qemu-io -f "$fmt" "$@" "$img" >/dev/null; }

n=0
for opts in compat=0.10,cluster_size=512 compat=1.1,cluster_size=512 compat=1.1,cluster_size=65536 \
            compat=0.10,cluster_size=65536 compat=1.1,cluster_size=2097152; do
  n=$((n + 1))
  img="$work/q$n.qcow2"
  qemu-img create -q -f qcow2 -o "$opts" "$img" 6M
  cluster="${opts##*=}"
  io qcow2 "$img" -c "write -P 0x5a 0 512" -c "write -z 1M 64k" -c "write -c -P 0x77 2M $cluster"
  pack "$img" "$out/qcow2/seed-$n"
done
img="$work/snap.qcow2"
qemu-img create -q -f qcow2 "$img" 3M
io qcow2 "$img" -c "write -P 0x11 0 512"
qemu-img snapshot -c first "$img"
io qcow2 "$img" -c "write -P 0x22 0 512"
pack "$img" "$out/qcow2/seed-snapshot"

for opts in subformat=dynamic,block_size=1048576 subformat=fixed,block_size=1048576 \
            subformat=dynamic,block_size=33554432; do
  n=$((n + 1))
  img="$work/v$n.vhdx"
  qemu-img create -q -f vhdx -o "$opts" "$img" 3M
  io vhdx "$img" -c "write -P 0x5a 1M 512"
  pack "$img" "$out/vhdx/seed-$n"
done

for cluster in 1048576 65536; do
  n=$((n + 1))
  img="$work/p$n.hds"
  qemu-img create -q -f parallels -o cluster_size=$cluster "$img" 3M
  io parallels "$img" -c "write -P 0x5a 1M 512"
  pack "$img" "$out/parallels/seed-$n"
done
# Detection and inspection see every format, the refused ones included (a header or a footer
# is all they need).
mkdir -p "$out/any"
for f in qcow2 vhdx parallels; do
  for s in "$out/$f"/seed-*; do cp "$s" "$out/any/$f-$(basename "$s")"; done
done
printf 'KDMV' >"$work/a.vmdk"
printf '# Disk DescriptorFile\n' >"$work/b.vmdk"
printf 'conectix' >"$work/c.vhd"
qemu-img create -q -f vdi "$work/d.vdi" 1M
qemu-img create -q -f vpc "$work/e.vhd" 1M
qemu-img create -q -f raw "$work/f.raw" 64k
for img in "$work"/a.vmdk "$work"/b.vmdk "$work"/c.vhd "$work"/d.vdi "$work"/e.vhd "$work"/f.raw; do
  pack "$img" "$out/any/$(basename "$img")"
done
touch "$out/stamp"

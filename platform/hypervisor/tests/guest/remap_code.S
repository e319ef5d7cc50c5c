// The same virtual code address mapped to two physical pages in turn: VA 0x60000000 is a 4 KiB
// page, first RAM 0x40010000 (whose code at +0x800 returns 1), then RAM 0x40011000 (whose code
// at +0x800 returns 2), with the guest's TLB invalidation by address in between. Both calls are
// indirect, so the second finds its block by virtual address. HVC with x1 = first result,
// x2 = second result.
.include "mmu_on.inc"
.global _start
_start:
  ldr x0, =0x40200000
  ldr x1, =0x00000405          // VA 0..1 GiB: the devices, identity, Device
  str x1, [x0]
  ram_tables 0x800, 0x40202003 // VA 0x60000000..: the L3 table at 0x40202000
  ldr x0, =0x40202000
  ldr x1, =0x40010703          // page: AF, inner shareable, EL1 read-write, attribute 0
  str x1, [x0]
  mmu_on
  ldr x5, =0x60000800
  blr x5
  mov x1, x0
  ldr x0, =0x40202000
  ldr x3, =0x40011703
  str x3, [x0]
  dsb ishst
  mov x3, #0x60000
  tlbi vae1is, x3              // VA 0x60000000 >> 12
  dsb ish
  isb
  blr x5
  mov x2, x0
  hvc #0

.org 0x10800
  mov x0, #1
  ret
.org 0x11800
  mov x0, #2
  ret

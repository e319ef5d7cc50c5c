// Runs x1 rounds of 8-byte loads over x2 KiB (at most 2048) with the MMU on: VA 0x60000000 +
// i × 4 KiB is RAM 0x40400000 + i × 4 KiB, in 4 KiB pages. Exits with HVC #1, the sum in x3.
.include "mmu_on.inc"
.global _start
_start:
  mov x7, x1
  mov x8, x2
  ldr x0, =0x40200000
  ldr x4, =0x00000405          // VA 0..1 GiB: the devices, identity, Device
  str x4, [x0]
  ram_tables 0x800, 0x40202003 // VA 0x60000000..: the L3 table at 0x40202000
  ldr x0, =0x40202000
  ldr x4, =0x40400703          // pages: AF, inner shareable, EL1 read-write, attribute 0
  mov x5, #512
1:
  str x4, [x0], #8
  add x4, x4, #0x1000
  subs x5, x5, #1
  b.ne 1b
  mmu_on
  ldr x5, =0x60000000
  add x6, x5, x8, lsl #10
  mov x3, #0
2:
  mov x10, x5
3:
  ldr x11, [x10], #8
  add x3, x3, x11
  cmp x10, x6
  b.ne 3b
  subs x7, x7, #1
  b.ne 2b
  hvc #1
  .ltorg

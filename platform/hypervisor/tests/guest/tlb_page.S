// One 4 KiB page of data mapped to two physical pages in turn, with the guest's TLB invalidation
// by address of that page in between, among seven more pages that stay as they are: VA
// 0x60000000 + i × 4 KiB is RAM 0x40300000 + i × 4 KiB, then page 0 becomes RAM 0x40308000.
// Each round loads page 0 at +0 (x1) and at +0xC00 (x2, another of the library's 1 KiB pages)
// and sums the first words of pages 1-7 (x3). HVC #1 after the first round, HVC #2 after the
// invalidation and the second.
.include "mmu_on.inc"
.global _start
_start:
  ldr x0, =0x40200000
  ldr x1, =0x00000405          // VA 0..1 GiB: the devices, identity, Device
  str x1, [x0]
  ram_tables 0x800, 0x40202003 // VA 0x60000000..: the L3 table at 0x40202000
  ldr x0, =0x40202000
  ldr x1, =0x40300703          // pages: AF, inner shareable, EL1 read-write, attribute 0
  mov x2, #8
1:
  str x1, [x0], #8
  add x1, x1, #0x1000
  subs x2, x2, #1
  b.ne 1b
  mmu_on
  ldr x5, =0x60000000
  bl touch
  hvc #1
  ldr x0, =0x40202000
  ldr x4, =0x40308703
  str x4, [x0]
  dsb ishst
  mov x4, #0x60000
  tlbi vae1is, x4              // VA 0x60000000 >> 12
  dsb ish
  isb
  bl touch
  hvc #2

touch:
  ldr x1, [x5]
  ldr x2, [x5, #0xC00]
  mov x3, #0
  mov x9, #1
2:
  add x10, x5, x9, lsl #12
  ldr x11, [x10]
  add x3, x3, x11
  add x9, x9, #1
  cmp x9, #8
  b.ne 2b
  ret
  .ltorg

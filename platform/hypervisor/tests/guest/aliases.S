// With the MMU on, a virtual address that equals the physical range of a read-only mapping
// (the test maps one at 0x50000000) but translates to RAM is ordinary writable memory; a
// virtual address that translates into the read-only range itself is refused by stage 2.
.include "mmu_on.inc"
.global _start
_start:
  ram_tables 0x400, 0x40400701  // VA 0x50000000 -> RAM 0x40400000
  ldr x1, =0x50200701          // VA 0x50200000 -> the read-only range itself
  str x1, [x0, #0x408]
  mmu_on
  ldr x1, =0x50000010
  ldr x2, =0x1122334455667788
  str x2, [x1]
  ldr x3, [x1]
  hvc #1
  ldr x4, =0x50200010
  str x2, [x4]
  hvc #2

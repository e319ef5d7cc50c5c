// A mapping changed by one vCPU and then used by another. x0 is the vCPU number. Both use the
// same page tables: RAM identity-mapped in 2 MiB blocks, VA 0x50000000 -> RAM 0x40400000.
// vCPU 0 builds the tables, turns its MMU on, loads x3 from 0x50000000 and reports with
// HVC #1, then loads x3 from there again and reports with HVC #2.
// vCPU 1 turns its MMU on, points VA 0x50000000 at RAM 0x40600000, invalidates the TLBs of
// the inner-shareable domain (TLBI VMALLE1IS) and reports with HVC #3.
.include "mmu_on.inc"
.global _start
_start:
  cbnz x0, other
  ram_tables 0x400, 0x40400701  // VA 0x50000000 -> RAM 0x40400000
  bl mmu_on
  ldr x1, =0x50000000
  ldr x3, [x1]
  hvc #1
  ldr x3, [x1]
  hvc #2
2: b 2b

other:
  bl mmu_on
  ldr x0, =0x40201000
  ldr x1, =0x40600701
  str x1, [x0, #0x400]
  dsb ishst
  tlbi vmalle1is
  dsb ish
  isb
  hvc #3
3: b 3b

mmu_on:
  mmu_on
  ret
  .ltorg

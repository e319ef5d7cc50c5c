// Code the host writes into guest memory (as a device's DMA does) over code this vCPU already
// ran. The guest calls f (x1 = 1) and reports with HVC #1; the host then stores a new first
// instruction into f. The guest makes it executable in the way x4 selects (0: DC CVAU and
// IC IVAU by address, 1: IC IALLU, 2: IC IALLUIS, 3: IC IALLU alone, nothing cleaned by
// address, as for code that only a device wrote), calls f again and reports with HVC #2.
// With x5 = 1 the MMU is on and f runs (and is cleaned) at an alias, VA 0x50000000 + its
// offset into RAM, so the code's virtual address is not the page the host wrote.
.include "mmu_on.inc"
.global _start
_start:
  adr x6, f
  cbz x5, 0f
  ram_tables 0x400, 0x40000701  // VA 0x50000000 -> RAM 0x40000000
  mmu_on
  movz x0, #0x1000, lsl #16
  add x6, x6, x0
0:
  blr x6
  hvc #1
  cmp x4, #3
  b.eq 2f
  dc cvau, x6
  dsb ish
  cbz x4, 1f
  cmp x4, #1
  b.eq 2f
  ic ialluis
  b 3f
1: ic ivau, x6
  b 3f
2: ic iallu
3: dsb ish
  isb
  blr x6
  hvc #2
4: b 4b
.ltorg

.balign 4096
f:
  mov x1, #1
  ret

// Code rewritten by one vCPU and then executed by another. x0 is the vCPU number.
// vCPU 0 calls f (x1 = 1) and reports with HVC #1, then calls f again and reports with HVC #2.
// With x5 = 1 it first turns its MMU on (RAM identity-mapped, and VA 0x50000000 an alias of
// the first 2 MiB of RAM) and calls f through the alias.
// vCPU 1 stores "mov x1, #2" over f's first instruction, cleans it to the point of
// unification and invalidates the instruction cache in the way x4 selects (0: IC IVAU,
// 1: IC IALLU, 2: IC IALLUIS), then reports with HVC #3.
.include "mmu_on.inc"
.global _start
_start:
  cbnz x0, writer
  adr x6, f
  cbz x5, 2f
  ram_tables 0x400, 0x40000701  // VA 0x50000000 -> RAM 0x40000000
  mmu_on
  movz x7, #0x1000, lsl #16
  add x6, x6, x7               // f through the alias
2:
  blr x6
  hvc #1
  blr x6
  hvc #2
3: b 3b

writer:
  adr x2, f
  ldr w3, replacement
  str w3, [x2]
  dc cvau, x2
  dsb ish
  cbz x4, 4f
  cmp x4, #1
  b.eq 5f
  ic ialluis
  b 6f
4: ic ivau, x2
  b 6f
5: ic iallu
6: dsb ish
  isb
  hvc #3
7: b 7b

replacement:
  mov x1, #2
  .ltorg

.balign 64
f:
  mov x1, #1
  ret

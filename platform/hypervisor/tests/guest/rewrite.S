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
  ldr x0, =0x40200000          // L1, 39-bit VA from TTBR0, 4 KiB granule
  ldr x1, =0x40201003          // -> L2 for 0x40000000..0x7FFFFFFF
  str x1, [x0, #8]
  ldr x0, =0x40201000
  ldr x1, =0x40000701          // 2 MiB blocks: AF, inner shareable, EL1 read-write, attr 0
  mov x2, #8
1:
  str x1, [x0], #8
  add x1, x1, #0x200000
  subs x2, x2, #1
  b.ne 1b
  ldr x0, =0x40201000
  ldr x1, =0x40000701          // VA 0x50000000 -> RAM 0x40000000
  str x1, [x0, #0x400]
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

// Data and code taking turns on one page P (0x40010000), twice. Each round:
//   1. x1 passes of 8-byte stores over the whole 4 KiB of P (in the second round P still holds
//      the code of the first), then HVC #1;
//   2. copies "mov x1, #1; ret" to P, cleans and invalidates it as code, calls it: x2 = 1;
//   3. stores "mov x1, #2" over P's first instruction with a plain store and no maintenance
//      (the engine must notice the store by itself), calls it again, then HVC #2 with x1 = 2.
// Stores go through x6 = P, calls through x7 = P. With x5 = 1 the MMU is on and the stores go
// through an alias of P (VA 0x50010000), so the code is written through one virtual address
// and executed through another.
.include "mmu_on.inc"
.global _start
_start:
  mov x9, x1
  ldr x6, =0x40010000
  mov x7, x6
  cbz x5, round
  ram_tables 0x400, 0x40000701  // VA 0x50000000 -> RAM 0x40000000
  mmu_on
  movz x0, #0x1000, lsl #16
  add x6, x6, x0               // stores through the alias
round:
  mov x3, x9
2:
  mov x4, x6
  add x8, x6, #0x1000
3:
  str x3, [x4], #8
  cmp x4, x8
  b.ne 3b
  subs x3, x3, #1
  b.ne 2b
  hvc #1
  ldr w0, code
  str w0, [x6]
  ldr w0, code + 4
  str w0, [x6, #4]
  dc cvau, x6
  dsb ish
  ic ivau, x7
  dsb ish
  isb
  blr x7
  mov x2, x1
  ldr w0, replacement
  str w0, [x6]
  isb
  blr x7
  hvc #2
  b round

code:
  mov x1, #1
  ret
replacement:
  mov x1, #2
  .ltorg

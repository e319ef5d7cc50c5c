// Runs x1 iterations of eight 8-byte stores over a 1 MiB buffer 1 MiB into RAM (no code on
// those pages), then exits with HVC #1.
.global _start
_start:
  ldr x3, =0x40100000
  mov x4, x3
  add x5, x3, #0x100000
  movz x0, #0
1:
  stp x0, x0, [x4]
  stp x0, x0, [x4, #16]
  stp x0, x0, [x4, #32]
  stp x0, x0, [x4, #48]
  add x4, x4, #64
  cmp x4, x5
  csel x4, x3, x4, eq
  add x0, x0, #1
  cmp x0, x1
  b.ne 1b
  hvc #1

// Runs x1 iterations of a four-instruction loop, then exits with HVC #1.
.global _start
_start:
  movz x0, #0
1:
  add x0, x0, #1
  add x2, x2, x0
  cmp x0, x1
  b.ne 1b
  hvc #1
